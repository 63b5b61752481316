// The detector's spectrogram, noise floor, ridges, tone groups and tracks.
#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/analysis/detector_impl.hpp"

namespace sig {
namespace {

constexpr double sample_rate = 12000;

// The small offset keeps zero power finite, at -300 dB.
float to_db(double power) { return static_cast<float>(10.0 * std::log10(power + 1e-30)); }
double from_db(double db) { return std::pow(10.0, db / 10.0); }

// Moves a field by the share `a` of its distance to the value: 0 leaves it and 1 copies the value.
void move_toward(double& field, double value, double a) { field += a * (value - field); }

}  // namespace

// Takes the value at rank floor(q * (count - 1)) without interpolating: for ten values and q =
// 0.2, the second smallest. It reorders the caller's vector, so callers pass a scratch copy.
double quantile(std::vector<float>& values, double q) {
    if (values.empty()) return 0;
    const long c = long(values.size());
    long k = long(std::floor(q * double(c - 1)));
    k = std::clamp(k, 0L, c - 1);
    std::nth_element(values.begin(), values.begin() + k, values.end());
    return values[std::size_t(k)];
}

Detector::Impl::Impl(const Config& c)
    : config(c),
      n(std::max(c.fft_size, 256)),
      hop(std::clamp(c.hop, 1, n)),
      half(n / 2),
      bin_hz(sample_rate / n),
      latency_s(n / 24000.0),
      frame_fft(n) {
    // The band leaves out the zero and half-rate bins and holds at least one bin, so code reading
    // a neighbour of a band bin stays inside the arrays.
    band_first = std::max(int(std::ceil(c.low_hz / bin_hz)), 1);
    band_last = std::max(std::min(int(std::floor(c.high_hz / bin_hz)), half - 1), band_first);
    window = hann_window(n, false);
    ring.assign(n, 0.0f);
    // Starting at a full hop makes the first frame due on the very sample that fills the ring.
    hop_count = hop;
    power.assign(half + 1, 0.0f);
    average.assign(half + 1, 0.0f);
    spectrum_db.assign(half + 1, 0.0f);
    noise_floor_db.assign(half + 1, 0.0f);
    mask.assign(half + 1, 0);
    history.assign(history_size, 0.0f);
}

Detector::Detector(Config config) : impl_(std::make_unique<Impl>(config)) {}

Detector::Config channel_detector_config(double bandwidth_hz) {
    Detector::Config c;
    // At 12 kHz this gives bins of 2.93 Hz and a frame every 85 ms, each sharing three quarters of
    // its samples with the one before.
    c.fft_size = 4096;
    c.hop = 1024;
    c.threshold_db = 6.0;
    c.confirm_hits = 4;
    c.linger_s = 3.0;
    // The lower edge is a tenth of the bandwidth up to 200 Hz: 1000 Hz gives 100, 3000 Hz gives
    // 200.
    c.low_hz = std::min(0.1 * bandwidth_hz, 200.0);
    c.high_hz = bandwidth_hz;
    c.classify = true;
    return c;
}
Detector::~Detector() = default;
Detector::Update Detector::process(const AudioBlock& block) { return impl_->process(block); }
const std::vector<SignalTrack>& Detector::tracks() const { return impl_->published; }
const std::vector<float>& Detector::spectrum_db() const { return impl_->spectrum_db; }
const std::vector<float>& Detector::noise_floor_db() const { return impl_->noise_floor_db; }
double Detector::bin_hz() const { return impl_->bin_hz; }

// Feeds the samples one by one into the ring, runs a frame each time a hop is complete, then
// expires and publishes tracks once for the whole block. An empty block still reaches finish, so
// time alone can end a track.
Detector::Update Detector::Impl::process(const AudioBlock& block) {
    update = Update{};
    // These flags describe one block only, and finish builds the update from them.
    for (auto& t : tracks) t.is_new = t.is_changed = t.is_classified_now = false;
    // A reset discards the audio, averages and unconfirmed tracks. Confirmed tracks stay and
    // either match again or run out their linger time. frame_counter runs on, so frame numbers
    // keep rising across a reset.
    if (block.reset) {
        ring_write = ring_fill = 0;
        hop_count = hop;
        frames_since_reset = 0;
        average_valid = noise_valid = false;
        history_write = history_fill = 0;
        tentatives.clear();
    }
    const auto& x = block.samples;
    for (std::size_t i = 0; i < x.size(); ++i) {
        ring[ring_write] = x[i];
        ring_write = (ring_write + 1) % n;
        history[history_write] = x[i];
        history_write = (history_write + 1) % history_size;
        history_fill = std::min(history_fill + 1, history_size);
        bool due;
        if (ring_fill < n) {
            ++ring_fill;
            ++hop_count;
            due = hop_count >= hop && ring_fill >= n;
        } else {
            ++hop_count;
            due = hop_count >= hop;
        }
        if (due) {
            hop_count = 0;
            ++frame_counter;
            ++frames_since_reset;
            // A frame is dated at the middle of its window: the time after its last sample less
            // half the window, 0.171 s for 4096 samples.
            frame(block.time + double(i + 1) / sample_rate - latency_s);
        }
    }
    finish(block.time + double(x.size()) / sample_rate);
    // Moving the member out is fine because the next call begins by assigning a fresh one.
    return std::move(update);
}

// One analysis step. The order matters: the floor comes from the new average, the ridges from the
// floor, the groups from the ridges and the tracks from the groups.
void Detector::Impl::frame(double t) {
    frame_time = t;
    float* buf = frame_fft.input();
    // In a full ring the write position is also the oldest sample, so reading from there gives the
    // samples in time order.
    for (int i = 0; i < n; ++i) buf[i] = ring[(ring_write + i) % n] * window[i];
    frame_fft.run();
    // Under a Hann window a sine of amplitude A gives a bin of about A * n / 4, so this scale
    // makes its power A squared and a unit sine about 0 dB.
    const float scale = 4.0f / float(n);
    const auto* X = frame_fft.output();
    for (int k = 0; k <= half; ++k) {
        const float re = X[k].real() * scale, im = X[k].imag() * scale;
        power[k] = (k == 0 || k == half) ? re * re : re * re + im * im;
    }
    // The weights after a reset run 1, 1/2, 1/3, 1/4 and then stay at 1/4: a plain mean of the
    // first four frames that turns into a running average.
    const float a = std::max(1.0f / float(frames_since_reset), 0.25f);
    if (!average_valid) {
        average = power;
        average_valid = true;
    } else {
        for (int k = 0; k <= half; ++k) average[k] += a * (power[k] - average[k]);
    }
    for (int k = 0; k <= half; ++k) spectrum_db[k] = to_db(average[k]);
    noise_floor();
    detect_ridges();
    // A signal that just stopped leaves its ridge quickly instead of fading at the
    // averaging rate.
    const float b = 0.4f / (1.0f - a);
    if (b < 1.0f) {
        for (const auto& r : ridges) {
            double y = -1e300, z = -1e300;
            for (int k = r.edge_low; k <= r.edge_high; ++k) {
                y = std::max(y, double(spectrum_db[k]));
                z = std::max(z, double(to_db(power[k])));
            }
            // Applies when the strongest bin of this frame alone is 10 dB below the strongest
            // averaged one. The ridges were measured before this, so the quicker fall shows in the
            // next frame.
            if (z <= y - 10) {
                for (int k = r.extent_first; k <= r.extent_last; ++k) {
                    average[k] += b * (power[k] - average[k]);
                    spectrum_db[k] = to_db(average[k]);
                }
            }
        }
    }
    form_groups(t);
    update_tracks(t);
    if (config.classify) classify_due(t);
}

// Estimates the floor in segments of about 200 Hz from a low quantile of each, joins the segments
// with straight lines in dB, and smooths the result over time.
void Detector::Impl::noise_floor() {
    const int s = std::max(int(std::lround(200 / bin_hz)), 8);
    // The number of segments is rounded and the last one runs to the end of the band, so it may be
    // shorter or longer than the rest.
    const int S = (band_last - band_first + 1 + s / 2) / s;
    const int m = std::max(S, 1);
    std::vector<float> scratch(spectrum_db.begin() + band_first, spectrum_db.begin() + band_last + 1);
    // The 20% quantile of the whole band stands for the quiet part of it, provided signals leave a
    // fifth of the bins free.
    const double G = quantile(scratch, 0.2);
    std::vector<double> floor(m), centre(m);
    for (int j = 0; j < m; ++j) {
        const int start = band_first + j * s;
        const int end = j == m - 1 ? band_last + 1 : start + s;
        scratch.assign(spectrum_db.begin() + start, spectrum_db.begin() + std::max(start, end));
        const double q = quantile(scratch, 0.2);
        // A segment filled by a wide signal would take the signal for noise, so it may stand at
        // most 6 dB over the whole band's value. With that at -80 dB, a segment at -60 gives -74 +
        // 2 = -72, and one at -82 gives -80.
        floor[j] = std::min(G + 6, q) + 2;
        centre[j] = (start + end - 1) / 2.0;
    }
    // Starts as a plain mean like the power average, but settles at a weight of 0.3.
    const float r = std::max(1.0f / float(frames_since_reset), 0.3f);
    for (int k = 0; k <= half; ++k) {
        double g;
        // Below the first segment's centre and above the last one's the floor stays level, as
        // there is no second point to interpolate with.
        if (S <= 1 || k <= centre[0]) g = floor[0];
        else if (k >= centre[m - 1]) g = floor[m - 1];
        else {
            int j = 0;
            while (j + 1 < m && centre[j + 1] < k) ++j;
            const double u = (k - centre[j]) / (centre[j + 1] - centre[j]);
            g = floor[j] * (1 - u) + floor[j + 1] * u;
        }
        if (noise_valid) noise_floor_db[k] += r * (float(g) - noise_floor_db[k]);
        else noise_floor_db[k] = float(g);
    }
    noise_valid = true;
}

// Describes the bins a..b as one ridge: its peak, edges, width, centre and level. It reads the
// averaged spectrum, except for the activity flags, and needs the floor of the same frame.
Ridge Detector::Impl::measure(int a, int b) const {
    Ridge r;
    r.peak_bin = a;
    for (int k = a; k <= b; ++k)
        if (spectrum_db[k] > spectrum_db[r.peak_bin]) r.peak_bin = k;
    r.peak_db = spectrum_db[r.peak_bin];
    r.peak_snr_db = r.peak_db - noise_floor_db[r.peak_bin];
    const double n0 = from_db(noise_floor_db[r.peak_bin]);
    double excess = 0;
    for (int k = a; k <= b; ++k) excess += std::max(from_db(spectrum_db[k]) - from_db(noise_floor_db[k]), 0.0);
    // The excess is the power over the floor, counted in units of the noise in one bin at the
    // peak; follow_group turns it into a signal-to-noise ratio for a fixed bandwidth.
    r.excess = excess / n0;
    // The edges move inward from both ends to the first bin within 10 dB of the peak. Dips between
    // them stay inside, so a signal with several humps keeps its full width.
    r.edge_low = a;
    while (r.edge_low < r.peak_bin && spectrum_db[r.edge_low] < r.peak_db - 10) ++r.edge_low;
    r.edge_high = b;
    while (r.edge_high > r.peak_bin && spectrum_db[r.edge_high] < r.peak_db - 10) --r.edge_high;
    r.width_hz = (r.edge_high - r.edge_low + 1) * bin_hz;
    for (int k = r.edge_low; k <= r.edge_high; ++k) r.total_power += average[k];
    // A wide ridge is centred between its edges, as its power distribution shifts with the
    // content. A narrow one takes the power-weighted mean, finer than a bin: weights 1 and 3 on
    // bins 100 and 101 give bin 100.75, or 295.2 Hz.
    if (r.width_hz >= 100) {
        r.centre_hz = (r.edge_low + r.edge_high) / 2.0 * bin_hz;
    } else {
        double sw = 0, swk = 0;
        for (int k = r.edge_low; k <= r.edge_high; ++k) {
            const double w = std::max(double(average[k]) - from_db(noise_floor_db[k]), 0.0);
            sw += w;
            swk += w * k;
        }
        r.centre_hz = sw > 0 ? swk / sw * bin_hz : r.peak_bin * bin_hz;
    }
    // The flags use this frame's own power, so a signal that has stopped loses them at once while
    // its average is still fading. `strong` asks for 2 dB more than `active`.
    for (int k = std::max(r.peak_bin - 1, r.edge_low); k <= std::min(r.peak_bin + 1, r.edge_high); ++k) {
        const double d = to_db(power[k]) - noise_floor_db[k];
        if (d >= config.threshold_db) r.active = true;
        if (d >= config.threshold_db + 2) r.strong = true;
    }
    // The extent starts equal to the ridge and may grow when a weak neighbour is absorbed;
    // first_bin and last_bin keep the measured range.
    r.first_bin = r.extent_first = a;
    r.last_bin = r.extent_last = b;
    return r;
}

// A peak is narrow when every bin 15 to 30 Hz away on both sides lies at least apart_valley_db
// below it. With 2.93 Hz bins those are bins 5 to 10; bins outside the spectrum are skipped.
bool Detector::Impl::narrow_peak(int k) const {
    const int from = int(std::lround(15 / bin_hz)), to = int(std::lround(30 / bin_hz));
    for (int j = from; j <= to; ++j)
        for (int at : {k - j, k + j})
            if (at >= 0 && at <= half && spectrum_db[at] > spectrum_db[k] - apart_valley_db) return false;
    return true;
}

// Two ridges are separate signals when both peaks are narrow, far enough apart, and divided by a
// valley deep below the lower of them.
bool Detector::Impl::stands_apart(const Ridge& low, const Ridge& high) const {
    if ((high.peak_bin - low.peak_bin) * bin_hz < apart_peaks_hz || !narrow_peak(low.peak_bin) ||
        !narrow_peak(high.peak_bin))
        return false;
    double valley = 1e300;
    for (int k = low.peak_bin; k <= high.peak_bin; ++k) valley = std::min(valley, double(spectrum_db[k]));
    return valley <= std::min(low.peak_db, high.peak_db) - apart_valley_db;
}

void Detector::Impl::split_apart(int a, int b, const std::vector<int>& maxima) {
    // The narrow peaks of a..b: two side by side stand far over the valley between them,
    // though the noise there makes small maxima of its own and one's skirt holds others.
    int start = a, previous = -1;
    for (int p : maxima) {
        // The list covers the whole run of bins, so maxima outside a..b are passed over here.
        if (p < a || p > b || !narrow_peak(p)) continue;
        if (previous >= 0 && (p - previous) * bin_hz >= apart_peaks_hz) {
            int v = previous;
            for (int j = previous; j <= p; ++j)
                if (spectrum_db[j] < spectrum_db[v]) v = j;
            // Requiring the valley to lie beyond `start` keeps the piece before it from being
            // empty; the valley bin itself goes to the upper piece.
            if (spectrum_db[v] <= std::min(spectrum_db[previous], spectrum_db[p]) - apart_valley_db && v > start) {
                ridges.push_back(measure(start, v - 1));
                start = v;
            }
        }
        previous = p;
    }
    // The remainder is added even when nothing was cut, so each call yields at least one ridge.
    ridges.push_back(measure(start, b));
}

// Cuts the runs of bins above the threshold at deep valleys, joins pieces split by narrow gaps,
// gives weak shoulders to strong neighbours and caps the count. The ridges end up in ascending
// frequency, which form_groups relies on when it breaks out of its loops early.
void Detector::Impl::detect_ridges() {
    ridges.clear();
    for (int k = band_first; k <= band_last; ++k) mask[k] = spectrum_db[k] >= noise_floor_db[k] + config.threshold_db;
    for (int k = band_first; k <= band_last;) {
        if (!mask[k]) {
            ++k;
            continue;
        }
        const int a = k;
        while (k + 1 <= band_last && mask[k + 1]) ++k;
        const int b = k++;
        // The uneven comparisons count a flat top once, at its last bin.
        std::vector<int> maxima;
        for (int p = a; p <= b; ++p)
            if ((p == a || spectrum_db[p - 1] <= spectrum_db[p]) && (p == b || spectrum_db[p + 1] < spectrum_db[p]))
                maxima.push_back(p);
        int start = a;
        // Holds the highest maximum since the last cut, so the valley is judged against the whole
        // piece and not just the maximum next to it.
        double w = maxima.empty() ? spectrum_db[a] : spectrum_db[maxima[0]];
        for (std::size_t i = 0; i + 1 < maxima.size(); ++i) {
            const int p = maxima[i], q = maxima[i + 1];
            int v = p;
            for (int j = p; j <= q; ++j)
                if (spectrum_db[j] < spectrum_db[v]) v = j;
            // A cut needs a valley 8 dB under the lower side and maxima 40 Hz apart. With -40 dB
            // so far and -50 dB next, the valley must reach -58 dB.
            if (spectrum_db[v] <= std::min(w, double(spectrum_db[q])) - 8 && (q - p) * bin_hz >= 40 && v > start) {
                split_apart(start, v - 1, maxima);
                start = v;
                w = spectrum_db[q];
            } else {
                w = std::max(w, double(spectrum_db[q]));
            }
        }
        split_apart(start, b, maxima);
    }
    // Narrow gaps inside one signal join its pieces.
    for (std::size_t i = 0; i + 1 < ridges.size();) {
        const Ridge& r = ridges[i];
        const Ridge& next = ridges[i + 1];
        const int gap = next.first_bin - r.last_bin - 1;
        // Pieces cut at a valley touch each other, so their gap is 0 and this test does not join
        // them again. At 2.93 Hz per bin a gap of up to 8 bins qualifies.
        bool merge = gap >= 1 && gap * bin_hz <= 25;
        if (merge) {
            double gap_max = -1e300;
            for (int k = r.last_bin + 1; k < next.first_bin; ++k) gap_max = std::max(gap_max, double(spectrum_db[k]));
            // A deep gap between peaks 40 Hz or more apart marks two signals, however narrow it
            // is.
            if ((next.peak_bin - r.peak_bin) * bin_hz >= 40 && gap_max <= std::min(r.peak_db, next.peak_db) - 8)
                merge = false;
        }
        if (merge) {
            // The index stays put after a join, so the joined ridge is tried against the next one
            // as well.
            ridges[i] = measure(r.first_bin, next.last_bin);
            ridges.erase(ridges.begin() + long(i) + 1);
        } else {
            ++i;
        }
    }
    // Weak shoulders next to a strong ridge belong to it.
    for (bool taken = true; taken;) {
        taken = false;
        for (std::size_t i = 0; i < ridges.size() && !taken; ++i) {
            const Ridge& r = ridges[i];
            const bool prev_ok = i > 0 && ridges[i - 1].peak_db >= r.peak_db + 10 &&
                                 (r.extent_first - ridges[i - 1].extent_last) * bin_hz <= 40 &&
                                 !stands_apart(ridges[i - 1], r);
            const bool next_ok = i + 1 < ridges.size() && ridges[i + 1].peak_db >= r.peak_db + 10 &&
                                 (ridges[i + 1].extent_first - r.extent_last) * bin_hz <= 40 &&
                                 !stands_apart(r, ridges[i + 1]);
            if (!prev_ok && !next_ok) continue;
            // Between two strong neighbours the stronger takes the shoulder, the lower one on a
            // tie.
            std::size_t taker = prev_ok && next_ok ? (ridges[i + 1].peak_db > ridges[i - 1].peak_db ? i + 1 : i - 1)
                                : prev_ok          ? i - 1
                                                   : i + 1;
            // Only the extent grows. The taker's centre, width and level stay as measured, so a
            // shoulder can't pull its frequency.
            ridges[taker].extent_first = std::min(ridges[taker].extent_first, r.extent_first);
            ridges[taker].extent_last = std::max(ridges[taker].extent_last, r.extent_last);
            ridges.erase(ridges.begin() + long(i));
            taken = true;
        }
    }
    // The strongest ridges by SNR are kept and their indices sorted again, which restores the
    // order by frequency.
    if (ridges.size() > max_ridges) {
        std::vector<std::size_t> order(ridges.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t x, std::size_t y) { return ridges[x].peak_snr_db > ridges[y].peak_snr_db; });
        order.resize(max_ridges);
        std::sort(order.begin(), order.end());
        std::vector<Ridge> kept;
        for (auto i : order) kept.push_back(ridges[i]);
        ridges = std::move(kept);
    }
}

