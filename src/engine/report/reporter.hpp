#pragma once
// The PSK Reporter client: takes receptions from the decoders and the signal analysers,
// drops what must not be reported, and sends the rest in batches of IPFIX datagrams of
// at most 1200 bytes from its own thread "pskreporter".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/report/reception.hpp"

// How every line the sender writes for an upload that failed ends (its cause before it:
// the name lookup, the socket, the packet), and the one it writes when it stops for good.
inline constexpr const char* psk_failure_ending = "; ALL.TXT capture continues";
inline constexpr const char* psk_stopped = "PSK Reporter stopped: ";

struct PskReportPolicy {
    // Suppression database; empty: private in memory with a send function, else
    // "psk-dedup.sqlite3" in the state folder.
    std::string path;
    std::function<long long()> now = [] { return static_cast<long long>(std::time(nullptr)); };
    std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
};

class PskReporter {
public:
    using Send = std::function<void(const std::vector<std::uint8_t>&)>;
    using OnSent = std::function<void(std::uint64_t count, std::int64_t time)>;

    // An empty send function sends by UDP to the collector. Throws "Invalid PSK Reporter
    // identity or interval" or "Invalid PSK Reporter clock"; no thread is left then.
    PskReporter(std::string receiver, std::string locator, Send send, std::chrono::milliseconds interval,
                OnSent on_sent, PskReportPolicy policy);
    ~PskReporter();
    PskReporter(const PskReporter&) = delete;
    PskReporter& operator=(const PskReporter&) = delete;

    // Filters and queues a copy; returns at once, never throws for bad input.
    void submit(const Reception& r);
    // Sends everything still queued, then ends the sender thread. Safe to repeat.
    void finish();
    // "PSK Reporter: queued=..., sent=..., duplicates=..., dropped=..., failures=...,
    // invalid=..., stale=..."
    std::string statistics() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;

public:
    // Submissions are taken only while true; the owner may switch it at any time.
    std::atomic<bool> enabled{false};
};
