/*
 * Decides whether a peer's work may go ahead, or how long its connection must wait, from token
 * buckets kept for its address group and the networks above it. The calls that touch buckets take
 * the one lock, find or make the group's levels, and refill a bucket for the time passed before
 * judging it. Tokens below zero are debt. Levels that are full again are swept out on the way, so
 * the table needs no timer of its own.
 */
#include "vellix/service/work_budget.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <iterator>

namespace vellix {

const Budget& Budgets::of(Work work) const {
    switch (work) {
        case Work::connection:
            return connections;
        case Work::handshake:
            return handshakes;
        case Work::standing:
            return standing;
        case Work::tls_message:
            return tls_messages;
        case Work::websocket_bytes:
            return websocket_bytes;
        case Work::websocket_message:
            return websocket_messages;
        case Work::peer:
            return peers;
        case Work::log_line:
            break;
    }
    return log_lines;
}

std::vector<std::string> networks_of(const std::string& group) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(group.substr(0, group.find('/')), ec);
    if (ec) return {group};
    if (a.is_v4()) {
        auto bytes = a.to_v4().to_bytes();
        // An IPv4 address has two levels, so the site rate is not used for it.
        bytes[3] = 0;
        return {group, boost::asio::ip::address_v4(bytes).to_string() + "/24"};
    }
    std::vector<std::string> keys{group};
    auto bytes = a.to_v6().to_bytes();
    for (int prefix : {56, 48}) {
        // Works on whole bytes, so a prefix must be a multiple of 8. The wider prefix comes last
        // because each pass clears more of the same array, and because the position of a key
        // becomes its depth.
        std::fill(bytes.begin() + prefix / 8, bytes.end(), 0);
        keys.push_back(boost::asio::ip::address_v6(bytes).to_string() + "/" +
                       std::to_string(prefix));
    }
    return keys;
}

double WorkBudget::Bucket::fill(const Rate& rate, double now) {
    // A clock that steps back refills nothing until it is past the last look again.
    if (now > at) {
        // At 4 a second up to 16, a bucket holding 2 has 14 after 3 s and 16, not 22, after 5 s.
        // Debt is paid off in the same way.
        tokens = std::min(rate.burst, tokens + (now - at) * rate.per_second);
        at = now;
    }
    return tokens;
}

bool WorkBudget::Bucket::take(const Rate& rate, double now) {
    if (fill(rate, now) < 1) return false;
    tokens -= 1;
    return true;
}

WorkBudget::WorkBudget(Budgets table)
    : table_(std::move(table)),
      all_handshakes_{table_.all_handshakes.burst, 0},
      without_standing_{table_.handshakes_without_standing.burst, 0},
      all_peers_{table_.all_peers.burst, 0},
      all_log_lines_{table_.all_log_lines.burst, 0} {}

const Rate& WorkBudget::rate(Work work, int depth) const {
    const Budget& b = table_.of(work);
    return depth == 0 ? b.group : depth == 1 ? b.network : b.site;
}

std::vector<WorkBudget::Level*> WorkBudget::levels(const std::string& group, double now) {
    // Comes before any pointer is gathered, since it may erase levels. Adding keys afterwards
    // leaves pointers to the map's elements valid, but the next call may not.
    sweep(now);
    std::vector<Level*> found;
    int depth = 0;
    for (const auto& key : networks_of(group)) {
        auto [it, fresh] = levels_.try_emplace(key);
        if (fresh) {
            it->second.depth = depth;
            for (std::size_t w = 0; w < kinds_of_work; ++w)
                it->second.buckets[w] = {rate(static_cast<Work>(w), depth).burst, now};
        }
        found.push_back(&it->second);
        ++depth;
    }
    return found;
}

bool WorkBudget::take(Work work, const std::string& group, double now, double amount) {
    std::lock_guard hold(lock_);
    return take_held(work, group, now, amount);
}

bool WorkBudget::take_held(Work work, const std::string& group, double now, double amount) {
    auto found = levels(group, now);
    // Every level is asked before any pays, so a refusal by the site costs the group nothing. An
    // amount above a level's burst is always refused.
    for (Level* l : found)
        if (bucket(*l, work).fill(rate(work, l->depth), now) < amount) return false;
    for (Level* l : found) bucket(*l, work).tokens -= amount;
    return true;
}

double WorkBudget::charge(Work work, const std::string& group, double amount, double now) {
    std::lock_guard hold(lock_);
    double wait = 0;
    for (Level* l : levels(group, now)) {
        const Rate& r = rate(work, l->depth);
        Bucket& b = bucket(*l, work);
        // The debt is held to one burst: a connection never waits longer than its burst takes to
        // fill.
        b.tokens = std::max(-r.burst, b.fill(r, now) - amount);
        // The slowest level sets the wait: 40 messages in debt at 40 a second is 1 s. A rate of
        // zero gives no wait rather than a division by zero.
        if (b.tokens < 0 && r.per_second > 0) wait = std::max(wait, -b.tokens / r.per_second);
    }
    return wait;
}

