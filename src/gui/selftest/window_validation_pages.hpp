#pragma once
// The second half of the whole-window validation: the configuration pages, session files
// and start-up fallbacks, decode counts, known-frequency modes, the program log, the Live
// pages, the wheel guard and the Live Map. Each stage works on the real window and throws
// the failed check's message.
#include <string>

#include "gui/planner/plan.hpp"
#include "gui/stats/model/station_stats.hpp"

class App;
class ValidationOutput;

// Runs every stage below in order; false (with the message in `out`) at the first failure.
bool run_page_stages(App& app, ValidationOutput& out);

namespace page_stages {

// What the stages hand on to each other.
struct Scenario {
    launcher::SessionProfile working;  // the session the stages keep editing and applying
    stats::MapSpots map_spots;         // the Live Map's hand-made spot set and its "now"
};

// The session the earlier stages leave behind: ONE (RSP2), TWO (RSPdx), THREE (RSP1A), all
// ticked, FT8 and FT4 on nine bands. Applied when the stages run on their own.
launcher::SessionProfile three_receivers();
// The App's session as the scenario edits it: "modes" and "bands" without the table's
// per-band lists.
launcher::SessionProfile working_profile(App& app);

void configuration_pages(App& app, Scenario& s);
// Session files and start-up fallbacks in four parts, in this order.
void session_round_trip(App& app, Scenario& s);
void startup_files(App& app, Scenario& s);
void channel_preview(App& app, Scenario& s);
void rf_gain(App& app, Scenario& s);
void decode_counts(App& app, Scenario& s);
void known_modes(App& app, Scenario& s);
void program_log(App& app, Scenario& s);
void live_pages(App& app, Scenario& s);
void wheel_guard(App& app, Scenario& s);
void map_tab(App& app, Scenario& s);
// The Live Map look (only with MORLITH_MAP_SHOT); prints its summary line.
void map_look(App& app, Scenario& s, ValidationOutput& out);

// The decode channels the Live pages would show: those of the running engines, else of the
// current settings' plan. `family` 0 FT8/FT4, 1 JS8, 2 WSPR, -1 every family.
std::vector<std::string> channel_list(App& app, int family);

}  // namespace page_stages
