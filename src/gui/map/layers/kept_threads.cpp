#include "gui/map/layers/kept_threads.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace live_map {
namespace {

class Kept {
  public:
    explicit Kept(bool below) : below_(below) {}

    void run(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(work));
        // A thread more only when every kept one has a job already.
        if (jobs_.size() > idle_) std::thread([this] { serve(); }).detach();
        wake_.notify_one();
    }

    std::size_t waiting() {
        std::lock_guard lock(mutex_);
        return idle_;
    }

  private:
    void serve() {
        if (below_) setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            // A thread unused for a minute goes: the map at rest holds none.
            const bool job =
                wake_.wait_for(lock, std::chrono::minutes(1), [this] { return !jobs_.empty(); });
            --idle_;
            if (!job) return;
            std::function<void()> work = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            work();
            work = nullptr;  // what it holds goes before the thread waits again
            lock.lock();
        }
    }

    const bool below_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::size_t idle_ = 0;
};

// Never destroyed: a kept thread may still be waiting on it as the program ends.
Kept& kept(bool below) {
    static Kept* normal = new Kept(false);
    static Kept* low = new Kept(true);
    return below ? *low : *normal;
}

}  // namespace

unsigned usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

void run_kept(std::function<void()> work, bool below) {
    kept(below).run(std::move(work));
}

std::size_t kept_waiting(bool below) {
    return kept(below).waiting();
}

Workers::~Workers() {
    // A worker takes at most a few hundred milliseconds; its result finds the owner gone.
    for (int i = 0; i < 5000 && count_->load() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Workers::start(std::function<void()> work, bool below) {
    ++*count_;
    run_kept(
        [count = count_, work = std::move(work)] {
            work();
            --*count;
        },
        below);
}

}  // namespace live_map
