/*
 * Prepares what the band rate graphs show. graph_bands picks the bands, a GraphBand's monitored
 * flag then decides which kind of text plot_status gives it, and peak_text sums up the plotted
 * points. merge_history feeds stored intervals into the same ActivityHistory that the other
 * functions read, so a merge can change both the historical bands on offer and their rates.
 */
#include "gui/telemetry/model/graphs.hpp"

#include "gui/telemetry/model/cards.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>

namespace telemetry {

std::vector<GraphBand> graph_bands(const std::vector<launcher::ActivityBand>& monitored,
                                   const launcher::ActivityHistory& history, bool historical,
                                   double now, std::uint32_t hours) {
    // Keyed by name, with monitored bands entered first, so a band that is also in the history
    // keeps its monitored entry and appears once.
    std::map<std::string, GraphBand> bands;
    for (const auto& b : monitored) bands[b.name] = {b, true};
    if (historical)
        for (const auto& b : history.recorded_bands())
            if (!bands.count(b.name) && history.last_observation(b.name) >= now - hours * 3600.0)
                bands[b.name] = {b, false};
    std::vector<GraphBand> out;
    for (auto& [name, b] : bands) out.push_back(std::move(b));
    // The map yields name order and the sort is stable, so bands with the same lower edge stay
    // ordered by name and do not swap places between calls.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.band.low_hz < b.band.low_hz; });
    return out;
}

std::string plot_status(const launcher::ActivityHistory& history, const GraphBand& band, double now,
                        std::uint32_t smoothing) {
    if (band.monitored) {
        auto rate = history.rate(band.band.name, now, smoothing);
        return rate ? std::to_string(std::llround(*rate)) + " spots/hour" : "Waiting for decodes";
    }
    std::string text = "Not currently monitored";
    const double seen = history.last_observation(band.band.name);
    // With no positive time of a last observation, the text ends without a "last seen" part.
    if (seen > 0) {
        const std::time_t t = static_cast<std::time_t>(seen);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char clock[16];
        std::strftime(clock, sizeof clock, "%H:%M UTC", &tm);
        text += std::string(" · last seen ") + clock;
    }
    return text;
}

std::string peak_text(const std::vector<launcher::RatePoint>& points) {
    std::optional<double> peak;
    // Points without a rate are skipped rather than read as zero; a real rate of 0 still gives
    // "Peak: 0 /hr".
    for (const auto& p : points)
        if (p.rate && (!peak || *p.rate > *peak)) peak = *p.rate;
    return peak ? "Peak: " + std::to_string(std::llround(*peak)) + " /hr" : "";
}

std::size_t merge_history(launcher::ActivityHistory& history,
                          const std::vector<HistoryObservation>& observations, double now,
                          const std::function<double(const std::string& mode)>& family_period) {
    std::size_t added = 0;
    for (const auto& o : observations) {
        const double length = family_period(o.mode);
        // A period of zero or less is how family_period turns a mode down.
        if (length <= 0) continue;
        const auto key = make_channel_key(o.mode, o.dial_hz);
        added += history.record(now, o.period_start, length, key.first + ":" + key.second,
                                o.dial_hz, o.decodes)
                     ? 1
                     : 0;
    }
    return added;
}

}  // namespace telemetry
