#pragma once
// Watches one whole amateur band, given as complex baseband, for RTTY: half-overlapping
// FFT frames with a three-second compressed history, a tone-pair search twice a second,
// a keying test on each new pair, and RTTY decoders started within the shared decoder
// budget that work on slices of the stored frames. Events go to the configured sinks.
#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/analysis/tone_pairs.hpp"
#include "engine/core/signal.hpp"
#include "engine/modems/modem.hpp"
#include "engine/survey/decoder_budget.hpp"

namespace sig {

class BandScanner {
public:
    struct Config {
        std::string id;
        std::string receiver;
        double dial_hz = 0;
        bool usb = true;
        double bandwidth_hz = 3000;
        double centre_hz = 0;
        double rate = 0;
        double low_hz = 0, high_hz = 0;
        std::vector<std::pair<double, double>> exclusions;
        std::vector<std::shared_ptr<EventSink>> sinks;
        bool report_spots = true;
        bool pooled = false;
        bool blocking = false;
        double ring_seconds = 1.0;
        DecoderBudget* budget = nullptr;  // none: DecoderBudget::shared()
    };
    struct Stats {
        std::uint64_t blocks = 0, dropped_samples = 0, events = 0, scans = 0, tests = 0, rejected = 0, replays = 0,
                      skipped = 0;
        std::uint32_t decoders = 0;
    };
    // What the construction worked out from the rate and the range.
    struct Geometry {
        std::uint64_t fft_size = 0, hop = 0;
        double bin_hz = 0, edge_hz = 0;
        std::uint64_t slice = 0;
        double slice_rate = 0, ratio = 0;
        long long scan_low = 0, scan_high = 0;      // K, J
        long long stored_low = 0, stored_high = 0;  // S0, S1
        std::uint64_t history = 0, frames_per_scan = 0;
        std::uint64_t ring = 0;                     // sample ring places
    };

    explicit BandScanner(Config config);
    ~BandScanner();
    BandScanner(const BandScanner&) = delete;
    BandScanner& operator=(const BandScanner&) = delete;

    bool push(const std::complex<float>* samples, unsigned long long count, double time, bool restart);
    void exclude(std::vector<std::pair<double, double>> ranges);
    void reset();
    std::vector<SignalTrack> snapshot() const;
    const ChannelInfo& channel() const;
    double bin_hz() const;
    Stats stats() const;
    void flush();
    Geometry geometry() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Tones standing `factor` times over the median of their own window of `window_hz`.
std::vector<SpectrumPeak> find_tones_local(const std::vector<float>& power, double bin_hz, double low_hz,
                                           double high_hz, float factor, double window_hz);
// Mark/space pairs of those tones at 170, 450 or 850 Hz, strongest first.
std::vector<RttyPair> pair_rtty_tones(const std::vector<SpectrumPeak>& tones);

}  // namespace sig
