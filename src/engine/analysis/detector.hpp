#pragma once
// Finds and follows the signals in 12 kHz audio: a running spectrum over a noise floor,
// ridges that stand over it, tone groups, tracks with stable ids, and a periodic
// classification of the tracks' modes. One owner, one thread at a time.
#include <memory>
#include <string>
#include <vector>

#include "engine/modems/modem.hpp"

namespace sig {

class Detector {
public:
    struct Config {
        int fft_size = 4096;
        int hop = 1024;
        double threshold_db = 6.0;   // a bin counts as signal this far over the noise floor
        int confirm_hits = 4;        // hits a tentative signal needs to become a track
        double linger_s = 3.0;       // quiet seconds after which a track is lost
        double low_hz = 200;
        double high_hz = 3000;
        bool classify = true;
    };
    // What one process() call did to the tracks.
    struct Update {
        std::vector<SignalTrack> started;
        std::vector<SignalTrack> classified;
        std::vector<SignalTrack> changed;
        std::vector<SignalTrack> lost;
    };
    struct Impl;

    explicit Detector(Config config);
    ~Detector();
    Detector(const Detector&) = delete;
    Detector& operator=(const Detector&) = delete;

    Update process(const AudioBlock& block);

    // Valid until the next process() call.
    const std::vector<SignalTrack>& tracks() const;
    const std::vector<float>& spectrum_db() const;
    const std::vector<float>& noise_floor_db() const;
    double bin_hz() const;

    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// The audio a picture signal takes: SSTV's sync and header tones from 1100 Hz, the video of
// both picture modes from 1500 to 2300 Hz and its FM sidebands. Once a track is classified
// as a picture, every other signal the detector sees in there is a piece of it.
inline constexpr double picture_low_hz = 1100, picture_high_hz = 2450;
// A Morse track is kept this long after its last mark: slow code practice spaces its words by
// nearly 4 s (characters at 18 WPM, 5 WPM overall), and each word cut off began a new track,
// whose decoder learnt the station's spacing again and broke its words apart.
inline constexpr double keyed_linger_s = 6;
inline bool is_picture_mode(SignalMode mode) { return mode == SignalMode::WEFAX || mode == SignalMode::SSTV; }

// The detector settings of an analysis channel of the given bandwidth (Hz).
Detector::Config channel_detector_config(double bandwidth_hz);

// An RTTY keying rate as variants write it: "45.45", "50", "75".
std::string rtty_baud_text(double baud);

// The k-th smallest value, k = floor(q × (count − 1)); reorders `values`; 0 when empty.
double quantile(std::vector<float>& values, double q);

}  // namespace sig
