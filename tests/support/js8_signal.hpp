#pragma once
// JS8 test periods: frames from the library's own transmit side (make_block) or from the
// independent frame writer (make_written_block), at stated SNRs in 2500 Hz over white
// noise, right-aligned in the 60 s block a decode reads.
#include <cstdint>
#include <string>
#include <vector>

#include "js8/submode.hpp"
#include "js8/transmit.hpp"
#include "support/dsp_signal.hpp"
#include "support/js8_frame_writer.hpp"

namespace test_js8 {

struct Frame {
    std::string text;
    int type = 0;
    double frequency = 1500.0;
    double snr_db = 0.0;
    double delay_s = 0.0;  // extra delay after the start delay
};

constexpr double kNoiseSigma = 300.0;

// One period of submode `code` holding `frames` in noise (sigma kNoiseSigma; no noise
// when `noise` is false), placed at the end of 720,000 samples.
inline std::vector<std::int16_t> make_block(int code, const std::vector<Frame>& frames, std::uint64_t seed,
                                            bool noise = true) {
    const int period = GFSK8::Submode::period_samples(code);
    std::vector<float> x(static_cast<std::size_t>(period), 0.0f);
    for (const Frame& f : frames) {
        const auto audio = gfsk8::frame_audio(code, f.type, f.text, f.frequency);
        const double amp = test_dsp::sine_amplitude(kNoiseSigma, f.snr_db);
        test_dsp::mix(x, audio, amp, static_cast<std::size_t>(f.delay_s * 12000.0));
    }
    if (noise) test_dsp::Noise(seed).add(x, kNoiseSigma);
    std::vector<float> block(720000 - x.size(), 0.0f);
    block.insert(block.end(), x.begin(), x.end());
    return test_dsp::to_pcm16(block);
}

// The same from the independent writer (link js8_frame_writer): a frame may start at
// any fraction of a sample.
inline std::vector<std::int16_t> make_written_block(int code, const std::vector<Frame>& frames, std::uint64_t seed,
                                                    bool noise = true) {
    const int period = GFSK8::Submode::period_samples(code);
    const double delay = GFSK8::Submode::start_delay_ms(code) / 1000.0;
    std::vector<float> x(static_cast<std::size_t>(period), 0.0f);
    for (const Frame& f : frames) {
        const auto tones = js8_writer::tones(code, js8_writer::codeword(js8_writer::message(f.text, f.type)));
        js8_writer::add_frame(x, code, tones, f.frequency, delay + f.delay_s,
                              test_dsp::sine_amplitude(kNoiseSigma, f.snr_db), 0.0);
    }
    if (noise) test_dsp::Noise(seed).add(x, kNoiseSigma);
    std::vector<float> block(720000 - x.size(), 0.0f);
    block.insert(block.end(), x.begin(), x.end());
    return test_dsp::to_pcm16(block);
}

// The decimal digits of a text, one number each ("4 2 5" gives 4, 2, 5): tone lists.
inline std::vector<int> digits(const char* s) {
    std::vector<int> v;
    for (; *s; ++s)
        if (*s >= '0' && *s <= '9') v.push_back(*s - '0');
    return v;
}

// A random frame text of the 64-character alphabet.
template <class Rng> std::string random_text(Rng& rng) {
    static const char* a = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-+";
    std::string s;
    for (int i = 0; i < 12; ++i) s.push_back(a[rng() % 64]);
    return s;
}

}  // namespace test_js8
