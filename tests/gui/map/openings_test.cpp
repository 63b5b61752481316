// Band openings: marching squares and the density rings of clustered dots.
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "gui/map/model/map_model.hpp"

using namespace live_map;

TEST(Openings, ContourRings) {
    // One high corner gives a line between two edges of the only cell, which never closes, so
    // there is no ring.
    EXPECT_TRUE(contours({0, 0, 0, 1}, 2, 2, 0.5).empty());
    // A single peak in the middle is cut halfway along each of the four grid edges leading to it,
    // hence the four points wanted below.
    auto rings = contours({0, 0, 0, 0, 1, 0, 0, 0, 0}, 3, 3, 0.5);
    ASSERT_EQ(rings.size(), 1u);
    ASSERT_EQ(rings[0].size(), 4u);
    std::vector<std::pair<double, double>> got;
    for (auto& p : rings[0]) got.push_back({p.x, p.y});
    // Sorted because neither the starting point nor the direction of the ring matters here.
    std::sort(got.begin(), got.end());
    std::vector<std::pair<double, double>> want = {{0.5, 1}, {1, 0.5}, {1, 1.5}, {1.5, 1}};
    EXPECT_EQ(got, want);
    // A single row has no cells to march through.
    EXPECT_TRUE(contours({1, 2, 3}, 3, 1, 0.5).empty());
}

namespace {

Dot dot(float lat, float lon, std::uint32_t spots, std::uint8_t band = 0) {
    Dot d;
    d.lat = lat;
    d.lon = lon;
    d.spots = spots;
    d.band = band;
    return d;
}

}  // namespace

TEST(Openings, DensityRings) {
    EXPECT_TRUE(openings({}, 0, 3).empty());
    // A dot of one spot weighs 1, so its peak of 1 stays under the base of 3.
    EXPECT_TRUE(openings({dot(42.5f, -71.0f, 1)}, 0, 3).empty());
    // Two dots of weight 2 in one cell: peak 4, one ring at the base level only.
    auto two = openings({dot(42.5f, -71.0f, 4), dot(42.7f, -71.2f, 4)}, 0, 3);
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(two[0].level, 0);
    EXPECT_EQ(two[0].threshold, 3);
    EXPECT_EQ(two[0].places, 2u);
    // Spots are added up as they are; only the density uses the capped weight.
    EXPECT_EQ(two[0].spots, 8u);
    double lo_lon = 1e9, hi_lon = -1e9;
    for (auto& p : two[0].outline) {
        auto [lat, lon] = unproject(p);
        lo_lon = std::min(lo_lon, lon);
        hi_lon = std::max(hi_lon, lon);
        EXPECT_NEAR(lat, 42.5, 4);
    }
    // Both dots fall in the cell from -71 to -70, so the ring lies around its centre, -70.5, and
    // not around the dots themselves.
    EXPECT_LT(lo_lon, -71.5);
    EXPECT_GT(hi_lon, -70.5);
    EXPECT_NEAR((lo_lon + hi_lon) / 2, -70.5, 1.5);
    // A weight never exceeds 2: a dot of 1000 spots is a dot of 4.
    auto heavy = openings({dot(42.5f, -71.0f, 1000), dot(42.7f, -71.2f, 4)}, 0, 3);
    ASSERT_EQ(heavy.size(), 1u);
    EXPECT_EQ(heavy[0].spots, 1004u);
}

