#pragma once
// The bounded hand-over of sample blocks from a radio's threads to the engine's
// main loop. Blocks that do not fit are dropped, and the next accepted block carries
// the discontinuity, its reasons and the lost count.
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/radio/iq_block.hpp"

class SampleQueue {
public:
    // Throws "Invalid receive queue capacity" unless 1 <= wake <= capacity.
    SampleQueue(std::uint64_t capacity, std::uint64_t wake);
    ~SampleQueue();
    SampleQueue(const SampleQueue&) = delete;
    SampleQueue& operator=(const SampleQueue&) = delete;

    // Sizes the queue for a rate and a buffer length; only while open and empty.
    void configure(double rate, double seconds);

    // Radio threads; never throws.
    void push(IQBlock block) noexcept;
    // Main loop; false when nothing arrived within 100 ms, or closed and empty.
    bool pop(IQBlock& out);
    bool pop(std::vector<IQBlock>& out);

    void discard();
    void fail(const char* message) noexcept;
    void close();
    std::string error() const;
    std::uint64_t dropped() const;

    double capacity_seconds() const;
    // Deepest backlog since the previous call.
    double backlog_seconds();

    // Whole blocks per pop instead of merged ones (the RX888); set once before popping.
    bool batch = false;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One wait of a receive loop: the queue's error fails the run, and so does a radio that
// has delivered nothing for five seconds since `last` (the time of the last arrival,
// updated here). True when `out` holds input.
template <typename Out>
bool pop_delivered(SampleQueue& queue, Out& out, std::chrono::steady_clock::time_point& last) {
    if (std::string error = queue.error(); !error.empty()) throw std::runtime_error(error);
    const auto now = [] { return std::chrono::steady_clock::now(); };
    if (!queue.pop(out)) {
        if (now() - last > std::chrono::seconds(5))
            throw std::runtime_error("Receiver stopped delivering samples for five seconds");
        return false;
    }
    last = now();
    return true;
}

// Buffer size for `seconds` of input at `rate`: bounded by one eighth of physical
// memory, never below half a second.
std::uint64_t receive_buffer_samples(double rate, double seconds, std::uint64_t bytes_per_sample);

namespace sample_queue_detail {
// The same rule for a given physical memory size (0: unknown).
std::uint64_t buffer_samples(double rate, double seconds, std::uint64_t physical_bytes,
                             std::uint64_t bytes_per_sample);
std::uint64_t physical_memory();
}  // namespace sample_queue_detail
