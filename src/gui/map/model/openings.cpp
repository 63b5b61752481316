// Band openings: per band a density grid of whole degrees, blurred, traced into contour
// rings at four levels.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <mutex>

#include "gui/map/model/map_model.hpp"

namespace live_map {

namespace {

// Scratch of `contours`, kept between calls of one thread: neighbours by edge, and which
// edges were touched, so each call clears only what it used.
struct EdgeLinks {
    // Marks an empty neighbour slot; it can't be mistaken for an edge number on the grids used
    // here.
    static constexpr std::uint32_t none = 0xFFFFFFFFu;
    std::vector<std::uint32_t> first, second;
    std::vector<std::uint8_t> count, visited;
    std::vector<std::uint32_t> touched;

    // Only ever grows. Growing wipes all the arrays, which loses nothing because contours_with
    // ends by clearing what it touched.
    void size_for(std::size_t edges) {
        if (first.size() < edges) {
            first.assign(edges, none);
            second.assign(edges, none);
            count.assign(edges, 0);
            visited.assign(edges, 0);
        }
    }
    // Stored in both directions, since the walk along a contour may enter a segment from either
    // end.
    void link(std::uint32_t a, std::uint32_t b) {
        add(a, b);
        add(b, a);
    }
    // The first link to an edge also files it in touched, which is what clear() and the tracing go
    // by. A third neighbour is counted but not stored, and the count then keeps the walk from
    // passing through that edge.
    void add(std::uint32_t e, std::uint32_t to) {
        if (count[e] == 0) {
            touched.push_back(e);
            first[e] = to;
        } else if (count[e] == 1) {
            second[e] = to;
        }
        // Stops at 255 so the count can't wrap to 0, which would make a used edge look untouched.
        if (count[e] < 255) ++count[e];
    }
    void clear() {
        for (auto e : touched) {
            first[e] = second[e] = none;
            count[e] = 0;
            visited[e] = 0;
        }
        touched.clear();
    }
};

}  // namespace

namespace {

// Marching squares with each row's greatest value known: a pair of rows below the level
// holds no cell a contour crosses.
std::vector<std::vector<Point>> contours_with(const std::vector<double>& grid,
                                              std::uint64_t columns, std::uint64_t rows,
                                              double level, const std::vector<double>& row_max,
                                              EdgeLinks& links) {
    std::vector<std::vector<Point>> out;
    // Each grid point k owns two edges: 2k runs to its right neighbour and 2k + 1 to the point
    // below.
    links.size_for(2 * columns * rows + 2);
    for (std::uint64_t r = 0; r + 1 < rows; ++r) {
        if (row_max[r] < level && row_max[r + 1] < level) continue;
        const double* row = grid.data() + r * columns;
        for (std::uint64_t c = 0; c + 1 < columns; ++c) {
            const double tl = row[c], tr = row[c + 1], br = row[c + columns + 1],
                         bl = row[c + columns];
            // One bit per corner at or above the level: 1 top left, 2 top right, 4 bottom right, 8
            // bottom left. A cell and its complement, such as 1 and 14, are cut through the same
            // two edges and so share a case.
            const int cell =
                (tl >= level) + 2 * (tr >= level) + 4 * (br >= level) + 8 * (bl >= level);
            if (cell == 0 || cell == 15) continue;
            const auto k = static_cast<std::uint32_t>(r * columns + c);
            // A cell's bottom edge is the top edge of the cell below, and its right edge the left
            // edge of the next cell. With 363 columns, cell 0 has top 0, left 1, right 3 and
            // bottom 726. These shared numbers are what joins the segments of neighbouring cells
            // into one line.
            const std::uint32_t top = 2 * k, left = 2 * k + 1,
                                bottom = 2 * (k + static_cast<std::uint32_t>(columns)),
                                right = 2 * (k + 1) + 1;
            switch (cell) {
                case 1:
                case 14:
                    links.link(left, top);
                    break;
                case 2:
                case 13:
                    links.link(top, right);
                    break;
                case 3:
                case 12:
                    links.link(left, right);
                    break;
                case 4:
                case 11:
                    links.link(right, bottom);
                    break;
                case 6:
                case 9:
                    links.link(top, bottom);
                    break;
                case 7:
                case 8:
                    links.link(left, bottom);
                    break;
                case 5:
                case 10: {
                    // Two opposite corners are high, so all four edges are crossed and the pairing
                    // is ambiguous. The mean of the corners decides: if it is high, the segments
                    // cut off the two low corners and the high ones stay joined through the
                    // middle; if it is low, each high corner is cut off by itself.
                    bool centre = (tl + tr + br + bl) * 0.25 >= level;
                    if ((cell == 5) != centre) {
                        links.link(left, top);
                        links.link(right, bottom);
                    } else {
                        links.link(left, bottom);
                        links.link(top, right);
                    }
                    break;
                }
                default:
                    break;
            }
        }
    }
    // Finds by linear interpolation where the level crosses the edge: between values 1 and 3,
    // level 2 lies halfway. Linked edges have one end at or above the level and one below, so the
    // divisor is not zero.
    auto point = [&](std::uint64_t e) {
        std::uint64_t k = e / 2, c = k % columns, r = k / columns;
        if (e % 2 == 0)
            return Point{double(c) + (level - grid[k]) / (grid[k + 1] - grid[k]), double(r)};
        return Point{double(c), double(r) + (level - grid[k]) / (grid[k + columns] - grid[k])};
    };
    // Edges in ascending order, as an ordered map of them would give.
    std::vector<std::uint32_t> order = links.touched;
    std::sort(order.begin(), order.end());
    for (std::uint32_t start : order) {
        // A walk starts only on an edge with two neighbours that no earlier line has used, so each
        // ring is traced once.
        if (links.visited[start] || links.count[start] != 2) continue;
        std::vector<Point> line;
        std::uint32_t prev = start, cur = start;
        while (true) {
            links.visited[cur] = 1;
            line.push_back(point(cur));
            if (links.count[cur] != 2) break;
            // Go on to the neighbour we did not come from. At the start prev equals cur, which is
            // not its own neighbour, so the first link is taken.
            const std::uint32_t next =
                links.first[cur] != prev ? links.first[cur] : links.second[cur];
            // Back at the start the ring is closed; the first point is not repeated at the end.
            if (next == start) break;
            if (links.visited[next]) break;
            prev = cur;
            cur = next;
        }
        if (line.size() > 2) out.push_back(std::move(line));
    }
    // Must come after the tracing, which still reads counts and links, and before the next level
    // uses the same scratch.
    links.clear();
    return out;
}

// Reads the first cell of each row unconditionally, so it needs at least one column and a full
// grid.
std::vector<double> row_maxima(const std::vector<double>& grid, std::uint64_t columns,
                               std::uint64_t rows) {
    std::vector<double> out(rows, 0);
    for (std::uint64_t r = 0; r < rows; ++r) {
        double m = grid[r * columns];
        for (std::uint64_t c = 1; c < columns; ++c) m = std::max(m, grid[r * columns + c]);
        out[r] = m;
    }
    return out;
}

}  // namespace

std::vector<std::vector<Point>> contours(const std::vector<double>& grid, std::uint64_t columns,
                                         std::uint64_t rows, double level) {
    // Less than one whole cell, or a grid shorter than its stated size, gives no contours and
    // keeps the index arithmetic below within the grid.
    if (columns < 2 || rows < 2 || grid.size() < columns * rows) return {};
    thread_local EdgeLinks links;
    return contours_with(grid, columns, rows, level, row_maxima(grid, columns, rows), links);
}

// Groups the dots by band, has band_openings() trace each band in turn and merges the results by
// level.
std::vector<Opening> openings(const std::vector<Dot>& dots, double reference, double base) {
    std::vector<Opening> out;
    if (dots.empty()) return out;
    unsigned top_band = 0;
    for (const auto& d : dots) top_band = std::max<unsigned>(top_band, d.band);
    // Holds pointers into dots, so the dots must stay where they are until the bands are done.
    // Bands without dots keep an empty list and are skipped.
    std::vector<std::vector<const Dot*>> by_band(top_band + 1);
    for (const auto& d : dots) by_band[d.band].push_back(&d);
    for (unsigned band = 0; band <= top_band; ++band) {
        if (by_band[band].empty()) continue;
        auto rings = band_openings(by_band[band], reference, base);
        for (auto& o : rings) out.push_back(std::move(o));
    }
    // Lowest level first across all bands; being stable, the sort leaves rings of equal level in
    // band order.
    std::stable_sort(out.begin(), out.end(),
                     [](const Opening& a, const Opening& b) { return a.level < b.level; });
    return out;
}

// The dots inside a ring by the even-odd test, asking only the edges whose latitudes reach
// the dot's: others are never crossed. Edges are filed in half-degree bands of latitude.
static void count_inside(const std::vector<Point>& smooth, double m, double x0, double x1,
                         double y0, double y1, const std::vector<const Dot*>& mine, Opening& o) {
    const std::size_t n = smooth.size();
    const double band_height = 0.5;
    // One bin more than the whole half degrees, so that y1 has a bin: a ring 3.2 degrees high gets
    // 7.
    const std::size_t bins = static_cast<std::size_t>((y1 - y0) / band_height) + 1;
    // The edges of bin b will lie at start[b] up to start[b + 1] in one flat array. A first pass
    // counts them, a running sum makes offsets, and a second pass fills them in.
    std::vector<std::uint32_t> start(bins + 1, 0), edges;
    auto bin_of = [&](double y) {
        return std::min(bins - 1, static_cast<std::size_t>(std::max(0.0, (y - y0) / band_height)));
    };
    // Edge j runs from the point before j to j, the first one coming from the last point. It is
    // filed in each bin it spans, so a dot need look in just one.
    for (std::size_t j = 0; j < n; ++j) {
        const Point& pj = smooth[j];
        const Point& pi = smooth[j == 0 ? n - 1 : j - 1];
        for (std::size_t b = bin_of(std::min(pi.y, pj.y)); b <= bin_of(std::max(pi.y, pj.y)); ++b)
            ++start[b + 1];
    }
    // Counts of 2, 0 and 3 become the offsets 0, 2, 2, 5.
    for (std::size_t b = 0; b < bins; ++b) start[b + 1] += start[b];
    edges.resize(start[bins]);
    // A moving copy of the offsets for writing; start itself must stay intact for the lookups
    // below.
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    for (std::size_t j = 0; j < n; ++j) {
        const Point& pj = smooth[j];
        const Point& pi = smooth[j == 0 ? n - 1 : j - 1];
        for (std::size_t b = bin_of(std::min(pi.y, pj.y)); b <= bin_of(std::max(pi.y, pj.y)); ++b)
            edges[fill[b]++] = static_cast<std::uint32_t>(j);
    }
    for (const Dot* d : mine) {
        // Outside the ring's box no edge is crossed an odd number of times; the latitude
        // alone rules most dots out.
        const double lat = d->lat;
        if (lat < y0 || lat > y1) continue;
        // The ring's longitudes may run past 180, so the dot is brought to the ring's mean before
        // the two are compared.
        const double lon = unwrap(d->lon, m);
        if (lon > x1 + 1e-6 || lon < x0 - 1e-6) continue;
        bool inside = false;
        const std::size_t b = bin_of(lat);
        for (std::uint32_t e = start[b]; e < start[b + 1]; ++e) {
            const std::size_t j = edges[e];
            const Point& pj = smooth[j];
            const Point& pi = smooth[j == 0 ? n - 1 : j - 1];
            // One end must be strictly above the dot and the other not. That counts a corner
            // shared by two edges correctly, passes over level edges and keeps the divisor from
            // being zero.
            if ((pj.y > lat) != (pi.y > lat) &&
                (pi.x - pj.x) * (lat - pj.y) / (pi.y - pj.y) + pj.x > lon)
                inside = !inside;
        }
        if (inside) {
            o.spots += d->spots;
            ++o.places;
        }
    }
}

// to[c] += from[c] * k over the runs of columns, two cells at a time, each summed as one at
// a time sums it.
static void add_scaled(double* to, const double* from, double k,
                       const std::vector<std::pair<int, int>>& runs) {
#if defined(__SSE2__)
    const __m128d k2 = _mm_set1_pd(k);
#endif
    for (auto [first, end] : runs) {
        int c = first;
#if defined(__SSE2__)
        // A run [3, 8) takes columns 3-4 and 5-6 here and leaves 7 to the plain loop, which does
        // the whole run where SSE2 is absent. The unaligned loads are needed because a run can
        // start at any column.
        for (; c + 2 <= end; c += 2)
            _mm_storeu_pd(to + c,
                          _mm_add_pd(_mm_loadu_pd(to + c), _mm_mul_pd(_mm_loadu_pd(from + c), k2)));
#endif
        for (; c < end; ++c) to[c] += from[c] * k;
    }
}

namespace {

// The grids of one band's openings, handed from one band to the next whatever thread makes
// it: the bands of a set of openings are made on threads started for them, and grids made
// and freed anew on each would stay in the heap of every one of them.
struct Grids {
    // The contents are left over from the band before: band_openings() must refill each grid
    // before reading it, while links are cleaned after each trace.
    std::vector<double> g, h, v, padded;
    std::vector<std::uint8_t> reach;
    EdgeLinks links;
};

// A small pool under a lock. take() moves a set out, so no two threads hold the same one, and
// makes a new set when none is free.
class GridsKept {
  public:
    std::unique_ptr<Grids> take() {
        std::lock_guard<std::mutex> hold(lock_);
        if (free_.empty()) return std::make_unique<Grids>();
        auto grids = std::move(free_.back());
        free_.pop_back();
        return grids;
    }
    // As many as bands are made at once are kept.
    void give(std::unique_ptr<Grids> grids) {
        std::lock_guard<std::mutex> hold(lock_);
        // A set beyond the eighth is freed when the parameter goes out of scope.
        if (free_.size() < 8) free_.push_back(std::move(grids));
    }

