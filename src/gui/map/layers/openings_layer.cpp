// The openings' layer: area coverage by signed-area accumulation for the fills, distance to
// the outline for the base levels' lines, blended in 8 bits as the toolkit's renderer does.
#include "gui/map/layers/openings_layer.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "gui/map/layers/pixels8.hpp"

namespace live_map {

namespace {

// At these alphas premultiplied() gives alpha bytes of 28 for the fill and 179 for the line.
constexpr double kFillAlpha = 0.11, kLineAlpha = 0.7;
// It also sizes Scratch, so a strip passed to draw_strip may never have more rows than this.
constexpr int kStrip = 16;  // rows a thread takes at a time

// A colour at an alpha, premultiplied, in 8 bits a channel.
std::uint32_t premultiplied(const Rgb& c, double alpha) {
    // The value goes through 16 bits and its low byte is dropped: 0.5 becomes 32768, then 128. The
    // clamp keeps channels outside 0 to 1 from spilling into their neighbours.
    auto eight = [](double v) {
        return static_cast<std::uint32_t>(
            std::clamp(static_cast<int>(v * 65535 + 0.5) >> 8, 0, 255));
    };
    // Alpha sits in the top byte, where blend() looks for it with `source >> 24`.
    return eight(alpha) << 24 | eight(c.r * alpha) << 16 | eight(c.g * alpha) << 8 |
           eight(c.b * alpha);
}

// One ring in one copy of the world, in device pixels.
struct Shape {
    // The ring is closed without repeating a point: draw_strip joins the last one back to the
    // first.
    std::vector<Point> points;
    // Bounds of the points alone; draw_strip widens them by the line's reach before it skips a
    // shape.
    double x0, x1, y0, y1;
    std::uint32_t fill, line;
    bool outlined;
};

// One thread's working memory, reused for shape after shape. Between shapes `area` and `line` are
// all zero and each row's range is empty (lo at its maximum, hi at 0); draw_strip restores this
// after every row, and the next shape relies on it.
struct Scratch {
    // Two cells beyond the width, because an edge clamped to the right border still writes to
    // cells `width` and `width + 1`.
    std::vector<float> area;  // per row of the strip, W + 2 cells
    std::vector<std::uint8_t> cover, line;
    // Half-open ranges of the cells touched in each row, so that blending and clearing cost only
    // what the shape covers.
    std::vector<int> area_lo, area_hi, line_lo, line_hi;
    explicit Scratch(int width)
        : area(static_cast<std::size_t>(width + 2) * kStrip, 0.f),
          cover(static_cast<std::size_t>(width + 16), 0),
          line(static_cast<std::size_t>(width + 16) * kStrip, 0),
          area_lo(kStrip, width + 2),
          area_hi(kStrip, 0),
          line_lo(kStrip, width),
          line_hi(kStrip, 0) {}
};

// The signed area an edge leaves in each cell it crosses, rows [0, rows) of `area` (cells
// [0, width + 1] a row): a row's running sum is then the coverage of each pixel.
void deposit(Scratch& s, int width, int rows, double x0, double y0, double x1, double y1) {
    // A horizontal edge changes no row's winding, and it would divide by zero below.
    if (y0 == y1) return;
    // The sign tells down from up, so a ring's two sides cancel and the running sum falls back to
    // zero to the right of it.
    float dir = 1;
    if (y0 > y1) {
        std::swap(x0, x1);
        std::swap(y0, y1);
        dir = -1;
    }
    if (y1 <= 0 || y0 >= rows) return;
    const double dxdy = (x1 - x0) / (y1 - y0);
    double x = x0;
    // Slide along the edge to where it enters row 0; without this x would belong to a row above
    // the strip.
    if (y0 < 0) {
        x -= y0 * dxdy;
        y0 = 0;
    }
    const std::size_t stride = static_cast<std::size_t>(width) + 2;
    const int last = std::min(rows, static_cast<int>(std::ceil(y1)));
    for (int y = static_cast<int>(y0); y < last; ++y) {
        float* cells = s.area.data() + y * stride;
        const double dy = std::min(double(y + 1), y1) - std::max(double(y), y0);
        const double next = x + dxdy * dy;
        // The edge's signed height within this row is the total shared out among the cells below.
        const float d = static_cast<float>(dy) * dir;
        // Left and right of the layer all counts at its edges.
        const double xa = std::clamp(std::min(x, next), 0.0, double(width)),
                     xb = std::clamp(std::max(x, next), 0.0, double(width));
        // Carries on from the unclamped x, so an edge that leaves the layer comes back at the
        // right place.
        x = next;
        const double xa_floor = std::floor(xa), xb_ceil = std::ceil(xb);
        const int ia = static_cast<int>(xa_floor), ib = static_cast<int>(xb_ceil);
        s.area_lo[y] = std::min(s.area_lo[y], ia);
        // When ia equals ib the cell after ib is written too, hence 2 and not 1.
        s.area_hi[y] = std::max(s.area_hi[y], ib + 2);
        // Within one pixel column the split follows the mean x. From 2.25 to 2.75 over a full row,
        // cells 2 and 3 get 0.5 each, and the running sum reads 0.5, then 1.
        if (ib <= ia + 1) {
            const float mid = static_cast<float>(0.5 * (xa + xb) - xa_floor);
            cells[ia] += d - d * mid;
            cells[ia + 1] += d * mid;
            continue;
        }
        // Across several columns each cell gets the growth in coverage since the one before. From
        // 1.5 to 3.5 with d = 1, cells 1 to 4 get 0.0625, 0.4375, 0.4375 and 0.0625, which sum up
        // to 0.0625, 0.5, 0.9375 and 1.
        const float inv = static_cast<float>(1.0 / (xb - xa));
        const float fa = static_cast<float>(xa - xa_floor);
        const float a0 = 0.5f * inv * (1 - fa) * (1 - fa);
        const float fb = static_cast<float>(xb - xb_ceil + 1);
        const float am = 0.5f * inv * fb * fb;
        cells[ia] += d * a0;
        if (ib == ia + 2) {
            cells[ia + 1] += d * (1 - a0 - am);
        } else {
            const float a1 = inv * (1.5f - fa);
            cells[ia + 1] += d * (a1 - a0);
            for (int i = ia + 2; i < ib - 1; ++i) cells[i] += d * inv;
            const float a2 = a1 + static_cast<float>(ib - ia - 3) * inv;
            cells[ib - 1] += d * (1 - a2 - am);
        }
        cells[ib] += d * am;
    }
}

// The line's coverage from one segment, kept where it is the greatest so far: the union of
// round-ended segments is a round-joined line.
void splat(Scratch& s, int width, int top, int rows, Point a, Point b, double reach) {
    // The segment's box, widened by the reach and cut to the layer and the strip, bounds the
    // pixels tested.
    const int x0 = std::max(0, static_cast<int>(std::floor(std::min(a.x, b.x) - reach))),
              x1 = std::min(width, static_cast<int>(std::ceil(std::max(a.x, b.x) + reach)));
    const int y0 = std::max(top, static_cast<int>(std::floor(std::min(a.y, b.y) - reach))),
              y1 = std::min(top + rows, static_cast<int>(std::ceil(std::max(a.y, b.y) + reach)));
    if (x0 >= x1 || y0 >= y1) return;
    const double ex = b.x - a.x, ey = b.y - a.y, length2 = ex * ex + ey * ey;
    const std::size_t stride = static_cast<std::size_t>(width) + 16;
    for (int y = y0; y < y1; ++y) {
        const int r = y - top;
        std::uint8_t* row = s.line.data() + r * stride;
        s.line_lo[r] = std::min(s.line_lo[r], x0);
        s.line_hi[r] = std::max(s.line_hi[r], x1);
        const double py = y + 0.5 - a.y;
        for (int x = x0; x < x1; ++x) {
            const double px = x + 0.5 - a.x;
            // The nearest point of the segment to the pixel's centre, as a fraction of its length.
            // A segment of no length keeps t at 0 and draws a round dot.
            const double t = length2 > 0 ? std::clamp((px * ex + py * ey) / length2, 0.0, 1.0) : 0;
            const double dx = px - t * ex, dy = py - t * ey;
            // The reach is half the line's width plus 0.5, so coverage fades over one pixel
            // centred on the line's edge. At width 2 a centre 1 pixel away gets 0.5, stored as
            // 128.
            const double cover = reach - std::sqrt(dx * dx + dy * dy);
            if (cover <= 0) continue;
            const auto v = static_cast<std::uint8_t>(std::min(cover, 1.0) * 255 + 0.5);
            // The greatest value and not the sum: adding would darken the joints where
            // neighbouring segments overlap.
            if (v > row[x]) row[x] = v;
        }
    }
}

// pixels[i] = (source in mask[i]) over pixels[i].
void blend(std::uint32_t* pixels, const std::uint8_t* mask, int n, std::uint32_t source) {
    int i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128(), full = _mm_set1_epi16(255);
    const __m128i src = _mm_unpacklo_epi8(_mm_set1_epi32(static_cast<int>(source)), zero);
    for (; i + 4 <= n; i += 4) {
        std::uint32_t m4;
        std::memcpy(&m4, mask + i, 4);
        // Four uncovered pixels stay as they are, which saves the load and store.
        if (m4 == 0) continue;
        __m128i m = _mm_cvtsi32_si128(static_cast<int>(m4));
        m = _mm_unpacklo_epi8(m, m);
        m = _mm_unpacklo_epi16(m, m);  // each pixel's mask in its four channels
        const __m128i s_lo = mul_un8(src, _mm_unpacklo_epi8(m, zero)),
                      s_hi = mul_un8(src, _mm_unpackhi_epi8(m, zero));
        // Copies each pixel's masked alpha into all four of its channels, to weigh what is already
        // there by 255 minus it.
        const __m128i a_lo = _mm_shufflehi_epi16(_mm_shufflelo_epi16(s_lo, 0xFF), 0xFF),
                      a_hi = _mm_shufflehi_epi16(_mm_shufflelo_epi16(s_hi, 0xFF), 0xFF);
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + i));
        const __m128i p_lo =
            _mm_add_epi16(mul_un8(_mm_unpacklo_epi8(p, zero), _mm_sub_epi16(full, a_lo)), s_lo);
        const __m128i p_hi =
            _mm_add_epi16(mul_un8(_mm_unpackhi_epi8(p, zero), _mm_sub_epi16(full, a_hi)), s_hi);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + i), _mm_packus_epi16(p_lo, p_hi));
    }
