#pragma once
// State of the configuration tabs: every setting control registered under its setting
// key, the values of the last applied profile that no control shows, the session's
// receivers and band assignments, and the model that turns them into the planner's
// session and back. Changes made by code run with `applying` set, so the change hook
// reacts only to the user.
#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gui/planner/plan.hpp"
#include "gui/support/page_style.hpp"

namespace config_gui {

struct ConfigArea {
    ConfigArea() = default;
    ~ConfigArea();
    ConfigArea(const ConfigArea&) = delete;
    ConfigArea& operator=(const ConfigArea&) = delete;

    std::map<std::string, GtkWidget*> widgets;
    launcher::Values consumer_values;
    std::vector<launcher::ReceiverProfile> receivers;
    launcher::Values band_assignments;
    launcher::Values newer_keys;  // a newer version's keys of the session: kept, never shown
    std::vector<std::string> kept_lines;  // its lines that did not read: kept, never shown
    std::map<std::string, GtkWidget*> receiver_ticks;
    // Rows and cards by serial; every rebuild makes them anew.
    std::map<std::string, std::map<std::string, GtkWidget*>> receiver_widgets;
    std::map<std::string, GtkWidget*> spot_ticks, share_ticks, remove_buttons, calibrate_buttons,
        receiver_notes;
    std::map<std::string, GtkWidget*> card_notes;   // the capture line on each card
    std::map<std::string, GtkWidget*> level_boxes;  // the box of each card's level panel
    std::map<std::string, GtkWidget*> default_widgets;
    GtkWidget* receiver_flow = nullptr;
    GtkWidget* plan_preview = nullptr;
    GtkWidget* plan_warning = nullptr;
    GtkWidget* fix_button = nullptr;
    GtkWidget* reception_warning = nullptr;
    GtkWidget* second_fix_button = nullptr;
    bool applying = false;
    bool devices_listed = false;

    GtkWidget* receiver_select_box = nullptr;
    GtkWidget* receiver_warning = nullptr;
    GtkWidget* devices_label = nullptr;
    GtkWidget* refresh_button = nullptr;
    GtkWidget* reception_box = nullptr;
    GtkWidget* channel_source_box = nullptr;
    GtkWidget* frequencies_box = nullptr;
    GtkWidget* single_frequency_box = nullptr;
    GtkWidget* station_card = nullptr;
    GtkWidget* station_note = nullptr;
    GtkWidget* settings_flow = nullptr;
    // Registered under "serial" but never shown: a profile's serial lands here.
    GtkWidget* serial_default_combo = nullptr;
    GtkWidget* about_link = nullptr;  // the ABOUT card's link to the program's site

    // Called after a user change of any setting control or receiver tick.
    std::function<void()> changed;
    // A user change of one receiver card control (serial, key), after `changed`.
    std::function<void(const std::string&, const std::string&)> card_changed;
    // The Remove button of a row; Enter or focus-out in a card's capture centre.
    std::function<void(const std::string&)> remove_receiver, center_entered;
    // Writes the Modes / Frequencies table's keys into the session's values.
    std::function<void(launcher::Values&)> write_table;
    // A line for the program log.
    std::function<void(const std::string&)> log;
    // The frequency check's button for a receiver's card; none when empty.
    std::function<GtkWidget*(const std::string& serial)> receiver_extra;
    // Builds a card's level panel into `box` (title, badge, meter, gain rows unless hidden);
    // the panels are dropped before the cards are built again.
    std::function<void(GtkWidget* box, const std::string& serial, const std::string& title,
                       bool hide_gains)>
        level_panel;
    std::function<void()> drop_level_panels;
    // The availability suffix of a receiver's tick (" · missing" and the like).
    std::function<std::string(const launcher::ReceiverProfile&)> availability;

    // The Modes / Frequencies, SDR Config and Settings pages (each a page box).
    void build_modes_page(GtkWidget* page);
    void build_sdr_page(GtkWidget* page);
    // Answers the third column, where the window adds its own cards.
    GtkWidget* build_settings_page(GtkWidget* page);
    // Once the window's cards are in: the ABOUT card last in the third column, then every
    // sentence of the page wraps to its column.
    void finish_settings_page(GtkWidget* column, const std::string& site, const std::string& link);

    // A control's value as text; throws std::out_of_range for a key without a control.
    std::string get(const std::string& key) const;
    void set(const std::string& key, const std::string& value);
    bool decoder() const;
    // "Channels" reads "Custom frequencies": the dial list, not the band presets, is decoded.
    bool custom_frequencies() const;
    launcher::Values settings() const;
    launcher::SessionProfile session() const;
    // Validates, then sets the controls; throws the parser's sentence before any change.
    void apply(const launcher::Values& values, bool strip);
    void apply_session(const launcher::SessionProfile& profile);
    // The "Defaults for new receivers" card (SDR Config page): the starting values of
    // receivers listed later; they travel in the session's shared values.
    void build_defaults_card(GtkWidget* page);
    launcher::Values default_values() const;
    void set_defaults(const launcher::Values& values);
    // The SELECT RECEIVERS rows and the SDR Config cards again from `receivers`.
    void rebuild_receivers();
    // The line of one receiver's row again, for a change of what keeps it from us.
    void relabel_receiver(const std::string& serial);
    // While set, rebuild_receivers makes the rows at once and the cards one by one on later
    // turns of the main loop, so a window about to show waits for none of them;
    // `cards_built` follows the last. A rebuild meanwhile starts them over.
    bool cards_later = false;
    std::function<void()> cards_built;
    bool cards_pending() const { return card_step_ != 0; }
    // Runs `then` once every card is made: at once when none is to come.
    void after_cards(std::function<void()> then);
    // A card's settings ("on"/"off" for ticks, empty for Automatic); empty without a card.
    launcher::Values card_values(const std::string& serial) const;
    std::string card_get(const std::string& serial, const std::string& key) const;
    void card_set(const std::string& serial, const std::string& key, const std::string& value);
    bool rtl_card(const std::string& serial) const;
    bool rx888_card(const std::string& serial) const;
    // Which controls of each card may be touched; `owned` says whether our engine runs it.
    void refresh_cards(const std::function<bool(const std::string&)>& owned, bool busy);
    // Finds the card and key of a control; false when it belongs to no card.
    bool card_of(GtkWidget* control, std::string& serial, std::string& key) const;

    void connect(GtkWidget* control);
    GtkWidget* text(GtkWidget* parent, const std::string& key, const std::string& label,
                    const std::string& help);
    GtkWidget* checkbox(GtkWidget* parent, const std::string& key, const std::string& label);
    GtkWidget* number(GtkWidget* parent, const std::string& key, const std::string& label,
                      double min, double max, double step, int digits);
    GtkWidget* stacked_combo(GtkWidget* parent, const std::string& key, const std::string& label,
                             const std::vector<std::pair<std::string, std::string>>& rows);
    GtkWidget* field_combo(GtkWidget* parent, const std::string& key, const std::string& label,
                           const std::vector<std::pair<std::string, std::string>>& rows);

    static gboolean make_next_card(gpointer area);
    guint card_step_ = 0;
    std::vector<std::string> cards_to_make_;  // serials, in the cards' order
    GtkWidget* card_flow_ = nullptr;          // receiver_flow while cards are to come; gone with it
    void stop_card_steps();
    std::vector<std::function<void()>> after_cards_;
    void run_after_cards();
};

// The 33 keys of one receiver's own settings.
const std::vector<std::string>& receiver_keys();
using support_gui::card;
using support_gui::combo_value;
using support_gui::label;

}  // namespace config_gui
