/*
 * Opens the TCP connection to an rtl_tcp server, sends commands over it and writes status lines to
 * standard error. Sockets are non-blocking, so connecting and sending both fall back on one poll
 * loop that throws once its deadline has passed. try_connect turns that throw into false, while a
 * host name that cannot be resolved still throws. The caller's Socket holds the descriptor of the
 * address being tried and is emptied when none answers.
 */
#include "engine/radio/rtl_sdr/rtl_tcp_net.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace rtl_tcp_net {
namespace {

void wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
        // poll takes whole milliseconds, so less than one left counts as timed out; 1,500,000 ns
        // left waits 1 ms. After a wait with no event or a signal, the time left is worked out
        // again.
        if (left <= 999999) throw std::runtime_error("rtl_tcp socket operation timed out");
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(left / 1000000));
        if (r > 0) return;
        if (r < 0 && errno != EINTR) throw std::runtime_error("rtl_tcp socket select failed");
    }
}

}  // namespace

void Socket::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

bool try_connect(Socket& socket, const std::string& host, int port, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int r = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (r != 0) throw std::runtime_error(std::string("Cannot resolve rtl_tcp host: ") + ::gai_strerror(r));
    struct Free {
        addrinfo* list;
        ~Free() { ::freeaddrinfo(list); }
    } freed{found};

    for (addrinfo* a = found; a; a = a->ai_next) {
        // reset also closes the socket of the address tried before this one.
        socket.reset(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        if (socket.get() < 0) continue;
        if (::connect(socket.get(), a->ai_addr, a->ai_addrlen) == 0) return true;
        if (errno != EINPROGRESS) continue;
        try {
            wait_socket(socket.get(), deadline);
        } catch (const std::runtime_error&) {
            break;  // no answer by the deadline: the caller words that
        }
        // Writable only means that the connection attempt is over; SO_ERROR tells whether it
        // succeeded.
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) return true;
    }
    socket.reset();
    return false;
}

void wait_socket(int fd, Clock::time_point deadline) { wait_for(fd, POLLOUT, deadline); }

void wait_readable(int fd, Clock::time_point deadline) { wait_for(fd, POLLIN, deadline); }

void command(int fd, std::uint8_t code, std::uint32_t value) {
    const unsigned char bytes[5] = {code, static_cast<unsigned char>(value >> 24),
                                    static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 8),
                                    static_cast<unsigned char>(value)};
    // One deadline covers all five bytes. A partial send goes on from where it stopped, as a lost
    // byte would shift each command after it.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    std::size_t sent = 0;
    while (sent < sizeof bytes) {
        // With MSG_NOSIGNAL a closed connection gives an error here instead of a SIGPIPE, which
        // would end the process by default.
        ssize_t n = ::send(fd, bytes + sent, sizeof bytes - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait_socket(fd, deadline);
            continue;
        }
        throw std::runtime_error("Cannot send rtl_tcp tuning command");
    }
}

void say(const std::string& text) {
    std::string line = text + "\n";
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(2, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace rtl_tcp_net
