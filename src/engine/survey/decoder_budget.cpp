#include "engine/survey/decoder_budget.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "engine/analysis/analysis_pool.hpp"

namespace sig {

DecoderBudget::DecoderBudget(int limit, bool adaptive) : current_limit_(std::max(limit, 1)), adaptive_(adaptive) {}

int DecoderBudget::starting_limit(unsigned hardware_threads) {
    if (hardware_threads == 0) return 8;
    return int(std::clamp(hardware_threads, 8u, 64u));
}

DecoderBudget& DecoderBudget::shared() {
    static DecoderBudget budget(starting_limit(std::thread::hardware_concurrency()), true);
    return budget;
}

bool DecoderBudget::active(std::size_t i, double now) const {
    return members_[i] && (holdings_[i] > 0 || wanting_until_[i] > now);
}

int DecoderBudget::share_at(double now) const {
    if (members_.empty()) return std::max(1, current_limit_);
    int n = 0;
    for (std::size_t i = 0; i < members_.size(); ++i) n += active(i, now);
    return std::max(1, current_limit_ / std::max(1, n));
}

int DecoderBudget::join() {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < members_.size(); ++i)
        if (!members_[i]) {
            members_[i] = true;
            holdings_[i] = 0;
            wanting_until_[i] = 0;
            return int(i);
        }
    members_.push_back(true);
    holdings_.push_back(0);
    wanting_until_.push_back(0);
    return int(members_.size() - 1);
}

void DecoderBudget::leave(int member) {
    std::lock_guard lock(mutex_);
    if (!valid(member)) return;
    const auto i = std::size_t(member);
    in_use_ -= holdings_[i];
    holdings_[i] = 0;
    wanting_until_[i] = 0;
    members_[i] = false;
}

bool DecoderBudget::take(int member, double now) {
    std::lock_guard lock(mutex_);
    if (!valid(member)) return false;
    const auto me = std::size_t(member);
    latest_time_ = std::max(latest_time_, now);
    const int share = share_at(now);
    bool starving = false;
    for (std::size_t i = 0; i < members_.size(); ++i)
        if (i != me && members_[i] && wanting_until_[i] > now && holdings_[i] < share) starving = true;
    if (in_use_ < current_limit_) {
        if (starving && holdings_[me] >= share) return false;
        ++in_use_;
        ++holdings_[me];
        wanting_until_[me] = 0;
        return true;
    }
    if (holdings_[me] < share) wanting_until_[me] = now + 2;
    return false;
}

void DecoderBudget::give(int member) {
    std::lock_guard lock(mutex_);
    if (!valid(member)) return;
    auto& h = holdings_[std::size_t(member)];
    if (h > 0) {
        --h;
        --in_use_;
    }
}

bool DecoderBudget::owes(int member, double now) {
    std::lock_guard lock(mutex_);
    if (!valid(member)) return false;
    const auto me = std::size_t(member);
    const int mine = holdings_[me];
    if (mine <= 0) return false;
    for (std::size_t i = 0; i < members_.size(); ++i) {
        if (i == me || !members_[i]) continue;
        if (holdings_[i] > mine || (holdings_[i] == mine && i < me)) return false;
    }
    if (in_use_ > current_limit_) return true;
    if (in_use_ < current_limit_) return false;
    const int share = share_at(now);
    if (mine <= share) return false;
    for (std::size_t i = 0; i < members_.size(); ++i)
        if (i != me && members_[i] && wanting_until_[i] > now && holdings_[i] < share) return true;
    return false;
}

int DecoderBudget::fair_share() {
    std::lock_guard lock(mutex_);
    return share_at(latest_time_);
}

int DecoderBudget::limit() {
    std::lock_guard lock(mutex_);
    return current_limit_;
}

int DecoderBudget::used() {
    std::lock_guard lock(mutex_);
    return in_use_;
}

int DecoderBudget::held(int member) {
    std::lock_guard lock(mutex_);
    return valid(member) ? holdings_[std::size_t(member)] : 0;
}

void DecoderBudget::watch(const AnalysisPool* pool) {
    std::lock_guard lock(mutex_);
    if (adaptive_ && !pool_) pool_ = pool;
}

void DecoderBudget::account(double cpu_seconds, double audio_seconds) {
    if (!adaptive_) return;
    std::lock_guard lock(mutex_);
    cpu_seconds_ += cpu_seconds;
    audio_seconds_ += audio_seconds;
}

void DecoderBudget::resize() {
    if (!adaptive_) return;
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || !pool_) return;
    const double now =
        double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                   .count()) / 1e9;
    plan(now, double(pool_->busy_ns()) * 1e-9, unsigned(pool_->worker_count()));
}

void DecoderBudget::resize_at(double now_seconds, double pool_busy_seconds, unsigned pool_threads) {
    if (!adaptive_) return;
    std::lock_guard lock(mutex_);
    plan(now_seconds, pool_busy_seconds, pool_threads);
}

void DecoderBudget::plan(double now, double busy, unsigned threads) {
    if (pool_busy_ < 0) {
        pool_busy_ = busy;
        sampled_at_ = now;
        return;
    }
    if (now - sampled_at_ < 30) return;
    const double busy_threads = (busy - pool_busy_) / (now - sampled_at_);
    pool_busy_ = busy;
    sampled_at_ = now;
    if (audio_seconds_ >= 60) {
        cost_ = std::max(cpu_seconds_ / audio_seconds_, 0.0001);
        cpu_seconds_ = audio_seconds_ = 0;
    } else if (!(cost_ > 0)) {
        return;
    }
    const int fresh = next_limit(current_limit_, in_use_, cost_, busy_threads, threads);
    if (fresh == current_limit_) return;
    const int old = current_limit_;
    current_limit_ = fresh;
    if (4 * fresh <= 3 * old || (4 * fresh >= 5 * old && now - logged_at_ >= 600)) {
        logged_at_ = now;
        std::fprintf(stderr,
                     "Band scanners: RTTY decoder budget %d -> %d (%d running; analysis pool %.1f of %u threads busy; "
                     "a decoder about %.2f %% of a core)\n",
                     old, fresh, in_use_, busy_threads, threads, cost_ * 100);
        std::fflush(stderr);
    }
}

int DecoderBudget::next_limit(int limit, int used, double cost, double busy_threads, unsigned threads) {
    if (!(cost > 0)) return limit;
    double q = (0.75 * double(threads) - busy_threads) / cost;
    if (std::abs(q) < 4503599627370496.0) q = std::floor(q);
    const double room = q + double(used);
    const int target = room < 8 ? 8 : room > 256 ? 256 : int(room);
    if (target <= limit) return target;
    const int step = limit <= 9 ? 4 : limit / 2;
    return std::min(target, limit + step);
}

}  // namespace sig
