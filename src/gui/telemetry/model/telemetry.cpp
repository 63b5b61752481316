/*
 * Turns raw receiver figures into the texts, colours and grid values the live display draws.
 * SpotCounter is the one part that keeps state: count adds to it, and text asks rate for the
 * hourly figure, which also prunes old periods. The rest are free functions that depend on their
 * arguments alone, apart from pskr24, which reads a log file. meter_segments builds on
 * meter_fraction, and overload_badge expects rtl_advice to be filled in beforehand, in the form
 * rtl_overload_advice returns.
 */
#include "gui/telemetry/model/telemetry.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>

#include "engine/history/psk_report_writer.hpp"

namespace telemetry {

void SpotCounter::count(double period_start, std::uint64_t spots) {
    spot_total += spots;
    // Several reports for one period add up under the same key.
    yields[period_start] += spots;
}

void SpotCounter::reset() {
    spot_total = 0;
    yields.clear();
}

// The map is ordered by start time, so pruning stops at the first period young enough. One that
// started exactly 300 s ago is dropped. Periods starting after now are kept but not counted until
// their time comes.
std::uint64_t SpotCounter::rate(double now) {
    while (!yields.empty() && yields.begin()->first <= now - 300) yields.erase(yields.begin());
    std::uint64_t recent = 0;
    for (auto& [start, spots] : yields)
        if (start <= now) recent += spots;
    return recent * 12;
}

std::string SpotCounter::text(double now, std::optional<std::uint64_t> pskr) {
    const std::uint64_t per_hour = rate(now);
    return std::to_string(spot_total) + " spots  /  " + std::to_string(per_hour) +
           " spots/hr  /  PSKR24: " + (pskr ? std::to_string(*pskr) : std::string("—"));
}

std::optional<std::uint64_t> pskr24(const std::string& path, double now) {
    try {
        std::int64_t n = read_psk_reports(path, now - 86400, now);
        // A negative count and an exception both mean the log gave no figure, which text shows as
        // a dash instead of 0.
        if (n < 0) return std::nullopt;
        return static_cast<std::uint64_t>(n);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

double meter_fraction(double level) {
    // Written as a negation so that NaN gives 0 as well; log10 is never taken of zero or a
    // negative level.
    if (!(level > 0)) return 0;
    // A level of 0.1 is -20 dB, so (-20 + 60) / 60 lights two thirds of the scale.
    return std::clamp((20 * std::log10(level) + 60) / 60, 0.0, 1.0);
}

std::array<Colour, 40> meter_segments(double fill_level, bool active, bool overload) {
    std::array<Colour, 40> out;
    const double f = meter_fraction(fill_level);
    for (int i = 0; i < 40; ++i) {
        // The comparison is strict: a fraction of 0.5 lights segments 0 to 19, and 0 lights none.
        const bool lit = active && f > i / 40.0;
        Colour c;
        if (lit && !overload)
            c = i <= 29 ? meter_green : i <= 36 ? meter_amber : meter_light_red;
        else if (lit)
            c = i <= 29 ? meter_green : i <= 33 ? meter_amber : meter_red;
        else
            c = overload && i >= 34 ? meter_red : meter_dark;
        // In overload the red zone starts at segment 34 instead of 37, and those six segments are
        // red even when unlit or inactive, so the warning shows at any level.
        out[static_cast<std::size_t>(i)] = c;
    }
    return out;
}

std::string rtl_overload_advice(bool direct_sampling, bool agc) {
    if (direct_sampling)
        return "The RTL-SDR's samples are clipping. With direct sampling (HF) it has no gain to "
               "lower: an attenuator "
               "in front of the dongle, or a filter for the strong signals, stops it. Episodes: ";
    if (agc)
        return "The RTL-SDR's samples are clipping. Tuner AGC is lowering the gain; if it keeps "
               "clipping, put an "
               "attenuator in front of it. Episodes: ";
    return "The RTL-SDR's samples are clipping. Lower Tuner gain. Episodes: ";
}

Badge overload_badge(const OverloadInput& in) {
    const std::string count = std::to_string(in.episodes);
    // Tested first, so a stopped receiver never shows an overload left over from its last state.
    if (!in.owned) return {"RF", "muted", "Receiver is stopped"};
    if (in.state == "detected") {
        std::string advice;
        if (in.device == Device::rx888)
            advice =
                "The RX-888's ADC is clipping; any signal from 0 to 64 MHz can cause it. Raise the "
                "attenuator or "
                "lower the VGA gain. Episodes: ";
        else if (in.device == Device::rtl)
            advice = in.rtl_advice;
        else
            advice = "SDR input overloaded. Reduce RF Gain. Episodes: ";
        std::string tip = advice + count;
        if (!in.signal_note.empty()) tip += " — " + in.signal_note;
        return {"RF !", "rf-overload", tip};
    }
    // Amber for a minute after the last overload snapshot: 59,999,999 µs at most.
    if (in.state == "clear" && in.episodes > 0 && in.since_overload &&
        *in.since_overload <= 59.999999)
        return {"RF !", "rf-recovered",
                "Receiver reports recovery. Overload episodes this session: " + count};
    // Reached by a clear state with no episodes, no known time since the overload, or one more
    // than a minute old.
    if (in.state == "clear")
        return {"RF", "muted", "No recent RF overload. Overload episodes this session: " + count};
    if (in.state == "unavailable")
        return {"RF", "muted", "RF overload notifications are unavailable for this receiver"};
    return {"RF", "muted", "Waiting for an SDR input overload or recovery notification"};
}

// Leaves about 15% headroom and aims at five grid steps. For a maximum of 85 the top is 100 and
// the target step 20; of 10, 20, 25, 50 and 100 the nearest is 20, giving lines at 0, 20 up to
// 100. The top is rounded up to a tenth of a step, so it need not fall on a line. A maximum of 0
// or less keeps the default axis of 0 to 1.
RateAxis rate_axis(double maximum) {
    RateAxis axis;
    if (maximum > 0) {
        const double top = maximum / 0.85, target = top / 5;
        const double d = std::pow(10.0, std::floor(std::log10(target)));
        double step = d;
        for (double candidate : {2 * d, 2.5 * d, 5 * d, 10 * d})
            if (std::fabs(candidate - target) < std::fabs(step - target)) step = candidate;
        const double unit = step / 10;
        axis.step = step;
        axis.top = std::ceil(top / unit - 1e-9) * unit;
    }
    // The small term keeps a quotient such as 4.9999999999 from losing the top line.
    const auto count = static_cast<int>(std::floor(axis.top / axis.step + 1e-9)) + 1;
    for (int i = 0; i < count; ++i) axis.lines.push_back(i * axis.step);
    return axis;
}

std::string axis_label(double value) {
    const bool thousands = value >= 1000;
    char buffer[64];
    // Two decimals are always printed, so stripping zeros stops at the point at the latest: 1500
    // becomes "1.50" and then "1.5k", while 100 keeps its own zeros.
    std::snprintf(buffer, sizeof buffer, "%.2f", thousands ? value / 1000 : value);
    std::string text = buffer;
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return thousands ? text + "k" : text;
}

namespace {

// The word occurs other than as a counter at zero ("word=0" not followed by a digit).
bool names(const std::string& text, const std::string& word) {
    // The search goes on past a zero counter, so "failed=0 failed=2" still counts as naming the
    // word.
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const auto end = at + word.size();
        const bool zero =
            text.compare(end, 2, "=0") == 0 &&
            (end + 2 == text.size() || !std::isdigit(static_cast<unsigned char>(text[end + 2])));
        if (!zero) return true;
    }
    return false;
}

}  // namespace

std::string log_tag(const std::string& text) {
    auto has = [&](const char* word) { return names(text, word); };
    // The gravest tag is tested first, so a line with both "spots" and "dropped=2" is a warning.
    // Matching is case-sensitive.
    if (has("Error") || has("failed") || has("exited with an error")) return "error";
    if (has("dropped") || has("Clipped") || has("discontinuity") || has("Overload"))
        return "warning";
    if (has("spots")) return "good";
    return "normal";
}

}  // namespace telemetry
