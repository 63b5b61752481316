/*
 * Runs picture jobs on one background thread, in the order they were queued. finish_picture_later
 * passes a job to a single shared writer, and runs it on the calling thread when the queue is
 * full. Destroying the writer waits until the queued jobs have run.
 */
#include "engine/imaging/picture_writer.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>

namespace sig {
namespace {

void run_one(std::function<void()>& job) {
    try {
        job();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "picture writer: %s\n", e.what());
    }
}

class PictureWriter {
public:
    PictureWriter()
        : thread_([this](std::stop_token stop) {
              pthread_setname_np(pthread_self(), "picture-writer");
              run(stop);
          }) {}

    bool submit(std::function<void()>& job) {
        {
            std::lock_guard lock(mutex_);
            // Only waiting jobs count; the one being run has left the queue. A refused job is not
            // moved from, so the caller can still run it.
            if (queue_.size() >= 8) return false;
            queue_.push_back(std::move(job));
        }
        ready_.notify_one();
        return true;
    }

private:
    void run(std::stop_token stop) {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                // Drain what is queued even when asked to stop: each job is a picture.
                ready_.wait(lock, stop, [this] { return !queue_.empty(); });
                if (queue_.empty()) return;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            // Run without the lock, so that a slow job does not hold up submit.
            run_one(job);
        }
    }

    std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<std::function<void()>> queue_;
    std::jthread thread_;   // last: stopped and joined first
};

}  // namespace

void finish_picture_later(std::function<void()> job) {
    static PictureWriter writer;
    if (!writer.submit(job)) run_one(job);
}

}  // namespace sig
