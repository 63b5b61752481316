#pragma once
// A receiver's level panel, self-contained: the "RF" overload badge and the 40-segment
// IQ level meter with its peak-hold marker. A receiver card embeds one with
// `level_panel(container, key)` and feeds it each meter snapshot with `show`.
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/radio/meters.hpp"
#include "gui/support/page_style.hpp"
#include "gui/telemetry/model/telemetry.hpp"

namespace telemetry_gui {

struct LevelPanel {
    std::string key;
    GtkWidget* container = nullptr;
    GtkWidget* badge = nullptr;
    GtkWidget* meter = nullptr;
    bool meter_active = false;
    bool overload_shown = false;
    double fill_level = 0;
    double hold_level = 0;
    std::string state = "unavailable";
    // The gain rows: RF and IF sliders with their readings and the AGC tick.
    GtkWidget* gains = nullptr;
    GtkWidget* rf_scale = nullptr;
    GtkWidget* if_scale = nullptr;
    GtkWidget* rf_value = nullptr;
    GtkWidget* if_value = nullptr;
    GtkWidget* agc_check = nullptr;
    bool updating = false;                       // set while code moves the panel's own widgets
    std::vector<std::pair<int, int>> rf_states;  // (LNA state, reduction dB), left to right
    std::string signature;
    std::function<void(GtkWidget*)> gain_changed;

    // What the panel shows of one receiver.
    struct Reading {
        bool owned = false;
        bool have_levels = false;           // a snapshot was stored
        double levels_age = 1e9;            // seconds since it was stored
        RadioMeterStatus snapshot;          // the presets when none
        telemetry::OverloadInput overload;  // badge inputs (owned, state, episodes, ...)
    };
    void show(const Reading& reading);
    void draw(cairo_t* cr, double width) const;
};

// Builds the badge and the meter into `container` (a box) and returns the panel; the
// widgets belong to the container, the panel to the caller.
// With a title, a title row goes first; `hide_gains` keeps the gain rows out of view.
std::unique_ptr<LevelPanel> level_panel(GtkWidget* container, const std::string& key,
                                        const std::string& title = {}, bool hide_gains = true);

// Sets one badge label from the overload inputs: text, tooltip and one style class.
void set_badge(GtkWidget* badge, const telemetry::OverloadInput& in);

using support_gui::set_tooltip;

}  // namespace telemetry_gui
