#pragma once
// Admitted web listeners, whatever carries them (a WebSocket, the relay tunnel): the
// session class, the table of sessions, admission with its refusals, the way a message
// reaches a listener, the listener's own messages and the station message.
#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <stop_token>
#include <thread>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vellix/service/peer.hpp"

namespace vellix {

struct Slot;
class Service;

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Service& service, std::string address, bool relayed, std::shared_ptr<Slot> slot, bool local_page);
    virtual ~Session();

    // Hand one message to the session's own connection (queued there with its limits).
    virtual void transport(std::string message, bool binary, bool droppable) = 0;
    // Close the session's own connection; the carrier calls gone_now when it is finished.
    virtual void end() = 0;
    // The service is stopping: close as `end` does, saying so where the carrier can.
    virtual void going_away() { end(); }
    // Called once when admission took the session.
    virtual void admitted() {}

    // Admission; the carrier calls it once its connection is up.
    void opened();
    void send(const std::string& message, bool binary, bool droppable);
    // The peer's part of `send`: false when the listener has no open peer to take it.
    bool send_by_peer(const std::string& message, bool binary, bool droppable);
    void refuse(const std::string& why, const std::string& text);
    // Ends the session with the station's last word to the listener. The peer is closed
    // first, so the word goes by the carrier, which writes it after what it already holds
    // and then closes: sent by the peer, it would wait behind the peer's frames and be
    // thrown away with them when the peer closes a moment later.
    void stop(const std::string& why, const std::string& text);
    void close_peer();
    // The peer has not connected within its time since the offer.
    bool peer_late(double now);
    // The departure; any number of calls, handled once.
    void gone_now();
    // The session is ended for good reason (its time ran out, its listener took nothing of
    // what was sent or did not answer): its address group waits the cooldown before it
    // listens again. The refusal's tail that says so, empty without a cooldown.
    std::string cool_down();
    enum class Saved { tune, view, listen };
    bool forward(boost::json::object request, Saved saved);
    // Tells the listener its saved requests, once it has tuned: what the service knows
    // while no broker applies them (they are kept, and applied when a broker comes).
    void tell_state();
    // One text message of the listener.
    void handle(const std::string& text);
    // Whether a message is the listener's own doing, the answer to "Still listening?".
    bool listeners_act(const std::string& kind, const boost::json::object& message);
    // Not tuned for `seconds` of the time the station had receivers on the air since the
    // session opened (`on_air_since` 0: none on the air now, so nobody could tune).
    bool untuned_for(double seconds, double now, double on_air_since) const;

    // "direct", "relay" or "port".
    std::string path() const;

    Service& service;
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
    // The listener has tuned: what makes a session hold a listener place.
    std::atomic<bool> tuned{false};

    std::mutex saved_lock;
    boost::json::object tune, view, listen;
    bool listening = false;
    std::string client;

    std::mutex handle_lock;
    std::int64_t rate_second = -1;
    std::int32_t rate_count = 0;
    // The page's offer and first candidates while it holds no place yet (under handle_lock).
    std::vector<boost::json::object> held_signals;

    std::mutex peer_lock;
    std::shared_ptr<peer::Peer> peer;
    bool peer_made = false;
    std::atomic<bool> went_direct{false};
    std::atomic<bool> direct{false};  // the control channel is open now
    std::atomic<double> peer_offered{0};

private:
    void signalling(const boost::json::object& message);
    // Keeps an offer (the latest) and the candidates after it until the session tunes.
    void hold_signal(const boost::json::object& message);
    void make_peer(const std::string& offer);
};

