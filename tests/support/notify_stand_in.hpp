#pragma once
// A stand-in for the service manager: a datagram socket at the path that NOTIFY_SOCKET
// names, where the programs' sd_notify messages arrive.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace testing_support {

class NotifyStandIn {
public:
    explicit NotifyStandIn(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind the notify stand-in at " + path.string());
    }
    ~NotifyStandIn() { ::close(fd_); }
    NotifyStandIn(const NotifyStandIn&) = delete;
    NotifyStandIn& operator=(const NotifyStandIn&) = delete;

    // The next message, or empty text after the limit.
    std::string next(int limit_ms = 10000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, limit_ms) <= 0) return {};
        char buffer[4096];
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

private:
    int fd_ = -1;
};

}  // namespace testing_support