#endif
    // The last one to three pixels, or the whole row where there is no SSE2.
    for (; i < n; ++i) {
        const unsigned m = mask[i];
        if (m == 0) continue;
        const unsigned keep = 255 - mul_un8(source >> 24, m);
        std::uint32_t out = 0;
        for (int shift = 0; shift < 32; shift += 8)
            out |=
                (mul_un8((pixels[i] >> shift) & 255u, keep) + mul_un8((source >> shift) & 255u, m))
                << shift;
        pixels[i] = out;
    }
}

// A row's coverage from its cells' running sum, cells [lo, hi) cleared for the next shape.
// The running sum four cells at a time: one at a time it was most of the layer's cost.
void coverage(float* cells, std::uint8_t* cover, int lo, int hi) {
    int x = lo;
    float sum = 0;
#if defined(__SSE2__)
    // Clearing the sign bit takes the absolute value, so rings wound either way fill alike.
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)), one = _mm_set1_ps(1.f),
                 full = _mm_set1_ps(255.f), half = _mm_set1_ps(0.5f);
    __m128 carried = _mm_setzero_ps();
    for (; x + 4 <= hi; x += 4) {
        __m128 v = _mm_loadu_ps(cells + x);
        _mm_storeu_ps(cells + x, _mm_setzero_ps());
        // Two shifted additions make the running sum within the four: 1, 0, 0, -1 becomes 1, 1, 0,
        // -1 and then 1, 1, 1, 0. The last sum of the previous four is added after that.
        v = _mm_add_ps(v, _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(v), 4)));
        v = _mm_add_ps(v, _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(v), 8)));
        v = _mm_add_ps(v, carried);
        carried = _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 3));
        const __m128 c =
            _mm_add_ps(_mm_mul_ps(_mm_min_ps(_mm_and_ps(v, magnitude), one), full), half);
        const __m128i n = _mm_cvttps_epi32(c);
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(n, n), _mm_setzero_si128());
        const int four = _mm_cvtsi128_si32(bytes);
        std::memcpy(cover + x, &four, 4);
    }
    // The scalar tail goes on from the vector part's sum; starting at zero would lose the coverage
    // of every edge to the left.
    sum = _mm_cvtss_f32(carried);
