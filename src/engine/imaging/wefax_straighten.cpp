/*
 * Finds places in a received picture where everything below has slipped sideways, and closes or
 * opens the gap there. Rows are reduced to column profiles in blocks of eight, and the three
 * blocks above each block boundary are correlated circularly with the three below. Boundaries
 * whose best match is well off zero pass through several checks before the step is pinned to a
 * single row. The pixels are edited only after all steps are known, so detection works on the
 * unedited image.
 */
#include "engine/imaging/wefax_straighten.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace sig {
namespace straighten_detail {

// Mean darkness (255 minus pixel) per column over rows first to end - 1, less a circular 13-column
// moving average, so broad shading cancels and narrow vertical detail remains. quality is the RMS
// of the result, or NaN when width is not positive.
std::vector<double> column_profile(const std::vector<unsigned char>& image, int width, int first, int end,
                                   double& quality) {
    std::vector<double> m(std::size_t(std::max(width, 0)), 0.0), p(m.size(), 0.0);
    if (width <= 0) {
        quality = std::numeric_limits<double>::quiet_NaN();
        return p;
    }
    const int count = end - first;
    for (int y = first; y < end; ++y) {
        const unsigned char* row = image.data() + std::size_t(y) * std::size_t(width);
        for (int x = 0; x < width; ++x) m[x] += 255.0 - row[x];
    }
    if (count > 0)
        for (double& v : m) v /= count;
    double sum = 0;
    // The double modulo keeps the index in range for negative k and for widths below 6.
    for (int k = -6; k <= 6; ++k) sum += m[std::size_t(((k % width) + width) % width)];
    double squares = 0;
    for (int x = 0; x < width; ++x) {
        p[x] = m[x] - sum / 13.0;
        squares += p[x] * p[x];
        // slide the 13-column window by one
        sum += m[std::size_t((x + 7) % width)] - m[std::size_t(((x - 6) % width + width) % width)];
    }
    quality = std::sqrt(squares / width);
    return p;
}

// Normalised circular correlation of a[i] with b[i + shift], so a positive shift means that b's
// content lies further right. An all-zero input gives 0 instead of a division by zero. b must be
// at least as long as a.
double shifted_correlation(const std::vector<double>& a, const std::vector<double>& b, int shift) {
    const int n = int(a.size());
    if (n == 0) return 0;
    double sum = 0, aa = 0, bb = 0;
    int j = ((shift % n) + n) % n;
    for (int i = 0; i < n; ++i) {
        sum += a[i] * b[j];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
        if (++j == n) j = 0;
    }
    if (aa == 0 || bb == 0) return 0;
    return sum / std::sqrt(aa * bb);
}

// Searches all rotations coarsely in groups of four columns, then refines within 6 columns using
// the full signed profiles. Magnitudes are summed in the coarse pass because the signed values on
// either side of an edge would cancel within a group.
Shift best_shift(const std::vector<double>& a, const std::vector<double>& b) {
    const int n = int(a.size());
    int coarse = 0;
    if (n >= 4) {
        const int m = n / 4;
        std::vector<double> ca(m, 0.0), cb(m, 0.0);
        for (int j = 0; j < m; ++j)
            for (int i = 4 * j; i < 4 * j + 4; ++i) {
                ca[j] += std::abs(a[i]);
                cb[j] += std::abs(b[i]);
            }
        double ma = 0, mb = 0;
        for (int j = 0; j < m; ++j) ma += ca[j], mb += cb[j];
        ma /= m;
        mb /= m;
        for (int j = 0; j < m; ++j) ca[j] -= ma, cb[j] -= mb;
        double best = -std::numeric_limits<double>::infinity();
        int best_s = 0;
        for (int s = 0; s < m; ++s) {
            double sum = 0;
            for (int j = 0; j < m; ++j) sum += cb[(s + j) % m] * ca[j];
            if (sum > best) best = sum, best_s = s;
        }
        // Rotations past half a turn become negative: with n = 1000, best_s = 200 exceeds 125 and
        // becomes -50, giving coarse = -200.
        if (best_s > n / 8) best_s -= m;
        coarse = 4 * best_s;
    }
    Shift r;
    r.best = -std::numeric_limits<double>::infinity();
    for (int s = coarse - 6; s <= coarse + 6; ++s) {
        const double c = shifted_correlation(a, b, s);
        if (c > r.best) r.best = c, r.shift = s;
    }
    r.zero = shifted_correlation(a, b, 0);
    return r;
}

}  // namespace straighten_detail

// For an even count this is the upper middle value: {1, 2, 3, 4} gives 3.
double median_of(std::vector<float> v) {
    if (v.empty()) return 0;
    const std::size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(mid), v.end());
    return v[mid];
}