namespace {

// Combines what the members share: the highest level, the summed excess, and a flag that is set if
// one member has it. The frequencies depend on the shape, so the caller fills them in.
Group group_of(const std::vector<Ridge>& ridges, std::vector<int> members, std::int32_t shape) {
    Group g;
    g.shape = shape;
    g.members = std::move(members);
    g.peak_db = -1e300;
    for (int m : g.members) {
        const Ridge& r = ridges[m];
        g.snr_db = std::max(g.snr_db, r.peak_snr_db);
        g.peak_db = std::max(g.peak_db, r.peak_db);
        g.excess += r.excess;
        g.active = g.active || r.active;
        g.strong = g.strong || r.strong;
    }
    return g;
}

}  // namespace

bool Detector::Impl::named_morse_at(double hz, double within) const {
    return std::any_of(tracks.begin(), tracks.end(), [&](const Track& tr) {
        return tr.classified && tr.mode == SignalMode::CW && std::abs(tr.audio_hz - hz) <= within;
    });
}

std::vector<char> Detector::Impl::hold_named_morse() {
    // A ridge a Morse station is known to stand on is that station, never a tone of a
    // multi-tone signal: independent stations at a shift or a comb's spacing apart are not one
    // signal, and such a group would take the ridges of the stations between them too.
    std::vector<char> keyed(ridges.size(), 0);
    for (std::size_t i = 0; i < ridges.size(); ++i) {
        Ridge& r = ridges[i];
        const double lo = (r.first_bin - 0.5) * bin_hz, hi = (r.last_bin + 0.5) * bin_hz;
        // Compares the track with the middle of the ridge, allowing half its span, so any
        // frequency inside the ridge counts. A ridge wider than 160 Hz is not held.
        keyed[i] = r.width_hz <= 160 && named_morse_at((lo + hi) / 2, (hi - lo) / 2);
        r.grouped = keyed[i];
    }
    return keyed;
}