#endif
    for (; x < hi; ++x) {
        sum += cells[x];
        cells[x] = 0;
        cover[x] = static_cast<std::uint8_t>(std::min(std::fabs(sum), 1.f) * 255 + 0.5f);
    }
}

// Draws each shape in turn onto the rows [top, bottom): edges into `area`, outline into `line`,
// then both blended row by row. Shapes later in the vector land on top of earlier ones.
void draw_strip(std::uint32_t* pixels, std::ptrdiff_t stride, int width, int top, int bottom,
                const std::vector<Shape>& shapes, double reach, Scratch& s) {
    const int rows = bottom - top;
    const std::size_t area_stride = static_cast<std::size_t>(width) + 2,
                      line_stride = static_cast<std::size_t>(width) + 16;
    for (const Shape& shape : shapes) {
        const double grow = shape.outlined ? reach + 1 : 1;
        if (shape.y1 + grow <= top || shape.y0 - grow >= bottom || shape.x1 + grow <= 0 ||
            shape.x0 - grow >= width)
            continue;
        const auto& p = shape.points;
        const std::size_t n = p.size();
        for (std::size_t i = 0; i < n; ++i) {
            const Point& a = p[i];
            const Point& b = p[i + 1 == n ? 0 : i + 1];
            // Only the rows are tested. An edge left or right of the layer must still be
            // deposited, or the running sum would miss a side of the ring.
            if (std::max(a.y, b.y) > top && std::min(a.y, b.y) < bottom)
                deposit(s, width, rows, a.x, a.y - top, b.x, b.y - top);
        }
        if (shape.outlined)
            for (std::size_t i = 0; i < n; ++i) {
                const Point& a = p[i];
                const Point& b = p[i + 1 == n ? 0 : i + 1];
                if (std::max(a.y, b.y) + reach > top && std::min(a.y, b.y) - reach < bottom)
                    splat(s, width, top, rows, a, b, reach);
            }
        for (int r = 0; r < rows; ++r) {
            std::uint32_t* out = pixels + (top + r) * stride;
            const int lo = s.area_lo[r], hi = std::min(s.area_hi[r], width + 2);
            if (lo < hi) {
                // Runs to `hi` even past the width, since it also clears those cells; only the
                // part inside the layer is blended.
                coverage(s.area.data() + r * area_stride, s.cover.data(), lo, hi);
                const int end = std::min(hi, width);
                if (lo < end) blend(out + lo, s.cover.data() + lo, end - lo, shape.fill);
            }
            s.area_lo[r] = width + 2;
            s.area_hi[r] = 0;
            if (s.line_lo[r] < s.line_hi[r]) {
                std::uint8_t* line = s.line.data() + r * line_stride;
                const int llo = s.line_lo[r], lhi = s.line_hi[r];
                // The line goes over its own shape's fill, and its mask is then zeroed because
                // splat() keeps the greatest value it finds.
                blend(out + llo, line + llo, lhi - llo, shape.line);
                std::memset(line + llo, 0, static_cast<std::size_t>(lhi - llo));
            }
            s.line_lo[r] = width;
            s.line_hi[r] = 0;
        }
    }
}

}  // namespace

