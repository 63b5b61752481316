#pragma once
// State of the configuration tabs: every setting control registered under its setting
// key, the values of the last applied profile that no control shows, the session's
// receivers and band assignments, and the model that turns them into the planner's
// session and back. Changes made by code run with `applying` set, so the change hook
// reacts only to the user.
#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gui/planner/plan.hpp"

namespace config_gui {

struct ConfigArea {
    std::map<std::string, GtkWidget*> widgets;
    launcher::Values consumer_values;
    std::vector<launcher::ReceiverProfile> receivers;
    std::vector<launcher::ReceiverProfile> known_receivers;
    launcher::Values band_assignments;
    std::map<std::string, GtkWidget*> receiver_ticks;
    bool applying = false;
    bool devices_listed = false;

    GtkWidget* receiver_select_box = nullptr;
    GtkWidget* receiver_warning = nullptr;
    GtkWidget* devices_label = nullptr;
    GtkWidget* refresh_button = nullptr;
    GtkWidget* reception_box = nullptr;
    GtkWidget* station_note = nullptr;

    // Called after a user change of any setting control or receiver tick.
    std::function<void()> changed;
    // A widget shown beside a receiver's tick (its Calibrate button); none when empty.
    std::function<GtkWidget*(const std::string& serial)> receiver_extra;
    // The availability suffix of a receiver's tick (" · missing" and the like).
    std::function<std::string(const launcher::ReceiverProfile&)> availability;

    // The Modes / Frequencies, SDR Config and Settings pages (each a page box).
    void build_modes_page(GtkWidget* page);
    void build_sdr_page(GtkWidget* page);
    // Answers the third column, where the window adds its own cards.
    GtkWidget* build_settings_page(GtkWidget* page);

    // A control's value as text; throws std::out_of_range for a key without a control.
    std::string get(const std::string& key) const;
    void set(const std::string& key, const std::string& value);
    bool decoder() const;
    launcher::Values settings() const;
    launcher::SessionProfile session() const;
    // Validates, then sets the controls; throws the parser's sentence before any change.
    void apply(const launcher::Values& values, bool strip);
    void apply_session(const launcher::SessionProfile& profile);
    // The SELECT RECEIVERS ticks again from `receivers`.
    void rebuild_receivers();

    void connect(GtkWidget* control);
    GtkWidget* text(GtkWidget* parent, const std::string& key, const std::string& label, const std::string& help);
    GtkWidget* checkbox(GtkWidget* parent, const std::string& key, const std::string& label);
    GtkWidget* number(GtkWidget* parent, const std::string& key, const std::string& label, double min, double max,
                      double step, int digits);
    GtkWidget* stacked_combo(GtkWidget* parent, const std::string& key, const std::string& label,
                             const std::vector<std::pair<std::string, std::string>>& rows);
};

// The 33 keys of one receiver's own settings.
const std::vector<std::string>& receiver_keys();
// A label in the page style: left-aligned, wrapping, with an optional style class.
GtkWidget* label(const std::string& text, const char* style_class);
GtkWidget* card(GtkWidget* parent, const std::string& title);
std::string combo_value(GtkWidget* combo);

}  // namespace config_gui
