#pragma once
// The decoder capture: the capture's IQ blocks become complete UTC periods of 12 kHz
// channel audio, kept on the UTC time line through gaps in the sample stream.
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/decode/slots.hpp"
#include "engine/radio/iq_block.hpp"
#include "engine/receive/channelizer.hpp"

struct Options;

class DecoderCapture {
public:
    // One audio row per decoder channel (JS8 speeds on one dial share a row); FT8 rows
    // are at least 4000 Hz wide.
    DecoderCapture(const Options& options, double capture_rate, double capture_centre,
                   std::function<void(DecodeJob)> on_job);

    // One block whose first sample is at UTC `utc`; calls the job function for every
    // period the block completes.
    void process(const IQBlock& block, double utc);

    Channelizer channelizer;  // first: the run attaches it to the shared engine

    std::uint64_t interval_restarts = 0;    // restarts of all intervals
    std::uint64_t gap_fills = 0;            // gaps filled with zeros
    std::uint64_t zero_filled_samples = 0;  // capture samples supplied as zeros
    std::uint64_t dropped_intervals = 0;    // intervals given up after a gap
    std::function<void()> on_reset;         // after every restart of all intervals

    struct GapBudget {
        double period = 15;
        std::int64_t interval = -1;
        std::uint64_t lost = 0;
        bool dropped = false;
    };

private:
    void restart(const IQBlock& block, double utc, bool drift, bool fillable);
    void fill(const IQBlock& block, double expected, double gap);
    void plain(const IQBlock& block);

    AudioSlots slots_;
    std::vector<std::vector<float>> outputs_;
    double iq_rate_;
    double start_utc_ = 0;
    std::uint64_t counted_ = 0;
    std::vector<GapBudget> budgets_;
    std::chrono::steady_clock::time_point last_discontinuity_note_;
    std::chrono::steady_clock::time_point last_fill_note_;
    std::chrono::steady_clock::time_point last_drop_note_;
    bool started_ = false;
};
