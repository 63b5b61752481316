/*
 * Runs submitted tasks in slices on a fixed set of threads. submit() pushes a task on a lock-free
 * stack and posts the semaphore; a worker moves the stack into queue_ under mutex_, takes the
 * front task and runs one slice with no lock held. A task that wants more goes to the back of the
 * queue, so tasks take turns. The queued flag keeps a task from being entered twice, and running_
 * lets forget() wait for a slice in progress.
 */
#include "engine/analysis/analysis_pool.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "platform/thread.hpp"

namespace sig {

// Gives one worker up to 3 threads, which includes the unknown 0, two up to 7, then a quarter of
// the machine, at most 8: 16 threads give 4 and 64 give 8.
unsigned AnalysisPool::workers_for(unsigned h) {
    if (h <= 3) return 1;
    if (h <= 7) return 2;
    return std::min(h / 4, 8u);
}

AnalysisPool& AnalysisPool::shared() {
    static AnalysisPool* pool = new AnalysisPool(workers_for(std::thread::hardware_concurrency()), true);
    return *pool;
}

AnalysisPool::AnalysisPool(unsigned threads, bool background, Spawn spawn) {
    if (sem_init(&semaphore_, 0, 0) != 0) throw std::runtime_error("could not create a semaphore");
    const unsigned count = std::max(threads, 1u);
    // Sized before the first thread starts, because serve() writes its own element and the vector
    // must not move under it.
    running_.assign(count, nullptr);
    if (!spawn) spawn = [](std::function<void()> body) { return std::thread(std::move(body)); };
    try {
        for (unsigned i = 0; i < count; ++i) workers_.push_back(spawn([this, i, background] { serve(i, background); }));
    } catch (const std::exception& e) {
        const std::string why = e.what();
        // The workers already started are stopped with one post each and joined, since destroying
        // a joinable std::thread ends the program. With two started, the message names worker
        // thread 3.
        stop_ = true;
        for (std::size_t i = 0; i < workers_.size(); ++i) sem_post(&semaphore_);
        for (auto& w : workers_) w.join();
        sem_destroy(&semaphore_);
        throw std::runtime_error("Analysis: cannot start worker thread " + std::to_string(workers_.size() + 1) + ": " + why);
    }
    if (background)
        std::fprintf(stderr, "Analysis: %u worker thread%s for the known-frequency windows, below the capture path and the decoders\n",
                     count, count == 1 ? "" : "s");
}

AnalysisPool::~AnalysisPool() {
    stop_ = true;
    for (std::size_t i = 0; i < workers_.size(); ++i) sem_post(&semaphore_);
    for (auto& w : workers_) w.join();
    sem_destroy(&semaphore_);
}

void AnalysisPool::submit(Task& task) {
    // A task already waiting or running is left alone; the worker asks ready() after the slice and
    // so finds the new work.
    if (task.queued.exchange(true, std::memory_order_acq_rel)) return;
    Task* old = head_.load(std::memory_order_relaxed);
    do {
        task.next = old;
    } while (!head_.compare_exchange_weak(old, &task, std::memory_order_release, std::memory_order_relaxed));
    sem_post(&semaphore_);
}

// The stack gives the newest task first, so the part just appended is reversed: A, B, C submitted
// in that order are taken as C, B, A and queued as A, B, C. Tasks queued earlier keep their
// places.
void AnalysisPool::drain_stack() {
    Task* taken = head_.exchange(nullptr, std::memory_order_acquire);
    const auto first = queue_.size();
    for (; taken; taken = taken->next) queue_.push_back(taken);
    std::reverse(queue_.begin() + long(first), queue_.end());
}

void AnalysisPool::serve(unsigned index, bool background) {
    if (background) {
        platform::name_this_thread("an-" + std::to_string(index + 1));
        // Ten steps below the engine, where the decoder programs run: below the capture path
        // but not starved outright on a busy machine (at nice 19 a window's text was lost to
        // any program at normal priority).
        const id_t self = static_cast<id_t>(syscall(SYS_gettid));
        // getpriority() can return -1 as a real value, so errno, cleared first, is what tells a
        // failure.
        errno = 0;
        const int now = getpriority(PRIO_PROCESS, self);
        if (errno == 0) setpriority(PRIO_PROCESS, self, std::min(now + 10, 19));
    }
    for (;;) {
        while (sem_wait(&semaphore_) != 0 && errno == EINTR) {
        }
        if (stop_) return;
        Task* task;
        {
            std::lock_guard lock(mutex_);
            drain_stack();
            // forget() removes a waiting task but not its semaphore post, so a worker can wake to
            // an empty queue.
            if (queue_.empty()) continue;
            task = queue_.front();
            queue_.pop_front();
            running_[index] = task;
        }
        const auto start = std::chrono::steady_clock::now();
        const bool more = task->run(task->context);
        busy_ns_.fetch_add(std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count()),
                           std::memory_order_relaxed);
        bool again = more;
        if (!more) {
            // The flag is cleared before ready() is asked. In the other order, work arriving
            // between the two would find the flag still set, its submit would be ignored and the
            // work would lie unseen. If a submit gets in first, the exchange returns true and this
            // worker does not queue the task again.
            task->queued.store(false, std::memory_order_release);
            if (task->ready(task->context)) again = !task->queued.exchange(true, std::memory_order_acq_rel);
        }
        std::lock_guard lock(mutex_);
        // Leaving running_ and going back to the queue happen under one lock, so forget() cannot
        // catch the task between them.
        running_[index] = nullptr;
        if (again) {
            queue_.push_back(task);
            sem_post(&semaphore_);
        }
        done_.notify_all();
    }
}

// Waits until no worker runs the task, then moves the stack into the queue, where a last submit
// may still lie, and erases it there. The lock is held from the end of the wait, so no worker can
// take the task in between.
void AnalysisPool::forget(Task& task) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return std::find(running_.begin(), running_.end(), &task) == running_.end(); });
    drain_stack();
    std::erase(queue_, &task);
}

}  // namespace sig