// Edits image in place and returns the steps, whose line numbers refer to the image before
// editing. Without any step the image is left untouched.
std::vector<WefaxStep> wefax_straighten(std::vector<unsigned char>& image, int width, int lines) {
    using namespace straighten_detail;
    std::vector<WefaxStep> steps;
    if (lines <= 55 || width <= 63 || image.size() < std::size_t(width) * std::size_t(lines)) return steps;
    const bool trace = std::getenv("SIG_WEFAX_DEBUG") != nullptr;
    const int blocks = lines / 8;
    std::vector<std::vector<double>> profile(blocks);
    for (int b = 0; b < blocks; ++b) {
        double quality = 0;
        profile[b] = column_profile(image, width, 8 * b, 8 * b + 8, quality);
        // Nearly featureless blocks are zeroed so that their noise adds nothing to a band; the
        // negated test also catches NaN.
        if (!(quality >= 1.0)) std::fill(profile[b].begin(), profile[b].end(), 0.0);
    }
    auto band = [&](int from) {   // sum of the profiles of blocks from .. from + 2
        std::vector<double> s(std::size_t(width), 0.0);
        for (int b = from; b < from + 3; ++b)
            for (int x = 0; x < width; ++x) s[x] += profile[b][x];
        return s;
    };
    struct Candidate {
        int boundary;
        int shift;
        double best, zero, gain;
    };
    std::vector<Candidate> candidates;
    std::vector<double> zero_at(std::size_t(std::max(blocks, 0)), 0.0);
    for (int k = 3; k <= blocks - 3; ++k) {
        const Shift s = best_shift(band(k - 3), band(k));
        zero_at[k] = s.zero;
        if (trace)
            std::fprintf(stderr, "straighten: boundary %d (line %d) shift %d best %.3f zero %.3f\n", k, 8 * k, s.shift,
                         s.best, s.zero);
        if (std::abs(s.shift) > 14 && s.best - s.zero >= 0.2 &&
            (s.best >= 0.4 || (s.best >= 0.25 && (s.zero < 0 || s.best >= 2 * s.zero))))
            candidates.push_back({k, s.shift, s.best, s.zero, s.best - s.zero});
    }
    std::vector<Candidate> kept;
    for (const Candidate& c : candidates) {
        bool dropped = false;
        // One slip shows up at several neighbouring boundaries, so only the strongest of similar
        // candidates survives, the earlier one on a tie.
        for (const Candidate& o : candidates) {
            if (&o == &c) continue;
            if (std::abs(o.boundary - c.boundary) <= 2 && std::abs(o.shift - c.shift) <= 3 &&
                (o.gain > c.gain || (o.gain == c.gain && o.boundary < c.boundary)))
                dropped = true;
        }
        if (!dropped) kept.push_back(c);
    }
    for (const Candidate& c : kept) {
        const int k = c.boundary;
        std::vector<float> context;
        // Unshifted correlation must be reasonable around the step, or the picture has too little
        // vertical continuity to judge by. Closer boundaries are left out because their bands may
        // straddle the step itself.
        for (int l = 3; l <= blocks - 3; ++l)
            if (std::abs(l - k) >= 4 && std::abs(l - k) <= 8) context.push_back(float(zero_at[l]));
        if (context.size() < 3 || median_of(context) < 0.2) continue;
        const std::vector<double> before = band(k - 3);
        // A repeating pattern matches itself when shifted, so the match across the boundary must
        // beat this self-match by 0.15.
        const double self = shifted_correlation(before, before, c.shift);
        if (trace)
            std::fprintf(stderr, "straighten: candidate line %d shift %d best %.3f zero %.3f self %.3f\n", 8 * k, c.shift,
                         c.best, c.zero, self);
        if (!(self + 0.15 <= c.best)) continue;
        // band(k + 3) reads blocks up to k + 5. The same shift must still hold there, which rules
        // out a brief disturbance.
        if (!(k + 5 < blocks)) continue;
        const Shift s2 = best_shift(before, band(k + 3));
        if (std::abs(s2.shift - c.shift) > 3 || s2.best - s2.zero < 0.1) continue;
        std::vector<double> d;
        const int first = 8 * k - 8;
        // Scores each of the 16 rows around the boundary: positive where it fits the shifted
        // position better, negative where it fits the old one.
        for (int r = first; r < std::min(8 * k + 8, lines); ++r) {
            double q = 0;
            const std::vector<double> p = column_profile(image, width, r, r + 1, q);
            d.push_back(shifted_correlation(before, p, c.shift) - shifted_correlation(before, p, 0));
        }
        double total = 0;
        for (double v : d) total += v;
        // split m: sum(d[i >= m]) - sum(d[i < m]) = total - 2 × prefix(m)
        double prefix = 0, best = -std::numeric_limits<double>::infinity();
        int split = 0;
        // The best split has negative scores before it and positive ones after. For d = {-1, -1,
        // 1, 1} the total is 0, and m = 2 has prefix -2 and score 4.
        for (int m = 0; m <= int(d.size()); ++m) {
            const double score = total - 2 * prefix;
            if (score > best) best = score, split = m;
            if (m < int(d.size())) prefix += d[m];
        }
        steps.push_back({first + split, c.shift, c.gain});
    }
    const std::size_t size = std::size_t(width) * std::size_t(lines);
    // Last step first, because each edit moves every later pixel and would displace the steps
    // still to be applied below it.
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        const std::size_t at = std::min(image.size(), std::size_t(it->line) * std::size_t(width));
        // The image is treated as one pixel stream: removing 20 pixels at the start of a row pulls
        // that row and all following ones 20 columns left, across row ends.
        if (it->shift > 0) {
            const std::size_t n = std::min(std::size_t(it->shift), image.size() - at);
            image.erase(image.begin() + std::ptrdiff_t(at), image.begin() + std::ptrdiff_t(at + n));
        } else if (it->shift < 0) {
            image.insert(image.begin() + std::ptrdiff_t(at), std::size_t(-it->shift), 255);
        }
        // Restores exactly width × lines pixels, padding the end with white or cutting off the
        // overflow.
        image.resize(size, 255);
    }
    return steps;
}

}  // namespace sig
