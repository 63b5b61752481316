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
#include <string>

namespace vellix {

class Session;

class Tunnel : public std::enable_shared_from_this<Tunnel> {
public:
    Tunnel(std::string secret, std::string key, std::string id, std::string host, std::string port, std::string path);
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
    std::unique_ptr<Wire> wire;
    std::deque<Out> queue;
    std::uint64_t queued = 0, writes = 0;
    bool upgraded = false, writing = false, ended = false;
};

// Replaces the relay status record whole.
void set_relay_state(boost::json::object state);
// Whether the relay is in use now: sharing, and the relay switched on or fallen back to.
bool relay_active();

}  // namespace vellix
