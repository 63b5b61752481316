#pragma once
// One process-wide set of low-priority worker threads that runs the analysis work of
// every analysis channel in bounded slices. Clients embed a Task and submit it; a submit
// never blocks, so the audio path never waits for analysis.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <semaphore.h>
#include <thread>
#include <vector>

namespace sig {

class AnalysisPool {
public:
    struct Task {
        bool (*run)(void* context) = nullptr;    // one slice; true: run me again at once
        bool (*ready)(void* context) = nullptr;  // asked after a run that wanted no more
        void* context = nullptr;
        std::atomic<bool> queued{false};
        Task* next = nullptr;
    };
    // Starts one thread running the given body; the tests replace it to see a failure.
    using Spawn = std::function<std::thread(std::function<void()>)>;

    // The process-wide pool, made on first use and never destroyed.
    static AnalysisPool& shared();
    // Workers for a machine with h hardware threads (0: unknown).
    static unsigned workers_for(unsigned hardware_threads);

    // Starts max(threads, 1) workers; with `background` they are named "an-1"... and run
    // at the lowest priority, and the pool says so on standard error. Throws when the
    // semaphore or a worker cannot be made (no worker is left running then).
    AnalysisPool(unsigned threads, bool background, Spawn spawn = {});
    // Stops and joins the workers (the shared pool never gets here).
    ~AnalysisPool();
    AnalysisPool(const AnalysisPool&) = delete;
    AnalysisPool& operator=(const AnalysisPool&) = delete;

    void submit(Task& task);
    // On return no worker runs the task and the pool holds no reference to it. The caller
    // first makes sure nobody submits it again.
    void forget(Task& task);

    std::uint64_t busy_ns() const { return busy_ns_.load(std::memory_order_relaxed); }
    std::size_t worker_count() const { return running_.size(); }

private:
    void serve(unsigned index, bool background);
    void drain_stack();  // under mutex_

    std::atomic<Task*> head_{nullptr};
    std::atomic<std::uint64_t> busy_ns_{0};
    sem_t semaphore_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::deque<Task*> queue_;
    std::vector<Task*> running_;
    std::vector<std::thread> workers_;
    std::atomic<bool> stop_{false};
};

}  // namespace sig
