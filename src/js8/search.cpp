// Candidate search: a spectrogram of the period correlated with the three Costas
// arrays, and the noise baseline the demodulator's SNR is measured against.
#include <algorithm>
#include <cmath>
#include <limits>

#include "js8/pipeline.hpp"

namespace GFSK8 {

namespace {

constexpr double kNodes[6] = {0.01703708685546579, 0.1464466094067262, 0.3705904774487296,
                              0.6294095225512704,  0.8535533905932737, 0.9829629131445342};

// Degree-5 polynomial through six points, by Gaussian elimination with partial pivoting.
std::array<double, 6> fit_polynomial(const double* x, const double* y) {
    double a[6][7];
    for (int r = 0; r < 6; ++r) {
        double p = 1.0;
        for (int c = 0; c < 6; ++c) {
            a[r][c] = p;
            p *= x[r];
        }
        a[r][6] = y[r];
    }
    for (int col = 0; col < 6; ++col) {
        int best = col;
        for (int r = col + 1; r < 6; ++r)
            if (std::fabs(a[r][col]) > std::fabs(a[best][col])) best = r;
        if (best != col)
            for (int c = 0; c < 7; ++c) std::swap(a[best][c], a[col][c]);
        if (std::fabs(a[col][col]) < 1e-14) continue;
        for (int r = col + 1; r < 6; ++r) {
            const double f = a[r][col] / a[col][col];
            for (int c = col; c < 7; ++c) a[r][c] -= f * a[col][c];
        }
    }
    std::array<double, 6> coef{};
    for (int r = 5; r >= 0; --r) {
        if (std::fabs(a[r][r]) < 1e-14) {
            coef[r] = 0.0;
            continue;
        }
        double s = a[r][6];
        for (int c = r + 1; c < 6; ++c) s -= a[r][c] * coef[c];
        coef[r] = s / a[r][r];
    }
    return coef;
}

// Least normalised sync a candidate needs.
constexpr float kCandidateLevel = 1.5f;

// max(p, q) that yields q unless p is strictly greater, so a NaN in second place carries.
float pick(float p, float q) { return p > q ? p : q; }

// The Costas tones' power over the mean power of the other six of the seven tones
// (`all` holds all seven).
float costas_ratio(float tone, float all) { return tone / ((all - tone) / 6.0f); }

// Start of a frame whose first Costas symbol the lag's column measures, in seconds after
// the start delay. A column's window spans two symbols from its first sample and is
// centred on the symbol that starts two steps later; the lag counts from the start
// delay rounded down to steps. (Half a step past the lag instead starts candidates a
// quarter to three eighths of a symbol early, beyond the demodulator's reach of a
// quarter symbol in B and C.)
template <class M> float candidate_dt(int lag) {
    return static_cast<float>(lag + M::lag_offset + 2) * M::step_seconds - M::start_delay;
}

}  // namespace

std::pair<int, int> search_band(int lo, int hi, float df) {
    const int w = hi - lo;
    int ia, ib;
    if (lo < 100) {
        ia = round_half_away(100.0f / df);
        const int f = w > 99 ? std::min(hi, 4910) : w + 100;
        ib = round_half_away(static_cast<float>(f) / df);
    } else if (hi <= 4910) {
        ia = std::max(0, round_half_away(static_cast<float>(lo) / df));
        ib = round_half_away(static_cast<float>(hi) / df);
    } else {
        ib = round_half_away(4910.0f / df);
        const int f = w > 99 ? lo : 4910 - w;
        ia = std::max(0, round_half_away(static_cast<float>(f) / df));
    }
    return {ia, ib};
}

template <class M> std::vector<SyncCandidate> find_candidates(Pipeline<M>& p, int low, int high, int reference_hz) {
    constexpr int S = M::Ns;
    constexpr int H = M::columns;
    constexpr float df = M::bin_hz;
    const Costas& costas = costas_of<M>();

    // 1. Spectrogram, one row per bin: windowed transforms of two symbols, a quarter
    //    symbol apart. Columns past the last full window stay zero.
    std::fill(p.avg.begin(), p.avg.end(), 0.0f);
    auto* in = reinterpret_cast<float*>(p.spec_buf.data());
    for (int j = 0; j < M::computed; ++j) {
        const float* x = p.samples.data() + static_cast<std::size_t>(j) * M::step;
        for (int n = 0; n < 2 * S; ++n) in[n] = x[n] * p.window[n];
        p.plan_spec.run();
        for (int k = 0; k < S; ++k) {
            const float power = std::norm(p.spec_buf[k]);
            p.spectrogram[static_cast<std::size_t>(k) * H + j] = power;
            p.avg[k] += power;
        }
    }

    // 2. Band.
    const auto [ia, ib] = search_band(low, high, df);

    // 3. Baseline: a polynomial through the 10th percentiles of six windows of
    //    500..2500 Hz, stretched over the band.
    constexpr int N = M::baseline_points;
    constexpr int first = M::baseline_first;
    std::vector<float> db(N);
    for (int i = 0; i < N; ++i) db[i] = 10.0f * std::log10(p.avg[first + i]);
    double xs[6], ys[6];
    std::vector<float> part;
    for (int k = 0; k < 6; ++k) {
        const int c = static_cast<int>(std::lround(kNodes[k] * N));
        const int a = std::max(c - M::node_half, 0), b = std::min(c + M::node_half, N);
        part.assign(db.begin() + a, db.begin() + b);
        const std::size_t rank = (10 * part.size()) / 100;
        std::nth_element(part.begin(), part.begin() + static_cast<std::ptrdiff_t>(rank), part.end());
        ys[k] = part[rank];
        xs[k] = kNodes[k] * N;
    }
    const auto coef = fit_polynomial(xs, ys);
    std::fill(p.avg.begin(), p.avg.end(), 0.0f);
    p.candidates.clear();
    if (ib < ia) return {};
    for (int k = 0; k <= ib - ia; ++k) {
        const float x = static_cast<float>((N - 1) * k) / static_cast<float>(ib - ia);
        double v = 0.0;
        for (int c = 5; c >= 0; --c) v = v * x + coef[c];
        p.avg[ia + k] = static_cast<float>(v) + 0.65f;
    }

    // 4. Sync of each bin over the lag range. The power of the seven tones of a bin
    //    at a column is needed for every lag: sum it once.
    for (int i = ia; i <= ib; ++i) {
        float* sum = p.tone_sums.data() + static_cast<std::size_t>(i) * H;
        for (int c = 0; c < H; ++c) {
            float all = 0.0f;
            for (int r = 0; r < 7; ++r) all += p.spectrogram[static_cast<std::size_t>(i + 2 * r) * H + c];
            sum[c] = all;
        }
    }
    const auto sync_at = [&](int i, int j) {
        const float* sum = p.tone_sums.data() + static_cast<std::size_t>(i) * H;
        const int m = j + M::lag_offset;
        float t[3] = {0, 0, 0}, t0[3] = {0, 0, 0};
        for (int b = 0; b < 3; ++b)
            for (int n = 0; n < 7; ++n) {
                const int c = m + 144 * b + 4 * n;
                if (c < 0 || c > H - 1) continue;
                t[b] += p.spectrogram[static_cast<std::size_t>(i + 2 * costas[7 * b + n]) * H + c];
                t0[b] += sum[c];
            }
        const float abc = costas_ratio(t[0] + t[1] + t[2], t0[0] + t0[1] + t0[2]);
        const float ab = costas_ratio(t[0] + t[1], t0[0] + t0[1]);
        const float bc = costas_ratio(t[1] + t[2], t0[1] + t0[2]);
        return pick(bc, pick(ab, abc));
    };
    for (int i = ia; i <= ib; ++i) {
        float best = -std::numeric_limits<float>::infinity();
        int best_lag = -M::lag_range;
        for (int j = -M::lag_range; j <= M::lag_range; ++j) {
            const float sync = sync_at(i, j);
            if (sync > best) {
                best = sync;
                best_lag = j;
            }
        }
        p.candidates.push_back({static_cast<float>(i) * df, candidate_dt<M>(best_lag), best});
    }

    // 5. Normalise by the 40th percentile of the syncs.
    const std::size_t n = p.candidates.size();
    {
        std::vector<float> syncs(n);
        for (std::size_t i = 0; i < n; ++i) syncs[i] = p.candidates[i].sync;
        const std::size_t rank = (4 * n) / 10;
        std::nth_element(syncs.begin(), syncs.begin() + static_cast<std::ptrdiff_t>(rank), syncs.end());
        const float q = syncs[rank];
        if (q != 0.0f)
            for (auto& c : p.candidates) c.sync /= q;
    }

    // 6. Largest sync first (NaN last, so the walk below ends where it starts).
    std::sort(p.candidates.begin(), p.candidates.end(), [](const SyncCandidate& a, const SyncCandidate& b) {
        if (std::isnan(a.sync)) return false;
        if (std::isnan(b.sync)) return true;
        return a.sync > b.sync;
    });

    // 7. Select, marking the later neighbours of each selected candidate in frequency.
    std::vector<SyncCandidate> out;
    std::vector<char> taken(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (out.size() >= 300) break;
        if (taken[i]) continue;
        const float s = p.candidates[i].sync;
        if (!(s >= kCandidateLevel)) break;
        out.push_back(p.candidates[i]);
        for (std::size_t k = i + 1; k < n; ++k)
            if (std::fabs(p.candidates[k].freq - p.candidates[i].freq) <= static_cast<float>(M::merge_hz)) taken[k] = 1;
    }

    // 8. Nearest the reference frequency first.
    const float q = static_cast<float>(reference_hz);
    std::stable_sort(out.begin(), out.end(), [q](const SyncCandidate& a, const SyncCandidate& b) {
        const float da = std::fabs(a.freq - q), dbv = std::fabs(b.freq - q);
        const bool na = da < 10.0f, nb = dbv < 10.0f;
        if (na != nb) return na;
        if (da != dbv) return da < dbv;
        return a.freq < b.freq;
    });
    return out;
}

template <class M> float costas_sync_power(const Pipeline<M>& p, int i0, float f) {
    constexpr int n = M::D;
    constexpr float step = static_cast<float>(2.0 * M_PI / M::R);
    std::array<cf, n> r;
    if (f == 0.0f) {
        r.fill(cf(1.0f, 0.0f));
    } else {
        r[0] = cf(1.0f, 0.0f);
        float ph = 0.0f;
        for (int k = 1; k < n; ++k) {
            ph += f * step;
            ph = std::fmod(ph, kTwoPi);
            if (ph < 0.0f) ph += kTwoPi;
            r[k] = cf(std::cos(ph), std::sin(ph));
        }
    }
    float power = 0.0f;
    for (int d = 0; d < 3; ++d)
        for (int s = 0; s < 7; ++s) {
            const int q = i0 + 36 * n * d + n * s;
            if (q < 0 || q > 78 * n) continue;
            float zr = 0.0f, zi = 0.0f;
            const auto& ref = p.costas_ref[d][s];
            for (int k = 0; k < n; ++k) {
                // reference times ramp, then conjugated
                const float rr = ref[k].real() * r[k].real() - ref[k].imag() * r[k].imag();
                const float ri = ref[k].real() * r[k].imag() + ref[k].imag() * r[k].real();
                const cf y = p.down[q + k];
                zr += y.real() * rr + y.imag() * ri;
                zi += y.imag() * rr - y.real() * ri;
            }
            power += zr * zr + zi * zi;
        }
    return power;
}

#define GFSK8_SEARCH(M)                                                                         \
    template std::vector<SyncCandidate> find_candidates<M>(Pipeline<M>&, int, int, int); \
    template float costas_sync_power<M>(const Pipeline<M>&, int, float);
GFSK8_SEARCH(Mode0)
GFSK8_SEARCH(Mode1)
GFSK8_SEARCH(Mode2)
GFSK8_SEARCH(Mode4)
GFSK8_SEARCH(Mode8)

}  // namespace GFSK8
