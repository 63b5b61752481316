#pragma once
// Feeds kit audio to a demodulator in channel-sized blocks and gathers what it gives.
#include <algorithm>
#include <bit>
#include <string>

#include "engine/modems/modem.hpp"
#include "engine/modems/olivia.hpp"
#include "engine/modems/psk31.hpp"
#include "support/dsp_test_kit.hpp"

namespace testing_support {

struct ModemRun {
    std::string text;
    sig::Modem::Output last;   // the final take (audio frequency, variant, quality)
    sig::Modem::Output held;   // the last take that reported a signal (quality above 0)
    double first_text_at = -1; // seconds into the audio when text first came out
};

inline ModemRun run_modem(sig::Modem& modem, const dsp_kit::Samples& audio, std::size_t block = 1200,
                          double start_time = 1.7e9) {
    ModemRun run;
    sig::AudioBlock b;
    for (std::size_t at = 0; at < audio.size(); at += block) {
        const std::size_t n = std::min(block, audio.size() - at);
        b.samples.assign(audio.begin() + long(at), audio.begin() + long(at + n));
        b.time = start_time + double(at) / 12000.0;
        ++b.sequence;
        modem.process(b);
        run.last = modem.take_output();
        if (run.last.quality > 0) run.held = run.last;
        if (!run.last.text.empty() && run.first_text_at < 0) run.first_text_at = double(at + n) / 12000.0;
        run.text += run.last.text;
    }
    return run;
}

// PSK bits: idle reversals, the varicode of the text with two zeros after each character,
// idle again.
inline std::vector<int> psk_bits(const std::string& text, int idle = 64) {
    std::vector<int> bits(idle, 0);
    for (unsigned char c : text) {
        for (char b : sig::Psk31Modem::varicode_encode(c)) bits.push_back(b == '1');
        bits.insert(bits.end(), {0, 0});
    }
    bits.insert(bits.end(), idle, 0);
    return bits;
}

// Olivia audio of `text` (whole blocks of log2 T characters) with its nominal frequency at
// f0, then a block of silence.
inline dsp_kit::Samples olivia_audio(const std::string& text, int tones, int bandwidth, double f0, double drift = 0) {
    const int v = std::countr_zero(unsigned(tones));
    std::vector<int> symbols;
    for (std::size_t at = 0; at + v <= text.size(); at += v) {
        auto block = sig::OliviaModem::encode_block(text.substr(at, v));
        symbols.insert(symbols.end(), block.begin(), block.end());
    }
    // The kit puts its lowest tone half a spacing above the band edge, Olivia a quarter.
    const double spacing = double(bandwidth) / tones;
    auto audio = dsp_kit::mfsk(symbols, tones, bandwidth, f0 - spacing / 4, drift);
    auto tail = dsp_kit::silence(64.0 * tones / bandwidth + 0.5);
    audio.insert(audio.end(), tail.begin(), tail.end());
    return audio;
}

}  // namespace testing_support