// Assigns every ridge to one group, trying the most specific shapes first: the trio around 1900
// Hz, combs, the filled picture band, pairs, and single ridges for the rest. The `grouped` flag
// keeps a ridge from being used twice.
void Detector::Impl::form_groups(double t) {
    groups.clear();
    std::erase_if(suppressed_pairs, [t](const Suppressed& s) { return s.until < t; });
    const std::vector<char> keyed = hold_named_morse();
    const int count = int(ridges.size());
    auto take = [&](const std::vector<int>& members) {
        for (int m : members) ridges[m].grouped = true;
    };
    // Returns the index of the closest ungrouped ridge within the limit, or -1.
    auto nearest_free = [&](double hz, double within) {
        int best = -1;
        for (int i = 0; i < count; ++i) {
            if (ridges[i].grouped) continue;
            const double d = std::abs(ridges[i].centre_hz - hz);
            if (d <= within && (best < 0 || d < std::abs(ridges[best].centre_hz - hz))) best = i;
        }
        return best;
    };
    const bool fax_band = config.low_hz <= 1500 && config.high_hz >= 2300;
    if (fax_band) {
        const int c = nearest_free(1900, 25);
        if (c >= 0) {
            ridges[c].grouped = true;  // not a companion of itself
            for (double w : {300.0, 675.0, 450.0}) {
                const int lo = nearest_free(1900 - w, 25), hi = nearest_free(1900 + w, 25);
                if (lo < 0 || hi < 0) continue;
                // Both side tones must come within 15 dB of the centre one, or the spacing is not
                // accepted and the next is tried.
                if (ridges[lo].peak_db < ridges[c].peak_db - 15 || ridges[hi].peak_db < ridges[c].peak_db - 15) continue;
                Group g = group_of(ridges, {lo, c, hi}, shape_trio);
                g.centre_hz = 1900, g.bandwidth_hz = 800, g.low_hz = 1500, g.high_hz = 2300;
                g.spacing_hz = w, g.tones = 3;
                take(g.members);
                groups.push_back(std::move(g));
                break;
            }
            // No other group can exist yet, so an empty list means that no spacing fitted and the
            // centre ridge is free again.
            if (groups.empty()) ridges[c].grouped = false;
        }
    }
    // Each round takes the comb with the most tones, the stronger on a tie, and searches again
    // among the ridges left over. It ends because every round uses up at least four ridges.
    for (;;) {  // combs
        std::vector<int> best;
        double best_power = 0;
        for (int a = 0; a < count; ++a) {
            if (ridges[a].grouped) continue;
            for (int b = a + 1; b < count; ++b) {
                if (ridges[b].grouped) continue;
                const double d = ridges[b].centre_hz - ridges[a].centre_hz;
                if (d > 260) break;
                if (d < 14) continue;
                std::vector<int> members{a, b};
                // The expected tone moves on by the first spacing and not from the ridge found, so
                // small errors don't add up. Ridges at 1000, 1050, 1101 and 1149 Hz are tested
                // against 1100 and 1150 with 10 Hz to spare. A missing tone ends the comb.
                double e = ridges[b].centre_hz + d;
                for (int c = b + 1; c < count; ++c) {
                    if (ridges[c].grouped) continue;
                    if (ridges[c].centre_hz > e + 0.2 * d) break;
                    if (std::abs(ridges[c].centre_hz - e) <= 0.2 * d) {
                        members.push_back(c);
                        e += d;
                    }
                }
                if (members.size() < 4) continue;
                double lo = 1e300, hi = -1e300, sum = 0;
                bool narrow = true;
                for (int m : members) {
                    lo = std::min(lo, ridges[m].peak_db);
                    hi = std::max(hi, ridges[m].peak_db);
                    sum += ridges[m].total_power;
                    narrow = narrow && ridges[m].width_hz <= 1.5 * d;
                }
                // Tones of one signal are about equally strong and no wider than 1.5 spacings;
                // this turns away chance rows of unrelated signals.
                if (hi - lo > 12 || !narrow) continue;
                if (members.size() > best.size() || (members.size() == best.size() && sum > best_power)) {
                    best = members;
                    best_power = sum;
                }
            }
        }
        if (best.empty()) break;
        const double first = ridges[best.front()].centre_hz, last = ridges[best.back()].centre_hz;
        const int k = int(best.size());
        Group g = group_of(ridges, best, shape_comb);
        g.tones = k;
        // The spacing is averaged over the whole comb. In the example it is 149 / 3 = 49.7 Hz, and
        // the bandwidth adds one spacing to the 149 Hz for the half tone slot at each end.
        g.spacing_hz = (last - first) / (k - 1);
        g.centre_hz = (first + last) / 2;
        g.bandwidth_hz = last - first + g.spacing_hz;
        g.low_hz = first - g.spacing_hz / 2;
        g.high_hz = last + g.spacing_hz / 2;
        take(best);
        groups.push_back(std::move(g));
    }
    if (fax_band) {
        const int lo = int(std::ceil(1500 / bin_hz)), hi = int(std::floor(2300 / bin_hz));
        int set = 0;
        for (int k = lo; k <= hi; ++k) set += mask[k] ? 1 : 0;
        // At least half of the bins from 1500 to 2300 Hz must be over the threshold: 137 of 274 at
        // 2.93 Hz per bin.
        if (2 * set >= hi - lo + 1) {
            std::vector<int> members;
            for (int i = 0; i < count; ++i)
                if (!ridges[i].grouped && ridges[i].centre_hz >= 1450 && ridges[i].centre_hz <= 2350) members.push_back(i);
            if (members.size() >= 2 || (members.size() == 1 && ridges[members[0]].width_hz >= 300)) {
                Group g = group_of(ridges, members, shape_band);
                g.centre_hz = 1900, g.bandwidth_hz = 800, g.low_hz = 1500, g.high_hz = 2300;
                g.tones = int(members.size());
                take(members);
                groups.push_back(std::move(g));
            }
        }
    }
    // Each round takes the pair whose distance is relatively closest to one of the three shifts,
    // so a ridge that could pair with two others goes to the better fit.
    for (;;) {  // pairs
        int best_a = -1, best_b = -1;
        double best_err = 1e300;
        auto fits_width = [&](int i) { return ridges[i].width_hz >= 15 && ridges[i].width_hz <= 160; };
        for (int a = 0; a < count; ++a) {
            if (ridges[a].grouped || !fits_width(a)) continue;
            for (int b = a + 1; b < count; ++b) {
                if (ridges[b].grouped || !fits_width(b)) continue;
                const double d = ridges[b].centre_hz - ridges[a].centre_hz;
                // Ridges ascend in frequency, so past the widest accepted shift of 918 Hz no later
                // ridge can fit.
                if (d > 850 * 1.08) break;
                if (std::abs(ridges[a].peak_db - ridges[b].peak_db) > 12) continue;
                const double mid = (ridges[a].centre_hz + ridges[b].centre_hz) / 2;
                bool suppressed = false;
                for (const auto& s : suppressed_pairs) suppressed = suppressed || std::abs(s.hz - mid) <= 25;
                if (suppressed) continue;
                for (double J : {170.0, 450.0, 850.0}) {
                    const double err = std::abs(d - J) / J;
                    // Eight percent around 170 Hz accepts distances from 156.4 to 183.6 Hz.
                    if (err <= 0.08 && err < best_err) {
                        best_err = err;
                        best_a = a;
                        best_b = b;
                    }
                }
            }
        }
        if (best_a < 0) break;
        const Ridge &a = ridges[best_a], &b = ridges[best_b];
        Group g = group_of(ridges, {best_a, best_b}, shape_pair);
        g.tones = 2;
        g.spacing_hz = b.centre_hz - a.centre_hz;
        g.centre_hz = (a.centre_hz + b.centre_hz) / 2;
        g.bandwidth_hz = g.spacing_hz + (a.width_hz + b.width_hz) / 2;
        g.low_hz = a.centre_hz - a.width_hz / 2;
        g.high_hz = b.centre_hz + b.width_hz / 2;
        take(g.members);
        groups.push_back(std::move(g));
    }
    for (int i = 0; i < count; ++i) {
        // Ridges held for a named Morse track are marked as grouped, yet still need a group of
        // their own here, or their track would go unmatched.
        if (ridges[i].grouped && !keyed[i]) continue;
        Group g = group_of(ridges, {i}, shape_single);
        g.centre_hz = ridges[i].centre_hz;
        g.bandwidth_hz = ridges[i].width_hz;
        // The span covers the whole ridge, half a bin beyond its outer bins, and so can be wider
        // than the bandwidth, which is measured 10 dB below the peak.
        g.low_hz = (ridges[i].first_bin - 0.5) * bin_hz;
        g.high_hz = (ridges[i].last_bin + 0.5) * bin_hz;
        ridges[i].grouped = true;
        groups.push_back(std::move(g));
    }
}

