#include "gui/map/layers/layer_cache.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

#include "gui/map/layers/kept_threads.hpp"
#include "gui/map/layers/layer_pixels.hpp"
#include "gui/map/layers/openings_layer.hpp"

namespace live_map {
namespace {

struct Box {
    double x0 = 0, x1 = 0, y0 = 0, y1 = 0;
};

Box box_of(const std::vector<Point>& line) {
    Box b{line[0].x, line[0].x, line[0].y, line[0].y};
    for (const auto& p : line) {
        b.x0 = std::min(b.x0, p.x);
        b.x1 = std::max(b.x1, p.x);
        b.y0 = std::min(b.y0, p.y);
        b.y1 = std::max(b.y1, p.y);
    }
    return b;
}

std::vector<Box> boxes_of(const std::vector<std::vector<Point>>& lines) {
    std::vector<Box> out;
    for (const auto& line : lines) out.push_back(line.empty() ? Box{} : box_of(line));
    return out;
}

// The boxes of the outline's land and boundary lines, made once.
const std::vector<Box>& land_boxes() {
    static const std::vector<Box> boxes = boxes_of(world().land);
    return boxes;
}

const std::vector<Box>& line_boxes() {
    static const std::vector<Box> boxes = boxes_of(world().lines);
    return boxes;
}

// What a layer shows: its projected extent and the copies of the world that reach into it.
struct Frame {
    double origin_x, origin_y, zoom, w, h;  // w, h in logical pixels
    std::vector<double> copies;
    double rows_top = 0, rows_bottom = 0;  // the rows being drawn, logical; all when equal
    Point at(Point p, double d) const {
        return {(p.x + d - origin_x) * zoom, (p.y - origin_y) * zoom};
    }
    // Whether a box, shifted by d, comes within `spare` pixels of the frame.
    bool sees(const Box& b, double d, double spare) const {
        const double top = rows_bottom > rows_top ? rows_top : 0,
                     bottom = rows_bottom > rows_top ? rows_bottom : h;
        return (b.x1 + d - origin_x) * zoom >= -spare &&
               (b.x0 + d - origin_x) * zoom <= w + spare &&
               (b.y1 - origin_y) * zoom >= top - spare &&
               (b.y0 - origin_y) * zoom <= bottom + spare;
    }
};

// What a layer is drawn for; the worker gets a copy.
struct LayerKey {
    int width = 0, height = 0;
    double scale = 1, zoom = 0, origin_x = 0, origin_y = 0;
    std::uint64_t generation = 0;
};

Frame frame_of(const LayerKey& layer) {
    Frame f{layer.origin_x,
            layer.origin_y,
            layer.zoom,
            layer.width / layer.scale,
            layer.height / layer.scale,
            {}};
    for (int k = -3; k <= 3; ++k) {
        const double d = k * 2 * M_PI;
        if ((d + M_PI - f.origin_x) * f.zoom >= -20 && (d - M_PI - f.origin_x) * f.zoom <= f.w + 20)
            f.copies.push_back(d);
    }
    return f;
}

// The layer's outline on cr; with `rows_top` < `rows_bottom` (device rows), only what reaches
// those rows is traced.
void draw_land(cairo_t* cr, const LayerKey& layer, int rows_top = 0, int rows_bottom = 0) {
    Frame f = frame_of(layer);
    f.rows_top = rows_top / layer.scale;
    f.rows_bottom = rows_bottom / layer.scale;
    cairo_set_source_rgba(cr, 0.05, 0.10, 0.16, 1);
    cairo_paint(cr);
    // Graticule.
    cairo_set_line_width(cr, 1);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.045);
    for (double d : f.copies)
        for (int lon = -180; lon <= 180; lon += 30) {
            double x = std::round(f.at(project(0, lon), d).x) + 0.5;
            if (x >= 0 && x <= f.w) {
                cairo_move_to(cr, x, 0);
                cairo_line_to(cr, x, f.h);
            }
        }
    for (int lat = -60; lat <= 60; lat += 30) {
        double y = std::round(f.at(project(lat, 0), 0).y) + 0.5;
        if (y >= 0 && y <= f.h) {
            cairo_move_to(cr, 0, y);
            cairo_line_to(cr, f.w, y);
        }
    }
    cairo_stroke(cr);
    // Land and boundaries, each polygon only where it reaches into the layer. The coast is
    // stroked ring by ring: one path of every ring makes the stroker intersect the whole
    // outline with itself, many times slower. Points closer than a third of a pixel to the
    // last one kept add nothing but path length.
    const auto& world = live_map::world();
    const auto& boxes = land_boxes();
    const auto& lines = line_boxes();
    // Rings cut at 180 degrees have edges along the cut; their coast stroke leaves those out.
    auto on_cut = [](const Point& a, const Point& b) {
        return std::fabs(a.x) >= M_PI && a.x == b.x;
    };
    const double near = 1.0 / (3 * f.zoom);
    auto trace = [&](const std::vector<Point>& line, double d, bool close, bool skip_cut = false) {
        Point p = f.at(line[0], d);
        cairo_move_to(cr, p.x, p.y);
        Point kept = line[0];
        const std::size_t last = line.size() - 1;
        for (std::size_t i = 1; i <= last; ++i) {
            const bool cut = skip_cut && on_cut(line[i - 1], line[i]);
            if (!cut && i < last && std::fabs(line[i].x - kept.x) < near &&
                std::fabs(line[i].y - kept.y) < near)
                continue;
            p = f.at(line[i], d);
            if (cut)
                cairo_move_to(cr, p.x, p.y);
            else
                cairo_line_to(cr, p.x, p.y);
            kept = line[i];
        }
        if (close) cairo_close_path(cr);
    };
    for (double d : f.copies) {
        for (std::size_t i = 0; i < world.land.size(); ++i)
            if (!world.land[i].empty() && f.sees(boxes[i], d, 2)) trace(world.land[i], d, true);
        cairo_set_source_rgba(cr, 0.13, 0.22, 0.31, 1);
        cairo_fill(cr);
        cairo_set_source_rgba(cr, 0.24, 0.37, 0.5, 1);
        cairo_set_line_width(cr, 1);
        for (std::size_t i = 0; i < world.land.size(); ++i) {
            if (world.land[i].empty() || !f.sees(boxes[i], d, 2)) continue;
            trace(world.land[i], d, false, true);
            cairo_stroke(cr);
        }
        cairo_set_source_rgba(cr, 0.2, 0.31, 0.42, 0.8);
        cairo_set_line_width(cr, 0.8);
        for (std::size_t i = 0; i < world.lines.size(); ++i) {
            if (world.lines[i].empty() || !f.sees(lines[i], d, 2)) continue;
            trace(world.lines[i], d, false);
            cairo_stroke(cr);
        }
    }
}

// Threads for the layers and openings a step's repaint waits for: they come out the same on
// any number of threads.
unsigned work_threads() {
    return std::clamp(usable_processors(), 1u, 8u);
}

// The openings straight into the layer's pixels, strips of rows shared among threads, over
// the pixels of a layer let go when there are some (cleared strip by strip).
cairo_surface_t* render_openings(const LayerKey& key, const std::vector<Opening>& rings,
                                 std::vector<Rgb> colours) {
    bool fresh = false;
    cairo_surface_t* surface = pooled_surface(CAIRO_FORMAT_ARGB32, key.width, key.height, &fresh);
    cairo_surface_flush(surface);
    auto* data = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(surface));
    if (!data) return surface;
    std::size_t bands = colours.size();
    for (const auto& o : rings) bands = std::max<std::size_t>(bands, o.band + 1u);
    colours.resize(bands, readable(colour("")));
    OpeningsFrame frame;
    frame.width = key.width;
    frame.height = key.height;
    frame.origin_x = key.origin_x;
    frame.origin_y = key.origin_y;
    frame.unit = key.zoom * key.scale;
    frame.line_width = 1.5 * key.scale;
    frame.copies = frame_of(key).copies;
    draw_openings_layer(data, cairo_image_surface_get_stride(surface) / 4, frame, rings, colours,
                        work_threads(), !fresh);
    cairo_surface_mark_dirty(surface);
    return surface;
}

