#pragma once
// Waterfall views of one capture for the control socket's SPECTRUM requests, and the
// strongest signal for the radio meter. Views are binned by the receive engine; a
// view finer than one engine bin zooms into a channel row of its own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/receive/receive_engine.hpp"
#include "engine/core/strongest_signal.hpp"


// A waterfall row as a client reads it from a SPECTRUM answer.
struct SpectrumSnapshot {
    std::uint64_t sequence = 0;
    double low = 0;
    double high = 0;
    std::vector<float> power;  // dB per pixel, -160 to 20
};

class SpectrumMonitor;
namespace receive_detail {
// Lets tests run a monitor on a clock of their own (expiry and peak pacing).
void set_monitor_clock(SpectrumMonitor&, std::function<std::chrono::steady_clock::time_point()>);
}

class SpectrumMonitor {
public:
    // `span` is the usable capture width (Hz); `rows` the capture's engine, may be empty.
    SpectrumMonitor(double rate, double centre, double span, std::shared_ptr<SpectrumRows> rows);
    ~SpectrumMonitor();
    SpectrumMonitor(const SpectrumMonitor&) = delete;
    SpectrumMonitor& operator=(const SpectrumMonitor&) = delete;

    // Every engine frame, on the frame thread; never waits for a request being served.
    void collect(const SpectrumFrame& frame);
    // Answers one control line; empty when the line is not a SPECTRUM request.
    // Throws std::runtime_error with the answer's error text.
    std::optional<std::string> request(const std::string& line);
    // Drops views nobody asked for within 3 s.
    void maintenance();
    // After a discontinuity of the capture; skipped while a request is served.
    void reset();
    StrongestSignal strongest() const;

    struct Impl;

private:
    friend void receive_detail::set_monitor_clock(SpectrumMonitor&, std::function<std::chrono::steady_clock::time_point()>);
    std::unique_ptr<Impl> impl_;
};

// Reads a SPECTRUM answer: a snapshot, or empty for a view still waiting for data.
std::optional<SpectrumSnapshot> parse_spectrum_snapshot(const std::string& answer);
