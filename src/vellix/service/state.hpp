#pragma once
// What the service's parts share, held by one object: its paths, settings, listeners,
// connection counts, reachability records, HTTPS certificate, broker link and its one I/O
// context. The program makes one and hands it to every part that needs it; each table in
// it keeps its own lock.
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "platform/places.hpp"
#include "vellix/portmap/portmap.hpp"
#include "vellix/service/folded_log.hpp"
#include "vellix/service/work_budget.hpp"
#include "vellix/service/broker_link.hpp"
#include "vellix/service/front.hpp"
#include "vellix/service/peer.hpp"
#include "vellix/service/reach.hpp"
#include "vellix/service/relay.hpp"
#include "vellix/service/sessions.hpp"
#include "vellix/service/settings.hpp"

namespace vellix {

// Seconds of the monotonic clock. Tests may replace the source to move time on.
class Clock {
public:
    double now() const;
    void set(std::function<double()> source);

private:
    mutable std::mutex lock_;
    std::function<double()> source_;
};

class Service {
public:
    // `budgets`: what an outside peer may make the public port do (tests and benchmarks set their own).
    explicit Service(Budgets budgets = {});
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Settings file, www folder, owner file, broker socket, settings socket (set before the threads start).
    platform::os::ServicePlaces paths;
    // Path of the extra certificate authority (--trust); empty for none.
    std::string extra_trust;
    // The port mapper and whether mapping is off for this run (--portmap off); set before the threads start.
    portmap::Mapper* port_mapper = nullptr;
    bool portmap_switched_off = false;

    Clock clock;
    SettingsStore settings;
    // The public port's tables outlive the I/O context below: connections still on it give
    // their places back as it is destroyed.
    SlotTable slots;
    ProbeBudget probes;
    WorkBudget budget;
    // What outside peers make the service write, within their budget.
    FoldedLog outside_log{budget};
    SessionTable sessions;
    PeerBudget peers;
    // Builds listeners' WebRTC peers; empty: offers are ignored and listeners stay on their WebSocket.
    peer::Maker make_peer;
    Record directory{boost::json::object{{"registered", false}, {"state", "not registered"}}};
    Record relay_record{boost::json::object{{"state", "off"}}};
    HttpsState https;
    ReachState reach;
    Checkins checkins;
    RelayControl relay;
    // Ended sessions by the way they used (read by the check-ins).
    std::atomic<int> paths_direct{0}, paths_p2p{0}, paths_tunnel{0};

    // TLS handshakes do their cryptography here, never on the network loop, so that a plain
    // page never waits behind one (made before the I/O context below, whose sockets they use,
    // and so given up after it).
    boost::asio::thread_pool handshakes{1};
    // The one I/O context: every HTTP, WebSocket and relay operation runs on its thread.
    boost::asio::io_context ioc{1};
    // Waiting connections are taken from the public listener on a thread of their own, which
    // closes those past their group's budget: a flood of them costs the network loop nothing.
    boost::asio::io_context doorway{1};
    // The public listener (doorway thread only) and the port now open (0 until start-up opened it).
    std::shared_ptr<Acceptor> public_acceptor;
    // Newcomers the doorway handed to the network loop to make room for in a full pool; whether
    // the doorway waits for the loop, and the listener it waits with (doorway thread only).
    std::atomic<int> making_room{0};
    std::atomic<bool> doorway_waits{false};
    std::shared_ptr<Acceptor> waiting_acceptor;
    std::atomic<int> listening_port{0};
    // Files are read here, never on the network loop.
    boost::asio::thread_pool file_readers{2};

    BrokerLink broker;
    StationTeller teller;
};

// Serves a local listening socket until `stop` is asked: each connection of a trusted peer
// is handed to `take`; others are closed at once and told in the log as `RefusalLog` says;
// a failed accept is tried again 200 ms later. The socket is closed on return.
void accept_trusted(int listening, const std::function<void(int)>& take, std::stop_token stop);

// Refused local connections in the log: the first at once, those that follow within a
// minute counted and told in one line with their number when the minute is over, so an
// outsider who keeps knocking fills no log. Times in seconds of any steady clock.
class RefusalLog {
public:
    static constexpr double every = 60;
    // The line to log for this refusal now, or empty when it is only counted.
    std::string refused(const std::string& who, double now);
    // The count line once its minute is over, or empty.
    std::string due(double now);
    // Seconds until `due` has a line; negative when nothing is counted.
    double wait(double now) const;

private:
    double told_ = -1;
    long count_ = 0;
    std::string last_who_;
};

// The process's descriptors: its (soft) limit, how many are open now, and raising the soft
// limit to the hard one, as the service does at start.
int descriptor_limit();
int descriptors_open();
void raise_descriptor_limit();

// "Vellix <version> · Morlith <version>"
std::string software_text();

}  // namespace vellix
