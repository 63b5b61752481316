// A stand-in for rtl_tcp: takes rtl_tcp's command line (-a -p -d -s), prints the
// lines rtl_tcp prints, serves its protocol (the "RTL0" header, 5-byte big-endian
// commands, unsigned 8-bit IQ pairs) to one client at a time, logs every command,
// and ends when its standard input closes. What it does is set by the key=value
// file named in FAKE_RTL_TCP_CONFIG:
//   devices=<vendor>,<product>,<serial>;...  the device list it prints ("none": no device)
//   print=<line>        a line to print after the device list (repeatable)
//   exit=<code>         exit right after printing, without listening
//   listen=no           never listen (wait for the input to close)
//   stubborn=yes        ignore the closed input and SIGTERM
//   deaf=yes            ignore the closed input and output (not SIGTERM); logs "pid <pid>" first
//   magic=<4 chars>     header magic (RTL0)
//   tuner=<n>, gain_count=<n>   header fields (5, 29)
//   log=<path>          append "<code> <value>" for every command received
//   iq=<path>, format=u8|s16    IQ to stream (s16: little-endian signed 16-bit pairs)
//   loop=yes            repeat the IQ file
//   pace=realtime       stream at the sample rate (else as fast as the client reads);
//                       realtime keeps streaming mid-scale pairs after the file
//   align=<seconds>     with realtime: filler until the UTC clock is at a multiple of this,
//                       at least a second after the client came
//   align_offset=<seconds>      start that many seconds after the multiple instead
//   disconnect_after=<bytes>    close the connection after that many IQ bytes
//   stream_after=<n>    hold the IQ until n commands have arrived
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::multimap<std::string, std::string> config;
std::mutex log_mutex;
FILE* command_log = nullptr;
std::atomic<int> commands_received{0};

std::string setting(const std::string& key, const std::string& fallback = "") {
    auto it = config.find(key);
    return it == config.end() ? fallback : it->second;
}

void read_config() {
    const char* path = std::getenv("FAKE_RTL_TCP_CONFIG");
    if (!path) return;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) config.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
}

void log_line(const std::string& text) {
    std::lock_guard lock(log_mutex);
    if (!command_log) return;
    std::fprintf(command_log, "%s\n", text.c_str());
    std::fflush(command_log);
}

