#pragma once
// The Live Map tab: the 24-hour timeline strip and the world map of the spots, drawn with
// cairo from the toolkit-free view state; the window length and the bands switched off
// are kept in activity.ini [LiveMap].
#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "gui/map/model/map_view.hpp"
#include "gui/map/model/missiles.hpp"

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
    guint animation_timer = 0;
    GtkWidget* targets_dialog = nullptr;  // the launch dialog while it is open
    live_map::MapView view;
    std::vector<Drawn> drawn;
    std::string hover_text;
    // The drawn ocean, land, night and openings with what they were drawn for.
    struct Ground {
        cairo_surface_t* surface = nullptr;
        int width = 0, height = 0;
        double scale = 1, centre_x = 0, centre_y = 0, zoom = 0, night = 0;
        std::uint64_t generation = 0;
        bool same(const Ground& other) const;
    } ground;
    // Dot pictures by band, radius and sub-pixel place; made again for a new scale or spots.
    std::unordered_map<std::uint64_t, cairo_surface_t*> sprites;
    double sprite_scale = 0;
    std::uint64_t sprite_generation = ~std::uint64_t{0};
    live_map::Missiles missiles;
    // Set by the owner: asks for a fresh spot set.
    std::function<void()> refresh;
    // Set by the owner to give the missile targets instead of the Launch dialog.
    std::function<std::optional<std::string>()> ask_targets;

    ~MapArea();
    GtkWidget* build();
    void visible(bool on);
    MapArea() = default;
    MapArea(const MapArea&) = delete;
    MapArea& operator=(const MapArea&) = delete;
    // A key typed while the tab is shown; true when it was used.
    bool typed(guint keyval);
    void launch(const std::string& targets);
    void animate(double now);
    // A finished spot set for the current time.
    void show(stats::MapSpots spots);
    void redraw();
    void restore();
    void remember();
    std::string label_of(const live_map::Dot& dot) const;
    void draw_map(cairo_t* cr);
    void draw_ground(cairo_t* cr, const std::vector<double>& copies);
    void draw_missiles(cairo_t* cr, const std::vector<double>& copies);
    void draw_timeline(cairo_t* cr);
};

}  // namespace live_map_gui
