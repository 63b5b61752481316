#pragma once
// Radio meter snapshots, their recorders and the reply texts of the RADIO meter
// requests, with the parsers the clients read them back with.
#include <atomic>
#include <cstdint>
#include <string>

#include "engine/radio/iq_levels.hpp"
#include "engine/core/strongest_signal.hpp"

struct RFOverloadStatus {
    std::string state = "unavailable";  // "unknown", "clear", "detected" or "unavailable"
    std::uint64_t events = 0;           // moves into "detected"
};

// Lock-free: one writer (the radio's device thread), any number of readers.
class RFOverloadMonitor {
public:
    RFOverloadMonitor() = default;
    RFOverloadMonitor(const RFOverloadMonitor&) = delete;
    RFOverloadMonitor& operator=(const RFOverloadMonitor&) = delete;

    void record(bool overloaded);
    RFOverloadStatus status() const;

private:
    // Low two bits: 0 unknown, 1 clear, 2 detected; the rest counts events.
    std::atomic<std::uint64_t> word_{0};
};

struct IFGainStatus {
    std::string state = "unavailable";  // "waiting", "ready" or "unavailable"
    std::uint32_t reduction = 0;        // dB, meaningful when "ready"
};

class IFGainMonitor {
public:
    IFGainMonitor() = default;
    IFGainMonitor(const IFGainMonitor&) = delete;
    IFGainMonitor& operator=(const IFGainMonitor&) = delete;

    // A reduction of 60 dB or more reads as no reading.
    void record(unsigned reduction);
    IFGainStatus status() const;

private:
    std::atomic<std::uint32_t> word_{0};  // 0: nothing valid; n: n - 1 dB
};

struct TunerGainStatus {
    std::string state = "unavailable";  // "ready" or "unavailable"
    double gain = 0;                    // dB, meaningful when "ready"
};


struct RadioMeterStatus {
    IQLevels levels;
    RFOverloadStatus overload;
    IFGainStatus if_gain;
    StrongestSignal strongest;
    TunerGainStatus tuner;
};

std::string overload_status_text(const RFOverloadStatus& status);
std::string if_gain_status_text(const IFGainStatus& status);
std::string tuner_gain_status_text(const TunerGainStatus& status);
// Writes the line whatever `valid` says; callers test it first.
std::string strongest_meter_text(const StrongestSignal& strongest);
// The lines joined by "\n", no line end after the last.
std::string radio_meter_text(const RadioMeterStatus& status);

RFOverloadStatus parse_overload_status(const std::string& text);
IFGainStatus parse_if_gain_status(const std::string& text);
TunerGainStatus parse_tuner_gain_status(const std::string& text);
RadioMeterStatus parse_radio_meter(const std::string& text);

// One complete number in the classic locale within [min, max] (whole when asked);
// throws "Invalid live SDR value: <text>".
double radio_number(const std::string& text, double min, double max, bool integral);
// 17 significant digits, general notation: reads back to the same double.
std::string radio_real_text(double value);
