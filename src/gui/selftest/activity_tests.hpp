#pragma once
// --self-test-activity: the live views driven through the real window; throws the first
// failed check's message.
#include <cstddef>
#include <string>

class App;
namespace launcher {
struct SessionProfile;
}

void activity_self_test(App& app);

// The scenario's shared routines and its look stage (activity_look.cpp).
namespace activity_look {
// A nested main loop for 250 ms.
void pause_loop();
// Pending toolkit events for 40 ms, sleeping 2 ms when there are none.
void settle_events();
// Dark backgrounds and light text under Adwaita, light and dark.
void theme_checks(App& app);
// Pictures of pages and hovered widgets into MORLITH_LOOK_SHOTS, when it is set.
void look_shots(App& app, double factor);
// The Stats tab (activity_stats.cpp).
void stats_checks(App& app);
// The Live dashboard and its layouts (activity_live.cpp); the graph history's size before
// the four-band fixture.
std::size_t dashboard_checks(App& app, const launcher::SessionProfile& fixture);
// Results that arrive while the Logs tab is hidden, counted and kept for the graphs.
void incoming_checks(App& app, std::size_t history_before);
// The history range, smoothing, refresh cadence and historical bands.
void graph_checks(App& app, const launcher::SessionProfile& fixture);
// Counters for a picture, the Logs tab and the normal window width.
void screen_checks(App& app);
// A burst of decode summaries: every one counted and shown.
void burst_checks(App& app);
// The Live page's graphs each as wide as their column, the receiver cards above them of the
// same width and place, and nothing past the visible width; throws the first failure.
void check_graph_columns(App& app);
// Why the window could not be made 1120 px wide, when something outside the Live pages
// held it wider; "" when it could.
std::string width_failure();
}  // namespace activity_look