namespace {

bool matches(double centre, double bandwidth, double low, double high, const Group& g) {
    // Close centres are enough for a match: within half the wider bandwidth, and at least 7 Hz so
    // that a very narrow tone may drift a little. Otherwise the spans must overlap by half of the
    // narrower one.
    if (std::abs(centre - g.centre_hz) <= std::max(0.5 * std::max(g.bandwidth_hz, bandwidth), 7.0)) return true;
    const double o = std::min(g.high_hz, high) - std::max(g.low_hz, low);
    return o > 0 && o >= 0.5 * std::max(std::min(g.high_hz - g.low_hz, high - low), 1.0);
}

// Distance from g to the nearer tone of a pair track (the lower one on a tie).
double pair_offset(const Track& tr, const Group& g) {
    const double lower = tr.audio_hz - tr.group_spacing_hz / 2, upper = tr.audio_hz + tr.group_spacing_hz / 2;
    const double dl = g.centre_hz - lower, du = g.centre_hz - upper;
    return std::abs(dl) <= std::abs(du) ? dl : du;
}

// How far a lone ridge may sit from a pair track's tone and still pull the track: about
// the width of a keyed tone. A share of the shift would let a wide shift's track be walked
// off its tones by a spur 100 Hz away.
double pair_pull_limit(const Track& tr) { return std::clamp(0.15 * tr.group_spacing_hz, 15.0, 25.0); }

bool in_picture_band(double hz) { return hz >= picture_low_hz && hz <= picture_high_hz; }

}  // namespace

