#pragma once
// The real vellix program as a child process, in its own folders, on a free port, and
// the outside tools the tests talk to it with (curl, openssl, python3-websockets).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/loopback.hpp"
#include "support/test_authority.hpp"
#include "support/test_support.hpp"

namespace vellix_test {

using loopback::free_port;

// Runs a shell command; its standard output, and its exit status in `status`.
inline std::string sh(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, p)) > 0;) out.append(chunk, n);
    int rc = ::pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

inline std::string ws_listener() { return std::string(MORLITH_SOURCE_DIR) + "/tests/vellix/service/ws_listener.py"; }

struct Vellix {
    testing_support::TempDir dir;
    int port = free_port();
    pid_t pid = -1;
    pid_t broker = -1;
    std::string www = (dir / "www").string();
    std::string config = (dir / "vellix.json").string();
    std::string settings_socket = (dir / "run" / "settings.sock").string();
    std::string broker_socket = (dir / "run" / "broker.sock").string();
    std::string err = (dir / "err.log").string();
    std::string out = (dir / "out.log").string();
    std::vector<std::string> wrapper;  // a command the program runs under (prlimit, ip netns exec)

    // Writes the settings file (with this port) and the page, and starts the program.
    void start(const std::string& settings_members = "", std::vector<std::string> extra = {}) {
        std::filesystem::create_directories(www);
        testing_support::write_file(www + "/index.html", "<!doctype html><title>Vellix</title>\n");
        testing_support::write_file(www + "/app.JS", "x");
        // The port joins a "network" member the test gives, or makes one of its own.
        std::string members = settings_members, port_member = "\"port\":" + std::to_string(port);
        if (auto at = members.find("\"network\":{"); at != std::string::npos)
            members.insert(at + 11, port_member + (members[at + 11] == '}' ? "" : ","));
        else
            members = "\"network\":{" + port_member + "}" + (members.empty() ? "" : "," + members);
        testing_support::write_file(config, "{" + members + "}");
        std::vector<std::string> args = wrapper;
        args.insert(args.end(), {std::string(MORLITH_BIN_DIR) + "/vellix", "--www", www, "--config", config,
                                 "--settings-socket", settings_socket, "--broker-socket", broker_socket});
        args.insert(args.end(), extra.begin(), extra.end());
        pid = spawn(args);
        std::string in_namespace;
        for (std::size_t i = 0; i + 3 < wrapper.size(); ++i)
            if (wrapper[i] == "ip" && wrapper[i + 1] == "netns" && wrapper[i + 2] == "exec")
                in_namespace = "ip netns exec " + wrapper[i + 3] + " ";
        bool up = testing_support::eventually([&] {
            return sh(in_namespace + "curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(port) + "/") == "200" &&
                   std::filesystem::exists(settings_socket) && std::filesystem::exists(broker_socket);
        });
        if (!up) throw std::runtime_error("vellix did not come up: " + log());
    }

    // The test authority's folder: root.pem is the certificate to trust.
    std::string authority() const { return (dir / "authority").string(); }

    // Starts the program with a certificate chain for `host` from the test's own authority,
    // installed where the program keeps its certificate, and the authority to trust.
    void start_with_certificate(const std::string& host) {
        std::filesystem::create_directories(authority());
        testing_support::issue_certificate_chain(authority(), host);
        auto installed = dir / "https" / "current";
        std::filesystem::create_directories(installed);
        std::filesystem::copy_file(authority() + "/chain.pem", installed / "chain.pem");
        std::filesystem::copy_file(authority() + "/server.key", installed / "key.pem");
        testing_support::write_file(installed / "name", host);
        start("", {"--trust", authority() + "/root.pem"});
    }

    pid_t spawn(const std::vector<std::string>& args, const std::string& name = "") {
        std::string out_file = name.empty() ? out : (dir / (name + ".out.log")).string();
        std::string err_file = name.empty() ? err : (dir / (name + ".err.log")).string();
        pid_t child = ::fork();
        if (child == 0) {
            ::setenv("PROGRAMDATA", (dir / "program").c_str(), 1);
            ::setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);
            ::setenv("APPDATA", (dir / "roaming").c_str(), 1);
            if (!std::freopen(out_file.c_str(), "w", stdout) || !std::freopen(err_file.c_str(), "w", stderr))
                ::_exit(127);
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        return child;
    }

    // A broker of the test's own, linked to this service: the settings pages then find one
    // running and start none of their own (it would outlive the test, holding its output).
    void start_broker() {
        broker = spawn({testing_support::bin("vellix-broker"), "--link", broker_socket}, "broker");
        bool linked = testing_support::eventually(
            [&] { return api("/api/state").find("\"broker\":true") != std::string::npos; });
        if (!linked)
            throw std::runtime_error("the broker did not link: " + log() +
                                     testing_support::read_file((dir / "broker.err.log").string()));
    }

    // SIGTERM, then the exit status.
    int stop() {
        if (pid < 0) return -1;
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    ~Vellix() {
        if (broker > 0) {
            ::kill(broker, SIGTERM);
            ::waitpid(broker, nullptr, 0);
        }
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    std::string log() const { return testing_support::read_file(err); }
    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    std::string ws() const { return "ws://127.0.0.1:" + std::to_string(port) + "/ws"; }
    // curl over the settings socket; `how` adds options (method, body).
    std::string api(const std::string& path, const std::string& how = "", int* status = nullptr) const {
        return sh("curl -s -m 20 " + how + " --unix-socket " + settings_socket + " 'http://x" + path + "'", status);
    }
    // The listener script with its options; its printed lines.
    std::string listen(const std::string& options) const {
        return sh("/usr/bin/python3 " + ws_listener() + " " + ws() + " " + options + " 2>&1");
    }
    // The process's soft limit of open files, as /proc shows it.
    long open_file_limit() const {
        std::string limits = testing_support::read_file("/proc/" + std::to_string(pid) + "/limits");
        auto at = limits.find("Max open files");
        return at == std::string::npos ? -1 : std::stol(limits.substr(at + 14));
    }
};

// A connection to the service from `source`, with a receive buffer of that size when given.
inline int connect_from(const char* source, int port, int receive_buffer = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the server closed the connection without a word.
inline bool closed_at_once(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    char c;
    return ::recv(fd, &c, 1, 0) == 0;
}

}  // namespace vellix_test
