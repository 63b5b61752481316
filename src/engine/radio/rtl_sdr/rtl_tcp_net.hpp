#pragma once
// The TCP side of the rtl_tcp client: connecting with a deadline, sending 5-byte
// commands, and the one way the rtl_tcp parts print their status lines.
#include <chrono>
#include <cstdint>
#include <string>

namespace rtl_tcp_net {

using Clock = std::chrono::steady_clock;

// Owns one socket handle; -1 when none.
class Socket {
public:
    Socket() = default;
    ~Socket() { reset(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }
    // Closes the held socket and takes `fd`.
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Connects (non-blocking, not inherited by children) to the first address of
// host:port that answers before `deadline`. False when none did.
bool try_connect(Socket& socket, const std::string& host, int port, Clock::time_point deadline);
// Waits for the socket to become writable (or report an error) before `deadline`.
void wait_socket(int fd, Clock::time_point deadline);
// Waits for the socket to become readable (or report an error) before `deadline`.
void wait_readable(int fd, Clock::time_point deadline);
// Sends one command: the code, then the value most significant byte first.
void command(int fd, std::uint8_t code, std::uint32_t value);
// Writes the text and a line feed to standard error in one write.
void say(const std::string& text);

}  // namespace rtl_tcp_net
