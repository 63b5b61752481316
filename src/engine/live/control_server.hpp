#pragma once
// The engine's control socket: one text request per connection, one text answer, each
// ended by the end of the stream. Only this process's own account may connect.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

// Serves one local socket on a thread named "audio-control". Requests are handled one at
// a time, so handlers never run at once; between connections (and every idle 50 ms) the
// same thread runs the housekeeping.
class ControlServer {
public:
    using Command = std::function<std::string(const std::string& request)>;

    // An empty path serves nothing. Throws the user's sentence when the socket cannot be
    // served: "Audio control path is too long", "Audio control socket is already owned by a
    // receiver", "Existing audio control socket is active or inaccessible", ...
    ControlServer(const std::string& path, Command command, std::function<void()> housekeeping = {});
    // Stops and joins the thread, closes and deletes the socket, releases the lock.
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    bool serving() const { return listening_ >= 0; }

private:
    void serve();
    void answer(int connection);
    void release();

    std::string path_;
    Command command_;
    std::function<void()> housekeeping_;
    int listening_ = -1;
    int lock_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Reads one request from an accepted connection: up to 4096 bytes ended by the client's
// half-close, within 200 ms of the accept. Throws "request timeout" or
// "Invalid request length".
std::string read_control_request(int connection);