// Pairs tracks with groups, then lets the leftover groups build tentative tracks. The usage flags
// are indexed like `tracks` and `groups`, so no track may be erased before drop_swallowed has read
// them.
void Detector::Impl::update_tracks(double t) {
    struct Match {
        double distance;
        std::size_t track, group;
    };
    std::vector<Match> found;
    for (std::size_t i = 0; i < tracks.size(); ++i)
        for (std::size_t j = 0; j < groups.size(); ++j)
            if (matches(tracks[i].audio_hz, tracks[i].bandwidth_hz, tracks[i].low_hz, tracks[i].high_hz, groups[j]))
                found.push_back({std::abs(tracks[i].audio_hz - groups[j].centre_hz), i, j});
    // Taking the closest matches first gives each track at most one group and each group at most
    // one track.
    std::sort(found.begin(), found.end(), [](const Match& a, const Match& b) { return a.distance < b.distance; });
    std::vector<char> track_used(tracks.size(), 0), group_used(groups.size(), 0);
    for (const auto& m : found) {
        if (track_used[m.track] || group_used[m.group]) continue;
        track_used[m.track] = group_used[m.group] = 1;
        follow_group(tracks[m.track], groups[m.group], t);
    }
    const bool picture = keep_pictures(t);
    drop_swallowed(track_used, group_used, picture);
    // New tracks wait until the sixth frame after a reset, when the average and the floor have
    // settled.
    if (frames_since_reset >= 6) follow_tentatives(group_used, picture, t);
    confirm_tentatives(t);
}

