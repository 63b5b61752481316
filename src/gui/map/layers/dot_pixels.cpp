#include "gui/map/layers/dot_pixels.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

#include "gui/map/layers/kept_threads.hpp"
#include "gui/map/layers/layer_pixels.hpp"
#include "gui/map/layers/pixels8.hpp"

namespace live_map {

// The dots' own layer at the map picture's size; true when it was made anew.
bool fit_dots_layer(cairo_surface_t*& layer, int width, int height) {
    if (layer && cairo_image_surface_get_width(layer) == width &&
        cairo_image_surface_get_height(layer) == height)
        return false;
    if (layer) cairo_surface_destroy(layer);
    layer = pooled_surface(CAIRO_FORMAT_ARGB32, width, height);
    return true;
}

// A dot's picture: its band colour, radius and place within its device pixel, all in
// quarters, for the device scale.
cairo_surface_t* dot_picture(const live_map::Rgb& c, std::uint64_t qr, std::uint64_t qx,
                             std::uint64_t qy, double scale) {
    const int size = dot_picture_size(qr, scale);
    cairo_surface_t* sprite = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* s = cairo_create(sprite);
    cairo_translate(s, size / 2 + double(qx) / 4, size / 2 + double(qy) / 4);
    cairo_scale(s, scale, scale);
    cairo_arc(s, 0, 0, double(qr) / 4, 0, 2 * M_PI);
    cairo_set_source_rgba(s, c.r, c.g, c.b, 0.9);
    cairo_fill_preserve(s);
    cairo_set_source_rgba(s, 1, 1, 1, 0.35);
    cairo_set_line_width(s, 1);
    cairo_stroke(s);
    cairo_destroy(s);
    cairo_surface_flush(sprite);
    return sprite;
}

std::optional<Pixels> pixels_of(cairo_t* cr) {
    cairo_surface_t* target = cairo_get_target(cr);
    if (cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE) return std::nullopt;
    const cairo_format_t format = cairo_image_surface_get_format(target);
    if (format != CAIRO_FORMAT_RGB24 && format != CAIRO_FORMAT_ARGB32) return std::nullopt;
    double sx = 0, sy = 0, ox = 0, oy = 0;
    cairo_surface_get_device_scale(target, &sx, &sy);
    cairo_surface_get_device_offset(target, &ox, &oy);
    if (sx != 1 || sy != 1 || ox != 0 || oy != 0) return std::nullopt;
    cairo_rectangle_list_t* clip = cairo_copy_clip_rectangle_list(cr);
    std::optional<Pixels> out;
    const int width = cairo_image_surface_get_width(target),
              height = cairo_image_surface_get_height(target);
    if (clip->status == CAIRO_STATUS_SUCCESS && clip->num_rectangles == 1) {
        const auto& r = clip->rectangles[0];
        Pixels p;
        p.x0 = std::max(0, static_cast<int>(std::ceil(r.x)));
        p.y0 = std::max(0, static_cast<int>(std::ceil(r.y)));
        p.x1 = std::min(width, static_cast<int>(std::floor(r.x + r.width)));
        p.y1 = std::min(height, static_cast<int>(std::floor(r.y + r.height)));
        cairo_surface_flush(target);
        p.data = cairo_image_surface_get_data(target);
        p.stride = cairo_image_surface_get_stride(target);
        if (p.data) out = p;
    }
    cairo_rectangle_list_destroy(clip);
    return out;
}

// Each row's pixels that are not clear, found once a picture and kept with it: on the
// worker that makes the picture, else at its first draw. Null when they could not be kept.
const Rows* rows_of(cairo_surface_t* sprite) {
    static cairo_user_data_key_t key;
    if (auto* kept = static_cast<const Rows*>(cairo_surface_get_user_data(sprite, &key)))
        return kept;
    const unsigned char* data = cairo_image_surface_get_data(sprite);
    const int width = cairo_image_surface_get_width(sprite),
              height = cairo_image_surface_get_height(sprite),
              stride = cairo_image_surface_get_stride(sprite);
    auto rows = std::make_unique<Rows>(static_cast<std::size_t>(std::max(height, 0)));
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
        int first = 0, end = width;
        while (first < end && row[first] == 0) ++first;
        while (end > first && row[end - 1] == 0) --end;
        (*rows)[static_cast<std::size_t>(y)] = {first, end};
    }
    if (cairo_surface_set_user_data(sprite, &key, rows.get(), [](void* r) {
            delete static_cast<Rows*>(r);
        }) != CAIRO_STATUS_SUCCESS)
        return nullptr;  // blended whole
    return rows.release();
}

