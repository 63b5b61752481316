#pragma once
// How well a receiver run keeps up: the "Performance:" line (once a minute and at the
// end) and the per-thread CPU line ("last hour", "this run").
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

class DecoderPool;

class PerformanceReport {
public:
    // Writes one line to standard error. `capture` is false for IQ replay (no backlog,
    // buffer or glitch figures); the three totals are running totals of the run.
    void report(DecoderPool* pool, bool capture, double buffer_seconds, std::uint64_t dropped_samples,
                std::uint64_t dropped_intervals, std::uint64_t interval_restarts, std::uint64_t glitches, bool final);

    std::chrono::steady_clock::time_point last_report = std::chrono::steady_clock::now();
    double deepest_backlog = 0;  // seconds, raised by the run once a second
    std::uint64_t previous_dropped_samples = 0;
    std::uint64_t previous_dropped_intervals = 0;
    std::uint64_t previous_interval_restarts = 0;
};

namespace thread_cpu {

struct Sample {
    std::map<std::uint32_t, std::pair<std::string, double>> threads;  // id -> (name, CPU seconds)
    double process_seconds = 0;
    bool valid = false;
};

Sample sample();
// "Thread CPU <label> (cores): total=... <group>=..."; empty when either sample is
// invalid or `seconds` is not above 0.
std::string line(const Sample& before, const Sample& after, double seconds, const std::string& label);
// The group of a thread name: text before a ":", else the name less trailing digits and
// a hyphen before them.
std::string group_of(const std::string& name);

}  // namespace thread_cpu