TEST(Openings, RingsAcrossTheDateLineAndLevelOrder) {
    std::vector<Dot> dots;
    // The dots lie in columns 359 and 1 of the 360, two apart across the date line. Each weighs 2,
    // so the blurred peak between them is about 48 x 0.969 = 46.5, over the highest threshold of
    // 15 x 3.
    for (int i = 0; i < 12; ++i) {
        dots.push_back(dot(-17.5f, 179.0f, 64));
        dots.push_back(dot(-17.5f, -179.0f, 64));
    }
    // The second band reaches only the base level (2 + 2 = 4). Its ring must still come before the
    // first band's inner rings, which the level check below needs to mean anything.
    dots.push_back(dot(51.5f, -1.0f, 64, 1));
    dots.push_back(dot(51.5f, -1.0f, 64, 1));
    auto rings = openings(dots, 170, 3);
    ASSERT_FALSE(rings.empty());
    for (std::size_t i = 1; i < rings.size(); ++i) EXPECT_LE(rings[i - 1].level, rings[i].level);
    std::size_t band0_base = 0;
    for (auto& o : rings) {
        if (o.band != 0 || o.level != 0) continue;
        ++band0_base;
        EXPECT_EQ(o.places, 24u);  // both sides of the date line in one ring
        double mean = 0;
        for (auto& p : o.outline) mean += unproject(p).second;
        mean /= double(o.outline.size());
        EXPECT_NEAR(mean, 180, 3);  // near the reference 170, not at -180
    }
    // A ring cut at the date line would be counted twice here.
    EXPECT_EQ(band0_base, 1u);
}

