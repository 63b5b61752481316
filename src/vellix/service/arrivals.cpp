#include "vellix/service/arrivals.hpp"

#include <algorithm>
#include <iterator>

namespace vellix {

double ArrivalBudget::Bucket::fill(const Rate& rate, double now) {
    // A clock that steps back refills nothing until it is past the last look again.
    if (now > at) {
        tokens = std::min(rate.burst, tokens + (now - at) * rate.per_second);
        at = now;
    }
    return tokens;
}

bool ArrivalBudget::Bucket::take(const Rate& rate, double now) {
    if (fill(rate, now) < 1) return false;
    tokens -= 1;
    return true;
}

bool ArrivalBudget::connection(const std::string& name, double now) {
    std::lock_guard hold(lock_);
    return group(name, now).connections.take(connections, now);
}

bool ArrivalBudget::handshake(const std::string& name, double now) {
    std::lock_guard hold(lock_);
    if (!started_) total_ = {all_handshakes.burst, now};
    started_ = true;
    Group& mine = group(name, now);
    double left = mine.handshakes.fill(handshakes, now), all = total_.fill(all_handshakes, now);
    bool busy = !mine.lately.take(page_loads, now);
    if (left < 1 || all < 1 || (busy && all < all_handshakes.burst / 2)) {
        if (!busy) mine.lately.tokens += 1;  // nothing started: the page load's share stays
        return false;
    }
    mine.handshakes.tokens -= 1;
    total_.tokens -= 1;
    return true;
}

void ArrivalBudget::broke_rules(const std::string& name, double now) {
    std::lock_guard hold(lock_);
    Bucket& mine = group(name, now).connections;
    mine.fill(connections, now);
    mine.tokens = 1 - connections.burst;
}

std::size_t ArrivalBudget::remembered() const {
    std::lock_guard hold(lock_);
    return groups_.size();
}

ArrivalBudget::Group& ArrivalBudget::group(const std::string& name, double now) {
    sweep(now);
    return groups_.try_emplace(name, Group{{connections.burst, now}, {handshakes.burst, now}, {page_loads.burst, now}})
        .first->second;
}

// Once a second, and whenever the table is over its size, the groups whose buckets are
// full again are forgotten: they would start full anyway.
void ArrivalBudget::sweep(double now) {
    if (now - swept_ < 1 && now >= swept_ && groups_.size() < most_groups) return;
    swept_ = now;
    for (auto it = groups_.begin(); it != groups_.end();) {
        Group& g = it->second;
        bool full = g.connections.fill(connections, now) >= connections.burst &&
                    g.handshakes.fill(handshakes, now) >= handshakes.burst &&
                    g.lately.fill(page_loads, now) >= page_loads.burst;
        it = full ? groups_.erase(it) : std::next(it);
    }
    if (groups_.size() >= most_groups) groups_.clear();
}

}  // namespace vellix
