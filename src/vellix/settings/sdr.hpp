/*
 * Declares the card state and the entry points behind a page of shared receivers. radios() hands
 * out a Radios by reference, whose vector owns each RadioCard through a unique_ptr, so a raw
 * RadioCard* such as rf_label takes stays valid while the vector grows or is reordered, and dies
 * with its card.
 */
#pragma once
// The SDR Config page's state: one card per receiver the service shares.
#include <boost/json.hpp>
#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellix::pages {

struct RadioCard {
    std::string serial, backend, model, device;
    bool attached = false;
    bool updating = false;
    bool ready = false;
    bool overload = false;
    double centre = 0;
    double last_change = 0;
    double rms = 0, hold = 0;
    // Unset is distinct from an empty list.
    std::optional<std::vector<int>> gains;
    GtkWidget* widget = nullptr;
    GtkWidget* meter = nullptr;
    GtkWidget* level = nullptr;
    GtkWidget* lamp = nullptr;
    GtkWidget* rf_gain = nullptr;
    GtkWidget* rf_value = nullptr;
    GtkWidget* agc = nullptr;
    GtkWidget* if_gain = nullptr;
    GtkWidget* if_value = nullptr;
    GtkWidget* attenuator = nullptr;
    GtkWidget* att_value = nullptr;
    GtkWidget* vga = nullptr;
    GtkWidget* vga_value = nullptr;
    std::vector<GtkWidget*> advanced_rows;
    boost::json::object pending;
    // GLib source ids are above 0, so 0 can mean that no timer is set.
    guint timer = 0;
};

struct Radios {
    GtkWidget* box = nullptr;
    GtkWidget* advanced_switch = nullptr;
    GtkWidget* empty_label = nullptr;
    std::vector<std::unique_ptr<RadioCard>> cards;
    std::string signature;
    bool polling = false;
    bool advanced = false;
};

Radios& radios();
void setup_radios(GtkWidget* advanced_switch, GtkWidget* box, GtkWidget* empty_label);
void paint_radios(const boost::json::array& list);
// Has the shape of a GSourceFunc; the default argument also allows a direct call.
gboolean radio_tick(gpointer = nullptr);
std::string rf_label(RadioCard* card);

}  // namespace vellix::pages
