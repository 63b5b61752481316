/*
 * Declares the single App object that the pages work on and the functions that move data through
 * it. load_now takes settings and status from the service and fills the widgets; save_now goes the
 * other way, laying the widgets' values over a copy of the settings. Between the two, edits live
 * in the widgets, and flags in App tell the program's own changes from the user's. The widget
 * pointers start as null, so code that may run before the pages are built has to test them.
 */
#pragma once
// The pages' one process-wide state and the helpers their parts share.
#include <boost/json.hpp>
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vellix/settings/pages.hpp"

namespace vellix::pages {

// One entry of the settings list "receivers" with the widgets that belong to it. fill rebuilds the
// list at each load, so pointers to a Device do not outlive one.
struct Device {
    std::string backend, serial, model;
    // Neither loaded from nor saved to the settings, unlike `enabled`.
    bool available = true;
    bool enabled = true;
    double lo = 0, hi = 0;
    GtkWidget* share = nullptr;
    GtkWidget* bottom = nullptr;
    GtkWidget* top = nullptr;
    GtkWidget* hint = nullptr;
    GtkWidget* details = nullptr;
};

struct App {
    Options options;
    GtkWindow* window = nullptr;
    GtkWidget* stack = nullptr;
    GtkWidget* title = nullptr;
    GtkWidget* dot = nullptr;
    GtkWidget* status_text = nullptr;
    GtkWidget* sharing = nullptr;
    GtkWidget* unsaved = nullptr;
    GtkWidget* save = nullptr;
    GtkWidget* footer = nullptr;
    // Overview
    GtkWidget* warning_card = nullptr;
    GtkWidget* warning_title = nullptr;
    GtkWidget* warning_text = nullptr;
    GtkWidget* checklist_card = nullptr;
    GtkWidget* checklist = nullptr;
    GtkWidget* link_row = nullptr;
    GtkWidget* link = nullptr;
    GtkWidget* air = nullptr;
    GtkWidget* listening_title = nullptr;
    GtkWidget* listeners_scroll = nullptr;
    GtkWidget* listeners = nullptr;
    GtkListStore* listener_store = nullptr;
    GtkWidget* nobody = nullptr;
    GtkWidget* end_session = nullptr;
    GtkWidget* block = nullptr;
    // Station
    GtkWidget* grid_entry = nullptr;
    GtkWidget* grid_hint = nullptr;
    GtkWidget* description = nullptr;
    // Receivers
    GtkWidget* devices_box = nullptr;
    GtkWidget* devices_status = nullptr;
    // Listeners
    GtkWidget* max_spin = nullptr;
    GtkWidget* upload = nullptr;
    // Runs parallel to MODES: the button at index i stands for MODES[i], so the order must match.
    std::vector<GtkWidget*> modes;
    GtkWidget* banned = nullptr;
    // Internet
    GtkWidget* upnp_row = nullptr;
    GtkWidget* fallback_row = nullptr;
    GtkWidget* router_note = nullptr;
    GtkWidget* relay_switch = nullptr;
    GtkWidget* relay_key_row = nullptr;
    GtkWidget* relay_note = nullptr;
    GtkWidget* router_line = nullptr;
    GtkWidget* way_in = nullptr;
    GtkWidget* port_box = nullptr;
    GtkWidget* secure_line = nullptr;
    GtkWidget* list_line = nullptr;
    GtkWidget* register_box = nullptr;
    GtkWidget* understand = nullptr;
    GtkWidget* email = nullptr;
    GtkWidget* registered = nullptr;
    GtkWidget* stay_switch = nullptr;
    // SDR Config
    GtkWidget* advanced = nullptr;
    GtkWidget* radio_box = nullptr;
    GtkWidget* radio_empty = nullptr;

    // The document as last loaded, not as edited. save_now copies it, so keys without a widget
    // survive a save, and compares its ban list with the service's.
    boost::json::object settings;
    boost::json::object status;
    // Dotted settings key and its widget. field and set_field take the first match, so a key
    // should be bound once.
    std::vector<std::pair<std::string, GtkWidget*>> bindings;
    std::vector<Device> devices;
    // True while fill writes to the widgets, so that their change signals do not count as edits.
    bool loading = false;
    // Set by edited and cleared by load_now, which a successful save calls too.
    bool is_dirty = false;
    // True while the program itself sets the sharing toggle, to show that no request is wanted.
    bool quiet_sharing = false;
    bool quiet_stay = false;
    bool stay_changing = false;  // the stay-on-air verb runs: the switch shows what was asked
    std::function<void(bool)> stay_on_air_changed;  // see on_stay_on_air
    std::vector<GtkWidget*> held_pages;  // see hold_back_pages; each holds a reference
};

App& app();

inline constexpr const char* MODES[6] = {"USB", "LSB", "CW", "AM", "FM", "FM-W"};

// JSON readers over dotted keys.
const boost::json::value* at(const boost::json::object& object, const std::string& key);
// Callers hand over the result of if_contains as it is, so a null pointer must be accepted.
std::string str(const boost::json::value* value);
double num(const boost::json::value* value);
std::string text_at(const std::string& key);
double number_at(const std::string& key);
bool flag_of(const boost::json::object& object, const char* name, bool fallback);
const boost::json::object& object_of(const boost::json::object& object, const char* name);

// Widgets and texts.
std::string esc(const std::string& text);
GtkWidget* label(const std::string& markup, const char* css = nullptr, bool wrap = true);
void tone(GtkWidget* widget, const char* name);
void css_class(GtkWidget* widget, const char* name);
void say(const std::string& text, const char* tone);
// One setting line: title and help on the left, the control at the end; from the second
// row of a parent on, a separator goes above it (kept as the row's "line").
GtkWidget* row(GtkWidget* parent, const std::string& title, const std::string& help, GtkWidget* control,
               bool wide = false, GtkWidget** out = nullptr);
GtkWidget* go_button(const std::string& text, const std::string& page);
void clear(GtkWidget* container);
void size(GtkWidget* widget, int width, int height);

GtkWidget* bind(const std::string& key, GtkWidget* widget);
void watch(GtkWidget* widget);
// Throws away unsaved edits when it succeeds; on false the pages stay as they were.
bool load_now();
bool save_now();

void refresh_status();
PortWarning warning_for(const boost::json::object& status, const boost::json::object& settings);

void show_relay_mode();
void grid_hint();
void upload_estimate();
void stay_on_air_changed();
GtkWidget* with_value(GtkWidget* widget, GtkWidget** value);

// The default argument lets one function be both a GLib timer callback and a plain call.
gboolean tick(gpointer = nullptr);
void set_sharing(bool on);
void act_on_listener(bool block);
void register_station();
void check_again();
void copy_link();

void find_devices();
void paint_devices();
std::string range_hint(const std::string& backend, double bottom, double top, const char** tone_name);
// save_now calls this before it reads the device list, so edits must be in App::devices on return.
void take_device_edits();

}  // namespace vellix::pages
