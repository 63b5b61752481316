/*
 * Runs jobs one at a time on a single worker thread and passes each outcome to the GLib main loop.
 * submit() appends a job under mutex_ and wakes loop(), which takes the front job, runs it with
 * the lock released and posts an idle source carrying the failure text. The queue, running_ and
 * ending_ are shared between the threads and touched only under mutex_.
 */
#include "gui/shell/writer.hpp"

#include <glib.h>

#include "gui/support/guard.hpp"

// thread_ is the last data member, so the mutex, queue and flags are already constructed when
// loop() starts using them.
FileWriter::FileWriter() : thread_([this] { loop(); }) {}

FileWriter::~FileWriter() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void FileWriter::submit(std::function<void()> job, std::weak_ptr<int> alive,
                        std::function<void(const std::string&)> done) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back({std::move(job), std::move(alive), std::move(done)});
    }
    wake_.notify_one();
}

bool FileWriter::pending() const {
    std::lock_guard lock(mutex_);
    return running_ || !jobs_.empty();
}

void FileWriter::loop() {
    g_thread_self();
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return ending_ || !jobs_.empty(); });
            // An empty queue gets past the wait only once ending_ is set, so jobs still queued at
            // destruction run first.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
            // Set under the same lock as the pop, so pending() can't see the job in neither place.
            running_ = true;
        }
        std::string failure;
        try {
            job.work();
        } catch (const std::exception& e) {
            failure = e.what();
            if (failure.empty()) failure = "Unknown error";
        } catch (...) {
            failure = "Unknown error";
        }
        {
            std::lock_guard lock(mutex_);
            running_ = false;
        }
        if (!job.done) continue;
        struct Outcome {
            std::weak_ptr<int> alive;
            std::function<void(const std::string&)> done;
            std::string failure;
        };
        // The source owns the Outcome: the destroy notify deletes it, even if the callback was
        // never run.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
                auto* o = static_cast<Outcome*>(data);
                if (o->alive.lock()) guarded("file write", [o] { o->done(o->failure); });
                return G_SOURCE_REMOVE;
            },
            new Outcome{std::move(job.alive), std::move(job.done), std::move(failure)},
            +[](gpointer data) { delete static_cast<Outcome*>(data); });
    }
}
