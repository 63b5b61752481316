#pragma once
// The Live pages' band graphs without the toolkit: which bands get a graph (the
// monitored ones, and with "Include historical bands" those seen within the view), the
// status and peak texts, and the history database's intervals merged into the live
// history without counting an interval twice.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/history/activity_history.hpp"
#include "engine/history/history_store.hpp"

namespace telemetry {

struct GraphBand {
    launcher::ActivityBand band;
    bool monitored = false;
};

// Sorted by lower frequency.
std::vector<GraphBand> graph_bands(const std::vector<launcher::ActivityBand>& monitored,
                                   const launcher::ActivityHistory& history, bool historical,
                                   double now, std::uint32_t hours);
// "12 spots/hour", "Waiting for decodes", "Not currently monitored · last seen 10:45 UTC".
std::string plot_status(const launcher::ActivityHistory& history, const GraphBand& band, double now,
                        std::uint32_t smoothing);
// "Peak: 85 /hr"; empty when no point has a value.
std::string peak_text(const std::vector<launcher::RatePoint>& points);
// Adds the database's intervals of the modes `family` accepts, keyed like the live lines
// ("FT8:14.074000"); an interval the live lines already gave is refused by the history, so
// it counts once. Returns how many were new.
std::size_t merge_history(launcher::ActivityHistory& history,
                          const std::vector<HistoryObservation>& observations, double now,
                          const std::function<double(const std::string& mode)>& family_period);

}  // namespace telemetry
