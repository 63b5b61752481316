#pragma once
// Runs the wideband survey beside the engine's main loop: the loop pushes every capture
// block into a ring, the thread "survey" decimates it to the survey rate, feeds the
// survey and routes its lifecycle and decoder events to standard error, the survey
// journal and (ham spots only) PSK Reporter.
#include <complex>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class PskReporter;

namespace sig {

// The survey's decimating low-pass filter: factor 1 passes samples unchanged.
class Decimator {
public:
    explicit Decimator(int factor);
    // Appends the output samples of `n` inputs to `out`.
    void process(const std::complex<float>* in, std::size_t n, std::vector<std::complex<float>>& out);
    int factor() const { return factor_; }
    int tap_count() const { return int(taps_.size()); }
    const std::vector<float>& taps() const { return taps_; }

private:
    int factor_;
    std::vector<float> taps_;
    std::vector<std::complex<float>> history_, work_;
    int phase_ = 0;
};

class SurveyRunner {
public:
    struct Config {
        double capture_rate = 0;
        double centre_hz = 0;
        double survey_bandwidth = 1500000;
        int max_decoders = 16;
        double min_snr_db = 6;
        std::string journal_path;
        std::string picture_dir;
        std::string receiver_label;
        std::shared_ptr<PskReporter> reporter;
        bool blocking = false;
        // stop() finishes the reporter; false when its owner finishes it after other
        // users (the engine's decoder pool sends its last spots through it later).
        bool finish_reporter = true;
    };

    explicit SurveyRunner(Config config);
    ~SurveyRunner();
    SurveyRunner(const SurveyRunner&) = delete;
    SurveyRunner& operator=(const SurveyRunner&) = delete;

    void push(const std::complex<float>* samples, std::size_t count, double time);
    int decimation() const;
    double survey_rate() const;
    void stop();

    // Figures for tests and benchmarks.
    std::size_t ring_size() const;
    int tap_count() const;
    unsigned long long dropped() const;  // samples a full ring refused
    unsigned long long consumed() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The survey ring's size for a capture rate: one second, at least 131073, at most 4194305.
std::size_t survey_ring_size(double capture_rate);

}  // namespace sig
