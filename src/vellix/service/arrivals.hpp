#pragma once
// What one address group may make the public port start each second: new connections, and
// TLS handshakes above all, each of which costs the station a key exchange and a signature
// while its sender needs no cryptography at all. Each is a bucket that fills at a steady
// rate, so a browser's page load fits and a flood is refused as it arrives, before any work
// is done for it; the handshakes of all groups together are held to a total as well.
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vellix {

class ArrivalBudget {
public:
    struct Rate {
        double per_second;
        double burst;
    };
    // Tokens that fill at a rate up to the burst (times in seconds of any steady clock).
    struct Bucket {
        double tokens;
        double at;
        // Refills for the time since it was last looked at; the tokens now.
        double fill(const Rate& rate, double now);
        // Takes one token when there is one.
        bool take(const Rate& rate, double now);
    };
    // A page load opens about eight connections, and neighbours behind one router share a
    // group: a few page loads at once fit, a flood gets a trickle.
    static constexpr Rate connections{24, 48};
    static constexpr Rate handshakes{4, 16};
    // All groups together: what the handshake thread may be given, well under what it can do.
    static constexpr Rate all_handshakes{150, 150};
    // While the total runs low, a group that has started more handshakes than a page load's
    // eight in the last ten seconds waits, so that many groups each within its own rate
    // cannot shut out a newcomer.
    static constexpr Rate page_loads{0.8, 8};
    // Groups remembered at most; beyond it the budget forgets them all rather than grow.
    static constexpr std::size_t most_groups = 100000;

    // A new connection of `group` (times in seconds of any steady clock): false refuses it.
    bool connection(const std::string& group, double now);
    // A TLS handshake for a connection of `group`: false refuses it.
    bool handshake(const std::string& group, double now);
    // The group's connection broke the rules: it gets no new connection until its bucket has
    // filled again from empty, twice over.
    void broke_rules(const std::string& group, double now);
    // Groups with a bucket not yet full again (for tests).
    std::size_t remembered() const;

private:
    struct Group {
        Bucket connections, handshakes, lately;
    };
    Group& group(const std::string& name, double now);
    void sweep(double now);

    mutable std::mutex lock_;
    std::unordered_map<std::string, Group> groups_;
    Bucket total_{all_handshakes.burst, 0};
    bool started_ = false;
    double swept_ = 0;
};

}  // namespace vellix
