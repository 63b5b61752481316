/*
 * Spreads work items over a pool of threads plus the calling thread, and adjusts the number of
 * threads to the measured load. A run publishes its job under a new generation number, the threads
 * take items from a shared ticket, and the caller returns once no item is outstanding. Between
 * runs, computing time is weighed against signal time, and the sizing rule may replace the pool
 * with one of another size. Runs and resizes must not overlap.
 */
#include "engine/receive/engine_team.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/thread.hpp"

namespace {

constexpr int spin_limit = 2000;

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

// Workers claim items lock-free from one ticket that packs the job's generation
// (high half) with the next item (low half), so a worker late from an old job can
// never take an item of a new one.
class WorkerPool {
public:
    WorkerPool(const char* name, unsigned workers) {
        threads_.reserve(workers);
        try {
            for (unsigned i = 1; i <= workers; ++i)
                threads_.emplace_back([this, name, i] { work(std::string(name) + "-" + std::to_string(i)); });
        } catch (...) {
            // The destructor does not run when a constructor throws, so threads already started
            // are joined here; destroying a joinable std::thread would terminate the process.
            stop();
            throw;
        }
    }
    ~WorkerPool() { stop(); }

    unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

    void stop() {
        {
            // Set under the lock so that a worker between testing its wait condition and sleeping
            // cannot miss the notification.
            std::lock_guard<std::mutex> guard(lock_);
            stopping_.store(true);
        }
        work_ready_.notify_all();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

    void run(unsigned long long count, const std::function<void(unsigned long long)>& job) {
        // The ticket moves to the new generation first, which shuts out workers of the old one
        // before job and count change. The generation is published last, so a worker that sees it
        // finds everything else in place.
        std::uint32_t gen = generation_.load() + 1;
        ticket_.store(static_cast<std::uint64_t>(gen) << 32);
        job_.store(&job);
        outstanding_.store(count);
        count_.store(count);
        {
            std::lock_guard<std::mutex> guard(lock_);
            error_ = nullptr;
            generation_.store(gen);
        }
        work_ready_.notify_all();

        claim(gen, count, job);

        for (int spins = 0; outstanding_.load() != 0 && spins < spin_limit; ++spins) cpu_pause();
        std::exception_ptr failure;
        {
            std::unique_lock<std::mutex> guard(lock_);
            work_done_.wait(guard, [&] { return outstanding_.load() == 0; });
            failure = std::exchange(error_, nullptr);
        }
        if (failure) std::rethrow_exception(failure);
    }

private:
    void claim(std::uint32_t gen, unsigned long long count, const std::function<void(unsigned long long)>& job) {
        for (;;) {
            std::uint64_t t = ticket_.load();
            bool won = false;
            // A failed exchange reloads t, so generation and range are tested again before each
            // try. With 3 items the low half hands out 0, 1 and 2, and claiming ends at 3.
            while ((t >> 32) == gen && (t & 0xffffffffULL) < count) {
                if (ticket_.compare_exchange_weak(t, t + 1)) {
                    won = true;
                    break;
                }
            }
            if (!won) return;
            try {
                job(t & 0xffffffffULL);
            } catch (...) {
                std::lock_guard<std::mutex> guard(lock_);
                if (!error_) error_ = std::current_exception();
            }
            // Counted down even when the item threw, or the caller would wait forever. Notifying
            // under the lock keeps the wake-up from falling between the caller's test and its
            // wait.
            if (outstanding_.fetch_sub(1) == 1) {
                std::lock_guard<std::mutex> guard(lock_);
                work_done_.notify_all();
            }
        }
    }

    void work(const std::string& name) {
        platform::name_this_thread(name);
        std::uint32_t served = 0;  // a new pool starts at generation 0
        for (;;) {
            for (int spins = 0; spins < spin_limit && !stopping_.load() && generation_.load() == served; ++spins)
                cpu_pause();
            if (!stopping_.load() && generation_.load() == served) {
                std::unique_lock<std::mutex> guard(lock_);
                work_ready_.wait(guard, [&] { return stopping_.load() || generation_.load() != served; });
            }
            if (stopping_.load()) return;
            // If a newer job is published between these loads, the generation read here no longer
            // matches the ticket and claim returns without calling the job.
            served = generation_.load();
            const auto* job = job_.load();
            unsigned long long count = count_.load();
            if (job) claim(served, count, *job);
        }
    }

    std::vector<std::thread> threads_;
    std::mutex lock_;
    std::condition_variable work_ready_;
    std::condition_variable work_done_;
    std::atomic<const std::function<void(unsigned long long)>*> job_{nullptr};
    std::atomic<unsigned long long> count_{0};
    std::atomic<std::uint64_t> outstanding_{0};
    std::atomic<std::uint64_t> ticket_{0};
    std::atomic<std::uint32_t> generation_{0};
    std::atomic<bool> stopping_{false};
    std::exception_ptr error_;
};

// A load of 0.75 adds threads, and 0.40 is enough when samples were waiting; sizes go 1, 2, 3, 4,
// 6, 9, 13 up to `max`. Shrinking removes one thread after 30 seconds of consecutive quiet
// windows.
unsigned TeamSizer::next(unsigned current, double load, bool waiting, double seconds) {
    auto keep = [&](unsigned size) {
        quiet_seconds = 0;
        return size;
    };
    auto grow = [&] {
        unsigned size = current <= 3 ? current + 1 : current + current / 2;
        return keep(std::min(size, max));
    };
    if (current < max) {
        if (load >= 0.75) return grow();
        if (waiting) return load >= 0.40 ? grow() : keep(current);
        if (current <= min) return keep(current);
    } else if (current <= min || waiting) {
        return keep(current);
    }
    if (current <= 1) return keep(current);
    // Estimates the load with one thread fewer: 4 threads at 0.30 would run at 0.40 and count as
    // quiet, while 0.35 would become about 0.47 and restart the count.
    if (current * load / (current - 1) < 0.45) {
        quiet_seconds += seconds;
        if (quiet_seconds >= 30) return keep(current - 1);
        return current;
    }
    return keep(current);
}

EngineTeam::EngineTeam(const char* name) : name_(name) {}

EngineTeam::~EngineTeam() = default;

void EngineTeam::set(unsigned size) {
    size = std::min(size, largest);
    if (size <= 1) {
        pool_.reset();
        return;
    }
    if (pool_ && pool_->workers() == size - 1) return;
    // Built before the old pool is let go, so if a thread cannot be started the existing team
    // stays in place.
    auto fresh = std::make_unique<WorkerPool>(name_, size - 1);
    pool_ = std::move(fresh);  // the old pool stops and joins in its destructor
}

unsigned EngineTeam::size() const { return pool_ ? pool_->workers() + 1 : 1; }

void EngineTeam::set_limits(unsigned min, unsigned max) {
    sizer_.min = min;
    sizer_.max = max;
}

std::string EngineTeam::account(double compute, double signal, const std::string& label) {
    if (!automatic_) return "";
    window_signal_ += signal;
    window_compute_ += compute;
    if (window_signal_ < 2) return "";
    bool waiting = waiting_.exchange(false);
    double window_signal = std::exchange(window_signal_, 0.0);
    double window_compute = std::exchange(window_compute_, 0.0);
    // The first window's figures and waiting flag are discarded, so no resize comes before the
    // second window.
    if (!primed_) {
        primed_ = true;
        return "";
    }
    unsigned current = size();
    double load = window_compute / window_signal;
    unsigned next = sizer_.next(current, load, waiting, window_signal);
    if (next == current) return "";
    set(next);
    unsigned now = size();
    std::string line = label + ": ";
    line += next > current ? "falling behind (" : "lots of headroom (";
    if (next > current && waiting) line += "samples waiting; ";
    line += "computing took " + std::to_string(std::llround(load * 100)) + "% of real time); now " +
            std::to_string(now) + " CPU thread" + (now == 1 ? "" : "s") + ", was " + std::to_string(current);
    return line;
}

void EngineTeam::run(unsigned long long count, const std::function<void(unsigned long long)>& job) {
    // A larger count would not fit the ticket's low half and would carry into the generation.
    if (!pool_ || count < 2 || count > 0xffffffffULL) {
        for (unsigned long long i = 0; i < count; ++i) job(i);
        return;
    }
    pool_->run(count, job);
}

// For g = 8 this gives 1 to 2 threads below 16 MHz and 2 to 4 from there on; for g = 32, 1 to 4
// and 8 to 16.
TeamLimits team_limits(unsigned g, double rate) {
    bool fast = rate >= 16000000.0;
    if (g <= 1) return fast ? TeamLimits{2, 2} : TeamLimits{1, 1};
    if (!fast) return TeamLimits{1, g > 3 ? std::min(g / 4, 4u) : 1u};
    unsigned min = std::clamp(g / 4, 2u, 8u);
    return TeamLimits{min, std::min(16u, std::max(min, g / 2))};
}

namespace receive_detail {

// Only the last span may not be a multiple of 16. With n = 1000 and 4 workers, 250 is rounded down
// to 240, giving four spans of 240 and one of 40, so there can be more spans than workers. Zero
// items give one empty span.
std::vector<Span> spans(std::uint64_t n, std::uint64_t workers) {
    if (n == 0) return {Span{0, 0}};
    std::uint64_t chunk = 16;
    if (n > 31) {
        if (workers == 0) {
            chunk = n & ~std::uint64_t{15};
        } else {
            chunk = (n / std::min(n / 16, workers)) & ~std::uint64_t{15};
            chunk = std::max<std::uint64_t>(chunk, 16);
        }
    }
    std::vector<Span> out;
    for (std::uint64_t start = 0; start < n; start += chunk) out.push_back(Span{start, std::min(chunk, n - start)});
    return out;
}

}  // namespace receive_detail
