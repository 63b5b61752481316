#pragma once
// The wideband survey: finds every emitter in a decimated complex capture, follows each
// as a track, classifies it, gives the strongest a decoder, and publishes the emitters it
// trusts with the signal events of their decoders.
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/signal.hpp"

namespace sig {

struct Emitter {
    std::uint64_t id = 0;
    double rf_hz = 0;
    double offset_hz = 0;
    double bandwidth_hz = 0;
    double snr_db = 0;
    double first_seen = 0;
    double last_seen = 0;
    bool steady = false;
    SignalMode mode = SignalMode::UNKNOWN;
    std::string variant;
    float confidence = 0;
    bool locked = false;
    int signal_class = 0;
    bool other = false;
    std::string text;
    std::vector<Candidate> calls;
    bool decoding = false;
};

class WidebandSurvey {
public:
    struct Config {
        double sample_rate = 0;
        double centre_hz = 0;
        double min_snr_db = 6;
        int max_decoders = 16;
        int fft_size = 8192;
        int hop = 0;               // below 1: half a frame
        int confirm_hits = 5;
        double lost_after_s = 2.0;
        double match_hz = 0;       // not above 0: automatic
        std::string picture_dir;
        std::function<void(const SignalEvent&)> on_event;
    };
    struct Stats {
        std::uint64_t blocks = 0, samples = 0, emitters = 0, decoding = 0, idle = 0, declined = 0;
    };
    // One live track as the survey follows it (tests and diagnostics).
    struct TrackView {
        std::uint64_t id = 0;
        double offset_hz = 0, bandwidth_hz = 0, snr_db = 0;
        double last_seen = 0;
        int detections = 0;
        bool confirmed = false, decoding = false;
        int signal_class = 0;
    };

    explicit WidebandSurvey(Config config);
    ~WidebandSurvey();
    WidebandSurvey(const WidebandSurvey&) = delete;
    WidebandSurvey& operator=(const WidebandSurvey&) = delete;

    void process(const std::complex<float>* samples, std::size_t count, double time);
    // At a stop: every decoder delivers what it holds, its pending text line included.
    void finish();
    std::vector<Emitter> emitters() const;
    std::vector<SignalEvent> take_events();
    Stats stats() const;
    // Called on the processing thread only.
    std::vector<TrackView> tracks() const;
    int frame_length() const;
    int frames() const;
    double latest_frame() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Cuts one emitter out of a complex stream: mixes its offset to 0 Hz, filters and
// decimates (and resamples to the exact output rate when needed), and gives complex
// baseband and upper-sideband audio with the emitter's centre at 1500 Hz.
class Extractor {
public:
    Extractor(double in_rate, double shift_hz, double out_rate, double cutoff);
    void retune(double shift_hz);
    void process(const std::complex<float>* in, std::size_t n, std::vector<float>& audio,
                 std::vector<std::complex<float>>* baseband);
    double shift_hz() const { return shift_hz_; }
    int decimation() const { return decimation_; }
    int tap_count() const { return tap_count_; }
    bool resamples() const { return resample_; }
    double ratio() const { return ratio_; }

private:
    double in_rate_, out_rate_;
    int decimation_;
    double decimated_rate_;
    bool resample_;
    double ratio_;
    int tap_count_;
    std::vector<float> taps_;
    std::vector<std::complex<float>> history_, work_;
    double shift_hz_;
    std::complex<float> mixer_{1, 0}, mixer_step_;
    std::complex<float> audio_{1, 0}, audio_step_;
    std::uint64_t mixed_ = 0, audio_count_ = 0;
    int phase_ = 0;
    std::complex<float> previous_{};
    bool has_previous_ = false;
    double fraction_ = 0;
};

}  // namespace sig