// A track follows the group it matched: its tone, edges and level.
void Detector::Impl::follow_group(Track& tr, const Group& g, double t) {
    auto follow_edges = [&](double a) {
        move_toward(tr.bandwidth_hz, g.bandwidth_hz, a);
        move_toward(tr.low_hz, g.low_hz, a);
        move_toward(tr.high_hz, g.high_hz, a);
        // A group without a spacing or a tone count leaves the track's earlier values alone.
        if (g.spacing_hz > 0) move_toward(tr.group_spacing_hz, g.spacing_hz, a);
        if (g.tones > 0) {
            tr.group_tones = g.tones;
            tr.max_group_tones = std::max(tr.max_group_tones, g.tones);
        }
    };
    // A change of shape replaces the geometry at once, as smoothing between two shapes would pass
    // through frequencies where nothing stands. The hit count starts again.
    auto take_over = [&] {
        tr.smoothed_hz = tr.audio_hz = g.centre_hz;
        tr.bandwidth_hz = g.bandwidth_hz, tr.low_hz = g.low_hz, tr.high_hz = g.high_hz;
        tr.shape = g.shape;
        tr.group_spacing_hz = g.spacing_hz;
        tr.group_tones = g.tones;
        tr.max_group_tones = std::max(tr.max_group_tones, g.tones);
        tr.hits = 1;
    };
    // A classified track's audio_hz holds still until the smoothed value is more than this away,
    // 25 Hz for a 500 Hz signal, so small jitter doesn't move it.
    const double step = std::max(0.05 * tr.bandwidth_hz, 3.0);
    if (tr.classified) {
        if (tr.shape == g.shape) {
            // A track with own_tone set keeps its frequency; its edges and levels still follow the
            // group.
            if (!tr.own_tone) move_toward(tr.smoothed_hz, g.centre_hz, 0.3);
            if (std::abs(tr.audio_hz - tr.smoothed_hz) > step) tr.audio_hz = tr.smoothed_hz;
            follow_edges(0.3);
            ++tr.hits;
        } else if (tr.shape == shape_pair && g.shape == shape_single) {
            // One ridge near a pair is taken as one of its tones. The track shifts by a fifth of
            // that tone's error, where following the ridge's centre would drag it half a shift
            // away.
            const double d = pair_offset(tr, g);
            if (std::abs(d) <= pair_pull_limit(tr)) {
                tr.smoothed_hz += 0.2 * d;
                if (std::abs(tr.audio_hz - tr.smoothed_hz) > step) tr.audio_hz = tr.smoothed_hz;
            }
        }
    } else if (g.shape != shape_single) {
        if (tr.shape == g.shape) {
            move_toward(tr.smoothed_hz, g.centre_hz, 0.3);
            tr.audio_hz = tr.smoothed_hz;
            follow_edges(0.3);
            ++tr.hits;
        } else {
            take_over();
        }
        tr.group_seen = t;
    } else if (tr.shape != shape_single) {
        // A multi-tone track keeps its shape for 2 s after its group was last seen, since tones
        // come and go with the content. After that a lone ridge turns it into a single.
        if (t - tr.group_seen < 2) {
            if (tr.shape == shape_pair) {
                const double d = pair_offset(tr, g);
                if (std::abs(d) <= pair_pull_limit(tr)) {
                    tr.smoothed_hz += 0.2 * d;
                    tr.audio_hz = tr.smoothed_hz;
                }
            }
        } else {
            take_over();
        }
    } else {
        // A narrow piece inside a wide signal's band leaves the track its width, while the
        // width shows: a burst of static made it wide once, and a station inside it then
        // is a narrow signal of its own.
        if (g.bandwidth_hz < 0.6 * tr.bandwidth_hz && g.low_hz >= tr.low_hz - 10 && g.high_hz <= tr.high_hz + 10 &&
            t - tr.wide_seen < wide_hold_s) {
            move_toward(tr.smoothed_hz, g.centre_hz, 0.05);
            tr.audio_hz = tr.smoothed_hz;
        } else {
            // Refreshes the time at which the full width was last seen, which the test above uses
            // to end its hold.
            if (g.bandwidth_hz >= 0.6 * tr.bandwidth_hz) tr.wide_seen = t;
            move_toward(tr.smoothed_hz, g.centre_hz, 0.3);
            tr.audio_hz = tr.smoothed_hz;
            follow_edges(0.3);
            ++tr.hits;
        }
    }
    move_toward(tr.snr_db, g.snr_db, 0.3);
    // Refers the excess to a 2500 Hz noise bandwidth: an excess of 100 with 2.93 Hz bins is 293 /
    // 2500, or -9.3 dB.
    const double v = 10 * std::log10(std::max(g.excess, 1e-6) * bin_hz / 2500);
    // A new track carries -999 here, so the first value is copied; averaging from it would take
    // many frames to recover.
    if (tr.snr2_db < -900) tr.snr2_db = v;
    else move_toward(tr.snr2_db, v, 0.3);
    // A picture's track is kept by keep_pictures alone: its band is wide enough for the
    // noise's ridges to match it.
    if (g.active && !(tr.classified && is_picture_mode(tr.mode))) tr.last_seen = t;
    tr.is_changed = true;
}

