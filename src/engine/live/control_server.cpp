/*
 * Listens on a local socket and answers one connection at a time from a single thread. The
 * constructor claims the lock file, clears a stale socket, binds, and starts the thread last;
 * release gives back whatever part was reached and serves both a failed constructor and the
 * destructor. The serving loop waits for a client, reads its request, runs the command and sends
 * back its text or the error. Housekeeping runs on that same thread, so it never overlaps a
 * command.
 */
#include "engine/live/control_server.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/local_socket.hpp"
#include "platform/thread.hpp"

namespace {

namespace os = platform::os;

constexpr std::size_t longest_path = 107;
constexpr std::size_t longest_request = 4096;
constexpr int idle_ms = 50;
// Bounds how long a slow sender can keep the one serving thread from the next connection.
constexpr auto request_window = std::chrono::milliseconds(200);

}  // namespace

std::string read_control_request(int connection) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + request_window;
    std::string request;
    char buffer[longest_request + 1];
    // A request of exactly 4096 bytes stays in the loop so that its end of stream can be seen; one
    // byte more leaves it for the throw at the end.
    while (request.size() <= longest_request) {
        // A client sends its line and its end at once, so both are mostly there by the time
        // it is served: the read comes first, and the wait only when nothing is there yet.
        const long got = ::recv(connection, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // What is left of the one window, not a fresh one: a client that sends a byte now and
            // then cannot stretch it.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left < 1 || os::wait_readable(connection, static_cast<int>(left)) != 1)
                throw std::runtime_error("request timeout");
            continue;
        }
        if (got < 0) throw std::runtime_error("request timeout");
        if (got == 0) {
            if (request.empty()) throw std::runtime_error("Invalid request length");
            return request;
        }
        request.append(buffer, static_cast<std::size_t>(got));
    }
    throw std::runtime_error("request timeout");
}

ControlServer::ControlServer(const std::string& path, Command command, std::function<void()> housekeeping)
    : path_(path), command_(std::move(command)), housekeeping_(std::move(housekeeping)) {
    // Leaves listening_ at -1 and no thread started, so serving() is false and the destructor has
    // nothing to join.
    if (path_.empty()) return;
    try {
        if (path_.size() > longest_path) throw std::runtime_error("Audio control path is too long");
        os::secure_private_folder(path_);
        // Claimed before the old socket is looked at: of two receivers starting together, the one
        // without the lock stops here and never touches the other's socket. bound_ is still false
        // then, so release leaves the file alone.
        lock_ = os::claim_lock_file(path_ + ".lock");
        if (lock_ < 0) throw std::runtime_error("Audio control socket is already owned by a receiver");
        switch (os::clear_old_socket(path_)) {
        case os::OldSocket::live:
            throw std::runtime_error("Existing audio control socket is active or inaccessible");
        case os::OldSocket::no_probe:
            throw std::runtime_error("Cannot inspect existing audio control socket");
        default:
            break;
        }
        os::ListenStep failed{};
        int fd = os::listen_private(path_, 4, failed);
        if (fd < 0) {
            // By the listen step the bind has already made the socket file, so release has to
            // delete it. After a failed create or bind the path is not this server's to remove.
            bound_ = failed == os::ListenStep::listen;
            if (failed == os::ListenStep::create) throw std::runtime_error("Cannot create audio control socket");
            if (failed == os::ListenStep::bind)
                throw std::runtime_error("Cannot bind audio control socket (another receiver may own it)");
            throw std::runtime_error("Cannot listen on audio control socket");
        }
        listening_ = fd;
        bound_ = true;
        thread_ = std::thread([this] {
            platform::name_this_thread("audio-control");
            serve();
        });
    } catch (...) {
        // A destructor does not run for an object whose constructor threw, so the descriptors and
        // the socket file are given back here, also when starting the thread fails.
        release();
        throw;
    }
}

ControlServer::~ControlServer() {
    stop_.store(true);
    // Joined before release, because the thread still uses listening_. It sees stop_ after at most
    // one idle wait of 50 ms, plus any request or housekeeping it is in the middle of.
    if (thread_.joinable()) thread_.join();
    release();
}

void ControlServer::release() {
    if (listening_ >= 0) os::close_socket(listening_);
    listening_ = -1;
    // The file goes while the lock is still held. Once the lock is free another receiver may bind
    // the same path, and a later remove would delete that receiver's socket.
    if (bound_) {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    bound_ = false;
    if (lock_ >= 0) os::close_socket(lock_);  // closing the descriptor releases the lock
    lock_ = -1;
}

void ControlServer::answer(int connection) {
    std::string reply;
    try {
        // The request is read in every case: a connection closed with unread data would
        // reach the client as a reset instead of the answer.
        std::string request = read_control_request(connection);
        if (!os::own_account_peer(connection))
            throw std::runtime_error("Only the receiver's own account may use its control socket");
        reply = command_(request);
    } catch (const std::exception& error) {
        reply = std::string("ERROR ") + error.what();
    }
    os::send_all(connection, reply);
    os::shutdown_sending(connection);
}

void ControlServer::serve() {
    using Clock = std::chrono::steady_clock;
    auto kept = Clock::now();
    while (!stop_.load()) {
        if (os::wait_readable(listening_, idle_ms) == 1) {
            int connection = os::accept_socket(listening_);
            if (connection >= 0) {
                answer(connection);
                os::close_socket(connection);
            }
        }
        // As often as an idle server would, not after every request of a busy one.
        const auto now = Clock::now();
        // A loop that comes round 10 ms after the last pass skips it. The time is noted before the
        // pass runs, so one that throws also waits its full 50 ms.
        if (now - kept < std::chrono::milliseconds(idle_ms)) continue;
        kept = now;
        if (housekeeping_) {
            try {
                housekeeping_();
            } catch (const std::exception&) {
                // a failed pass is retried at the next one
            }
        }
    }
}