Picture picture_of(cairo_surface_t* sprite) {
    const Rows* rows = rows_of(sprite);
    return {cairo_image_surface_get_data(sprite), cairo_image_surface_get_width(sprite),
            cairo_image_surface_get_height(sprite), cairo_image_surface_get_stride(sprite),
            rows ? rows->data() : nullptr};
}

namespace {

// A premultiplied ARGB32 picture over the pixels at (left, top).
void blend(const Pixels& to, const Picture& sprite, int left, int top) {
    const int w = sprite.width, h = sprite.height;
    const int stride = sprite.stride;
    const unsigned char* from = sprite.data;
    if (top >= to.y1 || top + h <= to.y0) return;
    const int ya = std::max(top, to.y0), yb = std::min(top + h, to.y1);
    const int xa = std::max(left, to.x0), xe = std::min(left + w, to.x1);
    for (int y = ya; y < yb; ++y) {
        const auto* s = reinterpret_cast<const std::uint32_t*>(from + (y - top) * stride) - left;
        auto* d = reinterpret_cast<std::uint32_t*>(to.data + y * to.stride);
        // A clear pixel leaves the one below as it is.
        const auto [first, end] =
            sprite.rows ? sprite.rows[y - top] : std::pair<int, int>{0, sprite.width};
        int x = std::max(xa, left + first);
        const int xb = std::min(xe, left + end);
#if defined(__SSE2__)
        // Four pixels at a time, each channel in 16 bits: the same sums as below, exactly
        // (c * keep + 128 stays under 65536), and no channel carries into the next since a
        // premultiplied source's channel is at most its alpha.
        const __m128i zero = _mm_setzero_si128(), full = _mm_set1_epi32(255);
        for (; x + 4 <= xb; x += 4) {
            const __m128i src = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x));
            const __m128i dst = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + x));
            const __m128i keep = _mm_sub_epi32(full, _mm_srli_epi32(src, 24));
            const __m128i k16 = _mm_packs_epi32(keep, keep);
            const __m128i pairs = _mm_unpacklo_epi16(k16, k16);
            const __m128i k01 = _mm_unpacklo_epi32(pairs, pairs),
                          k23 = _mm_unpackhi_epi32(pairs, pairs);
            const __m128i kept =
                _mm_packus_epi16(live_map::mul_un8(_mm_unpacklo_epi8(dst, zero), k01),
                                 live_map::mul_un8(_mm_unpackhi_epi8(dst, zero), k23));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), _mm_add_epi8(kept, src));
        }
#endif
        for (; x < xb; ++x) {
            const std::uint32_t src = s[x];
            const std::uint32_t keep = 255 - (src >> 24);
            if (keep == 255) continue;
            const std::uint32_t dst = d[x];
            // Two channels at once, each c * keep / 255 rounded as pixman rounds it.
            std::uint32_t rb = (dst & 0x00FF00FFu) * keep + 0x00800080u;
            rb = ((rb + ((rb >> 8) & 0x00FF00FFu)) >> 8) & 0x00FF00FFu;
            std::uint32_t ag = ((dst >> 8) & 0x00FF00FFu) * keep + 0x00800080u;
            ag = (ag + ((ag >> 8) & 0x00FF00FFu)) & 0xFF00FF00u;
            d[x] = src + rb + ag;
        }
    }
}

