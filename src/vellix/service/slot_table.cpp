#include "vellix/service/slot_table.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <tuple>

namespace vellix {

SlotTable::SlotTable(std::function<double()> clock) : clock_(std::move(clock)) {
    if (!clock_)
        clock_ = [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
}

Slot::~Slot() { table.give_back(*this); }

void Slot::reached(Progress progress) { table.reached(*this, progress); }

void Slot::holder(std::function<void()> drop) { table.holder(*this, std::move(drop)); }

std::shared_ptr<Slot> SlotTable::take(const std::string& group, bool over_total, int socket) {
    std::lock_guard hold(lock_);
    auto [it, made] = by_group_.try_emplace(group, 0);
    if ((total_ - dropped_ >= capacity_ && !over_total) || it->second >= per_group_) {
        if (it->second == 0) by_group_.erase(it);
        return nullptr;
    }
    ++it->second;
    most_ = std::max(most_, ++total_);
    std::uint64_t id = next_id_++;
    holders_.emplace(id, Holder{group, Progress::arriving, ++steps_, clock_(), socket, nullptr, false});
    return std::make_shared<Slot>(*this, group, id);
}

void SlotTable::give_back(const Slot& slot) {
    std::function<void()> drop;  // let go outside the lock: it may hold the last of its holder
    std::lock_guard hold(lock_);
    --total_;
    int& count = by_group_[slot.group];
    if (--count <= 0) by_group_.erase(slot.group);
    if (auto it = holders_.find(slot.id); it != holders_.end()) {
        if (it->second.dropped) --dropped_;
        drop.swap(it->second.drop);
        holders_.erase(it);
    }
}

void SlotTable::reached(const Slot& slot, Progress progress) {
    std::lock_guard hold(lock_);
    if (auto it = holders_.find(slot.id); it != holders_.end()) {
        it->second.progress = progress;
        it->second.since = ++steps_;
        it->second.at = clock_();
    }
}

void SlotTable::holder(const Slot& slot, std::function<void()> drop) {
    std::lock_guard hold(lock_);
    if (auto it = holders_.find(slot.id); it != holders_.end()) drop.swap(it->second.drop);
}

SlotTable::Holders::iterator SlotTable::least_advanced(double now, const std::string& newcomer) {
    // A newcomer never takes its own address's place: that gains it nothing, and a browser
    // opening its six connections at once would drop its own first ones.
    // A holder not yet begun (its connection still on its way to the network loop) has nothing
    // to let go of yet.
    auto live = [&](const Holder& h) { return !h.dropped && h.drop && h.group != newcomer; };
    for (auto it = holders_.begin(); it != holders_.end(); ++it)
        if (live(it->second) && it->second.progress == Progress::leaving) return it;
    // Only a holder that has been answered can have a client that takes nothing.
    for (auto it = holders_.begin(); it != holders_.end(); ++it)
        if (live(it->second) && it->second.progress >= Progress::asking && takes_nothing(it->second.socket)) return it;
    // A crowd: a group with more than a browser's connections at one step, or one whose
    // holders have been giving way. A crowd that connects again at once is always newer at
    // its step than a visitor the service has not answered yet, so age alone would pick the
    // visitor.
    std::map<std::pair<std::string_view, Progress>, int> at_step;
    for (const auto& [id, h] : holders_)
        if (live(h)) ++at_step[{h.group, h.progress}];
    auto gave_way = [&](const std::string& group) {
        auto g = gave_way_.find(group);
        return g != gave_way_.end() && g->second.count > 0 && now - g->second.since <= room_pause;
    };
    auto crowd = [&](const Holder& h) {
        return at_step[{h.group, h.progress}] > browser_connections || gave_way(h.group);
    };
    // Whether `a` gives way before `b`. A holder lingering at its step goes before any still
    // on its way; of those lingering, the least advanced step first. Of those on their way
    // (a crowd that reconnects at once is always among them), a crowd first, then the one
    // longest at its step: a head milliseconds old stays before a WebSocket that has had
    // its hello and not tuned.
    auto before = [&](const Holder& a, const Holder& b) {
        const bool moving_a = now - a.at <= lingering, moving_b = now - b.at <= lingering;
        if (moving_a != moving_b) return moving_b;
        const bool crowd_a = crowd(a), crowd_b = crowd(b);
        if (!moving_a) return std::tuple(a.progress, !crowd_a, a.since) < std::tuple(b.progress, !crowd_b, b.since);
        if (crowd_a != crowd_b) return crowd_a;
        if (a.at != b.at) return a.at < b.at;
        return std::tuple(a.progress, a.since) < std::tuple(b.progress, b.since);
    };
    auto best = holders_.end();
    for (auto it = holders_.begin(); it != holders_.end(); ++it) {
        const Holder& h = it->second;
        if (!live(h) || h.progress >= Progress::listening) continue;
        if (best == holders_.end() || before(h, best->second)) best = it;
    }
    return best;
}

bool SlotTable::make_room(const std::string& group) {
    std::function<void()> drop;
    {
        std::lock_guard hold(lock_);
        double now = clock_();
        forget_gave_way(now);
        if (auto it = gave_way_.find(group); it != gave_way_.end() && it->second.count > browser_connections) return false;
        auto victim = least_advanced(now, group);
        if (victim == holders_.end()) return false;
        victim->second.dropped = true;
        ++dropped_;
        drop.swap(victim->second.drop);
        GaveWay& g = gave_way_[victim->second.group];
        if (g.count == 0 || now - g.since > room_pause) {
            g = {now, 0};
            gave_way_order_.emplace_back(now, victim->second.group);
        }
        ++g.count;
    }
    if (drop) drop();
    return true;
}

void SlotTable::forget_gave_way(double now) {
    while (!gave_way_order_.empty() && now - gave_way_order_.front().first > room_pause) {
        auto it = gave_way_.find(gave_way_order_.front().second);
        if (it != gave_way_.end() && now - it->second.since > room_pause) gave_way_.erase(it);
        gave_way_order_.pop_front();
    }
}

bool SlotTable::emptied() {
    std::lock_guard hold(lock_);
    forget_gave_way(clock_());  // a crowd's record goes with it
    const bool ebbed = total_ * 4 <= most_ && most_ - total_ >= ebb;
    if (ebbed || total_ > most_) most_ = total_;
    return ebbed;
}

bool SlotTable::full() const {
    std::lock_guard hold(lock_);
    return total_ - dropped_ >= capacity_;
}

Progress SlotTable::progress(const Slot& slot) const {
    std::lock_guard hold(lock_);
    auto it = holders_.find(slot.id);
    return it == holders_.end() ? Progress::leaving : it->second.progress;
}

int SlotTable::in_use(const std::string& group) const {
    std::lock_guard hold(lock_);
    if (group.empty()) return total_;
    auto it = by_group_.find(group);
    return it == by_group_.end() ? 0 : it->second;
}

void SlotTable::fit(int descriptors) {
    std::lock_guard hold(lock_);
    capacity_ = std::clamp(descriptors, 16, connections_total);
    // One group's share shrinks with the pool, as 24 of 300.
    per_group_ = std::max(2, capacity_ * connections_per_group / connections_total);
}

int SlotTable::capacity() const {
    std::lock_guard hold(lock_);
    return capacity_;
}

int SlotTable::per_group() const {
    std::lock_guard hold(lock_);
    return per_group_;
}

}  // namespace vellix
