#pragma once
// The outside programs the text benchmarks measure against, run on the same audio files:
// minimodem (RTTY, and as an independent RTTY keyer) and multimon-ng (CW); and the
// threshold rule every figure uses.
#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/child.hpp"
#include "support/dsp_test_kit.hpp"

namespace peers {

namespace fs = std::filesystem;

// Everything a program prints on its output.
inline std::string run_program(const std::vector<std::string>& argv) {
    auto child = platform::Child::start(argv, {});
    std::string out;
    char buffer[4096];
    for (int n; (n = child->read_some(buffer, sizeof buffer, 30000)) > 0;) out.append(buffer, std::size_t(n));
    child->wait();
    return out;
}

inline std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// minimodem's receiver on a 12 kHz WAV in its own RTTY mode (45.45/170, the kit's keying).
inline std::string minimodem_rtty(const fs::path& wav) {
    return run_program({"minimodem", "--rx", "-q", "-f", wav.string(), "rtty"});
}

// minimodem's receiver on a 12 kHz WAV: Baudot at `baud`, mark `centre - shift/2` (the
// lower tone, as minimodem_keyed sends it), space above.
inline std::string minimodem_rtty(const fs::path& wav, double baud, double shift, double centre) {
    return run_program({"minimodem", "--rx", "-q", "-f", wav.string(), "--baudot", "--stopbits", "1.5", "-M",
                        number(centre - shift / 2), "-S", number(centre + shift / 2), number(baud)});
}

// `text` keyed by minimodem (Baudot, 1.5 stop bits) at `baud` and `shift`, centred on
// `centre`, at 12 kHz; `dir` takes its two working files.
inline dsp_kit::Samples minimodem_keyed(const fs::path& dir, const std::string& text, double baud, double shift,
                                        double centre = 1500) {
    const auto in = dir / "keyed.txt", wav = dir / "keyed.wav";
    std::ofstream(in) << text << "\n";
    run_program({"sh", "-c",
                 "exec minimodem --tx -q -R 12000 -f \"$0\" --baudot --stopbits 1.5 -M \"$1\" -S \"$2\" \"$3\" < \"$4\"",
                 wav.string(), number(centre - shift / 2), number(centre + shift / 2), number(baud), in.string()});
    return dsp_kit::read_wav(wav);
}

// multimon-ng's CW decoder; it reads raw 16-bit audio at 22050 Hz only: the same file,
// resampled. `raw` is its working file.
inline std::string multimon_cw(const fs::path& wav, const fs::path& raw) {
    auto x = dsp_kit::read_wav(wav);
    const double ratio = 22050.0 / 12000.0;
    std::vector<float> y(std::size_t(double(x.size()) * ratio) + 16);
    SRC_DATA d{};
    d.data_in = x.data();
    d.input_frames = long(x.size());
    d.data_out = y.data();
    d.output_frames = long(y.size());
    d.src_ratio = ratio;
    src_simple(&d, SRC_SINC_FASTEST, 1);
    y.resize(std::size_t(d.output_frames_gen));
    std::vector<std::int16_t> pcm(y.size());
    for (std::size_t i = 0; i < y.size(); ++i)
        pcm[i] = std::int16_t(std::lround(std::clamp(y[i], -1.0f, 1.0f) * 32767));
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(pcm.size() * 2));
    const std::string said = run_program({"multimon-ng", "-q", "-c", "-a", "MORSE_CW", "-t", "raw", raw.string()});
    // Its lines begin with the demodulator's name.
    std::string text;
    for (std::size_t at = 0; at < said.size();) {
        std::size_t nl = said.find('\n', at);
        std::string line = said.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? said.size() : nl + 1;
        if (line.rfind("MORSE_CW: ", 0) == 0) line = line.substr(10);
        text += line;
    }
    // A character it cannot read comes out as its pattern, "<_._.__>": one wrong character.
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const std::size_t end = text[at] == '<' ? text.find('>', at) : std::string::npos;
        if (end != std::string::npos && end > at + 1 && text.find_first_not_of("._", at + 1) == end) {
            out += '?';
            at = end;
        } else {
            out += text[at];
        }
    }
    return out;
}

// Where a sweep (from the top) crosses a rate limit: the lowest SNR before the rate first
// exceeds it, interpolated linearly between the two points that straddle it. A sweep that
// never crosses only bounds it: above the top when the rate is over the limit there
// already, below the last SNR when it never gets over.
struct Threshold {
    enum Where { crossed, above_sweep, below_sweep } where = crossed;
    double snr = NAN;  // the crossing, or the sweep's edge that bounds it

    // "-7.95 dB", "> +10.00 dB (not reached)", "< -12.00 dB (beyond the sweep)".
    std::string text() const {
        char out[64];
        if (where == crossed) std::snprintf(out, sizeof out, "%+.2f dB", snr);
        else if (where == above_sweep) std::snprintf(out, sizeof out, "> %+.2f dB (not reached)", snr);
        else std::snprintf(out, sizeof out, "< %+.2f dB (beyond the sweep)", snr);
        return out;
    }
    // Whether the threshold is known to be at or below `target`: a figure above the sweep
    // never is.
    bool at_most(double target) const { return where != above_sweep && !std::isnan(snr) && snr <= target + 1e-9; }
};

inline Threshold threshold(const std::vector<double>& snrs, const std::vector<double>& rate, double limit) {
    if (snrs.empty()) return {Threshold::above_sweep, NAN};
    for (std::size_t i = 0; i < snrs.size(); ++i)
        if (rate[i] > limit) {
            if (i == 0) return {Threshold::above_sweep, snrs[0]};
            return {Threshold::crossed,
                    snrs[i - 1] + (snrs[i] - snrs[i - 1]) * (limit - rate[i - 1]) / (rate[i] - rate[i - 1])};
        }
    return {Threshold::below_sweep, snrs.back()};
}

}  // namespace peers
