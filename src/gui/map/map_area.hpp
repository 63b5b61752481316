#pragma once
// The Live Map tab: the 24-hour timeline strip and the world map of the spots, drawn with
// cairo from the toolkit-free view state; the window length and the bands switched off
// are kept in activity.ini [LiveMap].
#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <memory>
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
    // Layers kept between draws, in device pixels, a margin larger than the map on every
    // side: the ocean, graticule, land and boundaries for one zoom, and the openings for one
    // zoom and set of openings. A pan within the margin copies them shifted by whole pixels.
    // Any other change draws them anew on a worker thread; until one is back the map shows
    // the last one moved and scaled to the new view, so no step of a pan, zoom, drag or
    // toggle waits for them. What a draw asks for comes back as one repaint: both layers
    // together, the view alone first and its margins after, unseen.
    struct Layer {
        cairo_surface_t* surface = nullptr;
        int width = 0, height = 0;
        double scale = 0, zoom = 0;
        double origin_x = 0, origin_y = 0;  // the projected point at the surface's corner
        std::uint64_t generation = 0;
        bool drawing = false;  // a worker is drawing this layer anew
        bool wanted = false;   // a draw found it unfit while it was being drawn
        ~Layer();
        void drop();
    } land, opening_layer;
    // Layers a draw asked a worker for, each ask a repaint when it is back.
    std::uint64_t layers_asked = 0;
    // Draws the layers asked for (the view alone or with its margins) on a worker; `quiet`
    // when what the map shows stays as it is, so their coming needs no repaint.
    void draw_layers(bool land_too, bool openings_too, bool margins, bool quiet);
    // A zoom's layers asked for at once, before its repaint rather than after it; true when
    // some were asked for.
    bool layers_for_zoom();
    // The margins of layers drawn for the view alone, unless they are being drawn anew.
    void draw_margins(bool land_too, bool openings_too);
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    // Workers still running; the area waits for them when it goes, so none is left drawing
    // while the program ends.
    std::shared_ptr<std::atomic<int>> workers = std::make_shared<std::atomic<int>>(0);
    void start_worker(std::function<void()> work);
    // The openings of new dots, worked out on a worker with their layer drawn for the view
    // of the moment, so that they come back as one repaint; a newer set asked for
    // meanwhile waits here, and the result of one it replaced is dropped unpainted.
    bool openings_working = false;
    std::optional<live_map::OpeningsAsk> openings_next;
    void work_out_openings(live_map::OpeningsAsk ask);
    // The openings' and the outline's layers last replaced, when nothing else holds them: the
    // next layers of their size are drawn into them. A new layer's pages, first touched by
    // every thread at once, waited on the kernel's locks.
    cairo_surface_t* spare_openings = nullptr;
    cairo_surface_t* spare_land = nullptr;
    // A step whose openings, or a zoom whose layers, start on a worker repaints once, with
    // them, rather than at once and again a frame or two later: the step's repaint waits for
    // them up to `step_wait` seconds. A newer step meanwhile repaints at once. Layers'
    // margins are drawn after that repaint, not beside it.
    double step_wait = 0.03;
    guint step_wait_timer = 0;
    bool map_owed = false, timeline_owed = false;  // a step's repaint held for its layers
    void hold_repaint();
    void release_repaint();
    GdkFrameClock* margins_clock = nullptr;  // held while a handler waits on it
    gulong margins_after_paint = 0;
    bool land_margins_due = false, openings_margins_due = false;
    void margins_after_repaint(bool land_too, bool openings_too);
    void draw_margins_due();
    void stop_waiting_for_paint();
    // The device scale of the last draw; 0 before the first.
    double draw_scale = 0;
    // Whether a layer was drawn for the view as it is now (and, for the openings, for them).
    bool layer_fits(const Layer& layer, std::uint64_t generation) const;
    // Whether a layer is being drawn anew or does not fit the view of the last draw.
    // A set held for the pointer counts unless `held_too` is false: nothing comes of it
    // until the pointer rests.
    bool layers_pending(bool held_too = true) const;
    // Runs the main loop until the layers fit the view (or the time is up); for pictures.
    bool wait_for_layers(double seconds);
    // Dot pictures by band, radius and sub-pixel place; made again for a new scale or spots.
    std::unordered_map<std::uint64_t, cairo_surface_t*> sprites;
    std::uint64_t sprites_made = 0;  // counts the times the pictures were let go
    double sprite_scale = 0;
    std::string sprite_colours;
    // The pictures a new spot set's dots need, made on a worker (a few hundred took the
    // main loop 15-20 ms); the map is drawn again when they are back. False when none
    // were needed or the scale is not known yet (no draw so far).
    bool make_dot_pictures();
    // Before the first draw: the scale and colours it will have, so the pictures can be
    // made while the page is not shown yet.
    void expect_pictures();
    bool pictures_working = false;
    // The dots as placed on the projected world, band after band, for the view's dots of
    // one generation: a draw only moves and scales them.
    struct Placed {
        double x = 0, y = 0, ox = 0, oy = 0;
        std::size_t dot = 0;
        std::uint16_t quarters = 0;  // radius
        std::uint8_t band = 0;
    };
    std::vector<Placed> placed;
    std::uint64_t placed_generation = ~std::uint64_t{0};
    std::size_t placed_count = 0;
    void place_dots();
    live_map::Missiles missiles;
    // Set by the owner: asks for a fresh spot set.
    std::function<void()> refresh;
    // Set by the owner to give the missile targets instead of the Launch dialog.
    std::function<std::optional<std::string>()> ask_targets;

    ~MapArea();
    GtkWidget* build();
    void visible(bool on);
    MapArea();
    MapArea(const MapArea&) = delete;
    MapArea& operator=(const MapArea&) = delete;
    // A key typed while the tab is shown; true when it was used.
    bool typed(guint keyval);
    void launch(const std::string& targets);
    void animate(double now);
    // A finished spot set for the current time.
    void show(stats::MapSpots spots);
    // The same for the statistics' sets as they come: the set is put in order and its
    // places numbered on a worker (15-20 ms of the main loop at 150,000 spots), the
    // openings are worked out on a worker and follow the dots a moment later. A set shown
    // or taken later wins over one still being made ready.
    void take(stats::MapSpots spots);
    std::uint64_t sets_taken = 0;
    int sets_preparing = 0;  // being made ready on a worker
    // A set made ready while the pointer works the map or the timeline waits until it has
    // rested a moment: new dots and openings in the middle of a drag, a wheel notch or a
    // timeline step would redraw the map under the owner's hand.
    struct ReadySet {
        std::uint64_t taken = 0;
        stats::MapSpots spots;
        live_map::Places places;
    };
    std::optional<ReadySet> held_set;
    guint held_timer = 0;
    gint64 pointer_at = 0;  // monotonic time of the last press, release, wheel or drag
    static constexpr gint64 pointer_rest_us = 1000000;
    bool pointer_busy() const;
    void offer_set(ReadySet set);
    void redraw();
    void redraw_map();
    void restore();
    void remember();
    std::string label_of(const live_map::Dot& dot) const;
    void draw_map(cairo_t* cr);
    void draw_dots(cairo_t* cr, double scale, bool keep_layer);
    // While a step's repaint waits for its openings, its dots are laid into their layer, so
    // that the repaint only lays that over the map.
    void ready_dots_soon();
    guint dots_idle = 0;
    // The map and the timeline each drawn into a picture of the widget's size, then put on
    // the window in one copy: on an X display each dot picture or histogram bar painted
    // straight onto the window is a request to the server of its own (tens of milliseconds
    // a draw).
    void draw_framed(GtkWidget* widget, cairo_t* cr, cairo_surface_t*& picture,
                     void (MapArea::*draw)(cairo_t*));
    cairo_surface_t* frame = nullptr;
    cairo_surface_t* timeline_frame = nullptr;
    // The map's and timeline's pictures and the dots' layer made and touched while the page
    // is out of sight, each in a turn of its own: a first view would otherwise make them (a
    // round trip to the display and every page of their memory touched anew, some 15-20 ms).
    // Then, for a page never drawn, one draw of the map out of sight in a turn of its own.
    // True while a turn is left.
    bool ready_pictures();
    void ready_pictures_soon();
    guint ready_idle = 0;
    // The dots of the last draw whose layers were on their way, and what they came from.
    cairo_surface_t* dots_layer = nullptr;
    std::uint64_t dots_layer_sum = 0;
    // What the last draw's dots came from (the dots, the view, the device matrix and the dots'
    // pictures) and their sum.
    std::vector<double> dots_drawn_for;
    std::uint64_t dots_drawn_sum = 0;
    // Paints a layer for the view on cr; true when it does not fit and a new one is wanted.
    bool paint_layer(cairo_t* cr, Layer& layer, bool openings, double scale);
    void draw_missiles(cairo_t* cr, const std::vector<double>& copies);
    void draw_hover(cairo_t* cr, double w, double h);
    void draw_timeline(cairo_t* cr);
    // The time of the last pointer event the page took. Once a draw of the map shows all a
    // step asked for, it is put on the top-level window as _MORLITH_MAP_SETTLED, after the
    // frame: the step's own end for whoever watches the window.
    guint32 input_time = 0, settled_for = 0;
    guint settled_idle = 0;
    void note_input(const GdkEvent* event);
    void note_drawn();
    void connect_timeline();
    void connect_map();
    // The strip at a logical size of w x h.
    void draw_timeline_sized(cairo_t* cr, double w, double h);
};

}  // namespace live_map_gui
