#pragma once
// The margins of the map's layers (what a pan copies shifted) drawn once the repaint that
// showed the layers is on the window, never beside it: a step's frame waits for nothing
// that it does not show. A page out of sight keeps layers of its view alone and owes their
// margins until its first view.
#include <gtk/gtk.h>

#include "gui/map/layers/layer_cache.hpp"

namespace live_map_gui {

class MapMargins {
  public:
    explicit MapMargins(live_map::LayerCache& layers) : layers_(layers) {}
    MapMargins(const MapMargins&) = delete;
    MapMargins& operator=(const MapMargins&) = delete;
    ~MapMargins() { stop_waiting(); }

    // Margins due once the page is in sight.
    void owe(bool land_too, bool openings_too);
    // Margins due after the next frame of `map` is painted (at once without a frame clock).
    void after_repaint(GtkWidget* map, bool land_too, bool openings_too);
    // The page came into sight: what it owed, after its first frame.
    void in_sight(GtkWidget* map) { after_repaint(map, land_due_, openings_due_); }
    // Margins waiting for a frame to be painted.
    bool waiting() const { return after_paint_ != 0; }

  private:
    void draw_due();
    void stop_waiting();

    live_map::LayerCache& layers_;
    GdkFrameClock* clock_ = nullptr;  // held while a handler waits on it
    gulong after_paint_ = 0;
    bool land_due_ = false, openings_due_ = false;
};

}  // namespace live_map_gui
