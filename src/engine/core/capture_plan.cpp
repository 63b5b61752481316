/*
 * Settles the capture centre and width in the options, then checks that the decoder channels and
 * spans lie inside the usable part. Unless a centre is given, it starts as the midpoint of the
 * selection and may be replaced by the backend's own planning or by a known band centre. The width
 * is settled after the backend has planned, because it is computed from the sample rate unless a
 * recording is replayed. The closing checks run on the final centre, whatever its source.
 */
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
    // Marks whether a range was added yet: without it the initial 0 would stay the minimum for
    // positive frequencies.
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

// Each test is a negated conjunction, so a NaN edge or centre counts as not fitting.
bool fits(const Options& o, const std::vector<Span>& spans, double centre) {
    double half = usable_half_width * o.capture_width;
    for (const auto& c : o.decoder_channels)
        if (!(centre - half <= c.dial && c.dial + channel_width(o, c) <= centre + half)) return false;
    for (const auto& s : spans)
        if (!(centre - half <= s.low && s.high <= centre + half)) return false;
    return true;
}

}  // namespace

double channel_width(const Options& o, const DecoderChannel& c) {
    return channel_bandwidth(c.mode, o.bandwidth);
}

void plan_capture(Options& o, const BackendRules& backend, const std::vector<Span>& spans, bool centre_given,
                  bool iq_rate_given) {
    bool derived = false;
    if (!centre_given) {
        Extent e = selection_extent(o, spans);
        if (e.any) {
            // The centre lies 8000 Hz above the midpoint: a selection from 14074000 to 14078000
            // gives 14084000.
            o.frequency = (e.low + e.high) / 2 + 8000;
            derived = true;
        }
    }
    bool planned = false;
    if (backend.plan) {
        Extent e = selection_extent(o, spans);
        e.add_channels(o, true);
        if (e.any) {
            backend.plan(o, e.low, e.high, centre_given);
            planned = true;
            // The backend's plan stands; clearing `derived` keeps the band centre search below
            // from replacing it.
            derived = false;
        }
    }
    if (!planned && o.receivers_mode && !centre_given) {
        Extent e;
        // Disabled channels count here, unlike in the backend's range, so a receiver with all its
        // channels switched off still gets a centre.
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
        o.capture_width = backend.capture_width ? backend.capture_width(o.sample_rate) : o.sample_rate;
    }
    if (derived && o.audio_channels.empty() && o.analysis_channels.empty()) {
        bool chosen = false;
        for (const auto& preset : band_presets()) {
            auto own = o.band_centres.find(preset.id);
            // A centre configured for the band is tried before the preset one; a missing one reads
            // as 0 and is skipped. The first fit in table order wins.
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
    // Channels were tested just above, so this check is there for the spans and has its own
    // message.
    if (!fits(o, spans, o.frequency))
        throw CaptureFitError(
            "The bands do not fit the usable capture bandwidth; increase --sample-rate, change --center-frequency, "
            "or tick closer bands");
}
