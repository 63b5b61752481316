#pragma once
// The Live Map drawn with cairo from its view: the kept layers of land and openings, the
// night side, the dots, the home station, the missiles, the band pills, the status line, the
// attribution, a message and the label under the pointer; and the 24-hour timeline strip.
// No toolkit: what workers make comes back through `post`, the owner's thread.
#include <cairo.h>

#include <string>
#include <vector>

#include "gui/map/layers/layer_cache.hpp"
#include "gui/map/layers/map_dots.hpp"
#include "gui/map/model/map_view.hpp"
#include "gui/map/model/missiles.hpp"

namespace live_map {

// A text's advance in the pills' font.
double text_width(const std::string& text);
// Device pixels per user unit of cr.
double device_scale(cairo_t* cr);

class MapDrawing {
  public:
    MapDrawing(MapView& view, const Missiles& missiles, LayerCache::Post post);
    MapDrawing(const MapDrawing&) = delete;
    MapDrawing& operator=(const MapDrawing&) = delete;

    // The map on cr, scaled to the view's logical size (map_width x map_height). The dots
    // are kept as a layer of their own for the draw after this one when it will show the same
    // dots over other layers: while other work for the map is on its way (`more_coming`: a
    // spot set) or its layers are, and for a draw out of sight (`unseen`), whose next draw is
    // the page's first view.
    void draw_map(cairo_t* cr, bool more_coming, bool unseen = false);
    // The strip at a logical size of w x h.
    void draw_timeline(cairo_t* cr, double w, double h);
    // The label of what the pointer rests on, from the last draw.
    const std::string& hover_text() const { return hover_text_; }
    void clear_hover() { hover_text_.clear(); }
    // Layers or openings being drawn, layers unfit for the view, or dot pictures being made.
    bool pending() const { return dots.sprites.working() || layers.pending(); }

    LayerCache layers;
    MapDots dots;

  private:
    std::string label_of(const Dot& dot) const;
    void draw_hover(cairo_t* cr, double w, double h);
    void draw_missiles(cairo_t* cr, const std::vector<double>& copies);

    MapView& view_;
    const Missiles& missiles_;
    std::string hover_text_;
};

}  // namespace live_map
