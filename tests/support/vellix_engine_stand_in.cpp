// A stand-in for the engine the web SDR broker starts: appends its command line to the
// file named in VELLIX_STAND_IN_LOG ("start" and one argument a line), serves the control
// socket given with --audio-control (STATUS from --center-frequency and --sample-rate,
// "OK" to anything else, every request logged as "ask <request>"), and ends when its
// standard input closes.
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex log_mutex;

void log_line(const std::string& line) {
    const char* path = std::getenv("VELLIX_STAND_IN_LOG");
    if (!path) return;
    std::lock_guard lock(log_mutex);
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string control, centre = "15000000", rate = "30000000";
    std::string record = "start";
    for (int i = 0; i < argc; ++i) {
        record.append("\n").append(argv[i]);
        if (i + 1 < argc && std::strcmp(argv[i], "--audio-control") == 0) control = argv[i + 1];
        if (i + 1 < argc && std::strcmp(argv[i], "--center-frequency") == 0) centre = argv[i + 1];
        if (i + 1 < argc && std::strcmp(argv[i], "--sample-rate") == 0) rate = argv[i + 1];
    }
    log_line(record);
    int server = -1;
    if (!control.empty()) {
        server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", control.c_str());
        ::unlink(control.c_str());
        if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(server, 8) != 0)
            return 1;
    }
    std::thread([server, centre, rate] {
        if (server < 0) return;
        for (;;) {
            int client = ::accept(server, nullptr, nullptr);
            if (client < 0) continue;
            std::string request;
            char buffer[4096];
            for (ssize_t n; (n = ::read(client, buffer, sizeof buffer)) > 0;) request.append(buffer, n);
            log_line("ask " + request);
            char answer[128] = "OK";
            if (request == "STATUS")
                std::snprintf(answer, sizeof answer, "OK capture=%s,span=%f,features=fm", centre.c_str(),
                              0.9 * std::atof(rate.c_str()));
            if (::write(client, answer, std::strlen(answer)) < 0) log_line("answer not written");
            ::close(client);
        }
    }).detach();
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
    if (!control.empty()) ::unlink(control.c_str());
    return 0;
}