// The pictures blended in their order, the pixels cut in bands of rows, one thread a band:
// each pixel still gets its pictures in the same order, so the result is the same as one
// pass's. Tens of thousands of dots take one thread longer than a frame.
void blend_all(const Pixels& to, const std::vector<Pasted>& pasted) {
    const int rows = to.y1 - to.y0;
    const int threads = pasted.size() < 2000 || rows < 64
                            ? 1
                            : static_cast<int>(std::clamp(usable_processors(), 1u, 4u));
    // The bands cut where they share the pixels to blend evenly: the dots crowd into a few
    // latitudes, and even rows left one thread most of the work.
    std::vector<int> cut(static_cast<std::size_t>(threads) + 1, to.y1);
    cut[0] = to.y0;
    if (threads > 1) {
        // Each picture adds its width to the rows it covers: marked at its ends here, summed
        // row by row below.
        std::vector<std::int64_t> work(static_cast<std::size_t>(rows) + 1, 0);
        std::int64_t total = 0;
        for (const auto& p : pasted) {
            const int a = std::clamp(p.top, to.y0, to.y1) - to.y0,
                      b = std::clamp(p.top + p.sprite->height, to.y0, to.y1) - to.y0;
            work[static_cast<std::size_t>(a)] += p.sprite->width;
            work[static_cast<std::size_t>(b)] -= p.sprite->width;
            total += std::int64_t{p.sprite->width} * (b - a);
        }
        std::int64_t sum = 0, row_work = 0;
        int k = 1;
        for (int y = 0; y < rows && k < threads; ++y) {
            sum += row_work += work[static_cast<std::size_t>(y)];
            while (k < threads && sum * threads >= total * k)
                cut[static_cast<std::size_t>(k++)] = to.y0 + y + 1;
        }
    }
    auto band = [&](int k) {
        Pixels part = to;
        part.y0 = cut[static_cast<std::size_t>(k)];
        part.y1 = cut[static_cast<std::size_t>(k) + 1];
        if (part.y0 >= part.y1) return;
        for (const auto& p : pasted) blend(part, *p.sprite, p.left, p.top);
    };
    std::vector<std::thread> helpers;
    for (int k = 1; k < threads; ++k) helpers.emplace_back(band, k);
    band(0);
    for (auto& t : helpers) t.join();
}

}  // namespace

// Whether the dots' layer holds the dots of `sum` for the pixels `to` of cr's target; `sum`
// becomes the sum the layer is kept under.
bool layer_holds(cairo_t* cr, const Pixels& to, std::uint64_t& sum, cairo_surface_t* dots_layer,
                 std::uint64_t dots_layer_sum) {
    cairo_surface_t* target = cairo_get_target(cr);
    sum ^= (std::uint64_t(to.x0) << 48) ^ (std::uint64_t(to.y0) << 32) ^
           (std::uint64_t(to.x1) << 16) ^ std::uint64_t(to.y1);
    return dots_layer &&
           cairo_image_surface_get_width(dots_layer) == cairo_image_surface_get_width(target) &&
           cairo_image_surface_get_height(dots_layer) == cairo_image_surface_get_height(target) &&
           dots_layer_sum == sum;
}

// A step's first draw (or its dots readied while its repaint waits) comes before its new
// layers, and its last draw shows the same dots over them: the dots are then kept as a layer
// of their own, so that last draw only lays it over the map instead of blending every dot
// again (most of a draw with a day's spots).
// Not while the map's first layers are on their way (no land layer yet): the page's first
// view keeps the main loop to what it shows. A draw out of sight keeps them, for that first
// view to lay.
void paste_dots(cairo_t* cr, const Pixels& to, const std::vector<Pasted>& pasted, std::uint64_t sum,
                bool layers_coming, cairo_surface_t*& dots_layer, std::uint64_t& dots_layer_sum) {
    cairo_surface_t* target = cairo_get_target(cr);
    const int width = cairo_image_surface_get_width(target),
              height = cairo_image_surface_get_height(target);
    bool kept = layer_holds(cr, to, sum, dots_layer, dots_layer_sum);
    if (!kept && layers_coming && !pasted.empty()) {
        fit_dots_layer(dots_layer, width, height);
        cairo_surface_flush(dots_layer);
        Pixels layer = to;
        layer.data = cairo_image_surface_get_data(dots_layer);
        layer.stride = cairo_image_surface_get_stride(dots_layer);
        if (layer.data && to.x0 < to.x1) {
            for (int y = to.y0; y < to.y1; ++y)
                std::memset(
                    layer.data + std::ptrdiff_t{y} * layer.stride + std::ptrdiff_t{to.x0} * 4, 0,
                    static_cast<std::size_t>(to.x1 - to.x0) * 4);
            blend_all(layer, pasted);
            cairo_surface_mark_dirty(dots_layer);
            dots_layer_sum = sum;
            kept = true;
        }
    }
    if (!kept) {
        blend_all(to, pasted);
        cairo_surface_mark_dirty(target);
        return;
    }
    cairo_set_source_surface(cr, dots_layer, 0, 0);
    cairo_rectangle(cr, to.x0, to.y0, to.x1 - to.x0, to.y1 - to.y0);
    cairo_fill(cr);
}

}  // namespace live_map