bool WorkBudget::handshake(const std::string& group, double now) {
    std::lock_guard hold(lock_);
    auto found = levels(group, now);
    const Rate& all = table_.all_handshakes;
    double left = all_handshakes_.fill(all, now);
    bool room = left >= 1, standing = true;
    // The loop goes on after a level has refused, because the charge to standing must reach every
    // level.
    for (Level* l : found) {
        room = room && bucket(*l, Work::handshake).fill(rate(Work::handshake, l->depth), now) >= 1;
        const Rate& r = rate(Work::standing, l->depth);
        Bucket& s = bucket(*l, Work::standing);
        // A level has standing while at most three quarters of its burst are hellos not finished
        // lately.
        standing = standing && s.fill(r, now) >= r.burst / 4;
        // Refused or not, the try is charged: a group whose hellos are all refused loses its
        // standing as surely as one whose hellos are served.
        s.tokens = std::max(-r.burst, s.tokens - 1);
    }
    // Without standing, a handshake also needs the common bucket at least half full (75 of 150 by
    // default) and a token from the strangers' own bucket. A refusal takes nothing from the
    // handshake buckets.
    const Rate& strangers = table_.handshakes_without_standing;
    if (!room ||
        (!standing && (left < all.burst / 2 || without_standing_.fill(strangers, now) < 1)))
        return false;
    for (Level* l : found) bucket(*l, Work::handshake).tokens -= 1;
    all_handshakes_.tokens -= 1;
    if (!standing) without_standing_.tokens -= 1;
    return true;
}

void WorkBudget::handshake_finished(const std::string& group, double now) {
    std::lock_guard hold(lock_);
    for (Level* l : levels(group, now)) {
        const Rate& r = rate(Work::standing, l->depth);
        Bucket& s = bucket(*l, Work::standing);
        // The cap matters when the level was forgotten and made anew, full, since the hello.
        s.tokens = std::min(r.burst, s.fill(r, now) + 1);
    }
}

bool WorkBudget::take_total(Bucket& total, const Rate& all, Work work, const std::string& group,
                            double now) {
    std::lock_guard hold(lock_);
    // The total pays only once the group's levels have paid, so neither loses a token to the
    // other's refusal. The lock is already held and is not recursive, hence take_held.
    if (total.fill(all, now) < 1 || !take_held(work, group, now, 1)) return false;
    total.tokens -= 1;
    return true;
}

bool WorkBudget::peer(const std::string& group, double now) {
    return take_total(all_peers_, table_.all_peers, Work::peer, group, now);
}

bool WorkBudget::log_line(const std::string& group, double now) {
    return take_total(all_log_lines_, table_.all_log_lines, Work::log_line, group, now);
}

void WorkBudget::broke_rules(const std::string& group, double now) {
    std::lock_guard hold(lock_);
    Level& mine = *levels(group, now).front();
    const Rate& r = rate(Work::connection, 0);
    // Brings the bucket's time up to now; otherwise the next refill would count the time before
    // the breach against the penalty.
    bucket(mine, Work::connection).fill(r, now);
    // Only the group itself is set back, not its networks. With a burst of 48 this is -47, so at
    // 24 a second the next connection passes after 2 s; a second breach restarts that wait and
    // does not add to it.
    bucket(mine, Work::connection).tokens = 1 - r.burst;
}

std::size_t WorkBudget::remembered() const {
    std::lock_guard hold(lock_);
    return levels_.size();
}

// Once a second, and whenever the table is over its size, the levels whose buckets are
// full again are forgotten: they would start full anyway.
void WorkBudget::sweep(double now) {
    // A clock that has stepped back also brings on a sweep, which sets the mark to the new time.
    if (now - swept_ < 1 && now >= swept_ && levels_.size() < most_remembered) return;
    swept_ = now;
    for (auto it = levels_.begin(); it != levels_.end();) {
        Level& l = it->second;
        bool full = true;
        for (std::size_t w = 0; w < kinds_of_work && full; ++w) {
            const Rate& r = rate(static_cast<Work>(w), l.depth);
            full = l.buckets[w].fill(r, now) >= r.burst;
        }
        it = full ? levels_.erase(it) : std::next(it);
    }
    // Still too many in use: debts and lost standing are forgotten along with the rest, and every
    // group starts full again.
    if (levels_.size() >= most_remembered) levels_.clear();
}

}  // namespace vellix