namespace whole_grid {

// The openings computed over every cell of every grid, as they are described, to hold the
// program's quicker reckoning (sparse blurs, edge tables, ring boxes) to the same rings.
std::vector<std::vector<Point>> whole_contours(const std::vector<double>& grid, std::uint64_t columns, std::uint64_t rows,
                                         double level) {
    std::vector<std::vector<Point>> out;
    // The grid is stored row after row. Without a full cell, or with too few values, there are no
    // rings.
    if (columns < 2 || rows < 2 || grid.size() < columns * rows) return out;
    // For each grid edge that a contour crosses, the crossed edges it leads to. The map is
    // ordered, so rings start at their lowest edge and come out in a fixed order, which the point
    // by point comparison relies on.
    std::map<std::uint64_t, std::vector<std::uint64_t>> links;
    auto link = [&](std::uint64_t a, std::uint64_t b) {
        links[a].push_back(b);
        links[b].push_back(a);
    };
    for (std::uint64_t r = 0; r + 1 < rows; ++r)
        for (std::uint64_t c = 0; c + 1 < columns; ++c) {
            std::uint64_t k = r * columns + c;
            double tl = grid[k], tr = grid[k + 1], br = grid[k + columns + 1], bl = grid[k + columns];
            // One bit for each corner at or above the level: top left 1, top right 2, bottom right
            // 4, bottom left 8. Codes adding up to 15 are opposites and share a line, so 1 and 14
            // both cut off the top left corner.
            int cell = (tl >= level) + 2 * (tr >= level) + 4 * (br >= level) + 8 * (bl >= level);
            // Even numbers are edges from point k to its right, odd ones from k downwards, so two
            // cells name their common edge alike. With 3 columns, cell 0 has right edge 3 and cell
            // 1 has left edge 3.
            std::uint64_t top = 2 * k, left = 2 * k + 1, bottom = 2 * (k + columns), right = 2 * (k + 1) + 1;
            switch (cell) {
            case 1: case 14: link(left, top); break;
            case 2: case 13: link(top, right); break;
            case 3: case 12: link(left, right); break;
            case 4: case 11: link(right, bottom); break;
            case 6: case 9: link(top, bottom); break;
            case 7: case 8: link(left, bottom); break;
            case 5: case 10: {
                // Two opposite corners are high and the line could run either way, so the mean of
                // the four decides. For code 5 with a low middle, top left and bottom right are
                // cut off separately; with a high middle they are joined and the other two are cut
                // off.
                bool centre = (tl + tr + br + bl) * 0.25 >= level;
                if ((cell == 5) != centre) {
                    link(left, top);
                    link(right, bottom);
                } else {
                    link(left, bottom);
                    link(top, right);
                }
                break;
            }
            default: break;
            }
        }
    // Turns an edge number back into the place on that edge where the level is reached, by linear
    // interpolation. A linked edge has one end at or above the level and one below, so the divisor
    // is not zero. From 0 to 1 at level 0.5 gives the halfway point.
    auto point = [&](std::uint64_t e) {
        std::uint64_t k = e / 2, c = k % columns, r = k / columns;
        if (e % 2 == 0) return Point{double(c) + (level - grid[k]) / (grid[k + 1] - grid[k]), double(r)};
        return Point{double(c), double(r) + (level - grid[k]) / (grid[k + columns] - grid[k])};
    };
    std::map<std::uint64_t, bool> visited;
    for (auto& [start, neighbours] : links) {
        // An edge with a single neighbour is the end of a line at the grid's border, so no ring is
        // started there.
        if (visited[start] || neighbours.size() != 2) continue;
        std::vector<Point> line;
        std::uint64_t prev = start, cur = start;
        while (true) {
            visited[cur] = true;
            line.push_back(point(cur));
            const auto& n = links[cur];
            if (n.size() != 2) break;
            // Goes on to the neighbour it did not come from. At the start prev is the edge itself,
            // so the first link sets the direction.
            std::uint64_t next = n[0] != prev ? n[0] : n[1];
            if (next == start) break;
            if (visited[next]) break;
            prev = cur;
            cur = next;
        }
        if (line.size() > 2) out.push_back(std::move(line));
    }
    return out;
}

std::vector<Opening> whole_openings(const std::vector<Dot>& dots, double reference, double base) {
    std::vector<Opening> out;
    if (dots.empty()) return out;
    std::array<double, 21> kernel;
    // A bell curve with a deviation of 4 cells, cut off 10 cells out, where it is down to about
    // 0.044. The middle is 1 and nothing is normalised, so a lone dot's peak equals its weight.
    for (int p = 0; p <= 20; ++p) kernel[p] = std::exp(-double((p - 10) * (p - 10)) / 32);
    unsigned top_band = 0;
    for (const auto& d : dots) top_band = std::max<unsigned>(top_band, d.band);
    for (unsigned band = 0; band <= top_band; ++band) {
        std::vector<const Dot*> mine;
        int lo = 1000, hi = -1000;
        for (const auto& d : dots)
            if (d.band == band) {
                mine.push_back(&d);
                int fl = static_cast<int>(std::floor(d.lat));
                lo = std::min(lo, fl);
                hi = std::max(hi, fl);
            }
        if (mine.empty()) continue;
        // The blur reaches 10 rows, and the extra rows leave room for it to fall away: dots in row
        // 42 alone give rows 30 to 54. At the poles the grid simply ends.
        const int lat_lo = std::max(-90, lo - 12), lat_hi = std::min(90, hi + 13), rows = lat_hi - lat_lo;
        std::vector<double> g(std::size_t(rows) * 360, 0), h(g.size(), 0), v(g.size(), 0);
        for (const Dot* d : mine) {
            // One spot weighs 1, two weigh 1.5, four or more weigh 2.
            double w = d->spots < 2 ? 1 : std::min(2.0, 1 + 0.5 * std::log2(double(d->spots)));
            // The clamp puts a dot at latitude 90 exactly into the last row instead of one past
            // it.
            int r = std::clamp(static_cast<int>(std::floor(d->lat)) - lat_lo, 0, rows - 1);
            // Column 0 begins at -180, so -71 falls in column 109. The remainder is negative for
            // longitudes below -180, which the next line mends.
            int c = static_cast<int>(std::floor(double(d->lon) + 180)) % 360;
            if (c < 0) c += 360;
            g[std::size_t(r) * 360 + std::size_t(c)] += w;
        }
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < 360; ++c) {
                double sum = 0;
                // Columns wrap round the world. The 360 is added before the remainder because c +
                // p - 10 can be as low as -10.
                for (int p = 0; p <= 20; ++p) sum += g[std::size_t(r) * 360 + std::size_t((c + p - 10 + 360) % 360)] * kernel[p];
                h[std::size_t(r) * 360 + std::size_t(c)] = sum;
            }
        double peak = 0;
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < 360; ++c) {
                double sum = 0;
                for (int p = 0; p <= 20; ++p) {
                    int rr = r + p - 10;
                    // Rows do not wrap: what would spread beyond the grid is dropped. Blurring
                    // along rows and then along columns gives the same bell in both directions.
                    if (rr >= 0 && rr < rows) sum += h[std::size_t(rr) * 360 + std::size_t(c)] * kernel[p];
                }
                v[std::size_t(r) * 360 + std::size_t(c)] = sum;
                peak = std::max(peak, sum);
            }
        if (base > peak) continue;
        // Looks for a column that stays under the base in every row. Unrolling the world there
        // cuts through no ring, at the base or at the higher thresholds.
        int seam = -1;
        for (int c = 0; c < 360 && seam < 0; ++c) {
            bool below = true;
            for (int r = 0; r < rows && below; ++r) below = v[std::size_t(r) * 360 + std::size_t(c)] < base;
            if (below) seam = c;
        }
        if (seam < 0) {
            // The band reaches right round the world, so some ring must be cut. This column is the
            // meridian opposite the reference: 170 gives column 170, which begins at longitude
            // -10.
            seam = static_cast<int>(std::floor(reference + 360)) % 360;
            if (seam < 0) seam += 360;
        }
        // The 360 columns, the seam column once more at the far end, and a border of zeros on
        // either side. The border closes rings that would otherwise run off the grid.
        const std::uint64_t pc = 363, pr = std::uint64_t(rows) + 2;
        std::vector<double> padded(pc * pr, 0);
        for (int r = 0; r < rows; ++r)
            for (int i = 0; i <= 360; ++i)
                padded[std::size_t(r + 1) * pc + std::size_t(i + 1)] = v[std::size_t(r) * 360 + std::size_t((seam + i) % 360)];
        // With a base of 3 the thresholds are 3, 7.5, 18 and 45.
        static const double factors[4] = {1, 2.5, 6, 15};
        for (int l = 3; l >= 0; --l) {
            const double threshold = factors[l] * base;
            for (const auto& ring : whole_contours(padded, pc, pr, threshold)) {
                std::vector<Point> deg;
                deg.reserve(ring.size());
                // Takes off the border and adds half a cell, as values belong to cell centres.
                // With the seam at 0, x = 110 becomes -70.5.
                for (const auto& p : ring) deg.push_back({seam - 180 + (p.x - 1) + 0.5, lat_lo + (p.y - 1) + 0.5});
                std::vector<Point> smooth;
                smooth.reserve(deg.size() * 2);
                // Rounds the corners: each side is replaced by its points at one quarter and three
                // quarters, so a ring of 4 points becomes one of 8. The remainder joins the last
                // point to the first.
                for (std::size_t i = 0; i < deg.size(); ++i) {
                    const Point& a = deg[i];
                    const Point& b = deg[(i + 1) % deg.size()];
                    smooth.push_back({0.75 * a.x + 0.25 * b.x, 0.75 * a.y + 0.25 * b.y});
                    smooth.push_back({0.25 * a.x + 0.75 * b.x, 0.25 * a.y + 0.75 * b.y});
                }
                double m = 0;
                for (const auto& p : smooth) m += p.x;
                m /= double(smooth.size());
                // The ring is moved as a whole by one shift taken from its mean. Unwrapping point
                // by point could tear it apart.
                const double shift = unwrap(m, reference) - m;
                Opening o;
                o.band = static_cast<std::uint8_t>(band);
                o.level = static_cast<std::uint8_t>(l);
                o.threshold = threshold;
                o.outline.reserve(smooth.size());
                for (const auto& p : smooth) o.outline.push_back(project(p.y, p.x + shift));
                for (const Dot* d : mine) {
                    // The outline in degrees has not been shifted, so the dot is brought near the
                    // ring's own mean and not near the reference.
                    const double lon = unwrap(d->lon, m), lat = d->lat;
                    bool inside = false;
                    for (std::size_t j = 0; j < smooth.size(); ++j) {
                        const Point& pj = smooth[j];
                        const Point& pi = smooth[j == 0 ? smooth.size() - 1 : j - 1];
                        // Counts the sides that cross the dot's latitude east of it; an odd number
                        // means inside. The first condition skips level sides, which would divide
                        // by zero, and counts a shared corner once.
                        if ((pj.y > lat) != (pi.y > lat) &&
                            (pi.x - pj.x) * (lat - pj.y) / (pi.y - pj.y) + pj.x > lon)
                            inside = !inside;
                    }
                    if (inside) {
                        o.spots += d->spots;
                        ++o.places;
                    }
                }
                out.push_back(std::move(o));
            }
        }
    }
    // Levels were made from the inside out, band by band. The stable sort puts base rings first
    // and keeps the bands in order within a level, which matters because the test compares ring by
    // ring.
    std::stable_sort(out.begin(), out.end(), [](const Opening& a, const Opening& b) { return a.level < b.level; });
    return out;
}


}  // namespace whole_grid

