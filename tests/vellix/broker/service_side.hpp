/*
 * Plays the service for a broker under test: ServiceSide listens on a path, and an accepted
 * connection becomes a LinkReader whose thread files incoming frames as messages or data. Tests
 * get copies of those lists made under the mutex, so they can poll while frames keep arriving. The
 * thread ends when the frame reader reports failure, which the destructor brings about by shutting
 * the socket down before it joins and closes. Closing ServiceSide stops only the listening; links
 * already accepted go on.
 */
#pragma once
// The service's end of the broker link for the broker tests: a local socket the broker
// connects to, a reader that keeps every text message and listener data frame, and a
// sender of service messages.
#include <boost/json.hpp>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/local_socket.hpp"
#include "support/test_support.hpp"
#include "vellix/common/link.hpp"

namespace broker_test {

struct DataFrame {
    std::uint8_t kind = 0;
    unsigned listener = 0;
    std::string data;
    // Taken when the frame is stored here, not when the broker sent it.
    std::chrono::steady_clock::time_point at;
};

// Reads frames from one connected link socket on its own thread.
class LinkReader {
public:
    explicit LinkReader(int socket) : socket_(socket) {
        thread_ = std::thread([this] {
            vellix::FrameReader reader;
            std::uint8_t type = 0;
            std::string payload;
            while (reader.read(socket_, type, payload)) {
                std::lock_guard lock(mutex_);
                if (type == vellix::frame_text) {
                    // Text that is no valid message is dropped and reading goes on, so a test sees
                    // it only as a message that never came.
                    if (auto m = vellix::message_of(payload)) texts_.push_back(*m);
                } else if (auto d = vellix::listener_data(payload)) {
                    data_.push_back({d->kind, d->listener, std::string(d->data), std::chrono::steady_clock::now()});
                }
            }
            // Atomic because it is set outside the mutex. Whatever was read is already in the
            // lists by then, so a test that sees ended() can take them as final.
            ended_ = true;
        });
    }
    ~LinkReader() {
        ::shutdown(socket_, SHUT_RDWR);
        thread_.join();
        ::close(socket_);
    }
    void send(const boost::json::object& message) {
        auto bytes = vellix::text_frame(message);
        vellix::write_frame(socket_, *bytes);
    }
    std::vector<boost::json::object> texts(const std::string& kind = "") {
        std::lock_guard lock(mutex_);
        std::vector<boost::json::object> out;
        // Looking up "t" cannot throw: what is stored came through message_of, which demands a
        // string there.
        for (const auto& m : texts_)
            if (kind.empty() || m.at("t").as_string() == kind) out.push_back(m);
        return out;
    }
    // Zero asks for all kinds, so frames of kind 0 cannot be picked out alone.
    std::vector<DataFrame> data(int kind = 0) {
        std::lock_guard lock(mutex_);
        std::vector<DataFrame> out;
        for (const auto& d : data_)
            if (kind == 0 || d.kind == kind) out.push_back(d);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        texts_.clear();
        data_.clear();
    }
    bool ended() const { return ended_; }
    // Leaves the descriptor open for the destructor to close; the collected frames stay readable.
    void hang_up() { ::shutdown(socket_, SHUT_RDWR); }

private:
    int socket_;
    std::mutex mutex_;
    std::vector<boost::json::object> texts_;
    std::vector<DataFrame> data_;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

// The service's broker socket.
class ServiceSide {
public:
    explicit ServiceSide(std::string path) : path_(std::move(path)) { open(); }
    ~ServiceSide() { close(); }
    void open() {
        platform::os::ListenStep step;
        listening_ = platform::os::listen_private(path_, 8, step);
        if (listening_ < 0) throw std::runtime_error("cannot listen on " + path_);
    }
    // May be called again, as the destructor does after a test's own close(). Removing the path
    // makes a broker that tries to connect meanwhile find nothing there, until open() listens
    // again.
    void close() {
        if (listening_ >= 0) ::close(listening_);
        listening_ = -1;
        ::unlink(path_.c_str());
    }
    // The next broker connection, within the limit.
    std::unique_ptr<LinkReader> accept(int ms = 20000) {
        // A timeout and a failed wait both give null, as does a failed accept below.
        if (platform::os::wait_readable(listening_, ms) != 1) return nullptr;
        int socket = platform::os::accept_socket(listening_);
        return socket < 0 ? nullptr : std::make_unique<LinkReader>(socket);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int listening_ = -1;
};

}  // namespace broker_test
