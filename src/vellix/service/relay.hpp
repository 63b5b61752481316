#pragma once
// The relay tunnel: one connection to the relay, its control messages and the listener
// channels inside it. Its handlers run only on its own I/O context, which the relay-hosting
// thread runs; other threads only post work to it.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/json.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <condition_variable>
#include <string>

namespace vellix {

class Session;
class Service;

class Tunnel : public std::enable_shared_from_this<Tunnel> {
public:
    Tunnel(Service& service, std::string secret, std::string key, std::string id, std::string host, std::string port,
           std::string path);
    ~Tunnel();
    Tunnel(const Tunnel&) = delete;
    Tunnel& operator=(const Tunnel&) = delete;

    // Starts the connection; the caller then runs `io` until the tunnel ends.
    void run();
    // From any thread: one channel frame (kind 0 text, 1 binary), a channel's end, the tunnel's end.
    void frame(int channel, int kind, std::string payload, bool droppable);
    void end(int channel);
    void stop();
    // One message from the relay (on `io`'s thread): a listener channel's frame when binary
    // ([u16 LE channel][kind 0][text]), else a control message.
    void received(const std::string& message, bool binary);

    // Read after `io` has returned: the sentence, and the system's words for the log only.
    std::string reason, detail;
    bool refused = false, welcomed = false;
    std::map<int, std::shared_ptr<Session>> channels;
    const std::string host, port, path;
    boost::asio::io_context io;

    // Whatever waits beyond this many bytes ends the tunnel; a write pending this long too.
    static constexpr std::uint64_t max_queued = 16u << 20;
    static constexpr int write_seconds = 30;
    // A channel's binary frames wait no more than this many bytes: droppable ones (waterfall
    // rows) are left out first, then every binary frame, before the whole tunnel would end.
    static constexpr std::uint64_t droppable_queued = 256u << 10;
    static constexpr std::uint64_t binary_queued = 4u << 20;

private:
    struct Out {
        std::string bytes;
        bool binary;
    };
    struct Wire;
    void finish(const std::string& why, const boost::system::error_code& error = {});
    void read();
    void write();
    void control(const boost::json::object& message);
    void send_control(std::string text);
    void enqueue(Out out);

    const std::string id, key, secret;
    Service& service;
    std::unique_ptr<Wire> wire;
    std::deque<Out> queue;
    std::uint64_t queued = 0, writes = 0;
    bool upgraded = false, writing = false, ended = false;
};

// The relay-hosting thread's wake-ups: a generation that every change of the relay's
// settings moves on, and the tunnel running now, which such a change ends.
class RelayControl {
public:
    void changed();
    int generation();
    // Waits up to `seconds` for a change after `generation`, or the stop.
    void wait(int generation, double seconds, std::stop_token stop);
    // Records the tunnel about to run; false (and nothing recorded) when a change came since `generation`.
    bool running(int generation, std::shared_ptr<Tunnel> tunnel);
    void ended();

private:
    std::mutex lock_;
    int generation_ = 0;
    std::condition_variable_any wake_;
    std::shared_ptr<Tunnel> tunnel_;
};

// Whether the relay is in use now: sharing, and the relay switched on or fallen back to.
bool relay_active(Service& service);

}  // namespace vellix