// The world's outline in bands of rows shared among threads, each band a surface of its own
// over its rows of the layer's pixels, tracing only what reaches them: the outline is too
// much for one thread within a frame. The bands are rows of the world, not of the layer: a layer
// copied shifted for a pan and one drawn anew for the new view then cut the outline at the same
// rows, and so give the same pixels, on any number of threads. Every band paints all its
// pixels: the pixels of a layer let go serve as they are.
cairo_surface_t* render_land(const LayerKey& key) {
    const cairo_format_t format = CAIRO_FORMAT_RGB24;
    cairo_surface_t* surface = pooled_surface(format, key.width, key.height);
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    constexpr int kBand = 64;
    // The world row of the layer's first row, to whole device pixels.
    const auto world_row =
        static_cast<long long>(std::llround(key.origin_y * key.zoom * key.scale));
    const int first = static_cast<int>(((world_row % kBand) + kBand) % kBand);
    const int bands = data ? (key.height + first + kBand - 1) / kBand : 0;
    std::atomic<int> next{0};
    auto draw_bands = [&] {
        for (int k = next++; k < bands; k = next++) {
            const int top = std::max(0, k * kBand - first),
                      bottom = std::min(key.height, (k + 1) * kBand - first);
            if (top >= bottom) continue;
            cairo_surface_t* part = cairo_image_surface_create_for_data(
                data + std::ptrdiff_t{top} * stride, format, key.width, bottom - top, stride);
            cairo_t* g = cairo_create(part);
            cairo_translate(g, 0, -top);
            cairo_scale(g, key.scale, key.scale);
            draw_land(g, key, top, bottom);
            cairo_destroy(g);
            cairo_surface_flush(part);
            cairo_surface_destroy(part);
        }
    };
    const int threads = std::min<int>(static_cast<int>(work_threads()), bands);
    std::vector<std::thread> helpers;
    for (int k = 1; k < threads; ++k) helpers.emplace_back(draw_bands);
    draw_bands();
    for (auto& t : helpers) t.join();
    cairo_surface_mark_dirty(surface);
    return surface;
}

