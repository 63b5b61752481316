#include "engine/core/capture_plan.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/core/band_presets.hpp"
#include "engine/core/capture_fit_error.hpp"

namespace {

// The lowest and highest RF edge of a selection.
struct Extent {
    double low = 0, high = 0;
    bool any = false;
    void add(double lo, double hi) {
        low = any ? std::min(low, lo) : lo;
        high = any ? std::max(high, hi) : hi;
        any = true;
    }
    void add(std::pair<double, double> range) { add(range.first, range.second); }
    // The passbands of the audio and analysis channels; disabled ones too unless `enabled_only`.
    void add_channels(const Options& o, bool enabled_only) {
        for (const auto& c : o.audio_channels)
            if (c.enabled || !enabled_only) add(audio_passband(c));
        for (const auto& c : o.analysis_channels)
            if (c.enabled || !enabled_only) add(analysis_passband(c));
    }
};

Extent selection_extent(const Options& o, const std::vector<Span>& spans) {
    Extent e;
    for (const auto& c : o.decoder_channels) e.add(c.dial, c.dial + channel_width(o, c));
    for (const auto& s : spans) e.add(s.low, s.high);
    return e;
}

bool fits(const Options& o, const std::vector<Span>& spans, double centre) {
    double half = usable_half_width * o.capture_width;
    for (const auto& c : o.decoder_channels)
        if (!(centre - half <= c.dial && c.dial + channel_width(o, c) <= centre + half)) return false;
    for (const auto& s : spans)
        if (!(centre - half <= s.low && s.high <= centre + half)) return false;
    return true;
}

// The RX-888 capture: the narrowest power-of-two rate that holds the selection.
// Returns false when there is nothing to plan for.
bool plan_rx888(Options& o, const std::vector<Span>& spans, bool centre_given) {
    Extent e = selection_extent(o, spans);
    e.add_channels(o, true);
    if (!e.any) return false;
    const bool half_rate = o.rx888_rate == "half";
    const double clock = half_rate ? 64000000.0 : 128000000.0;
    const double corrected = clock * (1 + o.ppm / 1000000);
    if (o.rx888_coverage == "all") {
        if (e.high > 2 * usable_half_width * corrected / 2)
            throw CaptureFitError(std::string("RX-888 coverage \"all\" reaches ") + (half_rate ? "28.8" : "57.6") +
                                  " MHz; this selection goes higher");
        o.frequency = usable_half_width * corrected / 2;
        o.sample_rate = static_cast<std::int32_t>(std::lround(clock / 2));
        return true;
    }
    for (int divisor : {256, 128, 64, 32, 16, 8, 4, 2}) {
        double nominal = clock / divisor;
        if (nominal < 7999999 || nominal > 32000320) continue;
        double half = usable_half_width * corrected / divisor;
        double nyquist = corrected / 2;
        double centre = centre_given ? o.frequency : std::clamp((e.low + e.high) / 2, half, nyquist - half);
        if (half - 1 <= centre && centre <= nyquist - half + 1 && e.high - centre <= half && centre - e.low <= half) {
            o.frequency = centre;
            o.sample_rate = static_cast<std::int32_t>(std::lround(nominal));
            return true;
        }
    }
    throw CaptureFitError(std::string("RX-888 cannot fit this selection in one capture: at the ") +
                          (half_rate ? "half ADC rate it covers 0-32 MHz" : "full ADC rate it covers 0-64 MHz") +
                          ", and at most 28.8 MHz of it at once");
}

}  // namespace

double channel_width(const Options& o, const DecoderChannel& c) {
    return channel_bandwidth(c.mode, o.bandwidth);
}

double sdrplay_capture_width(double rate) {
    if (rate < 300000) return 200000;
    if (rate < 600000) return 300000;
    if (rate < 1536000) return 600000;
    if (rate < 5000000) return 1536000;
    if (rate < 6000000) return 5000000;
    if (rate < 7000000) return 6000000;
    if (rate < 8000000) return 7000000;
    return 8000000;
}

void plan_capture(Options& o, const std::vector<Span>& spans, bool centre_given, bool iq_rate_given) {
    bool derived = false;
    if (!centre_given) {
        Extent e = selection_extent(o, spans);
        if (e.any) {
            o.frequency = (e.low + e.high) / 2 + 8000;
            derived = true;
        }
    }
    bool planned = false;
    if (o.backend == "rx888") {
        planned = plan_rx888(o, spans, centre_given);
        if (planned) derived = false;
    }
    if (!planned && o.receivers_mode && !centre_given) {
        Extent e;
        e.add_channels(o, false);
        if (!e.any) throw std::runtime_error("Audio receiver mode needs --center-frequency or audio channels");
        o.frequency = (e.low + e.high) / 2 + 8000;
    }
    if (!o.iq_file.empty()) {
        if (o.start_utc.empty()) throw std::runtime_error("Decoder IQ replay requires --start-utc YYYYMMDD_HHMMSS");
        if (o.iq_rate < 64000 || o.iq_rate > 10000000)
            throw std::runtime_error("Decoder IQ replay rate must be 64000..10M Hz");
        o.capture_width = o.iq_rate;
    } else {
        if (!o.start_utc.empty() || iq_rate_given)
            throw std::runtime_error("--start-utc and --iq-rate require --iq-file");
        o.capture_width = o.backend == "sdrplay" ? sdrplay_capture_width(o.sample_rate) : o.sample_rate;
    }
    if (derived && o.audio_channels.empty() && o.analysis_channels.empty()) {
        bool chosen = false;
        for (const auto& preset : band_presets()) {
            auto own = o.band_centres.find(preset.id);
            for (double centre : {own != o.band_centres.end() ? own->second : 0.0, preset.centre}) {
                if (centre > 0 && fits(o, spans, centre)) {
                    o.frequency = centre;
                    chosen = true;
                    break;
                }
            }
            if (chosen) break;
        }
    }
    double half = usable_half_width * o.capture_width;
    for (const auto& c : o.decoder_channels)
        if (!(c.dial - o.frequency >= -half && c.dial + channel_width(o, c) - o.frequency <= half))
            throw CaptureFitError(
                "Decoder channels do not fit the usable capture bandwidth; increase --sample-rate, change "
                "--center-frequency, or use closer frequencies");
    if (!fits(o, spans, o.frequency))
        throw CaptureFitError(
            "The bands do not fit the usable capture bandwidth; increase --sample-rate, change --center-frequency, "
            "or tick closer bands");
}
