#pragma once
// The Live Map's pointer: the timeline's ends and middle dragged, the map panned, zoomed by
// the wheel and hovered, its band pills pressed; when the pointer last worked either, and the
// time of the last event a step came from.
#include <gtk/gtk.h>

#include <functional>

#include "gui/map/model/map_view.hpp"

namespace live_map_gui {

class MapInput {
  public:
    // What the map does for a step of the pointer.
    struct Host {
        std::function<void()> redraw;      // the timeline and the map, as a step allows
        std::function<void()> redraw_map;  // the map alone, the same way
        std::function<void()> zoomed;      // a wheel notch changed the zoom
        std::function<void()> left_map;    // the pointer left the map
    };
    MapInput(live_map::MapView& view, Host host);
    MapInput(const MapInput&) = delete;
    MapInput& operator=(const MapInput&) = delete;
    void connect(GtkWidget* timeline, GtkWidget* map);
    // Whether the pointer works the map or the timeline, or did less than a second ago.
    bool busy() const;
    // The X time of the last pointer event the page took; 0 before any.
    guint32 last_time() const { return input_time_; }

  private:
    void connect_timeline();
    void connect_map();
    void note(const GdkEvent* event) { input_time_ = gdk_event_get_time(event); }
    void scrolled(const GdkEventScroll* e);

    live_map::MapView& view_;
    Host host_;
    GtkWidget* timeline_ = nullptr;
    GtkWidget* map_ = nullptr;
    gint64 pointer_at_ = 0;  // monotonic time of the last press, release, wheel or drag
    static constexpr gint64 pointer_rest_us = 1000000;
    guint32 input_time_ = 0;
};

}  // namespace live_map_gui
