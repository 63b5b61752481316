#pragma once
// The bounded hand-over of sample blocks from a radio's threads to the engine's
// main loop. Blocks that do not fit are dropped, and the next accepted block carries
// the discontinuity, its reasons and the lost count.
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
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

// The waits of a receive loop, and what they say. A radio that has delivered nothing while
// the engine waited for five seconds in all has stopped: that fails the run, as does the
// queue's error. A wait that ends far later than its 100 ms limit, or a long time between
// two waits in which the loop's thread did not work, says instead that the engine itself
// did not run (it was stopped, or not given the processor): that time is the engine's
// pause, not the radio's silence, and is counted apart.
class DeliveryWatch {
public:
    // True when `out` holds input.
    bool pop(SampleQueue& queue, std::vector<IQBlock>& out);
    bool pop(SampleQueue& queue, IQBlock& out);
    // Seconds the engine did not run since the last call.
    double take_paused() { return std::exchange(paused_, 0.0); }

private:
    template <typename Out>
    bool wait(SampleQueue& queue, Out& out);
    double silent_ = 0;
    double paused_ = 0;
    bool waited_ = false;  // a wait has ended before
    std::chrono::steady_clock::time_point last_end_{};
    double last_cpu_ = 0;  // the thread's processor seconds when it ended
};

// Buffer size for `seconds` of input at `rate`: bounded by one eighth of physical
// memory, never below half a second.
std::uint64_t receive_buffer_samples(double rate, double seconds, std::uint64_t bytes_per_sample);

namespace sample_queue_detail {
// The same rule for a given physical memory size (0: unknown).
std::uint64_t buffer_samples(double rate, double seconds, std::uint64_t physical_bytes,
                             std::uint64_t bytes_per_sample);
std::uint64_t physical_memory();
}  // namespace sample_queue_detail