// A layer for the view of `v` at the device scale, with margins for a pan or without.
LayerKey key_for(const MapView& v, double scale, std::uint64_t generation, bool margins) {
    const double w = v.map_width, h = v.map_height;
    const int margin = margins ? 256 : 0;
    const double unit = v.zoom * scale;  // device pixels per projected unit
    LayerKey key;
    key.width = static_cast<int>(std::ceil(w * scale)) + 2 * margin;
    key.height = static_cast<int>(std::ceil(h * scale)) + 2 * margin;
    key.scale = scale;
    key.zoom = v.zoom;
    key.generation = generation;
    key.origin_x = v.centre_x - w / 2 / v.zoom - margin / unit;
    key.origin_y = v.centre_y - h / 2 / v.zoom - margin / unit;
    return key;
}

std::vector<Rgb> band_colours(const MapView& v) {
    std::vector<Rgb> out;
    for (std::size_t b = 0; b < v.spot_set.bands.size(); ++b) out.push_back(band_colour(v, b));
    return out;
}

// The layer replaced gives its pixels to the next one drawn (layer_pixels), once nothing
// else holds it.
void install(LayerCache::Layer& target, cairo_surface_t* surface, const LayerKey& key) {
    target.drop();
    target.surface = surface;
    target.width = key.width;
    target.height = key.height;
    target.scale = key.scale;
    target.zoom = key.zoom;
    target.origin_x = key.origin_x;
    target.origin_y = key.origin_y;
    target.generation = key.generation;
}

}  // namespace

Rgb band_colour(const MapView& v, std::size_t band) {
    if (band >= v.spot_set.bands.size()) return readable(colour(""));
    return readable(colour(v.spot_set.bands[band].color));
}

LayerCache::Layer::~Layer() {
    drop();
}

void LayerCache::Layer::drop() {
    if (surface) cairo_surface_destroy(surface);
    surface = nullptr;
}

// Layers drawn on a worker, handed to the owner's thread together.
struct LayerCache::Job {
    std::weak_ptr<int> alive;
    LayerCache* cache;
    bool margins = true, quiet = false;
    bool below = false;  // no repaint waits for it
    struct Part {
        bool openings = false;
        LayerKey key;
        cairo_surface_t* surface = nullptr;
    };
    std::vector<Part> parts;
    std::vector<Opening> rings;
    std::vector<Rgb> colours;
    ~Job() {
        for (auto& part : parts)
            if (part.surface) cairo_surface_destroy(part.surface);
    }
};

struct LayerCache::OpeningsJob {
    std::weak_ptr<int> alive;
    LayerCache* cache;
    OpeningsAsk ask;
    std::optional<LayerKey> key;  // the layer for the view of the moment, once drawn
    std::vector<Rgb> colours;
    OpeningsMade made;
    cairo_surface_t* surface = nullptr;
    ~OpeningsJob() {
        if (surface) cairo_surface_destroy(surface);
    }
};

LayerCache::LayerCache(MapView& view, Post post) : view_(view), post_(std::move(post)) {}

LayerCache::~LayerCache() = default;

