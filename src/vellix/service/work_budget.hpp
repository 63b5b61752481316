#pragma once
// What an outside peer may make the public port do each second, for every kind of work:
// connections, TLS handshakes and the messages after them, WebSocket bytes and messages,
// WebRTC peers and log lines. Each kind is charged to the peer's address group and to the
// networks above it (an IPv4 address within its /24; an IPv6 /64 within its /56 and its
// /48), each with a budget of its own, so that one home's /56 or one host's /48 gets the
// budget of a few groups, not of hundreds. A budget is a bucket that fills at a steady rate
// up to its burst: work that can be refused before it is done is refused (nothing taken),
// work already done is charged and its connection waits until it is out of debt.
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vellix {

struct Rate {
    double per_second;
    double burst;
};

// One kind of work's budget at each level: the address group, its network (an IPv4 /24 or
// an IPv6 /56) and its site (an IPv6 /48).
struct Budget {
    Rate group, network, site;
};
// A group's rate; its network gets the budget of `network_groups` groups, its site of
// `site_groups`.
constexpr Budget spread(Rate group, double network_groups = 4, double site_groups = 8) {
    return {group,
            {group.per_second * network_groups, group.burst * network_groups},
            {group.per_second * site_groups, group.burst * site_groups}};
}

enum class Work : std::uint8_t {
    connection,
    handshake,
    standing,  // handshakes started and not finished lately: a hello never followed by its Finished
    tls_message,
    websocket_bytes,
    websocket_message,
    peer,
    log_line,
};
inline constexpr std::size_t kinds_of_work = 8;

// The table the service is made with (tests and benchmarks make their own).
struct Budgets {
    // A page load opens about eight connections, and neighbours behind one router share a
    // group: a few page loads at once fit, a flood gets a trickle.
    Budget connections = spread({24, 48});
    Budget handshakes = spread({4, 16});
    // Hellos left unfinished: every hello takes one and a handshake that finishes gives its
    // back, so a browser's page load keeps its group's standing and a recording's hellos,
    // served or refused, lose it; one is forgotten every ten seconds.
    Budget standing = spread({0.1, 8});
    // Handshake messages and alerts after the handshake (a browser sends a key update now
    // and then, nothing more), of all a group's connections; and of one connection.
    Budget tls_messages = spread({4, 32});
    Rate connection_tls_messages{0.5, 8};
    // A listener sends tunes, views and now and then an offer: a few kB a second.
    Budget websocket_bytes = spread({16384, 65536});
    Budget websocket_messages = spread({40, 120});
    Budget peers = spread({0.2, 4});
    Budget log_lines = spread({0.2, 10});
    // All groups together: what the handshake thread may be given, well under what it can
    // do; while it runs low a group without standing waits, so that many groups each
    // within its own rate cannot shut out a newcomer.
    Rate all_handshakes{150, 150};
    // Of them, what all groups without standing may have together: a flood of hellos spread
    // over many groups costs the station no more than this many signatures a second.
    Rate handshakes_without_standing{10, 10};
    Rate all_peers{4, 8};
    Rate all_log_lines{1, 60};
    // Pings and pongs one connection may send: a few at once, then one a second.
    Rate control_frames{1, 20};

    const Budget& of(Work work) const;
};

// The address group and the networks above it, narrowest first: "192.0.2.7" and
// "192.0.2.0/24"; "2001:db8:1:2::/64", "2001:db8:1::/56" and "2001:db8:1::/48". Anything
// else (no address) is a group of its own.
std::vector<std::string> networks_of(const std::string& group);

class WorkBudget {
  public:
    // Tokens that fill at a rate up to the burst (times in seconds of any steady clock).
    struct Bucket {
        double tokens;
        double at;
        // Refills for the time since it was last looked at; the tokens now.
        double fill(const Rate& rate, double now);
        // Takes one token when there is one.
        bool take(const Rate& rate, double now);
    };

    explicit WorkBudget(Budgets table = {});
    const Budgets& table() const { return table_; }

    // Work that can still be refused: takes `amount` from the group and every network above
    // it when all have it, else takes nothing and refuses.
    bool take(Work work, const std::string& group, double now, double amount = 1);
    // Work already done: charged to all levels whatever is left; the seconds until every
    // level is out of debt again (0 when none is), which the connection waits before more
    // of it is read.
    double charge(Work work, const std::string& group, double amount, double now);

    // A new connection of `group`: false refuses it.
    bool connection(const std::string& group, double now) {
        return take(Work::connection, group, now);
    }
    // A TLS handshake for a connection of `group`: false refuses it. The try counts against
    // the group's standing whether it is refused or not.
    bool handshake(const std::string& group, double now);
    // The handshake completed: its try no longer counts against the group's standing.
    void handshake_finished(const std::string& group, double now);
    // A peer made for a listener of `group`, within the peers of everyone together.
    bool peer(const std::string& group, double now);
    // A log line about `group`, within the lines of everyone together.
    bool log_line(const std::string& group, double now);
    // The group's connection broke the rules: it gets no new connection until its bucket
    // has filled again from empty, twice over.
    void broke_rules(const std::string& group, double now);
    // Groups and networks with a bucket not yet full again (for tests).
    std::size_t remembered() const;

    // Remembered at most; beyond it the budget forgets them all rather than grow.
    static constexpr std::size_t most_remembered = 100000;

  private:
    struct Level {
        int depth = 0;  // 0 the group, 1 its network, 2 its site
        std::array<Bucket, kinds_of_work> buckets{};
    };
    const Rate& rate(Work work, int depth) const;
    // The group's levels, narrowest first (under the lock).
    std::vector<Level*> levels(const std::string& group, double now);
    Bucket& bucket(Level& level, Work work) {
        return level.buckets[static_cast<std::size_t>(work)];
    }
    bool take_held(Work work, const std::string& group, double now, double amount);
    bool take_total(Bucket& total, const Rate& rate, Work work, const std::string& group,
                    double now);
    void sweep(double now);

    const Budgets table_;
    mutable std::mutex lock_;
    std::unordered_map<std::string, Level> levels_;
    Bucket all_handshakes_, without_standing_, all_peers_, all_log_lines_;
    double swept_ = 0;
};

}  // namespace vellix
