#pragma once
// --self-test-activity: the live views driven through the real window; throws the first
// failed check's message.
class App;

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
}  // namespace activity_look
