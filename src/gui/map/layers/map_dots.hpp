#pragma once
// The map's dots on cairo: where each goes on the projected world worked out once per set of
// dots (one group per place, spread on a small circle, band after band), then for each draw
// moved and scaled to the view and blended in as small pictures. A draw of the dots the last
// one drew lays their own layer again rather than going over every dot. No toolkit.
#include <cairo.h>

#include <cstdint>
#include <vector>

#include "gui/map/layers/dot_sprites.hpp"
#include "gui/map/model/map_view.hpp"

namespace live_map {

// One dot as drawn: its centre and radius in logical pixels, its index in the view's dots.
struct Drawn {
    double x = 0, y = 0, radius = 0;
    std::size_t dot = 0;
};

class MapDots {
  public:
    MapDots(const MapView& view, DotSprites::Post post) : sprites(std::move(post)), view_(view) {}
    MapDots(const MapDots&) = delete;
    MapDots& operator=(const MapDots&) = delete;
    ~MapDots();

    // Where the view's dots go on the world, when its dots are new.
    void place();
    // The dots on cr at `scale` device pixels a unit; `keep_layer` keeps them as a layer of
    // their own for a draw of the same dots to lay over the map. While the map's land is on
    // its way (`land_coming`: the view moved, zoomed or resized beyond it), the layer, when it
    // holds a draw of the same dots, is laid moved and scaled to the view: going over every
    // dot waits for the draw that shows the new land, a turn of its own rather than the frame
    // of a resize or a drag.
    void draw(cairo_t* cr, double scale, bool keep_layer, bool land_coming = false);
    // The dots of the last draw, in drawing order.
    const std::vector<Drawn>& drawn() const { return drawn_; }

    // The dots' own layer at the map picture's size, made before a first view; true when it
    // was made anew.
    bool ready_layer(int width, int height);
    cairo_surface_t* layer() const { return layer_; }
    // Whether the layer holds the dots of a draw; forgotten, the next draw blends every dot.
    bool layer_kept() const { return layer_sum_ != 0; }
    void forget_layer() {
        layer_sum_ = 0;
        layer_for_.clear();
    }
    // Draws that went over every dot.
    std::uint64_t passes() const { return passes_; }

    DotSprites sprites;

  private:
    struct Placed {
        double x = 0, y = 0, ox = 0, oy = 0;
        std::size_t dot = 0;
        std::uint16_t quarters = 0;  // radius
        std::uint8_t band = 0;
    };
    const MapView& view_;
    std::vector<Placed> placed_;
    std::uint64_t placed_generation_ = ~std::uint64_t{0};
    std::size_t placed_count_ = 0;
    std::vector<Drawn> drawn_;
    cairo_surface_t* layer_ = nullptr;
    std::uint64_t layer_sum_ = 0;
    // What the last draw's dots came from (the dots, the view, the device matrix and the dots'
    // pictures) and their sum.
    std::vector<double> drawn_for_;
    std::uint64_t drawn_sum_ = 0;
    // What the dots' layer was drawn for, when it holds a draw's dots.
    std::vector<double> layer_for_;
    std::uint64_t passes_ = 0;
    bool lay_moved(cairo_t* cr, const std::vector<double>& drawn_for);
};

}  // namespace live_map