bool LayerCache::paint(cairo_t* cr, bool openings, double scale) {
    Layer& layer = openings ? openings_ : land_;
    const auto& v = view_;
    const double w = v.map_width, h = v.map_height;
    const int pw = static_cast<int>(std::ceil(w * scale)),
              ph = static_cast<int>(std::ceil(h * scale));
    const double unit = v.zoom * scale;  // device pixels per projected unit
    double left = v.centre_x - w / 2 / v.zoom;
    const double top = v.centre_y - h / 2 / v.zoom;
    const std::uint64_t generation = openings ? v.generation : 0;
    if (layer.surface) {
        // The same view a whole turn away counts as the same.
        left += std::round((layer.origin_x - left) / (2 * M_PI)) * 2 * M_PI;
        const double ox = (left - layer.origin_x) * unit, oy = (top - layer.origin_y) * unit;
        if (layer.zoom == v.zoom && layer.scale == scale && layer.generation == generation &&
            ox >= -1e-3 && oy >= -1e-3 && ox + pw <= layer.width + 1e-3 &&
            oy + ph <= layer.height + 1e-3 && std::fabs(ox - std::round(ox)) < 1e-3 &&
            std::fabs(oy - std::round(oy)) < 1e-3) {
            cairo_save(cr);
            cairo_scale(cr, 1 / scale, 1 / scale);
            cairo_set_source_surface(cr, layer.surface, -std::round(ox), -std::round(oy));
            cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
            cairo_rectangle(cr, 0, 0, pw, ph);
            cairo_fill(cr);
            cairo_restore(cr);
            return false;
        }
    }
    // Until the new layer is back: the last one moved and scaled to this view, on the bare
    // ocean where it does not reach. Sampled at the nearest pixel: a shown frame or two of a
    // step, where a filtered scale of both layers over the whole view holds the main loop for
    // tens of milliseconds.
    const double k = layer.surface ? v.zoom / (layer.zoom * layer.scale) : 0;
    const double x0 = (layer.origin_x - left) * v.zoom, y0 = (layer.origin_y - top) * v.zoom;
    const bool covered = layer.surface && !openings && x0 <= 0 && y0 <= 0 &&
                         x0 + layer.width * k >= w && y0 + layer.height * k >= h;
    if (!openings && !covered) {
        cairo_set_source_rgba(cr, 0.05, 0.10, 0.16, 1);
        cairo_paint(cr);
    }
    if (layer.surface) {
        cairo_save(cr);
        cairo_rectangle(cr, 0, 0, w, h);
        cairo_clip(cr);
        cairo_translate(cr, x0, y0);
        cairo_scale(cr, k, k);
        cairo_set_source_surface(cr, layer.surface, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
        cairo_set_operator(cr, covered ? CAIRO_OPERATOR_SOURCE : CAIRO_OPERATOR_OVER);
        cairo_paint(cr);
        cairo_restore(cr);
    }
    // New openings come with their layer: asking for one of the old ones meanwhile would
    // only paint them again. A layer on its way brings a draw that asks again.
    if (layer.drawing || (openings && openings_working_ && layer.generation == generation)) {
        layer.wanted = true;
        return false;
    }
    return true;
}

void LayerCache::draw(bool land_too, bool openings_too, bool margins, bool quiet) {
    if (scale_ <= 0 || view_.map_width <= 0 || view_.zoom <= 0) return;
    auto job = std::make_shared<Job>();
    job->alive = alive_;
    job->cache = this;
    job->margins = margins;
    job->quiet = quiet;
    job->below = quiet || !shown_;
    if (land_too) {
        const LayerKey key = key_for(view_, scale_, 0, margins);
        job->parts.push_back({false, key, nullptr});
        land_.drawing = true;
    }
    if (openings_too) {
        const LayerKey key = key_for(view_, scale_, view_.generation, margins);
        job->parts.push_back({true, key, nullptr});
        job->rings = view_.openings;
        job->colours = band_colours(view_);
        openings_.drawing = true;
    }
    if (!quiet) ++asked_;
    // A step's repaint waits for its layers: on a busy machine (the decoders run a little
    // below the window) they keep the window's priority. What no repaint waits for (the
    // margins, a page out of sight) runs below it.
    const bool below = job->below;
    workers_.start(
        [job, post = post_] {
            // The outline and the openings side by side: a zoom waits for the slower alone.
            auto render = [&job](Job::Part& part) {
                part.surface = part.openings ? render_openings(part.key, job->rings, job->colours)
                                             : render_land(part.key);
            };
            std::vector<std::thread> others;
            for (std::size_t k = 1; k < job->parts.size(); ++k)
                others.emplace_back([&render, &part = job->parts[k]] { render(part); });
            if (!job->parts.empty()) render(job->parts[0]);
            for (auto& t : others) t.join();
            post([job] {
                if (job->alive.lock()) job->cache->layers_back(*job);
            });
        },
        below);
}

void LayerCache::layers_back(Job& job) {
    Back back;
    back.repaint = !job.quiet;
    back.step = !job.quiet;
    for (auto& part : job.parts) {
        Layer& target = part.openings ? openings_ : land_;
        target.drawing = false;
        back.repaint = back.repaint || target.wanted;
        target.wanted = false;
        // Openings replaced meanwhile came with a layer of their own, and margins for a zoom
        // the map has left are of no use.
        if ((part.openings && part.key.generation != view_.generation) ||
            (job.quiet && part.key.zoom != view_.zoom))
            continue;  // let go with the job
        install(target, std::exchange(part.surface, nullptr), part.key);
        (part.openings ? back.openings_margins : back.land_margins) = !job.margins;
    }
    if (on_layers) on_layers(back);
}

bool LayerCache::for_zoom() {
    const bool land_too = !land_.drawing && !fits(land_);
    const bool openings_too =
        !view_.openings.empty() && !openings_.drawing && !openings_working_ && !fits(openings_);
    if (!land_too && !openings_too) return false;
    const auto asked = asked_;
    draw(land_too, openings_too, false, false);
    return asked_ != asked;
}

void LayerCache::draw_margins(bool land_too, bool openings_too) {
    land_too = land_too && !land_.drawing;
    openings_too = openings_too && !openings_.drawing && !openings_working_;
    if (land_too || openings_too) draw(land_too, openings_too, true, true);
}

bool LayerCache::ask_openings(OpeningsAsk ask) {
    if (openings_working_) {
        openings_next_ = std::move(ask);
        return false;
    }
    work_out(std::move(ask));
    return true;
}

void LayerCache::work_out(OpeningsAsk ask) {
    openings_working_ = true;
    auto job = std::make_shared<OpeningsJob>();
    job->alive = alive_;
    job->cache = this;
    job->ask = std::move(ask);
    job->colours = band_colours(view_);
    if (scale_ > 0 && view_.map_width > 0 && view_.zoom > 0)
        job->key = key_for(view_, scale_, 0, false);
    workers_.start(
        [job, post = post_] {
            job->made = make_openings(job->ask, work_threads());
            if (job->key) {
                job->surface = render_openings(*job->key, job->made.openings, job->colours);
            }
            post([job] {
                if (job->alive.lock()) job->cache->openings_back(*job);
            });
        },
        !shown_);
}

void LayerCache::openings_back(OpeningsJob& job) {
    openings_working_ = false;
    // One repaint with the openings and their layer; none for openings of dots that newer
    // ones replaced.
    const bool taken = view_.take_openings(std::move(job.made));
    if (taken && job.surface) {
        job.key->generation = view_.generation;
        install(openings_, std::exchange(job.surface, nullptr), *job.key);
    }
    // The layer of replaced openings goes with the job, its pixels to the newer ones.
    const bool installed = job.surface == nullptr && job.key;
    bool margins = false;
    if (openings_next_) {
        OpeningsAsk next = std::move(*openings_next_);
        openings_next_.reset();
        work_out(std::move(next));
    } else {
        margins = installed;
    }
    if (on_openings) on_openings(taken, margins);
}

bool LayerCache::fits(const Layer& layer) const {
    const auto& v = view_;
    const std::uint64_t generation = &layer == &openings_ ? v.generation : 0;
    if (!layer.surface || layer.zoom != v.zoom || layer.generation != generation) return false;
    const double unit = v.zoom * layer.scale;
    double left = v.centre_x - v.map_width / 2 / v.zoom;
    left += std::round((layer.origin_x - left) / (2 * M_PI)) * 2 * M_PI;
    const double ox = (left - layer.origin_x) * unit,
                 oy = (v.centre_y - v.map_height / 2 / v.zoom - layer.origin_y) * unit;
    return ox >= 0 && oy >= 0 && ox + v.map_width * layer.scale <= layer.width + 1 &&
           oy + v.map_height * layer.scale <= layer.height + 1;
}

bool LayerCache::pending() const {
    if (land_.drawing || openings_.drawing || openings_working_) return true;
    const auto& v = view_;
    if (v.map_width <= 0 || v.zoom <= 0) return false;
    return !fits(land_) || (!v.openings.empty() && !fits(openings_));
}

}  // namespace live_map
