#pragma once
// The Live Map tab: the 24-hour timeline strip and the world map of the spots, drawn with
// cairo from the toolkit-free view state; the window length and the bands switched off
// are kept in activity.ini [LiveMap].
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "gui/map/model/map_view.hpp"

namespace live_map_gui {

struct Drawn {
    double x = 0, y = 0, radius = 0;
    std::size_t dot = 0;
};

struct MapArea {
    GtkWidget* widget = nullptr;  // the page: timeline above the map
    GtkWidget* timeline = nullptr;
    GtkWidget* map = nullptr;
    bool shown = false;
    bool persist = true;  // false in the self tests: activity.ini is left alone
    guint tick_timer = 0;
    live_map::MapView view;
    std::vector<Drawn> drawn;
    std::string hover_text;
    // Set by the owner: asks for a fresh spot set.
    std::function<void()> refresh;

    ~MapArea();
    GtkWidget* build();
    void visible(bool on);
    // Keys typed while the tab is shown: none is used.
    bool typed(guint) { return false; }
    // A finished spot set for the current time.
    void show(stats::MapSpots spots);
    void redraw();
    void restore();
    void remember();
    std::string label_of(const live_map::Dot& dot) const;
    void draw_map(cairo_t* cr);
    void draw_timeline(cairo_t* cr);
};

}  // namespace live_map_gui
