/*
 * Sends one text request over a local socket and collects the reply until the peer ends the
 * stream. audio_request checks its arguments, fixes one deadline and passes it to one_request,
 * which connects, sends, half-closes and reads against it. A second attempt shares the same
 * deadline, so a repeat never lengthens the call's limit. Failures leave as std::runtime_error,
 * and the connection closes itself on each way out.
 */
#include "engine/live/control_client.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "platform/local_socket.hpp"

namespace {
namespace os = platform::os;

constexpr std::size_t longest_reply = 16384;

struct Connection {
    int fd = -1;
    ~Connection() {
        if (fd >= 0) os::close_socket(fd);
    }
};

std::string one_request(const std::string& address, const std::string& request,
                        std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    // Rounding down gives 0 or less when the deadline is near or past, so the connect is given at
    // least 1 ms.
    auto timeout_ms = static_cast<int>(
        std::max<long long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    // A path that begins with a zero byte arrives here as an empty address. No connect is tried
    // then, and the tests below leave errno out, as it would hold some earlier call's error.
    Connection socket{address.empty() ? -1 : os::connect_local_within(address, timeout_ms)};
    if (socket.fd < 0 && !address.empty() &&
        (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM))
        throw std::runtime_error("Cannot open audio control client");
    if (socket.fd < 0 && errno == EAGAIN && !address.empty()) throw std::runtime_error("Audio request timed out");
    if (socket.fd < 0) throw std::runtime_error("Audio receiver control is unavailable");
    // The server takes the end of the stream as the end of the request; without the half-close it
    // would go on waiting for more.
    if (!os::send_all(socket.fd, request) || !os::shutdown_sending(socket.fd))
        throw std::runtime_error("Audio request failed");

    std::string reply;
    char buffer[longest_reply];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 1 || os::wait_readable(socket.fd, static_cast<int>(left)) != 1)
            throw std::runtime_error("Audio request timed out");
        std::size_t got = 0;
        if (!os::receive_some(socket.fd, buffer, sizeof buffer, got)) throw std::runtime_error("Audio control disconnected");
        if (got == 0) {
            if (reply.empty()) throw std::runtime_error("Audio control disconnected");
            return reply;
        }
        reply.append(buffer, got);
        // Tested after the append: a reply of exactly 16384 bytes passes, and the string can grow
        // past the limit by at most one buffer before the throw.
        if (reply.size() > longest_reply) throw std::runtime_error("Audio reply is too long");
    }
}

}  // namespace

std::string audio_request(const std::string& path, const std::string& request, int timeout_ms) {
    if (timeout_ms < 1 || timeout_ms > 30000) throw std::runtime_error("Invalid audio control timeout");
    if (request.empty() || request.size() > 4096) throw std::runtime_error("Invalid audio request length");
    if (path.empty() || path.size() > 107) throw std::runtime_error("Audio control path is too long");
    // The address ends at the first zero byte.
    const std::string address = path.substr(0, std::strlen(path.c_str()));

    using Clock = std::chrono::steady_clock;
    // The time limit covers the connection too: a server whose backlog stalled clients fill
    // never holds the caller longer.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // A receiver that did not get the whole request within its short window answers so
    // without running it (a client held off the CPU after connecting): asked once more.
    for (int attempt = 0;; ++attempt) {
        // With a limit of 1000 ms and a first "request timeout" after 200 ms, the second attempt
        // has the remaining 800 ms; its reply is returned whatever it says.
        std::string reply = one_request(address, request, deadline);
        if (reply != "ERROR request timeout" || attempt == 1 || Clock::now() >= deadline) return reply;
    }
}
