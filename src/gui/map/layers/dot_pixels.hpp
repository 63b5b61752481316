#pragma once
// The map's dots as small pictures blended straight into an image surface's pixels: one
// picture per band colour, radius and place within a device pixel, made once and copied at
// whole pixels; thousands of cairo copies cost a few microseconds each. Cairo only.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "gui/map/model/map_model.hpp"

namespace live_map {

// A dot picture's square side in device pixels, for its radius in quarters. These three
// run for every dot of a draw: inline.
inline int dot_picture_size(std::uint64_t qr, double scale) {
    return static_cast<int>(std::ceil((double(qr) / 4 + 1) * scale)) * 2 + 4;
}
// The key a dot picture is kept under.
inline std::uint64_t dot_key(std::size_t band, std::uint64_t qr, std::uint64_t qx,
                             std::uint64_t qy) {
    return (std::uint64_t(band) << 16) | (qr << 4) | (qx << 2) | qy;
}
// A dot's radius in quarter pixels, from its spots.
inline std::uint64_t dot_quarters(std::uint32_t spots) {
    return static_cast<std::uint64_t>(
        std::lround(std::min(9.0, 1.1 * std::log2(double(spots)) + 2.6) * 4));
}

// The pixels a context draws on, when it draws straight onto an image surface at one
// device pixel a unit: the dots are blended in there directly, thousands of small copies
// that cost cairo a few microseconds each.
struct Pixels {
    unsigned char* data = nullptr;
    int stride = 0;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // the clip, in pixels
};

// A dot picture's pixels, read from its surface once a draw, with the columns of each row
// that are not clear: a disc fills about half of its square.
struct Picture {
    const unsigned char* data = nullptr;
    int width = 0, height = 0, stride = 0;
    const std::pair<int, int>* rows = nullptr;  // [first, end) of each row's pixels to blend
};

using Rows = std::vector<std::pair<int, int>>;

// A dot picture and where it goes, in device pixels.
struct Pasted {
    const Picture* sprite;
    int left, top;
};

// A dot's picture: its band colour, radius and place within its device pixel, all in
// quarters, for the device scale.
cairo_surface_t* dot_picture(const Rgb& c, std::uint64_t qr, std::uint64_t qx, std::uint64_t qy,
                             double scale);
// The pixels cr draws on, when it draws straight onto an image surface at one device pixel a
// unit within one clip rectangle.
std::optional<Pixels> pixels_of(cairo_t* cr);
// Each row's pixels that are not clear, found once a picture and kept with it: on the worker
// that makes the picture, else at its first draw. Null when they could not be kept.
const Rows* rows_of(cairo_surface_t* sprite);
Picture picture_of(cairo_surface_t* sprite);
// The dots' own layer at the map picture's size; true when it was made anew.
bool fit_dots_layer(cairo_surface_t*& layer, int width, int height);
// Whether the dots' layer holds the dots of `sum` for the pixels `to` of cr's target; `sum`
// becomes the sum the layer is kept under.
bool layer_holds(cairo_t* cr, const Pixels& to, std::uint64_t& sum, cairo_surface_t* dots_layer,
                 std::uint64_t dots_layer_sum);
// The pictures onto `to`, or into the dots' layer first when `layers_coming`, so that the
// draw after the layers come only lays that over the map.
void paste_dots(cairo_t* cr, const Pixels& to, const std::vector<Pasted>& pasted, std::uint64_t sum,
                bool layers_coming, cairo_surface_t*& dots_layer, std::uint64_t& dots_layer_sum);

}  // namespace live_map