// A picture owns its band; true when one is classified.
bool Detector::Impl::keep_pictures(double t) {
    // A signal there about as strong as the picture keeps it (a
    // white stretch of a chart is one tone at the top of the band, which its own group no
    // longer matches; the noise's ridges are far weaker), and every other track there is a
    // piece of it (sync pulses, black or white) and goes. The picture's level is its own,
    // not the track's, which follows whatever matches it, the noise after the picture too.
    bool picture = false;
    for (auto& tr : tracks) {
        if (!tr.classified || !is_picture_mode(tr.mode)) continue;
        picture = true;
        // The level is unset until the track is first seen as a picture, and then starts from the
        // track's SNR.
        if (tr.picture_db < -900) tr.picture_db = tr.snr_db;
        double strongest = -999;
        for (const auto& g : groups)
            if (g.strong && g.centre_hz >= tr.low_hz - 30 && g.centre_hz <= tr.high_hz + 30)
                strongest = std::max(strongest, g.snr_db);
        // With nothing strong in the band neither the level nor last_seen moves, and the linger
        // time in finish runs down.
        if (strongest < -900) continue;
        // Keep and follow what stands near the level; a weaker signal (a fade, the picture
        // after its louder start tone) draws the level down slowly, and the noise, whose
        // strong ridges are few and far below, hardly at all.
        const bool near = strongest >= tr.picture_db - 6;
        if (near) tr.last_seen = t;
        move_toward(tr.picture_db, strongest, near ? 0.3 : 0.05);
    }
    return picture;
}

// Unclassified tracks swallowed by another track's multi-tone group, or lying in a picture's
// band, go.
void Detector::Impl::drop_swallowed(const std::vector<char>& track_used, const std::vector<char>& group_used, bool picture) {
    // Tracks are marked first and erased at the end, because track_used is read by the original
    // positions.
    std::vector<char> removed(tracks.size(), 0);
    // Inside a picture's band, classified tracks of other modes go as well.
    if (picture)
        for (std::size_t i = 0; i < tracks.size(); ++i)
            if (!(tracks[i].classified && is_picture_mode(tracks[i].mode)) && in_picture_band(tracks[i].audio_hz))
                removed[i] = 1;
    for (std::size_t j = 0; j < groups.size(); ++j) {
        const Group& g = groups[j];
        // Only a group that a track follows may swallow others; an unmatched one is not yet a
        // confirmed signal.
        if (g.shape == shape_single || !group_used[j]) continue;
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            if (track_used[i] || removed[i] || tracks[i].classified) continue;
            if (tracks[i].low_hz >= g.low_hz - 10 && tracks[i].high_hz <= g.high_hz + 10) removed[i] = 1;
        }
    }
    // Runs backward so that an erase shifts only entries already visited. Each removed track is
    // reported as lost.
    for (std::size_t i = tracks.size(); i-- > 0;) {
        if (!removed[i]) continue;
        update.lost.push_back(tracks[i]);
        tracks.erase(tracks.begin() + long(i));
    }
}

