#pragma once
// A stand-in radio that streams a recording into the sample queue from its own thread at
// up to ten times real time, stamping each block with its UTC. It never runs more than
// four seconds ahead of what the engine has taken (when the engine says what it took), so
// a slow or busy machine delays the recording instead of losing part of it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <complex>
#include <thread>
#include <vector>

#include "engine/radio/radio.hpp"

namespace testing_support {

class RecordingRadio : public Radio {
public:
    RecordingRadio(std::vector<std::complex<float>> samples, double rate, double start)
        : samples_(std::move(samples)), rate_(rate), start_(start) {}
    ~RecordingRadio() override { stop(); }
    void start(SampleQueue& queue) override {
        thread_ = std::thread([this, &queue] {
            const std::size_t block = static_cast<std::size_t>(rate_ / 10);
            for (std::size_t at = 0; at < samples_.size() && !stop_; at += block) {
                while (!stop_ && counted && pushed - taken >= 40) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                IQBlock b;
                b.samples.assign(samples_.begin() + at, samples_.begin() + std::min(samples_.size(), at + block));
                b.time = start_ + static_cast<double>(at) / rate_;
                queue.push(std::move(b));
                ++pushed;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));  // ten times real time
            }
            delivered = true;
        });
    }
    void stop() override {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        stopped = true;
    }
    double sample_rate() const override { return rate_; }
    double offset() const override { return 0; }
    void report_health() override { health_checks += 1; }

    std::atomic<int> health_checks{0};
    std::atomic<bool> stopped{false};
    // Blocks pushed, blocks the engine took (counted by the caller), the whole recording pushed.
    std::atomic<std::size_t> pushed{0}, taken{0};
    std::atomic<bool> delivered{false};
    std::atomic<bool> counted{false};  // set when the caller counts what it takes

private:
    std::vector<std::complex<float>> samples_;
    double rate_;
    double start_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

}  // namespace testing_support
