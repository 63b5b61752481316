#pragma once
// The Live Map tab: the 24-hour timeline strip and the world map of the spots as widgets,
// drawn with cairo from the toolkit-free view state; the window length and the bands switched
// off are kept in activity.ini [LiveMap].
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/map/layers/map_drawing.hpp"
#include "gui/map/map_input.hpp"
#include "gui/map/map_margins.hpp"
#include "gui/map/map_sets.hpp"
#include "gui/map/model/map_step.hpp"
#include "gui/map/model/map_view.hpp"
#include "gui/map/model/missiles.hpp"

namespace live_map_gui {

class MapProbe;

// Runs `work` on the main loop's next idle turn; safe from any thread.
void on_main_loop(std::function<void()> work);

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
    // The same for the statistics' sets as they come: made ready on a worker, the openings
    // following the dots a moment later (see MapSets).
    void take(stats::MapSpots spots);
    void redraw();

  private:
    friend class MapProbe;
    void layers_back(const live_map::LayerCache::Back& back);
    void openings_back(bool repaint, bool margins);
    void hold_step();
    void use(MapSets::Ready set);
    void expect_pictures();
    void redraw_map();
    void restore();
    void remember();
    // A draw of the map, and what the step makes of it.
    void draw_map(cairo_t* cr);
    void draw_timeline(cairo_t* cr);
    // Layers, openings, dot pictures or (`held_too`) a set held for the pointer on their way.
    bool pending(bool held_too = true) const;
    // Runs the main loop until nothing is on its way (or the time is up); for pictures.
    bool wait_for_layers(double seconds);
    // While a step's repaint waits for its openings, its dots are laid into their layer, so
    // that the repaint only lays that over the map.
    void ready_dots_soon();
    // The map and the timeline each drawn into a picture of the widget's size, then put on
    // the window in one copy: on an X display each dot picture or histogram bar painted
    // straight onto the window is a request to the server of its own (tens of milliseconds
    // a draw).
    void draw_framed(GtkWidget* widget, cairo_t* cr, cairo_surface_t*& picture,
                     void (MapArea::*draw)(cairo_t*));
    // The map's and timeline's pictures and the dots' layer made and touched while the page
    // is out of sight, each in a turn of its own: a first view would otherwise make them (a
    // round trip to the display and every page of their memory touched anew). Then, for a
    // page never drawn, one draw of the map out of sight in a turn of its own. True while a
    // turn is left.
    bool ready_pictures();
    void ready_pictures_soon();
    // The settled word on the top-level window, after the frame that showed the step.
    void say_settled(std::uint32_t time);

    GtkWidget* widget = nullptr;  // the page: timeline above the map
    GtkWidget* timeline = nullptr;
    GtkWidget* map = nullptr;
    bool shown = false;
    bool persist = true;
    guint tick_timer = 0;
    guint animation_timer = 0;
    GtkWidget* targets_dialog = nullptr;  // the launch dialog while it is open
    live_map::MapView view;
    live_map::Missiles missiles;
    std::function<void()> refresh;
    std::function<std::optional<std::string>()> ask_targets;
    // A worker's result, back on the main loop, finds the area gone once `alive` is.
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    live_map::MapDrawing drawing{view, missiles, &on_main_loop};
    MapMargins margins{drawing.layers};
    guint step_timer = 0;
    live_map::MapStep step;
    MapSets sets;
    // The pointer on the map and the timeline.
    MapInput input;
    cairo_surface_t* frame = nullptr;
    cairo_surface_t* timeline_frame = nullptr;
    guint ready_idle = 0;
    guint dots_idle = 0;
    // Once a draw of the map shows all a step asked for, the time of the step's last pointer
    // event is put on the top-level window as _MORLITH_MAP_SETTLED, after the frame: the
    // step's own end for whoever watches the window.
    guint32 settled_for = 0;
    guint settled_idle = 0;
    std::uint64_t draws = 0;          // of the map on the window
    std::uint64_t pictures_made = 0;  // the map's, the timeline's and the dots' pictures
};

// What the tests and self-tests do to the map as its owner would, through the toolkit's
// events, and what they see of it and count: layers asked, repaints, settled words.
class MapProbe {
  public:
    explicit MapProbe(MapArea& area) : a_(area) {}
    MapProbe(const MapProbe&) = delete;
    MapProbe& operator=(const MapProbe&) = delete;

    // What the map shows.
    const live_map::MapView& view() const { return a_.view; }
    const std::vector<live_map::Drawn>& drawn() const { return a_.drawing.dots.drawn(); }
    const std::string& hover_text() const { return a_.drawing.hover_text(); }
    const live_map::Missiles& missiles() const { return a_.missiles; }
    bool animating() const { return a_.animation_timer != 0; }
    GtkWidget* map() const { return a_.map; }
    GtkWidget* timeline() const { return a_.timeline; }

    // The pointer on the map or the timeline, at a widget's own pixels, and the wheel over
    // the map (`steps` notches in, out when negative; a smooth scroll unless ±1). `time` is
    // the event's X time.
    void press(GtkWidget* on, double x, double y, bool twice = false);
    void motion(GtkWidget* on, double x, double y);
    void release(GtkWidget* on, double x, double y);
    void wheel(double x, double y, double steps, guint32 time = 0);
    // A band's pill ("ALL" and "Fit" by their labels) clicked.
    bool click_pill(const std::string& label);

    // Jobs of layers asked for by the map's draws and zooms.
    std::uint64_t layers_asked() const { return a_.drawing.layers.asked(); }
    // Draws of the map on the window, settled words said, pictures made to draw into.
    std::uint64_t repaints() const { return a_.draws; }
    std::uint64_t settled() const { return a_.step.settled(); }
    std::uint64_t pictures_made() const { return a_.pictures_made; }
    // Draws that went over every dot.
    std::uint64_t dot_passes() const { return a_.drawing.dots.passes(); }
    // Layers, openings, dot pictures or a set on their way (`held_too`: a set held for the
    // pointer to rest counts).
    bool pending(bool held_too = true) const { return a_.pending(held_too); }
    bool wait_for_layers(double seconds) { return a_.wait_for_layers(seconds); }
    // A spot set being made ready on a worker.
    bool set_on_its_way() const { return a_.sets.on_the_way(false); }

  private:
    void send(GtkWidget* on, GdkEvent* e);
    void button(GtkWidget* on, GdkEventType type, double x, double y);
    MapArea& a_;
    bool button_down_ = false;
};

}  // namespace live_map_gui
