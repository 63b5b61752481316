// The detector's periodic classification: which mode a track carries.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <tuple>

#include "engine/analysis/detector_impl.hpp"

namespace sig {

using namespace measure;

namespace {

constexpr int min_history = 14400;  // 1.2 s
constexpr double olivia_confirm_s = 6;
constexpr double olivia_margin_hz = 500;
constexpr double group_min_line_db = 10;
// A CW sender measured up to 50 WPM: a 40 WPM hand's shorter dots measure faster, and
// such a fast track needs its dashes to be CW (an Olivia tone keys single symbols).
constexpr double cw_max_wpm = 40, cw_max_measured_wpm = 50, cw_min_dash_share = 0.25, cw_fast_max_width_hz = 40;
// A slow hand measured down to 4 WPM, the slowest the CW decoder follows: a 5 WPM hand's
// dots often measure a little long. Two seconds hold only a character or two of slow Morse;
// its keying is then read over up to 12 s of the track.
constexpr double cw_min_wpm = 4, cw_slow_window_s = 12;
// A Morse station closer than this reaches into a narrow carrier's view; the steep view that
// shuts it out has this many taps at 500 samples a second (its edge about 27 Hz wide).
constexpr double isolation_reach_hz = 150;
constexpr std::size_t isolation_taps = 101;
// A steady carrier's own line holds this share of the power in its view at least, and its
// envelope there swings less than this (noise alone 13 dB, Morse keying 20 dB and more).
constexpr double steady_min_coherence = 0.7, steady_max_depth_db = 10;
// The weaker of the two lines holds a tenth of the other's power at least: a Morse station
// keyed half the time at the carrier's level shows a line 7 dB under it, one 13 dB over the
// carrier a line 6 dB over it (noise in a narrow view keys like Morse now and then, its lines
// 15 dB and more under a weak PSK idle's tone).
constexpr double keyed_line_share = 0.1;
// How closely the carrier's envelope may follow the keyed one's (noise alone gives about 0.05).
constexpr double cw_max_off_band_follow = 0.3;
constexpr double picture_sideband_hz = 700;  // either side of a picture, for its sharp steps
// A gap the occupied span bridges in the long spectrum: in two seconds of random symbols a
// run of two or three tones of a wide comb is often never sent.
constexpr double long_gap_hz = 100;
constexpr double long_gap_min_span_hz = 700;
constexpr double olivia_max_squared_share = 0.12;  // Olivia squares to 0.02 (8 tones), 0.06 at most (4)

// The power envelopes of the two tones of an FSK pair move against each other; those of two
// separate keyed signals do not.
constexpr double fsk_tone_correlation = -0.2;
// An FSK transmitter sends one of its tones at every moment: exactly one of them is on but
// at the changes of tone (and where noise flips one near the threshold). Two stations keyed
// on their own are both off or both on for half the time (each keys about half of it).
constexpr double fsk_least_turns = 0.72;

void raise(double& score, double value) { score = std::max(score, value); }

// The power envelope of the audio around `hz`, a `cutoff` Hz view (500 samples a second).
std::vector<float> envelope(const float* audio, int count, double hz, double cutoff = 40) {
    auto z = mix_decimate(audio, count, hz, 24, cutoff);
    std::vector<float> p(z.samples.size());
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = std::norm(z.samples[i]);
    return p;
}

// The share of moments at which exactly one of two power envelopes is on (over the middle,
// in ratio, of its own pauses and marks); 0 when either does not key.
double turns(const std::vector<float>& a, const std::vector<float>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    if (n < 10) return 0;
    auto threshold = [&](const std::vector<float>& v) {
        std::vector<float> s(v.begin(), v.begin() + long(n));
        std::sort(s.begin(), s.end());
        const double low = std::max(double(s[n / 5]), 1e-12), high = s[n * 19 / 20];
        return high < 4 * low ? -1.0 : std::sqrt(low * high);
    };
    const double ta = threshold(a), tb = threshold(b);
    if (ta < 0 || tb < 0) return 0;
    std::size_t one = 0;
    for (std::size_t i = 0; i < n; ++i) one += (a[i] > ta) != (b[i] > tb);
    return double(one) / double(n);
}

// Pearson correlation of two series of equal length; 0 when either is flat.
double correlation(const std::vector<float>& a, const std::vector<float>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    if (n < 2) return 0;
    double ma = 0, mb = 0;
    for (std::size_t i = 0; i < n; ++i) ma += a[i], mb += b[i];
    ma /= double(n), mb /= double(n);
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ab += (a[i] - ma) * (b[i] - mb);
        aa += (a[i] - ma) * (a[i] - ma);
        bb += (b[i] - mb) * (b[i] - mb);
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// The share of the moments at which one tone of an FSK pair (centre ± shift/2) holds at
// least three times the power of the other, each seen through a 45 Hz view. Noise alone
// gives about a half; FSK keying most of the time but at its changes of tone.
double tone_dominance(const float* audio, int count, double centre, double shift) {
    const auto lower = envelope(audio, count, centre - shift / 2, 45), upper = envelope(audio, count, centre + shift / 2, 45);
    const std::size_t n = std::min(lower.size(), upper.size());
    if (n == 0) return 0;
    std::size_t clear = 0;
    for (std::size_t i = 0; i < n; ++i) clear += lower[i] >= 3 * upper[i] || upper[i] >= 3 * lower[i];
    return double(clear) / double(n);
}

// How far the component of `p` (sampled at `rate`) at exactly `hz` stands over what the
// same power spread evenly would give there, dB: the whole series integrated coherently at
// the known rate, where the line search of the keying spectrum takes the largest of several
// bins and so reads noise high. A keying line at the symbol rate of a PSK signal shows 15 dB
// and more; a rate the keying does not hold, a few dB at most.
double exact_line_db(const std::vector<float>& p, double rate, double hz) {
    const std::size_t n = p.size();
    if (n < 16) return -100;
    double mean = 0;
    for (float v : p) mean += v;
    mean /= double(n);
    std::complex<double> sum = 0;
    double variance = 0;
    const std::complex<double> step = std::polar(1.0, -2 * M_PI * hz / rate);
    std::complex<double> phasor = 1;
    for (float v : p) {
        sum += (double(v) - mean) * phasor;
        variance += (double(v) - mean) * (double(v) - mean);
        phasor *= step;
    }
    return variance > 0 ? 10 * std::log10(std::norm(sum) / variance + 1e-30) : -100;
}

struct KeyingStats {
    int transitions = 0;
    double duty = 0, depth_db = 0, mark_cv = 0, space_cv = 0, median_space = 0;
    std::vector<double> marks, spaces;
};

double cv_of(const std::vector<double>& v) {
    if (v.size() < 2) return 0;
    double mean = 0;
    for (double x : v) mean += x;
    mean /= double(v.size());
    if (mean <= 0) return 0;
    double var = 0;
    for (double x : v) var += (x - mean) * (x - mean);
    return std::sqrt(var / double(v.size() - 1)) / mean;
}

KeyingStats keying_stats(const std::vector<float>& P, double rate) {
    KeyingStats k;
    if (P.size() < 16) return k;
    std::vector<float> scratch = P;
    const double hi = quantile(scratch, 0.9);
    const double lo = quantile(scratch, 0.1);
    k.depth_db = 10 * std::log10(hi + 1e-30) - 10 * std::log10(std::max(lo, 1e-6 * hi) + 1e-30);
    bool on = P[0] > 0.35 * hi;
    std::size_t previous = 0, on_count = 0;
    bool first_change = true;
    for (std::size_t i = 1; i < P.size(); ++i) {
        const bool was = on;
        if (on && P[i] <= 0.12 * hi) on = false;
        else if (!on && P[i] > 0.35 * hi) on = true;
        if (on != was) {
            ++k.transitions;
            if (!first_change) (was ? k.marks : k.spaces).push_back(double(i - previous) / rate);
            first_change = false;
            previous = i;
        }
        if (on) ++on_count;
    }
    k.duty = double(on_count) / double(P.size());
    k.mark_cv = cv_of(k.marks);
    k.space_cv = cv_of(k.spaces);
    if (!k.spaces.empty()) {
        std::vector<double> s = k.spaces;
        std::nth_element(s.begin(), s.begin() + long(s.size() / 2), s.end());
        k.median_space = s[s.size() / 2];
    }
    return k;
}

// Marks of a Morse sender: a fair share about three dot lengths `u` long (its dashes) and
// few about two (runs of an Olivia tone at the same rate come 1, 2, 3 symbols long, the
// longer the rarer).
bool morse_marks(const std::vector<double>& marks, double u) {
    const auto in = [&](double lo, double hi) {
        return double(std::count_if(marks.begin(), marks.end(), [&](double x) { return x >= lo * u && x < hi * u; }));
    };
    const double dashes = in(2.4, 3.8), doubles = in(1.6, 2.4);
    return !marks.empty() && dashes >= cw_min_dash_share * double(marks.size()) && doubles <= 0.5 * dashes;
}

// `z` narrowed to `isolate_hz` with a steep edge (a view's own edge spans about 190 Hz).
void isolate(Baseband& z, double isolate_hz) {
    if (z.samples.size() <= isolation_taps) return;
    std::vector<double> h(isolation_taps);
    double sum = 0;
    for (std::size_t k = 0; k < h.size(); ++k) {
        const double m = double(h.size() - 1), x = 2 * isolate_hz * (double(k) - m / 2) / z.rate;
        const double blackman = 0.42 - 0.5 * std::cos(2 * M_PI * double(k) / m) + 0.08 * std::cos(4 * M_PI * double(k) / m);
        h[k] = blackman * (std::abs(x) < 1e-12 ? 1.0 : std::sin(M_PI * x) / (M_PI * x));
        sum += h[k];
    }
    std::vector<std::complex<float>> narrow(z.samples.size() - h.size() + 1);
    for (std::size_t i = 0; i < narrow.size(); ++i) {
        std::complex<double> acc = 0;
        for (std::size_t k = 0; k < h.size(); ++k) acc += h[k] / sum * std::complex<double>(z.samples[i + k]);
        narrow[i] = std::complex<float>(acc);
    }
    z.samples = std::move(narrow);
}

std::vector<float> power_of(const Baseband& z) {
    std::vector<float> p(z.samples.size());
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = std::norm(z.samples[i]);
    return p;
}

// The power envelope of one narrow carrier at `hz`, `w` Hz wide, through the view the
// carrier tests use, and its rate. With `isolate_hz` the view is narrowed further, to that
// cut-off with a steep edge.
std::pair<std::vector<float>, double> carrier_envelope(const float* audio, int count, double hz, double w,
                                                       double isolate_hz = 0) {
    auto z = mix_decimate(audio, count, hz, 24, std::max(45.0, 0.6 * w + 20));
    if (isolate_hz > 0) isolate(z, isolate_hz);
    return {power_of(z), z.rate};
}

// The sum of `z` against a line at `hz` (its complex amplitude times the length).
std::complex<double> line_sum(const Baseband& z, double hz) {
    std::complex<double> acc = 0;
    const std::complex<double> turn = std::polar(1.0, -2 * M_PI * hz / z.rate);
    std::complex<double> at = 1;
    for (const auto& v : z.samples) {
        acc += std::complex<double>(v) * at;
        at *= turn;
    }
    return acc;
}

// A steady carrier beside a keyed one: the keyed one's frequency (offset from the view's
// centre) with its keying, read with the carrier taken out.
struct KeyedBeside {
    bool found = false;
    double keyed_hz = 0, steady_hz = 0;
    KeyingStats keying;
};

// `z` with a steady line at about `hz` (found to 0.05 Hz) taken out, mixed from `to_hz` to
// 0 Hz and narrowed to `isolate_hz`.
Baseband without_line(const Baseband& z, double hz, double to_hz, double isolate_hz) {
    double best = hz, best_power = -1;
    for (double f = hz - 1; f <= hz + 1; f += 0.05)
        if (const double p = std::norm(line_sum(z, f)); p > best_power) best_power = p, best = f;
    const std::complex<double> a = line_sum(z, best) / double(z.samples.size());
    Baseband out{std::vector<std::complex<float>>(z.samples.size()), z.rate};
    for (std::size_t i = 0; i < z.samples.size(); ++i) {
        const double t = double(i) / z.rate;
        const auto v = std::complex<double>(z.samples[i]) - a * std::polar(1.0, 2 * M_PI * best * t);
        out.samples[i] = std::complex<float>(v * std::polar(1.0, -2 * M_PI * to_hz * t));
    }
    isolate(out, isolate_hz);
    return out;
}

// The envelope over the level its keying reaches near each moment: the strongest within
// `span_s` either side, never less than 16 times the noise's mean (the lowest tenth of a
// noise envelope lies below 0.105 of its mean). A fade of 10 or 20 dB over a second or two
// leaves its marks marks, where one level over the whole stretch loses those at the bottom.
std::vector<float> levelled(const std::vector<float>& P, double rate, double span_s = 0.4) {
    std::vector<float> scratch = P;
    const double floor = 16 * quantile(scratch, 0.1) / 0.105;
    const long n = long(P.size()), span = std::max(1L, std::lround(span_s * rate));
    std::vector<float> out(P.size());
    std::deque<long> peaks;  // indexes of falling values, the strongest in reach first
    for (long i = 0, next = 0; i < n; ++i) {
        for (; next < n && next <= i + span; ++next) {
            while (!peaks.empty() && P[std::size_t(peaks.back())] <= P[std::size_t(next)]) peaks.pop_back();
            peaks.push_back(next);
        }
        while (peaks.front() < i - span) peaks.pop_front();
        const double level = std::max(double(P[std::size_t(peaks.front())]), floor);
        out[std::size_t(i)] = level > 0 ? float(P[std::size_t(i)] / level) : 0.0f;
    }
    return out;
}

// Too few elements to judge the keying by.
bool too_few_elements(const KeyingStats& k) { return k.transitions < 6 || k.marks.size() < 5 || k.spaces.size() < 3; }

// The dot length (s) when the keying is Morse for a track `w` Hz wide: marks and spaces in
// the proportions of dots, dashes and gaps at a sender's speed; 0 when it is not.
double cw_dot(const KeyingStats& k, double w) {
    if (too_few_elements(k) || k.duty < 0.08 || k.duty > 0.92 || k.depth_db < 12) return 0;
    std::vector<double> m = k.marks;
    std::sort(m.begin(), m.end());
    const double u = m[m.size() / 5];
    if (!(u > 0 && 1.2 / u >= cw_min_wpm &&
          (1.2 / u <= cw_max_wpm || (1.2 / u <= cw_max_measured_wpm && w <= cw_fast_max_width_hz && morse_marks(m, u)))))
        return 0;
    std::size_t in_marks = 0, in_spaces = 0;
    double longest = 0;
    for (double x : k.marks) in_marks += x >= 0.5 * u && x <= 4.5 * u;
    for (double x : k.spaces) {
        in_spaces += x >= 0.5 * u && x <= 10.5 * u;
        longest = std::max(longest, x);
    }
    // A pause far over a word gap is a Farnsworth sender's spacing, or a fade's bottom that
    // swallowed marks: then Morse's own dashes must show between the pauses.
    const bool morse = in_marks >= 0.7 * double(k.marks.size()) && in_spaces >= 0.6 * double(k.spaces.size()) &&
                       (longest <= 12 * u || morse_marks(m, u));
    return morse ? u : 0;
}

void set_fax(Track& track) {
    track.shape = shape_band;
    track.audio_hz = track.smoothed_hz = 1900;
    track.bandwidth_hz = 800;
    track.low_hz = 1500;
    track.high_hz = 2300;
    track.mode = SignalMode::WEFAX;
    track.variant.clear();
    track.symbol_rate = 0;
    track.tone_count = 0;
}

bool comb_usable(const CombFit& fit, bool tones_over_three) {
    const bool tones_ok = tones_over_three ? fit.tones > 3 : fit.tones >= 4;
    return tones_ok && fit.contrast_db >= 1.5 && fit.peaks >= fit.tones / 2 && fit.peaks <= 2 * fit.tones + 2;
}

// The comb fit over lo..hi of `db`. Over a wide band a few coarse teeth can show more
// contrast by chance than the true fine comb; when the fit has far more peaks than teeth,
// finer spacings are tried.
CombFit fit_comb(const std::vector<float>& db, double bin_hz, double lo, double hi, bool tones_over_three) {
    auto fit = comb_analysis(db, bin_hz, lo, hi);
    while (fit.tones > 0 && !comb_usable(fit, tones_over_three) && fit.peaks > 2 * fit.tones + 2 && fit.spacing_hz > 16)
        fit = comb_analysis(db, bin_hz, lo, hi, fit.spacing_hz / 2);
    return fit;
}

}  // namespace

std::string rtty_baud_text(double baud) {
    char buf[32];
    if (std::abs(baud - std::round(baud)) <= 0.01) std::snprintf(buf, sizeof buf, "%d", int(std::lround(baud)));
    else std::snprintf(buf, sizeof buf, "%.2f", baud);
    return buf;
}

int Detector::Impl::history_tail(int count) {
    count = std::clamp(count, 0, history_fill);
    slow_scratch.resize(count);
    const int size = int(history.size());
    for (int i = 0; i < count; ++i) slow_scratch[i] = history[(history_write - count + i + 2 * size) % size];
    return count;
}

const std::vector<float>& Detector::Impl::long_spectrum(const float* audio, int count) {
    if (long_db_frame == frame_counter && long_db_count == count && !long_db.empty()) return long_db;
    std::vector<double> sum(half + 1, 0.0);
    int frames = 0;
    for (int at = 0; at + n <= count; at += hop, ++frames) {
        float* in = frame_fft.input();
        for (int i = 0; i < n; ++i) in[i] = audio[at + i] * window[i];
        frame_fft.run();
        const float scale = 4.0f / float(n);
        const auto* X = frame_fft.output();
        for (int k = 0; k <= half; ++k) sum[k] += std::norm(X[k] * scale);
    }
    long_db.assign(half + 1, -300.0f);
    if (frames > 0)
        for (int k = 0; k <= half; ++k) long_db[k] = float(10 * std::log10(sum[k] / frames + 1e-30));
    long_db_frame = frame_counter;
    long_db_count = count;
    return long_db;
}

std::pair<int, int> Detector::Impl::occupied_span(const std::vector<float>& spectrum_db, double lo_hz, double hi_hz, double gap_hz) const {
    const int from = std::max(int(std::floor(lo_hz / bin_hz)), band_first);
    const int to = std::min(int(std::ceil(hi_hz / bin_hz)), band_last);
    int p = from;
    for (int k = from; k <= to; ++k)
        if (spectrum_db[k] > spectrum_db[p]) p = k;
    const double threshold = spectrum_db[p] - 10;
    const int gap = int(std::lround(gap_hz / bin_hz));
    int l = p, r = p;
    for (bool moved = true; moved;) {
        moved = false;
        for (int k = l - 1; k >= std::max(l - gap, band_first); --k)
            if (spectrum_db[k] >= threshold) {
                l = k;
                moved = true;
                break;
            }
    }
    for (bool moved = true; moved;) {
        moved = false;
        for (int k = r + 1; k <= std::min(r + gap, band_last); ++k)
            if (spectrum_db[k] >= threshold) {
                r = k;
                moved = true;
                break;
            }
    }
    return {l, r};
}

// The two strongest lines within 55 Hz of a narrow carrier's centre, 12 Hz or more apart:
// when one keys like Morse with the other taken out, and the other holds steady with the
// first taken out, the first is a Morse station and the other a carrier beside it, wherever
// the ridge of the two put the track.
KeyedBeside keyed_beside_steady(const float* audio, int count, double hz, double w) {
    KeyedBeside out;
    const auto z = mix_decimate(audio, count, hz, 24, 75);
    if (z.samples.size() < 4 * isolation_taps) return out;
    constexpr double reach = 55, step = 0.5, apart = 12;
    std::vector<double> level;
    for (double f = -reach; f <= reach + 1e-9; f += step) level.push_back(std::norm(line_sum(z, f)));
    auto at = [&](std::size_t i) { return -reach + step * double(i); };
    const std::size_t first = std::size_t(std::max_element(level.begin(), level.end()) - level.begin());
    std::size_t second = level.size();
    for (std::size_t i = 1; i + 1 < level.size(); ++i)
        if (std::abs(at(i) - at(first)) >= apart && level[i] >= level[i - 1] && level[i] >= level[i + 1] &&
            level[i] >= keyed_line_share * level[first] && (second == level.size() || level[i] > level[second]))
            second = i;
    if (second == level.size()) return out;
    const double iso = std::clamp(std::abs(at(first) - at(second)) / 2, 8.0, 45.0);
    KeyingStats k[2];
    double dot[2], coherence[2];
    std::vector<float> p[2];
    for (int j = 0; j < 2; ++j) {
        const double mine = at(j ? second : first), other = at(j ? first : second);
        const auto view = without_line(z, other, mine, iso);
        p[j] = power_of(view);
        k[j] = keying_stats(p[j], view.rate);
        dot[j] = cw_dot(k[j], w);
        // A carrier's phase holds: one line carries its power (a PSK signal's two lines
        // reverse, a keyed one's power is in its marks' sidebands too).
        double total = 0, line = 0;
        for (const auto& v : view.samples) total += std::norm(v);
        for (double f = -0.3; f <= 0.3; f += 0.05) line = std::max(line, std::norm(line_sum(view, f)));
        coherence[j] = total > 0 ? line / (total * double(view.samples.size())) : 0;
    }
    // The two lines of a PSK signal rise and fall together (its idle and its data); a carrier
    // beside a Morse station does not follow the station's key.
    if (std::abs(correlation(p[0], p[1])) >= cw_max_off_band_follow) return out;
    for (int j = 0; j < 2; ++j)
        if (dot[j] > 0 && k[j].depth_db >= 20 && dot[1 - j] <= 0 && k[1 - j].depth_db < steady_max_depth_db &&
            coherence[1 - j] >= steady_min_coherence) {
            out.found = true;
            out.keyed_hz = hz + at(j ? second : first);
            out.steady_hz = hz + at(j ? first : second);
            out.keying = k[j];
        }
    return out;
}

void Detector::Impl::classify_due(double now) {
    if (history_fill < min_history) return;
    classify_now = now;
    std::erase_if(olivia_passes, [now](const OliviaPass& p) { return now - p.time > olivia_confirm_s; });
    std::vector<Track*> due;
    for (auto& t : tracks) {
        if (t.classified || now - t.first_seen < 1.3) continue;
        const std::uint64_t since = frame_counter - t.classify_frame;
        if (t.classify_attempts <= 0 || (t.classify_attempts < 20 && since >= 6) || (t.classify_attempts >= 20 && since >= 24))
            due.push_back(&t);
    }
    if (due.empty()) return;
    std::stable_sort(due.begin(), due.end(), [](Track* a, Track* b) { return a->classify_frame < b->classify_frame; });
    if (due.size() > 2) due.resize(2);
    const int avail = std::min(history_fill, 24000);
    history_scratch.resize(avail);
    const int size = int(history.size());
    for (int i = 0; i < avail; ++i) history_scratch[i] = history[(history_write - avail + i + 2 * size) % size];
    // The band of a picture being received, with the FM sidebands its sharp black-to-white
    // steps throw either side: a piece of it is not a text station.
    double picture_lo = 1e300, picture_hi = -1e300;
    for (const auto& t : tracks)
        if (t.classified && is_picture_mode(t.mode)) {
            picture_lo = std::min(picture_lo, t.low_hz - picture_sideband_hz);
            picture_hi = std::max(picture_hi, t.high_hz + picture_sideband_hz);
        }
    for (Track* tp : due) {
        Track& track = *tp;
        track.classify_frame = frame_counter;
        ++track.classify_attempts;
        const Track unclassified = track;
        // A track inside a classified station's keying band is a piece of it (a PSK idle's
        // two tones half its rate either side of the carrier), not a station of its own. A
        // Morse track's rate is its dot rate, which widens no band.
        const bool inside_station = std::any_of(tracks.begin(), tracks.end(), [&](const Track& t) {
            const double keying = t.mode == SignalMode::CW ? 0 : t.symbol_rate;
            return &t != &track && t.classified && !is_picture_mode(t.mode) &&
                   std::abs(track.audio_hz - t.audio_hz) < std::max(t.bandwidth_hz / 2, keying);
        });
        if (inside_station) continue;
        double score = 0;
        int count = int((now - track.first_seen + 0.4) * 12000);
        count = std::clamp(count, min_history, avail);
        const float* audio = history_scratch.data() + (avail - count);
        // A picture's black and white pass for 850 Hz FSK, its colour bars for an Olivia
        // comb, its sync pulses for CW: an SSTV picture is told first, by those pulses.
        bool decided = track.audio_hz >= picture_low_hz && track.audio_hz <= picture_high_hz &&
                       classify_sstv(track, audio, count, score);
        if (decided) {
        } else if (track.shape == shape_pair) {
            decided = rtty_test(track, audio, count, score, now);
            // Two humps of a noisy Olivia spectrum can look like an FSK pair; a wide pair
            // that is no RTTY gets the comb test a wide single track gets, and its comb must
            // span both humps: a picture's black and white (1500 and 2300 Hz) each hold a
            // narrow comb of their own, from the keying of its lines.
            if (!decided && track.bandwidth_hz >= 200) {
                const double half = track.group_spacing_hz / 2;
                decided = wide_olivia(track, audio, count, score, track.audio_hz - half, track.audio_hz + half);
            }
        } else if (track.shape == shape_comb) {
            double centre = 0;
            auto fit = long_comb(track, audio, count, centre);
            if (comb_usable(fit, true)) {
                decided = decide_olivia(track, audio, count, score, fit.spacing_hz, fit.tones, fit.contrast_db, false,
                                        fit.start_hz, centre);
            } else {
                int m = 4;
                for (int c : {8, 16, 32, 64})
                    if (std::abs(c - track.max_group_tones) < std::abs(m - track.max_group_tones)) m = c;
                if (std::abs(m - track.max_group_tones) <= 1) {
                    const double spacings[] = {15.625, 31.25, 62.5, 125, 250};
                    for (double sp : spacings) {
                        if (std::abs(track.group_spacing_hz - sp) <= 0.12 * sp) {
                            // No comb fit backs this group, so its keying line must.
                            decided = decide_olivia(track, audio, count, score, sp, m, 3.0, track.hits > 11,
                                                    track.audio_hz - (m - 1) * sp / 2, track.audio_hz, group_min_line_db);
                            break;
                        }
                    }
                }
            }
        } else if (track.shape == shape_band || track.shape == shape_trio) {
            decided = classify_wefax(track, audio, count, score);
        } else {
            // One tone of an FSK pair keys on and off like CW or PSK: it waits for its pair.
            if (track.bandwidth_hz < 200 && !fsk_tone(track, audio, count))
                decided = classify_narrow(track, audio, count, score);
            if (!decided && track.bandwidth_hz >= 100) {
                decided = wide_olivia(track, audio, count, score);
                // A weak fax shows ridges only near its band edges (1500 and 2300 Hz), each
                // narrower than 300 Hz: such a track is fax only when its frequency swings
                // over most of the band.
                if (!decided && track.audio_hz >= 1450 && track.audio_hz <= 2350)
                    decided = classify_wefax(track, audio, count, score, track.bandwidth_hz >= 300 ? 0 : 200);
            }
        }
        if (decided && !is_picture_mode(track.mode) && track.audio_hz + track.bandwidth_hz / 2 > picture_lo &&
            track.audio_hz - track.bandwidth_hz / 2 < picture_hi) {
            track = unclassified;
            decided = false;
        }
        if (decided) track.classified = track.is_changed = track.is_classified_now = true;
        else track.confidence = float(std::clamp(score, 0.0, 0.49));
    }
}

bool Detector::Impl::fsk_tone(const Track& track, const float* audio, int count) {
    const double c = track.audio_hz;
    std::vector<double> partners;
    for (const auto& o : tracks) {
        if (o.id == track.id) continue;
        if (o.shape == shape_pair) {
            const double s = o.group_spacing_hz;
            for (double tone : {o.audio_hz - s / 2, o.audio_hz + s / 2}) {
                if (o.classified && o.mode == SignalMode::RTTY && std::abs(tone - c) <= std::max(0.15 * s, 15.0))
                    return true;
                partners.push_back(tone);
            }
        } else {
            partners.push_back(o.audio_hz);
        }
    }
    std::vector<float> mine;
    for (double p : partners) {
        const double d = std::abs(p - c);
        bool shift = false;
        for (double J : {170.0, 450.0, 850.0}) shift = shift || std::abs(d - J) <= 0.08 * J;
        if (!shift) continue;
        if (mine.empty()) mine = envelope(audio, count, c);
        const auto other = envelope(audio, count, p);
        if (!mine.empty() && correlation(mine, other) <= fsk_tone_correlation && turns(mine, other) >= fsk_least_turns)
            return true;
    }
    return false;
}

// The FSK-pair test: a measured shift near 170, 450 or 850 Hz, a frequency that sits on
// one of the two tones, and a keying line at a standard baud.
bool Detector::Impl::rtty_test(Track& track, const float* audio, int count, double& score, double now) {
    const double s = track.group_spacing_hz;
    double standard = 170;
    if (std::abs(450 - s) < std::abs(standard - s)) standard = 450;
    if (std::abs(850 - s) < std::abs(standard - s)) standard = 850;
    if (std::abs(s - standard) > standard / 10) return false;
    // A picture's black and white (1500 and 2300 Hz) lie 800 Hz apart: within a tenth of
    // 850 Hz, but no 850 Hz transmitter is that far off.
    if (standard == 850 && std::abs(s - standard) > 30) return false;
    const double cutoff = 60 + s / 2;
    auto z = mix_decimate(audio, count, track.audio_hz, decimation_for(cutoff), cutoff);
    if (z.samples.empty()) return false;
    auto f = instantaneous_frequency(z);
    int inside = 0, considered = 0;
    const int fn = int(f.freq_hz.size());
    if (fn > 4)
        for (int j = 4; j < fn; ++j) {
            if (!f.valid[j - 2]) continue;
            ++considered;
            double m = 0;
            for (int q = j - 4; q <= j; ++q) m += f.freq_hz[q];
            m /= 5;
            if (std::abs(m - s / 2) < s / 4 || std::abs(m + s / 2) < s / 4) ++inside;
        }
    double F = considered ? double(inside) / considered : 0;
    // Across a wide shift that view holds the noise of the whole gap between the tones and
    // loses the keying below 0 dB, while each tone in its own narrow view stays clear: there
    // the share is of the moments one tone holds three times the other's power.
    if (standard > 170) F = std::max(F, tone_dominance(audio, count, track.audio_hz, s));
    auto ts = transition_spectrum(fft_plans, f);
    const bool ok_f = F >= 0.75;
    if (ts.power.empty()) {
        raise(score, ok_f ? 0.2 : 0);
    } else {
        const double M = std::min(ts.rate / 2 - 1, 200.0);
        double B = -100, baud = 45.45;
        for (double b : {45.45, 50.0, 75.0}) {
            const double lvl = std::max(line_db(ts, 2 * b, M), line_db(ts, b, M));
            if (lvl > B) {
                B = lvl;
                baud = b;
            }
        }
        // Two separate keyed signals a shift apart pass the tests above; an FSK pair's tones
        // also take turns.
        const auto low = envelope(audio, count, track.audio_hz - s / 2), high = envelope(audio, count, track.audio_hz + s / 2);
        const bool alternate =
            ok_f && B >= 7 && correlation(low, high) <= fsk_tone_correlation && turns(low, high) >= fsk_least_turns;
        if (alternate) {
            track.mode = SignalMode::RTTY;
            track.variant = rtty_baud_text(baud) + "/" + std::to_string(int(standard));
            track.symbol_rate = baud;
            track.tone_count = 2;
            track.confidence = float(std::min(0.99, 0.55 + 0.015 * (B - 7) + 0.3 * (F - 0.75)));
            track.bandwidth_hz = standard + 60;
            return true;
        }
        raise(score, (ok_f != (B >= 7) || (ok_f && !alternate)) ? 0.2 : 0);
    }
    if (++track.pair_failures > 7) suppressed_pairs.push_back({track.audio_hz, now + 60});
    return false;
}

CombFit Detector::Impl::long_comb(const Track& track, const float* audio, int count, double& centre) {
    const auto& db = long_spectrum(audio, count);
    CombFit fit;
    for (double gap : {long_gap_hz, 40.0}) {
        auto [l, r] = occupied_span(db, track.low_hz, track.high_hz, gap);
        if (gap > 40 && (r - l) * bin_hz < long_gap_min_span_hz) continue;
        fit = fit_comb(db, bin_hz, l * bin_hz, r * bin_hz, true);
        centre = (l + r) * bin_hz / 2;
        if (comb_usable(fit, true)) break;
    }
    return fit;
}

bool Detector::Impl::wide_olivia(Track& track, const float* audio, int count, double& score, double cover_low_hz,
                                 double cover_high_hz) {
    double centre = 0;
    auto fit = long_comb(track, audio, count, centre);
    if (!comb_usable(fit, true)) return false;
    if (cover_high_hz > cover_low_hz && fit.tones * fit.spacing_hz < 0.5 * (cover_high_hz - cover_low_hz)) return false;
    return decide_olivia(track, audio, count, score, fit.spacing_hz, fit.tones, fit.contrast_db, false, fit.start_hz,
                         centre);
}

int Detector::Impl::narrow_comb(Track& track, const float* audio, int count, double& score) {
    const double c = track.audio_hz, w = track.bandwidth_hz;
    // An MFSK comb that the ridge tracker followed as one ridge.
    const int lo = std::max(int(std::floor((c - 1050) / bin_hz)), band_first);
    const int hi = std::min(int(std::ceil((c + 1050) / bin_hz)), band_last);
    int best_count = 0;
    double low_t = 0, high_t = 0, best_d = 0;
    if (hi - lo > 3) {
        auto S = [&](int i) { return (spectrum_db[i - 1] + spectrum_db[i] + spectrum_db[i + 1]) / 3.0; };
        std::vector<std::pair<double, double>> peaks;  // hz, level
        double strongest = -1e300;
        for (int i = lo + 1; i <= hi - 1; ++i) {
            if (i - 1 < 1 || i + 1 > half) continue;
            if (S(i) > S(i - 1) && S(i) >= S(i + 1) && S(i) >= noise_floor_db[i] + 3) {
                peaks.push_back({i * bin_hz, S(i)});
                strongest = std::max(strongest, S(i));
            }
        }
        // A Morse station named on its own keying is no tooth of a comb.
        std::erase_if(peaks, [&](const auto& p) { return p.second < strongest - 7 || named_morse_at(p.first, 2 * bin_hz); });
        for (std::size_t a = 0; a < peaks.size(); ++a)
            for (std::size_t b = a + 1; b < peaks.size(); ++b) {
                const double d = peaks[b].first - peaks[a].first;
                if (d < 14 || d > 260) continue;
                const double tol = std::max(0.25 * d, 1.5 * bin_hz);
                int n_teeth = 0;
                double lt = 0, ht = 0;
                for (double t = peaks[a].first; t <= hi * bin_hz + d; t += d) {
                    bool hit = false;
                    for (const auto& p : peaks) hit = hit || std::abs(p.first - t) <= tol;
                    if (!hit) continue;
                    if (n_teeth == 0) lt = t;
                    ht = t;
                    ++n_teeth;
                }
                if (n_teeth <= best_count) continue;
                const double rem = std::fmod(std::abs(c - lt), d);
                const bool on_grid = rem <= tol || d - rem <= tol;
                if (on_grid && lt - d <= c && c <= ht + d) {
                    best_count = n_teeth;
                    low_t = lt;
                    high_t = ht;
                    best_d = d;
                }
            }
    }
    double range_lo = 0, range_hi = 0;
    if (best_count >= 4 || (best_count == 3 && (high_t - low_t >= 120 || w > 150))) {
        range_lo = low_t - best_d;
        range_hi = high_t + best_d;
    } else if (best_count < 3 && w > 150) {
        range_lo = c - w;
        range_hi = c + w;
    } else {
        return 0;
    }
    auto fit = comb_analysis(spectrum_db, bin_hz, range_lo, range_hi);
    olivia_squared_carrier = false;
    if (comb_usable(fit, true) && decide_olivia(track, audio, count, score, fit.spacing_hz, fit.tones, fit.contrast_db,
                                                false, fit.start_hz, (range_lo + range_hi) / 2))
        return 1;
    // A comb that squares to one carrier is a PSK station's: the carrier rules decide.
    if (olivia_squared_carrier) return 0;
    raise(score, 0.3);
    return -1;
}

void Detector::Impl::read_morse(const Track& track, int count, const std::vector<float>& P, double rate,
                                double isolate_hz, NarrowFeatures& f) {
    const double c = track.audio_hz, w = track.bandwidth_hz;
    const KeyingStats k = keying_stats(P, rate);
    const KeyingStats* keyed = &k;
    f.cw_dot_s = cw_dot(k, w);
    KeyingStats slow, level, slow_level;
    const bool keyed_deep = k.transitions >= 2 && k.depth_db >= 12;
    std::vector<float> slow_p;
    double slow_rate = 0;
    const int wanted = int(std::min(classify_now - track.first_seen + 0.4, cw_slow_window_s) * 12000);
    auto slow_envelope = [&] {
        if (slow_p.empty())
            std::tie(slow_p, slow_rate) = carrier_envelope(slow_scratch.data(), history_tail(wanted), c, w, isolate_hz);
    };
    // Levelled, the on/off keying of any tone reads as marks: there only Morse's own dashes
    // count (runs of one tone of an Olivia come one, two, three symbols long).
    auto read = [&](KeyingStats& stats, const std::vector<float>& p, double r, bool levelled_view = false) {
        stats = keying_stats(p, r);
        f.cw_dot_s = cw_dot(stats, w);
        if (f.cw_dot_s > 0 && levelled_view) {
            std::vector<double> m = stats.marks;
            std::sort(m.begin(), m.end());
            if (!morse_marks(m, f.cw_dot_s)) f.cw_dot_s = 0;
        }
        if (f.cw_dot_s > 0) keyed = &stats;
    };
    // Slow keying: the same test over a longer stretch of the track.
    if (f.cw_dot_s <= 0 && too_few_elements(k) && keyed_deep && wanted > count) {
        slow_envelope();
        read(slow, slow_p, slow_rate);
    }
    // Keying under fading: the envelope over its own level, over two seconds and then longer.
    if (f.cw_dot_s <= 0 && keyed_deep) {
        read(level, levelled(P, rate), rate, true);
        if (f.cw_dot_s <= 0 && (too_few_elements(k) || too_few_elements(level)) && wanted > count) {
            slow_envelope();
            read(slow_level, levelled(slow_p, slow_rate), slow_rate, true);
        }
    }
    f.cw_transitions = keyed->transitions;
    f.cw_depth_db = keyed->depth_db;
}

double Detector::Impl::isolation_hz(const Track& track) const {
    double nearest = 1e300;
    for (const auto& t : tracks)
        if (t.id != track.id && t.classified && t.mode == SignalMode::CW)
            nearest = std::min(nearest, std::abs(t.audio_hz - track.audio_hz));
    if (nearest >= isolation_reach_hz) return 0;
    return std::clamp(nearest / 2, 20.0, std::max(45.0, 0.6 * track.bandwidth_hz + 20));
}

double Detector::Impl::off_band_correlation(const Track& track, const float* audio, int count) const {
    const double c = track.audio_hz, lo = config.low_hz + 50, hi = config.high_hz - 50;
    std::vector<double> views;
    // A channel a few hundred Hz wide holds no band 300 Hz beside a track near its middle:
    // there the bands 150 Hz off, clear of any Morse carrier's own view, are asked.
    for (double d : {-300.0, 300.0, -600.0, 600.0, -150.0, 150.0, 450.0, -450.0})
        if (views.size() < 2 && c + d >= lo && c + d <= hi) views.push_back(c + d);
    if (views.size() < 2) return 0;
    const auto mine = envelope(audio, count, c, 45);
    double lowest = 1;
    for (double hz : views) lowest = std::min(lowest, correlation(mine, envelope(audio, count, hz, 45)));
    return lowest;
}

bool Detector::Impl::measure_narrow(const Track& track, const float* audio, int count, NarrowFeatures& f) {
    const double c = track.audio_hz, w = track.bandwidth_hz;
    f.centre_hz = c;
    f.width_hz = w;
    f.level_db = track.snr2_db;  // -999 until a frame has measured it
    auto z = mix_decimate(audio, count, c, 24, std::max(45.0, 0.6 * w + 20));
    if (z.samples.empty()) return false;
    std::vector<float> P(z.samples.size());
    for (std::size_t i = 0; i < P.size(); ++i) P[i] = std::norm(z.samples[i]);
    auto E = real_spectrum(fft_plans, P, z.rate);
    f.l31 = line_db(E, 31.25, 200), f.l45 = line_db(E, 45.45, 200), f.l50 = line_db(E, 50, 200);
    f.l62 = line_db(E, 62.5, 200), f.l75 = line_db(E, 75, 200);
    // Through a filter narrowed by a weak ridge, a PSK63's smooth keying spectrum reads high
    // at 31.25 Hz while only its 62.5 Hz line is a line.
    f.n31 = local_line_db(E, 31.25), f.n62 = local_line_db(E, 62.5);
    std::vector<std::complex<float>> sq(z.samples.size()), q(z.samples.size());
    for (std::size_t i = 0; i < sq.size(); ++i) sq[i] = z.samples[i] * z.samples[i], q[i] = sq[i] * sq[i];
    const CarrierLine squared_line = carrier_line(complex_spectrum(fft_plans, sq, z.rate), 30);
    f.y2 = squared_line.level_db;
    f.squared_share = squared_line.share;
    f.squared_offset_hz = squared_line.offset_hz;
    f.y4 = carrier_line(complex_spectrum(fft_plans, q, z.rate), 60).level_db;
    f.tone_share = carrier_line(complex_spectrum(fft_plans, z.samples, z.rate), 5).share;
    f.q31 = exact_line_db(P, z.rate, 31.25), f.q62 = exact_line_db(P, z.rate, 62.5);
    const KeyingStats k = keying_stats(P, z.rate);
    f.transitions = k.transitions;
    f.depth_db = k.depth_db;
    f.duty = k.duty;
    f.median_space_s = k.median_space;
    f.uneven = k.mark_cv >= 0.25 || k.space_cv >= 0.25;
    if (k.marks.size() >= 5) {
        std::vector<double> m = k.marks;
        std::sort(m.begin(), m.end());
        const double u = m[m.size() / 5];
        f.dots_make_31 = u > 0 && std::abs(1 / u - 31.25) <= 0.3 * 31.25 && morse_marks(m, u);
    }
    read_morse(track, count, P, z.rate, 0, f);
    // A neighbour within the view's reach keys into its envelope: the keying is read again
    // through a view that shuts the neighbour out.
    if (f.cw_dot_s <= 0 && k.transitions >= 2 && k.depth_db >= 12)
        if (const double iso = isolation_hz(track); iso > 0) {
            const auto [p, rate] = carrier_envelope(audio, count, c, w, iso);
            read_morse(track, count, p, rate, iso, f);
        }
    // A steady carrier beside a Morse station keys into its envelope, or the station's into the
    // carrier's: each is read with the other taken out.
    if (const auto b = keyed_beside_steady(audio, count, c, w); b.found) {
        // The station's own track is this one unless another stands nearer its tone (then this
        // one is the carrier's).
        const bool mine = std::none_of(tracks.begin(), tracks.end(), [&](const Track& t) {
            return t.id != track.id && std::abs(t.audio_hz - b.keyed_hz) < std::abs(c - b.keyed_hz);
        });
        f.cw_dot_s = mine ? cw_dot(b.keying, w) : 0;
        f.cw_transitions = b.keying.transitions;
        f.cw_depth_db = b.keying.depth_db;
        f.keyed_beside_hz = mine ? b.keyed_hz : 0;
        f.steady_beside_morse = !mine;
    }
    if (f.cw_dot_s > 0) f.off_band_correlation = off_band_correlation(track, audio, count);
    if (f.cw_dot_s > 0 && c >= 1450 && c <= 2350) {
        auto st = fm_stats(instantaneous_frequency(mix_decimate_fax(audio, count)));
        f.fax_view = st.amplitude_cv <= 0.3 && st.in_band >= 0.85 && st.bands >= 2;
    }
    return true;
}

bool Detector::Impl::classify_narrow(Track& track, const float* audio, int count, double& score) {
    if (const int comb = narrow_comb(track, audio, count, score); comb != 0) return comb > 0;
    NarrowFeatures f;
    if (!measure_narrow(track, audio, count, f)) return false;
    // A steady carrier beside a Morse station keys with the station's keying: it is no station.
    if (f.steady_beside_morse) return false;
    const NarrowVerdict v = judge_narrow(f);
    raise(score, v.score);
    if (v.mode == SignalMode::UNKNOWN) return false;
    if (v.mode == SignalMode::WEFAX) {
        set_fax(track);
    } else {
        // Named beside a steady carrier, the track holds to the Morse station's own tone.
        if (v.mode == SignalMode::CW && f.keyed_beside_hz > 0) {
            track.audio_hz = track.smoothed_hz = f.keyed_beside_hz;
            track.own_tone = true;
        }
        track.mode = v.mode;
        track.variant.clear();
        track.symbol_rate = v.symbol_rate;
        track.tone_count = 0;
    }
    track.confidence = float(v.confidence);
    return true;
}

bool Detector::Impl::decide_olivia(Track& track, const float* audio, int count, double& score, double spacing, int tones,
                                   double contrast, bool accept_without_line, double first_tone, double centre,
                                   double min_line_db) {
    const long g = std::lround(tones * spacing);
    if ((g != 125 && g != 250 && g != 500 && g != 1000 && g != 2000) || tones < 4) return false;
    const double h = double(g) / 2;
    auto z = mix_decimate(audio, count, centre, decimation_for(30 + h), 30 + h);
    if (z.samples.empty()) return false;
    // Olivia sends one tone at a time, which squares to no one carrier; a PSK station, and
    // the two steady tones of its idle, square to one.
    std::vector<std::complex<float>> squared(z.samples.size());
    for (std::size_t i = 0; i < squared.size(); ++i) squared[i] = z.samples[i] * z.samples[i];
    olivia_squared_carrier =
        carrier_line(complex_spectrum(fft_plans, squared, z.rate), h).share >= olivia_max_squared_share;
    if (olivia_squared_carrier) return false;
    auto ts = transition_spectrum(fft_plans, instantaneous_frequency(z));
    if (tones > 64) {
        raise(score, 0.35);
        return false;
    }
    const double L = std::min(ts.rate / 2 - 1, 200.0);
    double M = ts.power.empty() ? -100 : line_db(ts, spacing, L);
    int halvings = 0;
    while (!ts.power.empty() && spacing / 2 >= 15.625) {
        const double O = line_db(ts, spacing / 2, L);
        if (!(O > M - 3 && O >= 6)) break;
        if (++halvings > 1 || tones * 2 > 64) {
            raise(score, 0.35);
            return false;
        }
        tones *= 2;
        spacing /= 2;
        M = line_db(ts, spacing, L);
    }
    // Olivia keys at its tone spacing; a line there that is only a harmonic of a slower
    // FSK keying (250 Hz over 50 baud) stands below that keying's own line.
    double slower = -100;
    for (double baud : {45.45, 50.0, 75.0})
        if (!ts.power.empty() && baud < spacing * 0.9) slower = std::max(slower, line_db(ts, baud, L));
    if (slower >= M) {
        raise(score, 0.35);
        return false;
    }
    if (!(M >= min_line_db || accept_without_line)) {
        raise(score, 0.35);
        return false;
    }
    bool confirmed = false;
    for (const auto& p : olivia_passes)
        confirmed = confirmed || ((p.time < classify_now || p.track != track.id) && p.low_hz < centre + h + olivia_margin_hz &&
                                  centre - h - olivia_margin_hz < p.high_hz);
    olivia_passes.push_back({centre - h, centre + h, classify_now, track.id});
    if (!confirmed) {
        raise(score, 0.45);
        return false;
    }
    const bool accepted = tones == 4 || tones == 8 || (tones == 16 && g >= 500) || (tones == 32 && g >= 1000) ||
                          (tones == 64 && g >= 500);
    double K;
    if (accepted) {
        const double p = first_tone + (tones - 1) * spacing / 2;
        K = p + spacing * std::round((centre - p) / spacing);
    } else {
        tones = int(g / 31.25 + 0.5);
        spacing = 31.25;
        const double p = first_tone + (tones - 1) * spacing / 2;
        K = p + 31.25 * std::round((centre - p) / 31.25);
    }
    track.mode = SignalMode::OLIVIA;
    track.variant = std::to_string(tones) + "/" + std::to_string(g);
    track.symbol_rate = spacing;
    track.tone_count = tones;
    track.confidence = float(std::clamp(0.5 + 0.08 * contrast + 0.02 * std::max(0.0, M - 6), 0.5, 0.99));
    track.audio_hz = track.smoothed_hz = K;
    track.bandwidth_hz = double(g);
    track.group_tones = track.max_group_tones = tones;
    track.low_hz = K - double(g) / 2;
    track.high_hz = K + double(g) / 2;
    return true;
}

bool Detector::Impl::classify_sstv(Track& track, const float* audio, int count, double& score) {
    // SSTV's whole range, sync (1200 Hz) to white (2300 Hz), in one FM view at 3 kHz.
    const auto z = mix_decimate(audio, count, 1750, 4, 700);
    if (z.samples.empty()) return false;
    const auto f = instantaneous_frequency(z);
    if (f.amplitude_cv > 0.35) return false;
    const int n = int(f.freq_hz.size());
    // The frequency over five samples (1.7 ms), where at least four of them are valid.
    std::vector<double> hz(n, 0);
    std::vector<char> known(n, 0);
    for (int j = 2; j + 2 < n; ++j) {
        int valid = 0;
        double sum = 0;
        for (int q = j - 2; q <= j + 2; ++q)
            if (f.valid[q]) ++valid, sum += f.freq_hz[q];
        if (valid >= 4) known[j] = 1, hz[j] = 1750 + sum / valid;
    }
    // Line syncs: 2.5 to 25 ms at 1200 Hz (Martin 4.9, Scottie 9, PD 20 ms); the header's
    // bits (1100 and 1300 Hz) lie outside 1200 ± 60 Hz. Noise breaks a long sync into
    // pieces: gaps of up to 2 ms inside one are bridged. The rest of the time the picture
    // lies in 1450..2350 Hz (a header in the view takes up to a tenth of it).
    int considered = 0, video = 0;
    const int bridge = std::max(1, int(std::lround(0.002 * z.rate)));
    int first = -1, last = -1;
    std::vector<double> syncs;
    // Line syncs lie at least 200 ms apart: of runs within 100 ms of each other (the header's
    // bit edges, noise) only the longest can be one.
    double run_ms = 0;
    auto close_run = [&] {
        const double ms = (last - first + 1) * 1000.0 / z.rate, at = first / z.rate;
        if (first >= 0 && ms >= 2.5 && ms <= 25) {
            if (syncs.empty() || at - syncs.back() >= 0.1) {
                syncs.push_back(at);
                run_ms = ms;
            } else if (ms > run_ms) {
                syncs.back() = at;
                run_ms = ms;
            }
        }
        first = -1;
    };
    for (int j = 0; j < n; ++j) {
        if (!known[j]) continue;
        ++considered;
        video += hz[j] >= 1450 && hz[j] <= 2350;
        if (std::abs(hz[j] - 1200) > 60) continue;
        if (first >= 0 && j - last > bridge + 1) close_run();
        if (first < 0) first = j;
        last = j;
    }
    close_run();
    if (considered == 0) return false;
    if (!syncs.empty()) raise(score, 0.3);
    if (syncs.size() < 2 || double(video) < 0.75 * considered) return false;
    // The line period (0.2 to 1.05 s, M2 to PD240) on whose grid most syncs lie; a sync the
    // noise hid leaves a gap, a burst of noise at 1200 Hz a stray one.
    const double seconds = double(n) / z.rate;
    std::size_t best = 0;
    for (std::size_t i = 0; i < syncs.size(); ++i)
        for (std::size_t j = i + 1; j < syncs.size(); ++j) {
            const double period = syncs[j] - syncs[i];
            if (period < 0.2 || period > 1.05) continue;
            std::size_t on = 0;
            for (double x : syncs) {
                const double k = std::round((x - syncs[i]) / period);
                on += std::abs(x - syncs[i] - k * period) <= 0.003;
            }
            const auto expected = std::size_t(0.6 * seconds / period);
            if (on >= std::max<std::size_t>(2, expected) && 2 * on >= syncs.size()) best = std::max(best, on);
        }
    if (best == 0) return false;
    track.mode = SignalMode::SSTV;
    track.variant.clear();
    track.symbol_rate = 0;
    track.tone_count = 0;
    track.confidence = float(std::min(0.9, 0.6 + 0.1 * double(best - 2)));
    track.shape = shape_band;
    track.audio_hz = track.smoothed_hz = 1750;
    track.bandwidth_hz = 1100;
    track.low_hz = 1200;
    track.high_hz = 2300;
    return true;
}

bool Detector::Impl::classify_wefax(Track& track, const float* audio, int count, double& score, double min_spread) {
    auto z = mix_decimate_fax(audio, count);
    if (z.samples.empty()) return false;
    const auto inst = instantaneous_frequency(z);
    const FmStats S = fm_stats(inst);
    if (track.shape == shape_trio) {
        // The alternation itself as a line in the frequency swing, in a view wide enough for
        // the 675 Hz tone's sidebands (the fax view cuts them to a tenth).
        const auto wide = instantaneous_frequency(mix_decimate(audio, count, 1900, 4, 1150));
        std::vector<float> swing(wide.freq_hz.size());
        for (std::size_t i = 0; i < swing.size(); ++i) swing[i] = wide.valid[i] ? wide.freq_hz[i] : 0.0f;
        const double line = local_line_db(real_spectrum(fft_plans, std::move(swing), wide.rate), track.group_spacing_hz);
        if (S.amplitude_cv <= 0.5 && line >= 13) {
            track.variant = std::abs(track.group_spacing_hz - 300) <= 1   ? "120/576"
                            : std::abs(track.group_spacing_hz - 675) <= 1 ? "120/288"
                                                                          : "";
            track.mode = SignalMode::WEFAX;
            track.symbol_rate = 0;
            track.tone_count = 0;
            track.confidence = 0.8f;
            return true;
        }
        raise(score, 0.3);
        // Without the alternation the three ridges are no tone but a picture's levels (a
        // chart's lines, SSTV's colour scans): judged as a band is.
        if (line >= 13) return false;
    }
    const bool a = S.amplitude_cv <= 0.35, b = S.in_band >= 0.85, c = S.bands >= 2 && S.spread_hz >= min_spread;
    if (a && b && c) {
        set_fax(track);
        track.confidence = float(0.6 + 0.3 * std::min(1.0, 4 * (0.35 - S.amplitude_cv)));
        return true;
    }
    raise(score, 0.15 * (int(a) + int(b) + int(c)));
    if (track.shape != shape_band) return false;
    auto [l, r] = occupied_span(spectrum_db, 1100, 2700);
    auto fit = comb_analysis(spectrum_db, bin_hz, l * bin_hz, r * bin_hz);
    if (comb_usable(fit, false) &&
        decide_olivia(track, audio, count, score, fit.spacing_hz, fit.tones, fit.contrast_db, false, fit.start_hz,
                      (l + r) * bin_hz / 2)) {
        track.shape = shape_single;
        return true;
    }
    return false;
}

}  // namespace sig
