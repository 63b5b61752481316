#pragma once
// Feeds kit audio to a demodulator in channel-sized blocks and gathers what it gives.
#include <algorithm>
#include <string>

#include "engine/modems/modem.hpp"
#include "support/dsp_test_kit.hpp"

namespace testing_support {

struct ModemRun {
    std::string text;
    sig::Modem::Output last;   // the final take (audio frequency, variant, quality)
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
        if (!run.last.text.empty() && run.first_text_at < 0) run.first_text_at = double(at + n) / 12000.0;
        run.text += run.last.text;
    }
    return run;
}

}  // namespace testing_support