TEST(Openings, QuickReckoningGivesTheRingsOfTheWholeGrid) {
    std::mt19937 random(11);
    std::uniform_real_distribution<float> unit(0, 1);
    // Clusters as a day of spots gives them: Europe, North America, Japan, Fiji across the
    // date line, and a thin scatter everywhere, on five bands.
    const float centres[][2] = {{50, 10}, {40, -90}, {36, 138}, {-17.5f, 179.5f}, {0, 0}};
    const float spreads[][2] = {{8, 14}, {10, 30}, {5, 6}, {2, 3}, {70, 180}};
    std::vector<Dot> dots;
    for (int i = 0; i < 4000; ++i) {
        const int k = i % 5;
        Dot d;
        d.lat = std::clamp(centres[k][0] + (unit(random) * 2 - 1) * spreads[k][0], -89.0f, 89.0f);
        float lon = centres[k][1] + (unit(random) * 2 - 1) * spreads[k][1];
        // The Fiji cluster reaches 182.5, which has to become -177.5 to lie on the other side of
        // the date line.
        if (lon >= 180) lon -= 360;
        d.lon = lon;
        // Every seventh dot goes six bands up. Bands 6 to 10 are thus thinly filled and band 5
        // stays empty, so a gap between bands is covered too.
        d.band = static_cast<std::uint8_t>(random() % 5 + (i % 7 == 0 ? 6 : 0));
        d.spots = 1 + static_cast<std::uint32_t>(random() % 40);
        dots.push_back(d);
    }
    // The reference decides which copy of the world a ring is placed in, and where a band without
    // a free column is cut.
    for (double reference : {0.0, -71.0, 170.0}) {
        const auto want = whole_grid::whole_openings(dots, reference, 3);
        const auto got = openings(dots, reference, 3);
        ASSERT_EQ(got.size(), want.size()) << reference;
        // Keeps the comparison from passing on few or no rings.
        ASSERT_GT(want.size(), 20u);
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].band, want[i].band);
            EXPECT_EQ(got[i].level, want[i].level);
            EXPECT_EQ(got[i].threshold, want[i].threshold);
            EXPECT_EQ(got[i].spots, want[i].spots);
            EXPECT_EQ(got[i].places, want[i].places);
            ASSERT_EQ(got[i].outline.size(), want[i].outline.size());
            for (std::size_t j = 0; j < want[i].outline.size(); ++j) {
                // Equal to the last bit, not nearly equal. Floating-point sums depend on their
                // order, so a change to openings that adds the same terms in another order can
                // fail here.
                EXPECT_EQ(got[i].outline[j].x, want[i].outline[j].x);
                EXPECT_EQ(got[i].outline[j].y, want[i].outline[j].y);
            }
        }
    }
}
