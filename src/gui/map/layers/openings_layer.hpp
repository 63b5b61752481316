#pragma once
// The openings' layer drawn straight into pixels: each ring filled at 11 % of its band's
// colour and, at the base level, outlined at 70 % with a round-joined line, ring after ring
// in the given order, as a vector renderer would. A few hundred large translucent rings
// keep a general renderer busy for several frames, most of it handling each path again for
// every band of rows; here each ring's edges are handled once per strip of rows they cross,
// and strips are shared out among threads as each finishes one.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gui/map/model/map_model.hpp"

namespace live_map {

struct OpeningsFrame {
    int width = 0, height = 0;          // device pixels
    double origin_x = 0, origin_y = 0;  // projected point at the layer's top left
    double unit = 1;                    // device pixels per projected unit
    double line_width = 1.5;            // device pixels
    std::vector<double> copies;         // shifts of whole turns of the world that reach into it
};

// Onto `pixels` (premultiplied ARGB32 in native byte order, `stride` pixels a row, cleared
// by the caller, or here strip by strip when `clear`), with `colours[band]` for each ring's
// band (a ring of a band past the end is left out). Up to `threads` threads.
void draw_openings_layer(std::uint32_t* pixels, std::ptrdiff_t stride, const OpeningsFrame& frame,
                         const std::vector<Opening>& openings, const std::vector<Rgb>& colours,
                         unsigned threads, bool clear = false);

}  // namespace live_map