void say(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

bool send_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void read_commands(int fd, std::atomic<bool>* gone) {
    unsigned char command[5];
    std::size_t got = 0;
    for (;;) {
        ssize_t n = ::recv(fd, command + got, sizeof command - got, 0);
        if (n <= 0) {
            *gone = true;
            return;
        }
        got += static_cast<std::size_t>(n);
        if (got < sizeof command) continue;
        std::uint32_t value = (std::uint32_t{command[1]} << 24) | (std::uint32_t{command[2]} << 16) |
                              (std::uint32_t{command[3]} << 8) | command[4];
        log_line(std::to_string(command[0]) + " " + std::to_string(value));
        ++commands_received;
        got = 0;
    }
}

std::vector<unsigned char> load_iq() {
    std::string path = setting("iq");
    if (path.empty()) return {};
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (setting("format", "u8") != "s16") return bytes;
    std::vector<unsigned char> converted(bytes.size() / 2);
    for (std::size_t i = 0; i < converted.size(); ++i) {
        auto v = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        converted[i] = static_cast<unsigned char>((v >> 8) + 128);
    }
    return converted;
}

// Streams to one client until it goes away or the disconnect point is reached.
void serve(int client, int rate, const std::vector<unsigned char>& iq) {
    unsigned char header[12] = {};
    std::string magic = setting("magic", "RTL0");
    std::memcpy(header, magic.data(), std::min<std::size_t>(4, magic.size()));
    auto put = [&](int at, std::uint32_t v) {
        header[at] = static_cast<unsigned char>(v >> 24);
        header[at + 1] = static_cast<unsigned char>(v >> 16);
        header[at + 2] = static_cast<unsigned char>(v >> 8);
        header[at + 3] = static_cast<unsigned char>(v);
    };
    put(4, static_cast<std::uint32_t>(std::stoul(setting("tuner", "5"))));
    put(8, static_cast<std::uint32_t>(std::stoul(setting("gain_count", "29"))));
    if (!send_all(client, header, sizeof header)) return;
    std::atomic<bool> gone{false};
    commands_received = 0;
    std::thread commands(read_commands, client, &gone);
    const int wait_for = std::stoi(setting("stream_after", "0"));
    while (commands_received < wait_for && !gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    const bool realtime = setting("pace") == "realtime";
    const bool loop = setting("loop") == "yes";
    const long long limit = std::stoll(setting("disconnect_after", "-1"));
    const double align = std::stod(setting("align", "0"));
    const double bytes_per_second = 2.0 * rate;
    const auto start = std::chrono::steady_clock::now();
    long long sent = 0;  // IQ bytes sent
    std::size_t position = 0;
    bool file_started = align <= 0;
    // The file starts on the first multiple of `align` at least a second away, so the
    // client's settling time never eats into it.
    auto seconds_now = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    const double offset = std::stod(setting("align_offset", "0"));
    const double file_start = align > 0 ? std::ceil((seconds_now() + 1.0 - offset) / align) * align + offset : 0;
    std::vector<unsigned char> chunk;
    bool cut = false;
    for (;;) {
        if (!file_started) file_started = seconds_now() >= file_start;
        chunk.clear();
        const std::size_t want = 16384;
        if (file_started && position < iq.size()) {
            std::size_t n = std::min(want, iq.size() - position);
            chunk.assign(iq.begin() + static_cast<long>(position), iq.begin() + static_cast<long>(position + n));
            position += n;
            if (position >= iq.size() && loop) position = 0;
        } else if (realtime) {
            chunk.assign(file_started ? want : 512, 128);  // mid-scale filler
        } else {
            break;  // fast: nothing more to send
        }
        if (limit >= 0 && sent + static_cast<long long>(chunk.size()) >= limit) {
            chunk.resize(static_cast<std::size_t>(limit - sent));
            send_all(client, chunk.data(), chunk.size());
            log_line("disconnect");
            cut = true;
            break;
        }
        if (!send_all(client, chunk.data(), chunk.size())) break;
        sent += static_cast<long long>(chunk.size());
        if (realtime)
            std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(sent / bytes_per_second)));
    }
    if (!cut && !realtime) {
        // Keep the connection open without data until the client leaves.
        while (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::shutdown(client, SHUT_RDWR);
    commands.join();
    ::close(client);
}

}  // namespace

int main(int argc, char** argv) {
    read_config();
    std::string address = "127.0.0.1";
    int port = 1234, device = 0, rate = 2048000;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "-a") address = argv[i + 1];
        else if (flag == "-p") port = std::atoi(argv[i + 1]);
        else if (flag == "-d") device = std::atoi(argv[i + 1]);
        else if (flag == "-s") rate = std::atoi(argv[i + 1]);
    }
    const bool stubborn = setting("stubborn") == "yes";
    const bool deaf = stubborn || setting("deaf") == "yes";
    if (stubborn) ::signal(SIGTERM, SIG_IGN);
    if (std::string log = setting("log"); !log.empty()) command_log = std::fopen(log.c_str(), "a");
    if (setting("deaf") == "yes") {
        // Nor does a closed output pipe end it: it lives on until it is told to end.
        ::signal(SIGPIPE, SIG_IGN);
        log_line("pid " + std::to_string(::getpid()));
    }
    log_line("start -d " + std::to_string(device) + " -s " + std::to_string(rate));
    std::thread([deaf] {
        char c;
        while (::read(0, &c, 1) > 0) {
        }
        if (deaf) return;
        log_line("stdin closed");
        std::_Exit(0);
    }).detach();

    std::string devices = setting("devices", "Realtek,RTL2838UHIDIR,00000001");
    if (devices == "none") {
        say("No supported devices found.");
        return 1;
    }
    std::vector<std::string> entries;
    std::stringstream list(devices);
    for (std::string entry; std::getline(list, entry, ';');) entries.push_back(entry);
    say("Found " + std::to_string(entries.size()) + " device(s):");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string e = entries[i];
        auto a = e.find(','), b = e.find(',', a + 1);
        say("  " + std::to_string(i) + ":  " + e.substr(0, a) + ", " + e.substr(a + 1, b - a - 1) + ", SN: " +
            e.substr(b + 1));
    }
    say("");
    if (device < 0 || device >= static_cast<int>(entries.size())) {
        say("No matching devices found.");
        return 1;
    }
    say("Using device " + std::to_string(device) + ": Generic RTL2832U OEM");
    for (auto [it, end] = config.equal_range("print"); it != end; ++it) say(it->second);
    if (std::string code = setting("exit"); !code.empty()) return std::atoi(code.c_str());
    if (setting("listen") == "no") {
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }

    const auto iq = load_iq();  // before listening, so a client gets its header at once
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 || ::listen(listener, 1) != 0) {
        say(std::string("rtl_tcp bind error: ") + std::strerror(errno));
        return 1;
    }
    socklen_t size = sizeof bound;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size);
    say("listening...");
    say("Use the device argument 'rtl_tcp=" + address + ":" + std::to_string(ntohs(bound.sin_port)) +
        "' in OsmoSDR (gr-osmosdr) source");

    for (;;) {
        int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        log_line("client");
        say("client accepted!");
        serve(client, rate, iq);
        log_line("client gone");
    }
}
