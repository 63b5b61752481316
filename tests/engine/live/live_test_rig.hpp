#pragma once
// A capture on a real CPU receive engine, fed with synthetic analog signals through a
// channelizer whose frames go to the test's handler.
#include <complex>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/receive/channelizer.hpp"
#include "engine/receive/receive_engine.hpp"

namespace live_test {

using cf = std::complex<float>;

// One analog signal at an RF frequency: a function of time (s) to complex baseband at 0 Hz.
struct Source {
    double rf = 0;
    std::function<std::complex<double>(double)> baseband;
};

inline Source tone(double rf, double amplitude) {
    return {rf, [amplitude](double) { return std::complex<double>(amplitude, 0); }};
}
inline Source am(double carrier, double amplitude, double depth, double audio) {
    return {carrier, [=](double t) { return std::complex<double>(amplitude * (1 + depth * std::cos(2 * M_PI * audio * t)), 0); }};
}
inline Source fm(double carrier, double amplitude, double deviation, double audio) {
    return {carrier, [=](double t) { return std::polar(amplitude, deviation / audio * std::sin(2 * M_PI * audio * t)); }};
}

class Rig {
public:
    Rig(double rate, double centre, std::vector<Source> sources)
        : rate(rate), centre(centre), sources_(std::move(sources)),
          engine(cpu_receive_engine_iq(rate, receive_frame_length(rate), 2, description)),
          feeder(rate, centre, {}, 3000, 1) {
        feeder.receive_from(engine, false);
        feeder.spectrum_handler([this](const SpectrumFrame& f) {
            if (on_frame) on_frame(f);
        });
    }
    // Feeds `seconds` of capture; the sources keep their RF frequencies when `centre` moves.
    void feed(double seconds) {
        const std::size_t n = static_cast<std::size_t>(seconds * rate);
        std::vector<cf> block(n);
        for (std::size_t i = 0; i < n; ++i, ++t_) {
            const double t = double(t_) / rate;
            std::complex<double> v = 0;
            for (const auto& s : sources_)
                v += s.baseband(t) * std::polar(1.0, 2 * M_PI * std::fmod((s.rf - centre) * t, 1.0));
            block[i] = cf(v);
        }
        feeder.process(block);
    }

    double rate, centre;
    std::string description;
    std::function<void(const SpectrumFrame&)> on_frame;

private:
    std::vector<Source> sources_;
    unsigned long long t_ = 0;

public:
    std::shared_ptr<RawSpectrum> engine;
    Channelizer feeder;
};

}  // namespace live_test
