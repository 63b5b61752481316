#pragma once
// The background writing shared by the history writer and the PSK report log: a queue of
// entries that one worker thread takes whole and writes in one go, keeping what failed.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/history/state_db.hpp"

namespace history {

inline constexpr std::size_t batch_queue_limit = 4096;  // entries queued at most
inline constexpr std::size_t batch_wake = 128;          // entries that wake the worker early
inline constexpr std::chrono::seconds locked_quiet{30};  // a held database, told of after this
inline constexpr std::chrono::seconds last_grace{2};    // the last batch's retries on a held database

// What the worker says on standard error: "<unavailable><error><carry_on>" at most every
// 30 s while writes fail, and "<dropped><count><dropped_unit>" for entries it gives up.
struct BatchTexts {
    const char* unavailable;
    const char* carry_on;
    const char* dropped;
    const char* dropped_unit;
};

template <typename Entry>
struct BatchQueue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Entry> queue;
    bool stop = false;  // set only by finish
    std::thread worker;

    // The worker's cycles: wait until `batch_wake` entries are queued, stop is asked or
    // `pause` has passed, take the whole queue and `write` it. A failed batch goes back in
    // front of newer entries as far as the limit allows, the rest is dropped, and the next
    // cycle comes after up to 1 s. A database another writer holds is no failure to tell of
    // until it has stayed held for `locked_quiet`; the last cycle (the one that began with
    // stop asked) tries such a batch again for a short while before it drops it. What else
    // that cycle cannot write is dropped.
    template <typename Write>
    void run(std::chrono::seconds pause, const BatchTexts& texts, Write write) {
        using Clock = std::chrono::steady_clock;
        auto last_warning = Clock::now() - std::chrono::seconds(60);
        // When the database became locked, or `unlocked`.
        const auto unlocked = Clock::time_point::min();
        auto locked_since = unlocked;
        std::deque<Entry> batch;
        for (;;) {
            bool last;
            {
                std::unique_lock lock(mutex);
                auto deadline = Clock::now() + pause;
                if (!stop) wake.wait_until(lock, deadline, [&] { return stop || queue.size() >= batch_wake; });
                last = stop;
                batch.swap(queue);
            }
            if (!batch.empty()) {
                try {
                    write_out(batch, last, write);
                    batch.clear();
                    locked_since = unlocked;
                } catch (const std::exception& e) {
                    auto now = Clock::now();
                    const bool locked = dynamic_cast<const Locked*>(&e) != nullptr;
                    if (!locked) locked_since = unlocked;
                    else if (locked_since == unlocked) locked_since = now;
                    const bool tell = !locked || last || now - locked_since >= locked_quiet;
                    if (tell && now - last_warning >= std::chrono::seconds(30)) {
                        std::cerr << texts.unavailable << e.what() << texts.carry_on << "\n";
                        last_warning = now;
                    }
                    if (last) {
                        std::cerr << texts.dropped << batch.size() << texts.dropped_unit << "\n";
                        return;
                    }
                    std::unique_lock lock(mutex);
                    while (!batch.empty() && queue.size() < batch_queue_limit) {
                        queue.push_front(std::move(batch.back()));
                        batch.pop_back();
                    }
                    if (!batch.empty()) {
                        std::cerr << texts.dropped << batch.size() << texts.dropped_unit << "\n";
                        batch.clear();
                    }
                    wake.wait_for(lock, std::chrono::seconds(1), [&] { return stop; });
                    continue;
                }
            }
            if (last) return;
        }
    }

    // One batch; in the last cycle a database refused as held is tried again in short steps
    // for up to `last_grace`, since nothing comes after it.
    template <typename Write>
    static void write_out(const std::deque<Entry>& batch, bool last, Write& write) {
        const auto began = std::chrono::steady_clock::now();
        for (;;) {
            try {
                write(batch);
                return;
            } catch (const Locked&) {
                if (!last || std::chrono::steady_clock::now() - began >= last_grace) throw;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // Asks the worker to write what is queued and end, and waits for it.
    void finish() {
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        wake.notify_all();
        worker.join();
    }
};

}  // namespace history
