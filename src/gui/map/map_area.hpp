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

#include "gui/map/map_input.hpp"
#include "gui/map/model/layer_cache.hpp"
#include "gui/map/model/map_view.hpp"
#include "gui/map/model/missiles.hpp"

namespace live_map_gui {

struct Drawn {
    double x = 0, y = 0, radius = 0;
    std::size_t dot = 0;
};

class MapProbe;

class MapArea {
  public:
    MapArea();
    MapArea(const MapArea&) = delete;
    MapArea& operator=(const MapArea&) = delete;
    ~MapArea();
    GtkWidget* build();
    // The page: the timeline above the map.
    GtkWidget* page() const { return widget; }
    // False in the self tests: activity.ini is left alone, no animation runs.
    void keep_state(bool on) { persist = on; }
    void visible(bool on);
    // Asks for a fresh spot set.
    void on_refresh(std::function<void()> ask) { refresh = std::move(ask); }
    // Gives the missile targets instead of the Launch dialog.
    void on_ask_targets(std::function<std::optional<std::string>()> ask) {
        ask_targets = std::move(ask);
    }
    // A key typed while the tab is shown; true when it was used.
    bool typed(guint keyval);
    void launch(const std::string& targets);
    void animate(double now);
    // A finished spot set for the current time.
    void show(stats::MapSpots spots);
    // The same for the statistics' sets as they come: the set is put in order and its
    // places numbered on a worker (a frame's worth of the main loop on a busy week), the
    // openings are worked out on a worker and follow the dots a moment later. A set shown
    // or taken later wins over one still being made ready.
    void take(stats::MapSpots spots);
    void redraw();

  private:
    friend class MapProbe;
    GtkWidget* widget = nullptr;  // the page: timeline above the map
    GtkWidget* timeline = nullptr;
    GtkWidget* map = nullptr;
    bool shown = false;
    bool persist = true;
    guint tick_timer = 0;
    guint animation_timer = 0;
    GtkWidget* targets_dialog = nullptr;  // the launch dialog while it is open
    live_map::MapView view;
    std::vector<Drawn> drawn;
    std::string hover_text;
    // A worker's result, back on the main loop, finds the area gone once `alive` is.
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    live_map::Workers workers;  // spot sets made ready, dot pictures
    static void post(std::function<void()> work);
    // The land and openings layers, drawn on workers.
    live_map::LayerCache layers{view, &MapArea::post};
    void layers_back(const live_map::LayerCache::Back& back);
    // A step whose openings, or a zoom whose layers, start on a worker repaints once, with
    // them, rather than at once and again a frame or two later: the step's repaint waits for
    // them up to `step_wait` seconds. A newer step meanwhile repaints at once. Layers'
    // margins are drawn after that repaint, not beside it. A step is to show within 50 ms:
    // a wait that ends before then draws a busy machine's step twice, the second time late.
    double step_wait = 0.045;
    guint step_wait_timer = 0;
    bool map_owed = false;  // a step's repaint held for its layers
    void hold_repaint();
    void release_repaint();
    GdkFrameClock* margins_clock = nullptr;  // held while a handler waits on it
    gulong margins_after_paint = 0;
    bool land_margins_due = false, openings_margins_due = false;
    void margins_after_repaint(bool land_too, bool openings_too);
    void draw_margins_due();
    void stop_waiting_for_paint();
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
    // main loop most of a frame); the map is drawn again when they are back. False when none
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
    std::function<void()> refresh;
    std::function<std::optional<std::string>()> ask_targets;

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
    void offer_set(ReadySet set);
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
    // round trip to the display and every page of their memory touched anew).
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
    void draw_missiles(cairo_t* cr, const std::vector<double>& copies);
    void draw_hover(cairo_t* cr, double w, double h);
    void draw_timeline(cairo_t* cr);
    // The pointer on the map and the timeline.
    MapInput input{view,
                   {[this] { redraw(); }, [this] { redraw_map(); },
                    [this] {
                        if (layers.for_zoom())
                            hold_repaint();
                        else
                            release_repaint();
                    },
                    [this] { hover_text.clear(); }}};
    // Once a draw of the map shows all a step asked for, the time of the step's last pointer
    // event is put on the top-level window as _MORLITH_MAP_SETTLED, after the frame: the
    // step's own end for whoever watches the window.
    guint32 settled_for = 0;
    guint settled_idle = 0;
    void note_drawn();
    // A draw bailed out of saying so while work was on its way: the work that comes back
    // last, drawing or not, brings the draw that says it.
    bool settle_owed = false;
    void settle_if_owed();
    // The strip at a logical size of w x h.
    void draw_timeline_sized(cairo_t* cr, double w, double h);
};

// What the tests and self-tests look at and drive beyond the owner's calls: the view, the
// layers and how often they were asked for, the repaints, the pictures and dots of a draw.
class MapProbe {
  public:
    explicit MapProbe(MapArea& area) : a_(area) {}
    MapProbe(const MapProbe&) = delete;
    MapProbe& operator=(const MapProbe&) = delete;
    live_map::MapView& view() { return a_.view; }
    GtkWidget* map() const { return a_.map; }
    GtkWidget* timeline() const { return a_.timeline; }
    live_map::Missiles& missiles() { return a_.missiles; }
    bool animating() const { return a_.animation_timer != 0; }

