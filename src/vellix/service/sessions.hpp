#pragma once
// Admitted web listeners, whatever carries them (a WebSocket, the relay tunnel): the
// session class, the table of sessions, admission with its refusals, the way a message
// reaches a listener, the listener's own messages and the station message.
#include <boost/json.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vellix/service/peer.hpp"

namespace vellix {

struct Slot;

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(std::string address, bool relayed, std::shared_ptr<Slot> slot, bool local_page);
    virtual ~Session();

    // Hand one message to the session's own connection (queued there with its limits).
    virtual void transport(std::string message, bool binary, bool droppable) = 0;
    // Close the session's own connection; the carrier calls gone_now when it is finished.
    virtual void end() = 0;
    // Called once when admission took the session.
    virtual void admitted() {}

    // Admission; the carrier calls it once its connection is up.
    void opened();
    void send(const std::string& message, bool binary, bool droppable);
    void refuse(const std::string& why, const std::string& text);
    void close_peer();
    // The peer has not connected within its time since the offer.
    bool peer_late(double now);
    // The departure; any number of calls, handled once.
    void gone_now();
    enum class Saved { tune, view, listen };
    bool forward(boost::json::object request, Saved saved);
    // Tells the listener its saved requests, once it has tuned: what the service knows
    // while no broker applies them (they are kept, and applied when a broker comes).
    void tell_state();
    // One text message of the listener.
    void handle(const std::string& text);

    // "direct", "relay" or "port".
    std::string path() const;

    std::int32_t number = 0;
    const std::string address;
    const std::string group;
    const bool relayed;
    const std::shared_ptr<Slot> slot;
    const double started;
    std::atomic<double> last_heard;
    std::atomic<double> asked{0};
    bool warned = false;
    const bool local_page;
    std::atomic<bool> gone{false};

    std::mutex saved_lock;
    boost::json::object tune, view, listen;
    bool listening = false;
    std::string client;

    std::mutex handle_lock;
    std::int64_t rate_second = -1;
    std::int32_t rate_count = 0;

    std::mutex peer_lock;
    std::shared_ptr<peer::Peer> peer;
    bool peer_made = false;
    std::atomic<bool> went_direct{false};
    std::atomic<bool> direct{false};  // the control channel is open now
    std::atomic<double> peer_offered{0};

private:
    void signalling(const boost::json::object& message);
};

extern std::map<int, std::shared_ptr<Session>> sessions;
extern std::mutex sessions_lock;
extern std::int32_t next_number;
extern std::map<std::string, double> cooldowns;

std::shared_ptr<Session> session(int number);
std::vector<std::shared_ptr<Session>> all_sessions();
void tell_all(const std::string& message);
// The "station" message to every listener within a quarter of a second; calls in between
// are taken together.
void station_soon();
// "hello" or "station"; all_modes false leaves FM-W out (a client that cannot take it).
std::string station_message(const std::string& kind, bool all_modes);
std::vector<std::string> modes_offered();

// Listener limits on incoming messages.
inline constexpr int messages_per_second = 40;
inline constexpr std::size_t message_bytes = 600;
inline constexpr std::size_t signalling_bytes = 8192;

}  // namespace vellix
