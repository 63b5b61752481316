// Band openings: per band a density grid of whole degrees, blurred, traced into contour
// rings at four levels.
#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "gui/map/model/map_model.hpp"

namespace live_map {

std::vector<std::vector<Point>> contours(const std::vector<double>& grid, std::uint64_t columns, std::uint64_t rows,
                                         double level) {
    std::vector<std::vector<Point>> out;
    if (columns < 2 || rows < 2 || grid.size() < columns * rows) return out;
    std::map<std::uint64_t, std::vector<std::uint64_t>> links;
    auto link = [&](std::uint64_t a, std::uint64_t b) {
        links[a].push_back(b);
        links[b].push_back(a);
    };
    for (std::uint64_t r = 0; r + 1 < rows; ++r)
        for (std::uint64_t c = 0; c + 1 < columns; ++c) {
            std::uint64_t k = r * columns + c;
            double tl = grid[k], tr = grid[k + 1], br = grid[k + columns + 1], bl = grid[k + columns];
            int cell = (tl >= level) + 2 * (tr >= level) + 4 * (br >= level) + 8 * (bl >= level);
            std::uint64_t top = 2 * k, left = 2 * k + 1, bottom = 2 * (k + columns), right = 2 * (k + 1) + 1;
            switch (cell) {
            case 1: case 14: link(left, top); break;
            case 2: case 13: link(top, right); break;
            case 3: case 12: link(left, right); break;
            case 4: case 11: link(right, bottom); break;
            case 6: case 9: link(top, bottom); break;
            case 7: case 8: link(left, bottom); break;
            case 5: case 10: {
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
    auto point = [&](std::uint64_t e) {
        std::uint64_t k = e / 2, c = k % columns, r = k / columns;
        if (e % 2 == 0) return Point{double(c) + (level - grid[k]) / (grid[k + 1] - grid[k]), double(r)};
        return Point{double(c), double(r) + (level - grid[k]) / (grid[k + columns] - grid[k])};
    };
    std::map<std::uint64_t, bool> visited;
    for (auto& [start, neighbours] : links) {
        if (visited[start] || neighbours.size() != 2) continue;
        std::vector<Point> line;
        std::uint64_t prev = start, cur = start;
        while (true) {
            visited[cur] = true;
            line.push_back(point(cur));
            const auto& n = links[cur];
            if (n.size() != 2) break;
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

std::vector<Opening> openings(const std::vector<Dot>& dots, double reference, double base) {
    std::vector<Opening> out;
    if (dots.empty()) return out;
    std::array<double, 21> kernel;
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
        const int lat_lo = std::max(-90, lo - 12), lat_hi = std::min(90, hi + 13), rows = lat_hi - lat_lo;
        std::vector<double> g(std::size_t(rows) * 360, 0), h(g.size(), 0), v(g.size(), 0);
        for (const Dot* d : mine) {
            double w = d->spots < 2 ? 1 : std::min(2.0, 1 + 0.5 * std::log2(double(d->spots)));
            int r = std::clamp(static_cast<int>(std::floor(d->lat)) - lat_lo, 0, rows - 1);
            int c = static_cast<int>(std::floor(double(d->lon) + 180)) % 360;
            if (c < 0) c += 360;
            g[std::size_t(r) * 360 + std::size_t(c)] += w;
        }
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < 360; ++c) {
                double sum = 0;
                for (int p = 0; p <= 20; ++p) sum += g[std::size_t(r) * 360 + std::size_t((c + p - 10 + 360) % 360)] * kernel[p];
                h[std::size_t(r) * 360 + std::size_t(c)] = sum;
            }
        double peak = 0;
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < 360; ++c) {
                double sum = 0;
                for (int p = 0; p <= 20; ++p) {
                    int rr = r + p - 10;
                    if (rr >= 0 && rr < rows) sum += h[std::size_t(rr) * 360 + std::size_t(c)] * kernel[p];
                }
                v[std::size_t(r) * 360 + std::size_t(c)] = sum;
                peak = std::max(peak, sum);
            }
        if (base > peak) continue;
        int seam = -1;
        for (int c = 0; c < 360 && seam < 0; ++c) {
            bool below = true;
            for (int r = 0; r < rows && below; ++r) below = v[std::size_t(r) * 360 + std::size_t(c)] < base;
            if (below) seam = c;
        }
        if (seam < 0) {
            seam = static_cast<int>(std::floor(reference + 360)) % 360;
            if (seam < 0) seam += 360;
        }
        const std::uint64_t pc = 363, pr = std::uint64_t(rows) + 2;
        std::vector<double> padded(pc * pr, 0);
        for (int r = 0; r < rows; ++r)
            for (int i = 0; i <= 360; ++i)
                padded[std::size_t(r + 1) * pc + std::size_t(i + 1)] = v[std::size_t(r) * 360 + std::size_t((seam + i) % 360)];
        static const double factors[4] = {1, 2.5, 6, 15};
        for (int l = 3; l >= 0; --l) {
            const double threshold = factors[l] * base;
            for (const auto& ring : contours(padded, pc, pr, threshold)) {
                std::vector<Point> deg;
                deg.reserve(ring.size());
                for (const auto& p : ring) deg.push_back({seam - 180 + (p.x - 1) + 0.5, lat_lo + (p.y - 1) + 0.5});
                std::vector<Point> smooth;
                smooth.reserve(deg.size() * 2);
                for (std::size_t i = 0; i < deg.size(); ++i) {
                    const Point& a = deg[i];
                    const Point& b = deg[(i + 1) % deg.size()];
                    smooth.push_back({0.75 * a.x + 0.25 * b.x, 0.75 * a.y + 0.25 * b.y});
                    smooth.push_back({0.25 * a.x + 0.75 * b.x, 0.25 * a.y + 0.75 * b.y});
                }
                double m = 0;
                for (const auto& p : smooth) m += p.x;
                m /= double(smooth.size());
                const double shift = unwrap(m, reference) - m;
                Opening o;
                o.band = static_cast<std::uint8_t>(band);
                o.level = static_cast<std::uint8_t>(l);
                o.threshold = threshold;
                o.outline.reserve(smooth.size());
                for (const auto& p : smooth) o.outline.push_back(project(p.y, p.x + shift));
                for (const Dot* d : mine) {
                    const double lon = unwrap(d->lon, m), lat = d->lat;
                    bool inside = false;
                    for (std::size_t j = 0; j < smooth.size(); ++j) {
                        const Point& pj = smooth[j];
                        const Point& pi = smooth[j == 0 ? smooth.size() - 1 : j - 1];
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
    std::stable_sort(out.begin(), out.end(), [](const Opening& a, const Opening& b) { return a.level < b.level; });
    return out;
}

}  // namespace live_map