    const live_map::LayerCache& layers() const { return a_.layers; }
    // Jobs of layers asked for by the map's draws and zooms.
    std::uint64_t layers_asked() const { return a_.layers.asked(); }
    // Layers, openings, dot pictures or a set still to come (`held_too`: a set held for the
    // pointer counts).
    bool pending(bool held_too = true) const { return a_.layers_pending(held_too); }
    bool wait_for_layers(double seconds) { return a_.wait_for_layers(seconds); }
    // From now on, the map's repaints are counted.
    void count_repaints();
    int repaints() const { return repaints_; }
    void reset_repaints() { repaints_ = 0; }
    // A step's repaint waits up to `seconds` for its layers and openings.
    void set_step_wait(double seconds) { a_.step_wait = seconds; }
    // A repaint held for a step's layers, or margins waiting for a repaint to be shown.
    bool repaint_held() const { return a_.step_wait_timer != 0; }
    bool margins_waiting() const { return a_.margins_after_paint != 0; }

    void draw_map(cairo_t* cr) { a_.draw_map(cr); }
    void draw_dots(cairo_t* cr, double scale, bool keep_layer) {
        a_.draw_dots(cr, scale, keep_layer);
    }
    const std::vector<Drawn>& drawn() const { return a_.drawn; }
    const std::string& hover_text() const { return a_.hover_text; }
    bool has_dot_pictures() const { return !a_.sprites.empty(); }
    bool making_dot_pictures() const { return a_.pictures_working; }
    // The pictures the map, the timeline and the dots are drawn into; null until made.
    cairo_surface_t* map_picture() const { return a_.frame; }
    cairo_surface_t* timeline_picture() const { return a_.timeline_frame; }
    cairo_surface_t* dots_layer() const { return a_.dots_layer; }
    // Whether the dots' layer is kept for a draw; forgotten, the next draw blends every dot.
    bool dots_layer_kept() const { return a_.dots_layer_sum != 0; }
    void forget_dots_layer() { a_.dots_layer_sum = 0; }
    bool readying_pictures() const { return a_.ready_idle != 0; }
    // The spots of a set held for the pointer to rest; sets still being made ready.
    std::optional<std::size_t> held_spots() const {
        if (!a_.held_set) return std::nullopt;
        return a_.held_set->spots.spots.size();
    }
    int sets_preparing() const { return a_.sets_preparing; }

  private:
    MapArea& a_;
    int repaints_ = 0;
};

}  // namespace live_map_gui
