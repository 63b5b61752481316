#pragma once
// What the PSK Reporter and WSPRnet clients share: a sender thread woken through one
// condition and ended once by `finish`, and their statistics line.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

struct SenderThread {
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::atomic<bool> stop{false};
    std::thread thread;

    // Raises `stop` under the lock, where `on_stop` runs too, then wakes the thread and
    // waits for it. Safe to repeat.
    template <typename OnStop>
    void finish(OnStop on_stop) {
        {
            std::lock_guard lock(mutex);
            stop = true;
            on_stop();
        }
        wake.notify_all();
        if (thread.joinable()) thread.join();
    }
    void finish() {
        finish([] {});
    }
};

// "<name>: key=value, key=value, ..."
inline std::string counters_line(const char* name,
                                 std::initializer_list<std::pair<const char*, std::uint64_t>> counters) {
    std::string out = std::string(name) + ":";
    const char* separator = " ";
    for (const auto& [key, value] : counters) {
        out += separator + std::string(key) + "=" + std::to_string(value);
        separator = ", ";
    }
    return out;
}
