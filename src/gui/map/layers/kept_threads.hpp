#pragma once
// Threads kept for the map's jobs off the owner's thread: a kept thread, woken, runs its job
// at once, where a thread started for the job may first wait some milliseconds for the
// scheduler. Two sets: one at the window's priority, for what a step's repaint waits for,
// and one below it, for what no repaint waits for; threads a job starts take its priority.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

namespace live_map {

// The processors the program may run on (its affinity), at least 1: a team of threads larger
// than those only waits its turns, each thread with a heap of its own.
unsigned usable_processors();

// Runs `work` on a kept thread, below the window's priority when `below`.
void run_kept(std::function<void()> work, bool below);
// Kept threads waiting for a job.
std::size_t kept_waiting(bool below);

// One owner's jobs on the kept threads, waited for when the owner goes, so that none is left
// drawing for it while the program ends.
class Workers {
  public:
    Workers() = default;
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers();
    // `below` the window's priority: what no repaint waits for.
    void start(std::function<void()> work, bool below = false);
    int running() const { return count_->load(); }

  private:
    std::shared_ptr<std::atomic<int>> count_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace live_map
