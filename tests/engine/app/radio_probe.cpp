// The engine entry with a stand-in radio (no receiver hardware exists here) that streams
// weak noise in real time until the run stops, so the engine's control socket can be
// tried on a real process.
#include <chrono>
#include <complex>
#include <random>
#include <thread>

#include "engine/app/engine_main.hpp"
#include "engine/app/sample_source.hpp"
#include "engine/core/options.hpp"
#include "engine/radio/radio.hpp"
#include "engine/radio/sample_queue.hpp"

namespace {

// Stamps and queues blocks of seeded noise from a thread of its own. The seed is fixed, so the
// noise is the same in every run. The destructor calls stop(), because destroying a std::thread
// that is still joinable would end the process.
class NoiseRadio : public Radio {
public:
    explicit NoiseRadio(double rate) : rate_(rate) {}
    ~NoiseRadio() override { stop(); }
    void start(SampleQueue& queue) override {
        thread_ = std::thread([this, &queue] {
            std::mt19937 random(3);
            std::normal_distribution<float> g(0.0f, 0.001f);
            const auto t0 = std::chrono::system_clock::now();
            // One twentieth of a second, to match the 50 ms sleep below: 3200 samples at 64000
            // samples/s.
            const std::size_t block = static_cast<std::size_t>(rate_ / 20);
            for (std::uint64_t sent = 0; !stop_;) {
                IQBlock b;
                b.samples.resize(block);
                for (auto& s : b.samples) s = {g(random), g(random)};
                // Counted from the samples sent, not read from the clock, so blocks join without
                // gaps however the sleep varies.
                b.time = std::chrono::duration<double>(t0.time_since_epoch()).count() + double(sent) / rate_;
                sent += block;
                queue.push(std::move(b));
                std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
            }
        });
    }
    void stop() override {
        // The flag goes up before the join, or the loop would never end. joinable() covers a radio
        // never started or already stopped.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    double sample_rate() const override { return rate_; }
    double offset() const override { return 0; }

private:
    double rate_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

void noise_run(const EngineRun& run) {
    // Declared before the radio, whose thread holds a reference to it: the radio is destroyed
    // first and joins that thread.
    SampleQueue queue(32000, 1280);
    NoiseRadio radio(run.options.sample_rate);
    std::shared_ptr<callsign::CallsignCheck> check;
    RadioSource source(radio, queue, run.options);
    decode_receiver(run.options, source, run.daemon, run.stop, check);
}

}  // namespace

int main(int argc, char** argv) {
    EngineHooks hooks;
    hooks.wideband_run = noise_run;
    return engine_main(argc, argv, hooks);
}
