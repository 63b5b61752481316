#include "gui/map/layers/map_dots.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "gui/map/layers/dot_pixels.hpp"
#include "gui/map/layers/layer_cache.hpp"

namespace live_map {

MapDots::~MapDots() {
    if (layer_) cairo_surface_destroy(layer_);
}

bool MapDots::ready_layer(int width, int height) {
    if (!fit_dots_layer(layer_, width, height)) return false;
    layer_sum_ = 0;
    layer_for_.clear();
    cairo_t* cr = cairo_create(layer_);
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_destroy(cr);
    return true;
}

void MapDots::place() {
    const auto& v = view_;
    if (placed_generation_ == v.dot_sets && placed_count_ == v.dots.size()) return;
    placed_generation_ = v.dot_sets;
    placed_count_ = v.dots.size();
    placed_.clear();
    // The dots of one place spread on a small circle, in the order gathered; counted by the
    // place numbers of the spot set (no sorting, no hashing a dot), else by their keys.
    const std::size_t places = v.places.world_count;
    const bool numbered =
        std::all_of(v.dots.begin(), v.dots.end(), [&](const Dot& d) { return d.place < places; });
    std::vector<std::uint32_t> place(v.dots.size());
    if (numbered) {
        for (std::size_t i = 0; i < v.dots.size(); ++i) place[i] = v.dots[i].place;
    } else {
        std::unordered_map<std::uint64_t, std::uint32_t> index;
        for (std::size_t i = 0; i < v.dots.size(); ++i)
            place[i] = index
                           .try_emplace(place_key(v.dots[i].lat, v.dots[i].lon),
                                        static_cast<std::uint32_t>(index.size()))
                           .first->second;
    }
    std::vector<std::uint32_t> total(numbered ? places : v.dots.size(), 0), seen(total.size(), 0);
    for (std::uint32_t p : place) ++total[p];
    // Band after band, the later drawn over the earlier: each dot's slot counted out first.
    std::vector<std::size_t> band_start(257, 0);
    for (const auto& dot : v.dots) ++band_start[dot.band + 1u];
    for (std::size_t b = 1; b < band_start.size(); ++b) band_start[b] += band_start[b - 1];
    placed_.resize(v.dots.size());
    // One projection a place on the world.
    std::vector<Point> world(total.size());
    std::vector<bool> projected(total.size(), false);
    for (std::size_t i = 0; i < v.dots.size(); ++i) {
        const auto& dot = v.dots[i];
        const std::uint32_t at = place[i];
        const std::size_t n = total[at], k = seen[at]++;
        if (!projected[at]) world[at] = project(dot.lat, dot.lon), projected[at] = true;
        const Point p = world[at];
        const double angle = double(k) * 2 * M_PI / double(n), o = n > 1 ? 3 : 0;
        placed_[band_start[dot.band]++] = {p.x,
                                           p.y,
                                           o * std::cos(angle),
                                           o * std::sin(angle),
                                           i,
                                           static_cast<std::uint16_t>(dot_quarters(dot.spots)),
                                           dot.band};
    }
}

// The dots' layer laid moved and scaled to the view of `drawn_for`, when that differs from
// the view it was drawn for only by the map's centre, zoom and size: the same dots, device
// matrix and pictures. False when it cannot stand for them.
bool MapDots::lay_moved(cairo_t* cr, const std::vector<double>& drawn_for) {
    const auto& was = layer_for_;
    if (!layer_ || was.size() != drawn_for.size() || drawn_for.size() < 16 || was[4] <= 0)
        return false;
    for (std::size_t i : {0, 1, 7, 8, 9, 10, 11, 12, 13, 14, 15})
        if (was[i] != drawn_for[i]) return false;
    // A point of the layer at device (x, y) goes to (x k + dx, y k + dy) in the view now.
    const double scale = drawn_for[7], k = drawn_for[4] / was[4],
                 dx = -was[5] / 2 * scale * k + (was[2] - drawn_for[2]) * drawn_for[4] * scale +
                      drawn_for[5] / 2 * scale,
                 dy = -was[6] / 2 * scale * k + (was[3] - drawn_for[3]) * drawn_for[4] * scale +
                      drawn_for[6] / 2 * scale;
    cairo_save(cr);
    cairo_translate(cr, std::round(dx), std::round(dy));
    cairo_scale(cr, k, k);
    cairo_set_source_surface(cr, layer_, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    cairo_restore(cr);
    return true;
}

void MapDots::draw(cairo_t* cr, double scale, bool keep_layer, bool land_coming) {
    const auto& v = view_;
    const double w = v.map_width, h = v.map_height;
    // Dots, one group per place, spread on a small circle, painted band after band; where
    // each goes on the world is worked out once per set of dots.
    place();
    // Each dot is a small picture made once per colour, radius (to a quarter pixel) and
    // position within its device pixel (to a quarter), then copied at whole pixels.
    // The pictures depend on the band colours alone (and the scale).
    sprites.fit(scale, colours_of(v));
    // The first draw at a scale has no dot pictures: a worker makes them and the dots follow
    // a moment later, rather than the draw making a few hundred of them.
    if (sprites.empty() && !v.dots.empty()) sprites.make(v);
    cairo_matrix_t to_device;
    cairo_get_matrix(cr, &to_device);
    cairo_save(cr);
    cairo_identity_matrix(cr);
    const auto pixels = pixels_of(cr);
    // A draw of the dots the last one drew, over the same pixels, lays their layer again
    // when it holds them, without going over every dot (a few milliseconds a draw).
    std::vector<double> drawn_for;
    if (pixels)
        drawn_for = {double(placed_generation_),
                     double(placed_count_),
                     v.centre_x,
                     v.centre_y,
                     v.zoom,
                     w,
                     h,
                     to_device.xx,
                     to_device.yx,
                     to_device.xy,
                     to_device.yy,
                     to_device.x0,
                     to_device.y0,
                     double(sprites.generation()),
                     double(sprites.size()),
                     sprites.working() ? 1.0 : 0.0};
    if (std::uint64_t held = drawn_sum_;
        pixels && drawn_for == drawn_for_ && layer_holds(cr, *pixels, held, layer_, layer_sum_)) {
        paste_dots(cr, *pixels, {}, drawn_sum_, false, layer_, layer_sum_);
        cairo_restore(cr);
        return;
    }
    // The next draw, once the land is back, goes over the dots for this view.
    if (pixels && land_coming && lay_moved(cr, drawn_for)) {
        cairo_restore(cr);
        return;
    }
    ++passes_;
    drawn_.clear();
    const double reference = unproject({v.centre_x, v.centre_y}).second * M_PI / 180;
    for (const auto& p : placed_) {
        // The copy of the world nearest the view's centre, as unwrap gives it.
        double x = p.x;
        x += 2 * M_PI * std::floor((reference - x + M_PI) / (2 * M_PI));
        const double r = double(p.quarters) / 4;
        const double sx = (x - v.centre_x) * v.zoom + w / 2 + p.ox,
                     sy = (p.y - v.centre_y) * v.zoom + h / 2 + p.oy;
        if (sx < -r || sx > w + r || sy < -r || sy > h + r) continue;
        drawn_.push_back({sx, sy, r, p.dot});
    }
    const std::size_t last_band = std::max<std::size_t>(v.spot_set.bands.size(), 1);
    std::vector<cairo_surface_t*> seen((last_band + 1) * 64 * 16, nullptr);
    std::vector<Picture> seen_pixels(seen.size());
    std::unordered_map<cairo_surface_t*, Picture> large;  // radius past the table's
    std::vector<Pasted> pasted;
    pasted.reserve(drawn_.size());
    // What the dots' pixels come from, to tell a draw of the same dots from another.
    std::uint64_t dots_sum = 1469598103934665603ull;
    auto sum_in = [&dots_sum](std::uint64_t value) {
        dots_sum = (dots_sum ^ value) * 1099511628211ull;
    };
    sum_in(sprites.generation());
    for (const Drawn& dot : drawn_) {
        const Drawn* d = &dot;
        const std::size_t b = std::min<std::size_t>(v.dots[d->dot].band, last_band);
        {
            // The user-to-device matrix is a scale and a shift.
            const double dx = to_device.xx * d->x + to_device.xy * d->y + to_device.x0,
                         dy = to_device.yx * d->x + to_device.yy * d->y + to_device.y0;
            const double ix = std::floor(dx), iy = std::floor(dy);
            const auto qx = static_cast<std::uint64_t>(std::min(3.0, std::round((dx - ix) * 4)));
            const auto qy = static_cast<std::uint64_t>(std::min(3.0, std::round((dy - iy) * 4)));
            const auto qr = static_cast<std::uint64_t>(std::lround(d->radius * 4));
            const int size = dot_picture_size(qr, scale);
            // A dot's picture looked up once a draw in the table, then by index.
            const std::size_t slot = ((b * 64 + std::min<std::uint64_t>(qr, 63)) * 4 + qx) * 4 + qy;
            cairo_surface_t* sprite = qr < 64 ? seen[slot] : nullptr;
            if (!sprite) {
                sprite = sprites.find(dot_key(b, qr, qx, qy));
                if (!sprite && sprites.working()) continue;
                if (!sprite)
                    sprite =
                        sprites.make_now(dot_key(b, qr, qx, qy), band_colour(v, b), qr, qx, qy);
                if (qr < 64) {
                    seen[slot] = sprite;
                    seen_pixels[slot] = picture_of(sprite);
                }
            }
            const double left = ix - size / 2, top = iy - size / 2;
            sum_in(reinterpret_cast<std::uintptr_t>(sprite));
            sum_in(static_cast<std::uint64_t>(static_cast<std::int64_t>(left)) << 32 ^
                   static_cast<std::uint32_t>(static_cast<std::int64_t>(top)));
            if (pixels) {
                const Picture* picture = &seen_pixels[slot];
                if (qr >= 64)
                    picture = &large.try_emplace(sprite, picture_of(sprite)).first->second;
                pasted.push_back({picture, static_cast<int>(left), static_cast<int>(top)});
                continue;
            }
            cairo_set_source_surface(cr, sprite, left, top);
            cairo_rectangle(cr, left, top, size, size);
            cairo_fill(cr);
        }
    }
    if (pixels) {
        const std::uint64_t had = layer_sum_;
        paste_dots(cr, *pixels, pasted, dots_sum, keep_layer, layer_, layer_sum_);
        if (layer_sum_ != had) layer_for_ = drawn_for;
    }
    drawn_for_ = drawn_for;
    drawn_sum_ = dots_sum;
    cairo_restore(cr);
}

}  // namespace live_map