// Groups no track matched make or feed tentative tracks.
void Detector::Impl::follow_tentatives(const std::vector<char>& group_used, bool picture, double t) {
    // The mark tells what this frame did for a tentative track: 0 is no match, 1 a match without a
    // strong ridge, 2 a strong match or a new entry.
    for (auto& tent : tentatives) tent.mark = 0;
    for (std::size_t j = 0; j < groups.size(); ++j) {
        if (group_used[j]) continue;
        const Group& g = groups[j];
        bool inside = picture && in_picture_band(g.centre_hz);
        // A group within 10 Hz of an existing track's span is taken as part of that track and
        // starts nothing new.
        for (const auto& tr : tracks) inside = inside || (tr.low_hz - 10 <= g.low_hz && g.high_hz <= tr.high_hz + 10);
        if (inside) continue;
        Tentative* best = nullptr;
        for (auto& tent : tentatives) {
            if (tent.mark) continue;
            if (!matches(tent.centre_hz, tent.bandwidth_hz, tent.low_hz, tent.high_hz, g)) continue;
            if (!best || std::abs(tent.centre_hz - g.centre_hz) < std::abs(best->centre_hz - g.centre_hz)) best = &tent;
        }
        if (best) {
            best->mark = 2;
            if (best->shape == g.shape) {
                move_toward(best->centre_hz, g.centre_hz, 0.5);
                move_toward(best->bandwidth_hz, g.bandwidth_hz, 0.5);
                move_toward(best->low_hz, g.low_hz, 0.5);
                move_toward(best->high_hz, g.high_hz, 0.5);
            } else {
                best->shape = g.shape;
                best->centre_hz = g.centre_hz, best->bandwidth_hz = g.bandwidth_hz;
                best->low_hz = g.low_hz, best->high_hz = g.high_hz;
            }
            move_toward(best->snr_db, g.snr_db, 0.5);
            best->spacing_hz = g.spacing_hz;
            best->tones = g.tones;
            if (g.strong) {
                best->misses = 0;
                // Hits count at most every second frame, as neighbouring frames share much of
                // their audio and one burst would otherwise count several times.
                if (frame_counter - best->hit_frame >= 2) {
                    ++best->hits;
                    best->hit_frame = frame_counter;
                }
            } else {
                best->mark = 1;
            }
        } else if (tentatives.size() < max_tentatives) {
            Tentative tent;
            tent.shape = g.shape;
            tent.centre_hz = g.centre_hz, tent.bandwidth_hz = g.bandwidth_hz;
            tent.low_hz = g.low_hz, tent.high_hz = g.high_hz;
            tent.snr_db = g.snr_db, tent.spacing_hz = g.spacing_hz, tent.tones = g.tones;
            tent.first_seen = t;
            tent.first_frame = tent.hit_frame = frame_counter;
            tent.hits = g.strong ? 1 : 0;
            tent.mark = 2;
            tentatives.push_back(tent);
        }
    }
}

// Tentative tracks seen long and often enough become tracks; those unseen go.
void Detector::Impl::confirm_tentatives(double t) {
    // Runs backward because both outcomes erase the current entry.
    for (std::size_t i = tentatives.size(); i-- > 0;) {
        Tentative& tent = tentatives[i];
        // Weak matches count as misses too. The third one without a strong match between removes
        // the entry.
        if (tent.mark != 2 && ++tent.misses > 2) {
            tentatives.erase(tentatives.begin() + long(i));
            continue;
        }
        // Both the hits and the age must suffice. With 4 hits, a window of 4096 and a hop of 1024,
        // the age must be 4 + 4 - 1 = 7 frames; strong hits in frames 1, 3, 5 and 7 meet both at
        // once, about half a second after the first.
        if (tent.hits >= config.confirm_hits &&
            frame_counter + 1 - tent.first_frame >= std::uint64_t(config.confirm_hits + n / hop - 1)) {
            Track tr;
            tr.id = next_track_id++;
            tr.audio_hz = tr.smoothed_hz = tent.centre_hz;
            tr.bandwidth_hz = tent.bandwidth_hz, tr.low_hz = tent.low_hz, tr.high_hz = tent.high_hz;
            tr.shape = tent.shape;
            tr.snr_db = tent.snr_db;
            // The start time is that of the first sighting, not of the confirmation.
            tr.first_seen = tent.first_seen;
            tr.group_spacing_hz = tent.spacing_hz;
            tr.snr2_db = -999;
            tr.last_seen = t;
            tr.group_seen = tent.shape == shape_single ? 0 : t;
            // Starting the hold now lets a new track keep its width for a while when only a narrow
            // piece of it shows.
            tr.wide_seen = t;
            tr.group_tones = tr.max_group_tones = tent.tones;
            tr.hits = tent.hits;
            tr.is_new = tr.is_changed = true;
            tracks.push_back(tr);
            tentatives.erase(tentatives.begin() + long(i));
        }
    }
}

// Ends tracks unseen for longer than their linger time and then lists the survivors, so a lost
// track is missing from the published list of the same block.
void Detector::Impl::finish(double end_time) {
    for (std::size_t i = tracks.size(); i-- > 0;) {
        double linger = config.linger_s;
        if (tracks[i].classified && is_picture_mode(tracks[i].mode)) linger = std::max(linger, picture_linger_s);
        // Morse pauses between words and overs, so a named Morse track waits longer than others.
        if (tracks[i].classified && tracks[i].mode == SignalMode::CW) linger = std::max(linger, keyed_linger_s);
        // last_seen is the middle of a frame and lags the audio by half a window, hence the added
        // latency.
        if (end_time - tracks[i].last_seen > linger + latency_s) {
            update.lost.push_back(tracks[i]);
            tracks.erase(tracks.begin() + long(i));
        }
    }
    published.clear();
    for (const auto& tr : tracks) {
        // The list is rebuilt for every block, so what a caller reads through tracks() changes
        // with the next process call.
        published.push_back(tr);
        if (tr.is_new) update.started.push_back(tr);
        if (tr.is_classified_now) update.classified.push_back(tr);
        // A new track is reported under both `started` and `changed`.
        if (tr.is_new || tr.is_changed || tr.is_classified_now) update.changed.push_back(tr);
    }
}

}  // namespace sig