  private:
    std::mutex lock_;
    std::vector<std::unique_ptr<Grids>> free_;
};

// Never deleted, so no destructor takes the pool from a thread still working at exit. The static
// is set up once even if several threads arrive together.
GridsKept& grids_kept() {
    static GridsKept* kept = new GridsKept;  // bands may be made while the program ends
    return *kept;
}

}  // namespace

// Puts the dots of one band on a one-degree grid, blurs it across and down, cuts the globe open at
// a quiet column, then traces, smooths and counts the rings of each level. The band is read from
// the first dot, so the caller must pass dots of a single band.
std::vector<Opening> band_openings(const std::vector<const Dot*>& mine, double reference,
                                   double base) {
    std::vector<Opening> out;
    if (mine.empty()) return out;
    const unsigned band = mine.front()->band;
    std::array<double, 21> kernel;
    // Bell-shaped weights for offsets -10 to 10, index 10 being the centre: 1 there, about 0.61
    // four cells away and 0.04 at ten. They are not scaled to sum to 1, so a lone dot of weight 1
    // still peaks at 1.
    for (int p = 0; p <= 20; ++p) kernel[p] = std::exp(-double((p - 10) * (p - 10)) / 32);
    std::unique_ptr<Grids> grids = grids_kept().take();
    // Hands the grids back on every way out, including the early return below and an exception.
    struct GiveBack {
        std::unique_ptr<Grids>& grids;
        ~GiveBack() { grids_kept().give(std::move(grids)); }
    } give_back{grids};
    auto& [g, h, v, padded, reach, links] = *grids;
    {
        int lo = 1000, hi = -1000;
        for (const Dot* d : mine) {
            int fl = static_cast<int>(std::floor(d->lat));
            lo = std::min(lo, fl);
            hi = std::max(hi, fl);
        }
        // The blur reaches ten rows, so the margin leaves spare rows beyond it except at the
        // poles. Dots in row 50 alone give rows 38 to 62, and the blur fills 40 to 60.
        const int lat_lo = std::max(-90, lo - 12), lat_hi = std::min(90, hi + 13),
                  rows = lat_hi - lat_lo;
        const std::size_t cells = std::size_t(rows) * 360;
        // Assigning zeroes the old values but keeps the memory already held.
        g.assign(cells, 0);
        h.assign(cells, 0);
        v.assign(cells, 0);
        // Which rows hold dots, and within them which columns the blur across reaches.
        std::vector<std::uint8_t> row_used(std::size_t(rows), 0);
        reach.assign(cells, 0);
        for (const Dot* d : mine) {
            // More spots weigh more, up to double: 1 spot gives 1, 2 give 1.5, and 4 or more give
            // 2.
            double w = d->spots < 2 ? 1 : std::min(2.0, 1 + 0.5 * std::log2(double(d->spots)));
            // Latitude 90 would fall in a row past the top one; the clamp puts it in the last.
            int r = std::clamp(static_cast<int>(std::floor(d->lat)) - lat_lo, 0, rows - 1);
            // Column 0 starts at longitude -180, and 180 wraps round to it. The remainder of a
            // negative number is negative in C++, hence the correction after it.
            int c = static_cast<int>(std::floor(double(d->lon) + 180)) % 360;
            if (c < 0) c += 360;
            g[std::size_t(r) * 360 + std::size_t(c)] += w;
            row_used[std::size_t(r)] = 1;
            for (int p = -10; p <= 10; ++p)
                reach[std::size_t(r) * 360 + std::size_t((c + p + 360) % 360)] = 1;
        }
        // Blur across, wrapping around the globe, where it can give anything but zero;
        // each value is summed in the same order as over the whole grid.
        for (int r = 0; r < rows; ++r) {
            if (!row_used[std::size_t(r)]) continue;
            // The row with ten columns of wrap on each side.
            double wrapped[380];
            const double* gr = g.data() + std::size_t(r) * 360;
            // Column c sits at wrapped[c + 10], so the sum below over c to c + 20 is centred on
            // it. Column 0 thus also sees columns 350 to 359.
            for (int c = 0; c < 380; ++c) wrapped[c] = gr[(c - 10 + 360) % 360];
            double* hr = h.data() + std::size_t(r) * 360;
            const std::uint8_t* rr = reach.data() + std::size_t(r) * 360;
            for (int c = 0; c < 360; ++c) {
                if (!rr[c]) continue;
                double sum = 0;
                for (int p = 0; p <= 20; ++p) sum += wrapped[c + p] * kernel[std::size_t(p)];
                hr[c] = sum;
            }
        }
        // Blur down, without wrapping, in rows within reach of a row with dots and in the
        // columns the blur across reached.
        std::vector<std::uint8_t> column_used(360, 0);
        for (int r = 0; r < rows; ++r)
            if (row_used[std::size_t(r)])
                for (int c = 0; c < 360; ++c)
                    column_used[std::size_t(c)] |= reach[std::size_t(r) * 360 + std::size_t(c)];
        // Dots in column 0 alone reach across the wrap and give two runs, [0, 11) and [350, 360).
        std::vector<std::pair<int, int>> runs;  // [from, to) of reached columns
        for (int c = 0; c < 360;) {
            if (!column_used[std::size_t(c)]) {
                ++c;
                continue;
            }
            int e = c;
            while (e < 360 && column_used[std::size_t(e)]) ++e;
            runs.push_back({c, e});
            c = e;
        }
        double peak = 0;
        for (int r = 0; r < rows; ++r) {
            // Rows more than ten away from any dots stay zero and need no work.
            bool near = false;
            for (int p = 0; p <= 20 && !near; ++p) {
                const int source = r + p - 10;
                near = source >= 0 && source < rows && row_used[std::size_t(source)];
            }
            if (!near) continue;
            double* vr = v.data() + std::size_t(r) * 360;
            for (int p = 0; p <= 20; ++p) {
                const int source = r + p - 10;
                // A row without dots is zero across: adding it changes nothing.
                if (source < 0 || source >= rows || !row_used[std::size_t(source)]) continue;
                add_scaled(vr, h.data() + std::size_t(source) * 360, kernel[std::size_t(p)], runs);
            }
            for (auto [from, to] : runs)
                for (int c = from; c < to; ++c) peak = std::max(peak, vr[c]);
        }
        // Not even the lowest level is reached, so there are no rings.
        if (base > peak) return out;
        // Looks for a column that stays below the lowest level in every row. Cutting the globe
        // there splits no ring, at the higher levels either.
        int seam = -1;
        for (int c = 0; c < 360 && seam < 0; ++c) {
            bool below = true;
            for (int r = 0; r < rows && below; ++r)
                below = v[std::size_t(r) * 360 + std::size_t(c)] < base;
            if (below) seam = c;
        }
        // No quiet column: cut opposite the reference. For a reference of 10 that is column 10,
        // which starts at longitude -170.
        if (seam < 0) {
            seam = static_cast<int>(std::floor(reference + 360)) % 360;
            if (seam < 0) seam += 360;
        }
        // 360 columns, the seam column once more at the right end so the cell across the wrap
        // exists, and a border of one cell on each side. The border's zeros close the rings that
        // would otherwise run off the grid.
        const std::uint64_t pc = 363, pr = std::uint64_t(rows) + 2;
        padded.assign(pc * pr, 0);
        for (int r = 0; r < rows; ++r)
            for (int i = 0; i <= 360; ++i)
                padded[std::size_t(r + 1) * pc + std::size_t(i + 1)] =
                    v[std::size_t(r) * 360 + std::size_t((seam + i) % 360)];
        const std::vector<double> maxima = row_maxima(padded, pc, pr);
        static const double factors[4] = {1, 2.5, 6, 15};
        // From the highest level down; openings() puts the lowest first afterwards.
        for (int l = 3; l >= 0; --l) {
            const double threshold = factors[l] * base;
            if (threshold > peak) continue;  // no cell reaches it: no ring
            for (const auto& ring : contours_with(padded, pc, pr, threshold, maxima, links)) {
                std::vector<Point> deg;
                deg.reserve(ring.size());
                // From padded indices to degrees: take off the border cell, add the seam and half
                // a cell, as a value stands for the middle of its cell. With seam 0, x = 1 becomes
                // -179.5.
                for (const auto& p : ring)
                    deg.push_back({seam - 180 + (p.x - 1) + 0.5, lat_lo + (p.y - 1) + 0.5});
                std::vector<Point> smooth;
                smooth.reserve(deg.size() * 2);
                // Cuts the corners: each side gives the points at one and three quarters of its
                // length, so 0 to 4 gives 1 and 3. The last point pairs with the first, which
                // keeps the ring closed.
                for (std::size_t i = 0; i < deg.size(); ++i) {
                    const Point& a = deg[i];
                    const Point& b = deg[(i + 1) % deg.size()];
                    smooth.push_back({0.75 * a.x + 0.25 * b.x, 0.75 * a.y + 0.25 * b.y});
                    smooth.push_back({0.25 * a.x + 0.75 * b.x, 0.25 * a.y + 0.75 * b.y});
                }
                // There is a first point, because contours_with drops lines of fewer than three.
                double m = 0, x0 = smooth[0].x, x1 = x0, y0 = smooth[0].y, y1 = y0;
                for (const auto& p : smooth) {
                    m += p.x;
                    x0 = std::min(x0, p.x);
                    x1 = std::max(x1, p.x);
                    y0 = std::min(y0, p.y);
                    y1 = std::max(y1, p.y);
                }
                m /= double(smooth.size());
                // One shift for the whole ring. Unwrapping point by point could tear a ring that
                // lies across the limit.
                const double shift = unwrap(m, reference) - m;
                Opening o;
                o.band = static_cast<std::uint8_t>(band);
                o.level = static_cast<std::uint8_t>(l);
                o.threshold = threshold;
                o.outline.reserve(smooth.size());
                for (const auto& p : smooth) o.outline.push_back(project(p.y, p.x + shift));
                // Takes the unshifted points, because the mean and the box were measured on them.
                count_inside(smooth, m, x0, x1, y0, y1, mine, o);
                out.push_back(std::move(o));
            }
        }
    }
    return out;
}

}  // namespace live_map