// The admitted sessions by number, and the address groups cooling down after a session's end.
class SessionTable {
public:
    // What admission weighs for a newcomer, counted under the table's lock.
    struct Seats {
        std::size_t taken;     // listener places held: sessions that have tuned
        int same_group;        // sessions from the newcomer's address group
        double cooled_until;   // the group's cool-down end, 0 when none
    };
    struct Refusal {
        std::string why, text;  // empty `why`: admitted
    };
    // Runs `rule` under the lock; when it refuses nothing the session gets the next free
    // number (1..60000, wrapping, passing over numbers held) and is entered.
    Refusal admit(const std::shared_ptr<Session>& session, const std::function<Refusal(const Seats&)>& rule);
    // The session's first tune takes a listener place when fewer than `places` are held;
    // false when all are. Under the table's lock, so two tunes never take the last one.
    bool take_place(Session& session, std::size_t places);
    std::shared_ptr<Session> find(int number) const;
    std::vector<std::shared_ptr<Session>> all() const;
    std::size_t size() const;
    // Takes the session out, if it is still the one under its number.
    void remove(const Session& session);
    void cool(const std::string& group, double until);
    // Forgets the cool-downs that ended before `now`.
    void prune(double now);
    // Empties the table and numbers from 1 again (for tests).
    void reset();
    // The next number to try (for tests).
    void number_from(std::int32_t next);

private:
    mutable std::mutex lock_;
    std::map<int, std::shared_ptr<Session>> sessions_;
    std::int32_t next_number_ = 1;
    std::map<std::string, double> cooldowns_;
};

// A peer is for a listener who holds a place, and there are never more peers than places.
// Its descriptors come out of what the process's limit leaves once the public port's
// pool could fill up, never out of the pool: a listener whose peer does not fit stays on
// its WebSocket, and everyone else keeps theirs. A peer is charged more than it ever holds
// (its loop's wakeup, a socket for the address it gathers on, a lookup), and so are peers
// made in the last seconds, whose sockets may not be open yet.
class PeerBudget {
public:
    static constexpr int peer_descriptors = 8;
    static constexpr int spare_descriptors = 64;  // files, the broker and settings sockets, the directory
    static constexpr double settling = 5;
    // One peer at a time: `make` runs when there is room and fewer than `most` peers are
    // alive, else throws "too few descriptors are left" or "every listener place has one".
    std::shared_ptr<peer::Peer> make(double now, int pool_left, std::size_t most,
                                     const std::function<std::shared_ptr<peer::Peer>()>& make);

private:
    std::mutex lock_;
    std::deque<double> made_;
    std::vector<std::weak_ptr<peer::Peer>> alive_;
};

// A join or a departure changes the listener count that every listener is shown. In a
// burst of joins one "station" message per short while reaches everyone, instead of one
// per join (N joins would send N² messages, and the listeners' audio waits behind them).
class StationTeller {
public:
    static constexpr auto gap = std::chrono::milliseconds(250);
    explicit StationTeller(std::function<void()> tell) : tell_(std::move(tell)) {}
    ~StationTeller() { stop(); }
    // The message within a quarter of a second; calls in between are taken together.
    void soon();
    // Ends the teller's thread (the first call to `soon` starts it); no message after.
    void stop();

private:
    void run(std::stop_token stop);
    std::function<void()> tell_;
    std::mutex lock_;
    std::condition_variable_any wake_;
    bool due_ = false, stopped_ = false;
    std::jthread thread_;
};

void tell_all(Service& service, const std::string& message);
// "hello" or "station"; all_modes false leaves FM-W out (a client that cannot take it).
std::string station_message(Service& service, const std::string& kind, bool all_modes);
std::vector<std::string> modes_offered(Service& service);

// A session holds a listener place once it has tuned, and only then: one that never tunes
// takes no place from a listener. The page tunes as soon as it knows the station's
// receivers; one that has not within `tune_seconds` of them is closed.
inline constexpr double tune_seconds = 5;
inline constexpr const char* untuned_text =
    "Stopped: this page did not tune to the station in time. Reload the page to listen again.";

// Listener limits on incoming messages.
inline constexpr int messages_per_second = 40;
inline constexpr std::size_t message_bytes = 600;
inline constexpr std::size_t signalling_bytes = 8192;
// Candidates a page names before it tunes that are kept for its peer.
inline constexpr std::size_t held_candidates = 16;

}  // namespace vellix
