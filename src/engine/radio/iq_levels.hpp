#pragma once
// The IQ level meter each radio owns: per-block statistics in wall-clock time slots,
// summarised as the "OK LEVELS" line.
#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct IQLevels {
    std::string state = "unavailable";  // "waiting", "ready", "stale", "invalid", "unavailable"
    double peak = 0;
    double rms = 0;
    double hold = 0;
    double max = 0;
    double age = 0;
    bool max_known = false;
    std::uint64_t samples = 0;
    std::uint64_t invalid = 0;
};

// The system clock in seconds since 1970, the time base of the meter.
double iq_levels_now();

class IQLevelMonitor {
public:
    IQLevelMonitor();
    ~IQLevelMonitor();
    IQLevelMonitor(const IQLevelMonitor&) = delete;
    IQLevelMonitor& operator=(const IQLevelMonitor&) = delete;

    // Complex samples scaled to full scale 1.0; an empty block is ignored.
    void record(const std::vector<std::complex<float>>& samples, double time);
    // Raw 16-bit I/Q values (count / 2 complex samples); fewer than 2 are ignored.
    void record_raw(const std::int16_t* values, std::uint64_t count, double time);

    IQLevels snapshot(double now, bool reset_max, bool fast);
    IQLevels status(double now, bool reset) { return snapshot(now, reset, false); }
    IQLevels fast_status(double now) { return snapshot(now, false, true); }
    void reset_maximum();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string iq_levels_text(const IQLevels& levels);
IQLevels parse_iq_levels(const std::string& text);
