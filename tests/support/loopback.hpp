#pragma once
// Loopback stand-ins for the reporting tests: a UDP listener in place of the PSK
// Reporter collector and a small HTTP server in place of WSPRnet; and a free port
// that no other program is handed meanwhile.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace loopback {

// A free port below the range the kernel hands to outgoing connections and to binds of
// port 0, so no client or listener elsewhere takes it between this choice and its use
// (a program's bind, or a connection that must find nothing there).
inline int free_port() {
    int low = 32768, high = 60999;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
        std::fclose(f);
    }
    static std::mt19937 pick(std::random_device{}());
    const int first = 10000, last = std::max(first + 1000, low) - 1;
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = std::uniform_int_distribution<int>(first, last)(pick);
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (free) return port;
    }
    throw std::runtime_error("no free port for the test");
}

class UdpListener {
public:
    // Port 0 picks a free one.
    explicit UdpListener(std::uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind the loopback UDP listener");
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    ~UdpListener() { ::close(fd_); }
    UdpListener(const UdpListener&) = delete;
    UdpListener& operator=(const UdpListener&) = delete;

    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // The next datagram, or none within the limit.
    std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        std::vector<std::uint8_t> data(65536);
        ssize_t n = ::recv(fd_, data.data(), data.size(), 0);
        if (n < 0) return std::nullopt;
        data.resize(static_cast<std::size_t>(n));
        return data;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

struct HttpRequest {
    std::string method;
    std::string target;
    std::string headers;  // the header lines as received
    std::string body;
};

struct HttpReply {
    int status = 200;
    std::string type = "text/plain";
    std::string body;
};

// Answers every request with the set status and body; with `silent` it reads the request
// and never answers (the connection stays open until the server ends).
class HttpServer {
public:
    HttpServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("cannot listen on loopback");
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~HttpServer() {
        done_ = true;
        thread_.join();
        ::close(fd_);
    }
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::string url(const std::string& path = "/post/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    void answer(int status, std::string body) {
        std::lock_guard lock(mutex_);
        status_ = status;
        body_ = std::move(body);
        silent_ = false;
    }
    void silent() {
        std::lock_guard lock(mutex_);
        silent_ = true;
    }
    // Answers each request with what the handler makes of it (called on the server's thread).
    void route(std::function<HttpReply(const HttpRequest&)> handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
        silent_ = false;
    }
    std::vector<HttpRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        std::vector<int> held;  // connections of silent answers
        while (!done_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            HttpRequest request;
            if (!read_request(c, request)) {
                ::close(c);
                continue;
            }
            HttpReply answer;
            bool silent;
            std::function<HttpReply(const HttpRequest&)> handler;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
                answer.status = status_;
                answer.body = body_;
                silent = silent_;
                handler = handler_;
            }
            if (silent) {
                held.push_back(c);
                continue;
            }
            if (handler) answer = handler(request);
            const int status = answer.status;
            const std::string& body = answer.body;
            std::string reply = "HTTP/1.1 " + std::to_string(status) + (status < 400 ? " OK" : " Error") +
                                "\r\nContent-Type: " + answer.type + "\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
            for (std::size_t at = 0; at < reply.size();) {
                ssize_t n = ::send(c, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
            ::shutdown(c, SHUT_WR);
            ::close(c);
        }
        for (int c : held) ::close(c);
    }

    bool read_request(int c, HttpRequest& request) {
        std::string data;
        char chunk[4096];
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::size_t header_end = std::string::npos;
        std::size_t length = 0;
        for (;;) {
            if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
                request.headers = data.substr(0, header_end);
                std::string lower;
                for (char ch : request.headers) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                if (auto at = lower.find("content-length:"); at != std::string::npos)
                    length = std::stoul(lower.substr(at + 15));
            }
            if (header_end != std::string::npos && data.size() >= header_end + 4 + length) break;
            pollfd p{c, POLLIN, 0};
            if (std::chrono::steady_clock::now() > give_up || ::poll(&p, 1, 50) < 0) return false;
            if (!(p.revents & POLLIN)) continue;
            ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            data.append(chunk, static_cast<std::size_t>(n));
        }
        request.body = data.substr(header_end + 4, length);
        auto first_space = request.headers.find(' ');
        auto second_space = request.headers.find(' ', first_space + 1);
        request.method = request.headers.substr(0, first_space);
        request.target = request.headers.substr(first_space + 1, second_space - first_space - 1);
        return true;
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> done_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    int status_ = 200;
    std::string body_ = "1 spot(s) added\n";
    bool silent_ = false;
    std::function<HttpReply(const HttpRequest&)> handler_;
    std::vector<HttpRequest> requests_;
};

}  // namespace loopback