// Turns the openings into device-pixel shapes once, then shares the strips among threads. `stride`
// counts pixels, not bytes. The shapes are only read while drawing and no two strips share a row,
// so the pixels need no lock.
void draw_openings_layer(std::uint32_t* pixels, std::ptrdiff_t stride, const OpeningsFrame& f,
                         const std::vector<Opening>& openings, const std::vector<Rgb>& colours,
                         unsigned threads, bool clear) {
    if (f.width <= 0 || f.height <= 0 || !pixels) return;
    auto clear_rows = [&](int top, int bottom) {
        if (!clear) return;
        for (int y = top; y < bottom; ++y)
            std::memset(pixels + y * stride, 0, static_cast<std::size_t>(f.width) * 4);
    };
    std::vector<Shape> shapes;
    for (const auto& o : openings) {
        if (o.outline.size() <= 2 || o.band >= colours.size()) continue;
        for (double d : f.copies) {
            // The bounds start inside out, so the first point kept sets all four.
            Shape shape{{},
                        1e300,
                        -1e300,
                        1e300,
                        -1e300,
                        premultiplied(colours[o.band], kFillAlpha),
                        premultiplied(colours[o.band], kLineAlpha),
                        o.level == 0};
            shape.points.reserve(o.outline.size());
            for (const auto& p : o.outline) {
                const Point q{(p.x + d - f.origin_x) * f.unit, (p.y - f.origin_y) * f.unit};
                // A point that isn't finite is dropped and its neighbours are joined directly; the
                // count is checked again below.
                if (!std::isfinite(q.x) || !std::isfinite(q.y)) continue;
                shape.points.push_back(q);
                shape.x0 = std::min(shape.x0, q.x);
                shape.x1 = std::max(shape.x1, q.x);
                shape.y0 = std::min(shape.y0, q.y);
                shape.y1 = std::max(shape.y1, q.y);
            }
            const double grow = 3 + f.line_width;
            if (shape.points.size() <= 2 || shape.x1 < -grow || shape.x0 > f.width + grow ||
                shape.y1 < -grow || shape.y0 > f.height + grow)
                continue;
            shapes.push_back(std::move(shape));
        }
    }
    // A layer with nothing to show must still lose its old pixels when `clear` is set.
    if (shapes.empty()) {
        clear_rows(0, f.height);
        return;
    }
    const double reach = f.line_width / 2 + 0.5;
    // Rounded up: 100 rows make 7 strips, the last of 4 rows.
    const int strips = (f.height + kStrip - 1) / kStrip;
    std::atomic<int> next{0};
    auto work = [&] {
        Scratch s(f.width);
        // Each thread takes the next strip not yet taken, so crowded strips don't hold up the
        // others.
        for (int k; (k = next.fetch_add(1)) < strips;) {
            const int top = k * kStrip, bottom = std::min(f.height, (k + 1) * kStrip);
            clear_rows(top, bottom);
            draw_strip(pixels, stride, f.width, top, bottom, shapes, reach, s);
        }
    };
    // The calling thread works too, so it is taken off the count; 0 threads counts as 1, and there
    // are never more threads than strips.
    const unsigned helpers = std::clamp(threads, 1u, static_cast<unsigned>(strips)) - 1;
    std::vector<std::thread> team;
    for (unsigned k = 0; k < helpers; ++k) team.emplace_back(work);
    work();
    // The helpers use this function's locals by reference, so all must end before it returns.
    for (auto& t : team) t.join();
}

}  // namespace live_map
