/*
 * Receives weather charts from 12 kHz audio. Each sample becomes a frequency and passes through
 * push(), which feeds two five-second rings and a 240 ms analysis window. Tones found in the
 * windows start and stop reception; in between, phasing pulses give the line period, and then rows
 * are cut from the ring at that period. A stop or new start tone, a long loss of signal or the
 * line limit ends a picture. Another thread straightens and writes it, while its events and later
 * ones queue up so that they come out in order.
 */
#include "engine/imaging/wefax.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <thread>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "engine/imaging/picture_writer.hpp"
#include "engine/imaging/png.hpp"
#include "engine/imaging/wefax_straighten.hpp"

namespace sig {
namespace {

constexpr double pi = 3.14159265358979323846;
// build_taps() relies on this length: its centre tap is 47 and its window divides by 94.
constexpr int kTaps = 95;
// Five seconds of samples. Look-backs are limited to this with bounds such as samples - 59999,
// since older places have been overwritten.
constexpr std::int64_t kRing = 60000;
constexpr std::int64_t kRingMs = 5000;
constexpr int kWindow = 480;
// The tones 300, 450 and 675 Hz as bin numbers. The Q set is for 480 values at 2000 per second
// (4.17 Hz per bin, 72 * 4.17 = 300), the F set for 480 values at 12000 per second (25 Hz per bin,
// 12 * 25 = 300). They must not be mixed up.
constexpr std::array<int, 3> kToneBinQ = {72, 108, 162};
constexpr std::array<int, 3> kToneBinF = {12, 18, 27};
constexpr int kStopTone = 1;

// amplitude is the swing in Hz of the frequency track, and share is the part of the window's
// variance that the tone explains, about 1 for a pure sine. valid stays false if power or variance
// is not positive.
struct ToneMeasure {
    double power = 0, amplitude = 0, share = 0;
    bool valid = false;
};

// Goertzel at bin b of `n` values, with the window's variance v.
ToneMeasure measure_tone(const float* x, int n, int bin, double variance) {
    const double c = 2 * std::cos(2 * pi * bin / n);
    double s1 = 0, s2 = 0;
    for (int i = 0; i < n; ++i) {
        const double s = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    ToneMeasure m;
    m.power = s1 * s1 + s2 * s2 - c * s1 * s2;
    if (m.power <= 0 || variance <= 0) return m;
    // A sine with a swing of 400 Hz over 480 values gives a square root of 96000, and 2 * 96000 /
    // 480 is 400 again. The mean need not be removed first, because a constant cancels over a
    // whole number of cycles.
    m.amplitude = 2 * std::sqrt(m.power) / n;
    m.share = (m.amplitude * m.amplitude / 2) / variance;
    m.valid = true;
    return m;
}

double mean_and_variance(const float* x, int n, double& variance) {
    double mean = 0;
    for (int i = 0; i < n; ++i) mean += x[i];
    mean /= n;
    variance = 0;
    for (int i = 0; i < n; ++i) variance += (x[i] - mean) * (x[i] - mean);
    variance /= n;
    return mean;
}

// Accepts one to six digits and nothing else, so the value cannot overflow an int. On false, value
// may hold the digits read so far.
bool parse_int(const std::string& text, int& value) {
    if (text.empty() || text.size() > 6) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

// One picture being finished on the writer thread. Only `path` and `done` are touched
// there; the events wait here, with every later event, until it is done.
struct Finishing {
    // Set with release order after path is written and read with acquire order, which makes path
    // visible to the thread that collects it.
    std::atomic<bool> done {false};
    std::string path;
    SignalEvent image, stop;
    std::vector<SignalEvent> after;
};

}  // namespace

struct WefaxModem::Impl {
    // The rising edge of one phasing pulse. index counts lines from the first edge, and position
    // is in samples with a fraction, while start_ms counts ring_ms entries.
    struct Edge {
        int index = 0;
        double position = 0;
        std::int64_t start_ms = 0;
        int length_ms = 0;
    };
    // One line rate under test. nominal is samples per line (6000 at 120 lines a minute), and
    // adjacent counts edges that came exactly one line after the previous one.
    struct Hypothesis {
        int lpm = 0;
        double nominal = 0;
        std::vector<Edge> edges;
        int adjacent = 0;
    };

    ModemContext context;
    bool auto_variant = true;
    int config_lpm = 120, config_ioc = 576;
    double centre_hz = 1900;
    std::complex<double> nco {1, 0}, nco_step {1, 0};
    int nco_count = 0;
    std::array<float, kTaps> taps {};
    // Twice the filter length, as each value is stored at two places kTaps apart. The latest kTaps
    // values can then be read in one run without wrapping.
    std::array<float, 2 * kTaps> hist_i {}, hist_q {};
    int hist_pos = 0;
    std::complex<float> previous {0, 0};
    std::vector<float> ring = std::vector<float>(kRing);
    std::int64_t samples = 0;
    double sum6 = 0;
    int count6 = 0;
    double sum2 = 0;
    int count2 = 0;
    std::vector<float> ring_ms = std::vector<float>(kRingMs);
    std::int64_t ms_count = 0;
    std::vector<float> window;
    double power = 0;
    bool time_known = false;
    double block_time = 0, block_end_time = 0;
    // The sample number at which block_time applies; event times are counted from this pair.
    std::int64_t block_index = 0;
    // tone is an index into the bin tables, or -1 for none. tone_run counts windows since the tone
    // began, and tone_hits those in which it was the strongest.
    int tone = -1, tone_run = 0, tone_hits = 0, tone_misses = 0;
    bool tone_reported = false;
    std::int64_t tone_start = 0;
    int quiet_windows = 0;
    std::int64_t quiet_start = 0;
    float activity = 0;
    // The frequencies for black and white, assumed to be 400 Hz either side of the centre until
    // phasing has measured them.
    double black_hz = 1500, white_hz = 2300;
    bool levels_measured = false;
    std::vector<float> black_samples, white_samples;
    int state = 0;   // 0 idle, 1 phasing, 2 receiving
    bool active = false;
    int ioc = 576, lpm = 120;
    double start_time = 0;
    std::int64_t phasing_start = 0;
    bool in_pulse = false;
    std::int64_t pulse_start = 0;
    std::int64_t dark_run = 0;
    std::vector<Hypothesis> hypotheses;
    bool locked = false;
    double period = 0, offset = 0;
    int last_edge = 0;
    int width = 1810, lines = 0, max_lines = 1800;
    std::vector<unsigned char> image;
    double next_line = 0, origin = 0;
    Modem::Output output;
    std::string last_path;
    std::deque<std::shared_ptr<Finishing>> finishing;

    double mid() const { return (black_hz + white_hz) / 2; }
    double audio() const { return levels_measured ? (black_hz + white_hz) / 2 : centre_hz; }
    // Before the first sample it returns the centre frequency. It does not notice a position that
    // has been overwritten, so callers must keep within the last kRing samples.
    float ring_at(std::int64_t s) const { return s < 0 ? float(centre_hz) : ring[std::size_t(s % kRing)]; }
    float ring_ms_at(std::int64_t m) const { return m < 0 ? float(centre_hz) : ring_ms[std::size_t(m % kRingMs)]; }
    std::string variant_name() const { return std::to_string(lpm) + "/" + std::to_string(ioc); }

    // Changes just the step and not the oscillator's phase, so retuning causes no jump there.
    void set_centre(double hz) {
        centre_hz = hz;
        nco_step = std::polar(1.0, 2 * pi * hz / 12000.0);
    }

    void build_taps() {
        double sum = 0;
        for (int i = 0; i < kTaps; ++i) {
            const double w = 0.54 - 0.46 * std::cos(2 * pi * i / 94.0);
            const int m = i - 47;
            // Cutoff 1200 Hz; the centre value 0.2 is 2 * 1200 / 12000, the limit of the formula
            // at m = 0.
            const double t = m == 0 ? 0.2 * w : std::sin(2 * pi * 1200.0 * m / 12000.0) / (pi * m) * w;
            taps[i] = float(t);
            sum += taps[i];
        }
        for (float& t : taps) t = float(t / sum);
    }

    // ---- events ----
    void emit(EventKind kind, double position, int count, const std::string& text) {
        SignalEvent e = event(kind, position, count, text);
        // While a picture is being finished, a new event is put behind it instead of overtaking
        // its image and stop events.
        if (finishing.empty())
            output.events.push_back(std::move(e));
        else
            finishing.back()->after.push_back(std::move(e));   // keeps the order of events
    }

    // Hands over the events of finished pictures, in order.
    void collect() {
        // Looks only at the oldest picture, so one that finishes early waits for those before it.
        // Without a path there is no image event, but the stop event still goes out.
        while (!finishing.empty() && finishing.front()->done.load(std::memory_order_acquire)) {
            Finishing& f = *finishing.front();
            if (!f.path.empty()) {
                last_path = f.path;
                f.image.text = f.path;
                output.events.push_back(std::move(f.image));
            }
            output.events.push_back(std::move(f.stop));
            for (auto& e : f.after) output.events.push_back(std::move(e));
            finishing.pop_front();
        }
    }

    SignalEvent event(EventKind kind, double position, int count, const std::string& text) const {
        SignalEvent e;
        e.kind = kind;
        // With block_time 1000 s at sample 12000, position 6000 gives 999.5 s. The time is 0 while
        // no block has carried one.
        e.time = time_known ? block_time + (position - double(block_index)) / 12000.0 : 0;
        e.mode = SignalMode::WEFAX;
        e.variant = variant_name();
        e.audio_hz = audio();
        e.bw_hz = 800;
        e.text = text;
        e.lines = count;
        e.lpm = lpm;
        e.ioc = ioc;
        return e;
    }

    void abandon(double position) {
        emit(EventKind::wefax_stop, position, 0, {});
        active = false;
        state = 0;
        image.clear();
        lines = 0;
    }

    // ---- per-sample pipeline ----
    void sample(float x) {
        nco *= nco_step;
        if (++nco_count == 1024) {
            // Repeated multiplication slowly changes the oscillator's length through rounding, so
            // it is set back to 1 every 1024 samples.
            nco /= std::abs(nco);
            nco_count = 0;
        }
        const float i_in = float(nco.real()) * x, q_in = float(-nco.imag()) * x;
        hist_i[hist_pos] = hist_i[hist_pos + kTaps] = i_in;
        hist_q[hist_pos] = hist_q[hist_pos + kTaps] = q_in;
        float zi = 0, zq = 0;
        // After the write at hist_pos, the next place holds the oldest value, so this run goes
        // from oldest to newest.
        const float* hi = hist_i.data() + hist_pos + 1;
        const float* hq = hist_q.data() + hist_pos + 1;
        for (int k = 0; k < kTaps; ++k) {
            zi += taps[k] * hi[k];
            zq += taps[k] * hq[k];
        }
        hist_pos = (hist_pos + 1) % kTaps;
        const std::complex<float> z(zi, zq);
        power += double(zi) * zi + double(zq) * zq;
        const std::complex<float> step = z * std::conj(previous);
        const float delta = std::atan2(step.imag(), step.real());
        previous = z;
        // 1909.859375 is 12000 / (2 * pi), which turns radians per sample into Hz.
        push(delta * 1909.859375f + float(centre_hz));
    }

    // Takes one frequency value, from the filter or as filler for a gap. `samples` is raised first
    // and is therefore one past the newest sample. Six samples make a window value, and two of
    // those make a millisecond value.
    void push(float f) {
        ring[std::size_t(samples % kRing)] = f;
        ++samples;
        sum6 += f;
        if (++count6 == 6) {
            const float v = float(sum6 / 6);
            sum6 = 0;
            count6 = 0;
            sum2 += v;
            if (++count2 == 2) {
                const float u = float(sum2 * 0.5);
                ring_ms[std::size_t(ms_count % kRingMs)] = u;
                const std::int64_t m = ms_count++;
                sum2 = 0;
                count2 = 0;
                pulse_detector(u, m);
            }
            window.push_back(v);
            if (int(window.size()) == kWindow) {
                analyze_window();
                window.clear();
            }
        }
        if (state == 2)
            assemble_lines();
        else if (state == 1)
            end_of_phasing_check();
    }

    // ---- line assembly ----
    double sample_value(std::int64_t j) const {
        // Median of three neighbours, which removes a click one sample long: 1500, 2300, 1500
        // gives 1500.
        const float a = ring_at(j - 1), b = ring_at(j), c = ring_at(j + 1);
        return std::max(std::min(a, b), std::min(std::max(a, b), c));
    }

    void assemble_lines() {
        while (state == 2) {
            const double d = next_line, p = period;
            // Waits until the sample after the line's end has arrived, because sample_value() also
            // reads the right-hand neighbour.
            if (!(std::ceil(d + p) + 1 < double(samples))) return;
            const double step = p / width;
            for (int i = 0; i < width; ++i) {
                const double from = d + i * step, to = d + (i + 1) * step;
                double sum = 0, weight = 0;
                for (auto j = std::int64_t(std::floor(from)); j < std::int64_t(std::ceil(to)); ++j) {
                    // Samples on a pixel border count by the part lying inside. At 6000 samples
                    // and 1810 pixels a pixel covers about 3.31 samples.
                    const double overlap = std::min(to, double(j + 1)) - std::max(from, double(j));
                    if (overlap <= 0) continue;
                    sum += overlap * sample_value(j);
                    weight += overlap;
                }
                const double f = weight > 0 ? sum / weight : mid();
                const double v = std::round((f - black_hz) / (white_hz - black_hz) * 255.0);
                image.push_back(static_cast<unsigned char>(std::clamp(v, 0.0, 255.0)));
            }
            ++lines;
            // The fraction of the period is kept; rounding it here would add up over the lines and
            // slant the picture.
            next_line = d + p;
            if (lines % 50 == 0 && quiet_windows == 0) emit(EventKind::wefax_progress, next_line, lines, {});
            // finalize_image() sets state to 0, which also ends this loop.
            if (lines >= max_lines) finalize_image(double(samples));
        }
    }

    // ---- tone detector ----
    void begin_tone(int t, std::int64_t w0) {
        tone = t;
        tone_start = w0;
        tone_run = 1;
        tone_hits = 1;
        tone_misses = 0;
        tone_reported = false;
    }
    void forget_tone(std::int64_t w0) {
        tone = -1;
        tone_start = w0;
        tone_run = tone_hits = tone_misses = 0;
        tone_reported = false;
    }

    // Runs once per 2880 samples (240 ms), first for the tone, then for loss of signal. Start
    // tones may have gaps, whereas a stop tone must be found in each window of its run.
    void analyze_window() {
        const std::int64_t w0 = samples - 2880;
        const float* x = window.data();
        double variance = 0;
        const double mean = mean_and_variance(x, kWindow, variance);
        double steps = 0;
        int in_band = 0;
        for (int n = 0; n < kWindow; ++n) {
            if (n > 0) steps += std::abs(x[n] - x[n - 1]);
            if (x[n] >= black_hz - 300 && x[n] <= white_hz + 300) ++in_band;
        }
        steps /= 479.0;
        activity = float(in_band) / kWindow;
        // A tone swings evenly around the centre, so a window whose mean is more than 250 Hz away
        // is not searched.
        const bool searched = std::abs(mean - centre_hz) <= 250 && variance > 0;
        int best = -1;
        double best_share = -1;
        if (searched) {
            for (int t = 0; t < 3; ++t) {
                const ToneMeasure m = measure_tone(x, kWindow, kToneBinQ[t], variance);
                if (m.valid && m.share >= 0.45 && m.amplitude >= 120 && m.share > best_share) {
                    best = t;
                    best_share = m.share;
                }
            }
        }
        bool may_report = false;
        // Two windows in a row may fail and still count towards the length of a start tone; the
        // third makes it forgotten.
        auto miss = [&] {
            if (tone_misses > 1) {
                forget_tone(w0);
            } else {
                ++tone_misses;
                ++tone_run;
                may_report = true;
            }
        };
        const bool start_tone = tone == 0 || tone == 2;
        if (!searched) {
            if (start_tone)
                miss();
            else
                forget_tone(w0);
        } else if (tone == kStopTone) {
            if (best == kStopTone) {
                ++tone_run, ++tone_hits, tone_misses = 0;
                may_report = true;
            } else if (best < 0) {
                forget_tone(w0);
            } else {
                begin_tone(best, w0);
            }
        } else if (best >= 0 && best == tone) {
            ++tone_run, ++tone_hits, tone_misses = 0;
            may_report = true;
        } else if (tone < 0) {
            if (best >= 0)
                begin_tone(best, w0);
            else
                forget_tone(w0);
        } else {
            const ToneMeasure m = measure_tone(x, kWindow, kToneBinQ[tone], variance);
            // A start tone already under way needs a share of only 0.12, against 0.45 to begin.
            // Such a weak window lengthens the run but is not a hit.
            if (m.valid && m.share >= 0.12 && m.amplitude >= 120) {
                tone_misses = 0;
                ++tone_run;
                may_report = true;
            } else if (best >= 0) {
                begin_tone(best, w0);
            } else {
                miss();
            }
        }
        // Nine windows are 2.16 s, at least four of them clear hits. tone_reported keeps a long
        // tone from being acted on again.
        if (may_report && tone >= 0 && !tone_reported && tone_run >= 9 && tone_hits >= 4) {
            tone_reported = true;
            on_tone(tone, tone_start);
        }
        // Signal-loss watch.
        const double mean_power = power / 2880.0;
        power = 0;
        bool quiet = false;
        if (mean_power < 1e-8) {
            quiet = true;
            activity = 0;
        } else if (steps > 500 && activity < 0.75f) {
            quiet = true;
        }
        if (!quiet) {
            quiet_windows = 0;
        } else if (quiet_windows == 0) {
            quiet_start = w0;
            quiet_windows = 1;
        } else if (++quiet_windows > 249 && state != 0) {
            if (state == 2)
                finalize_image(double(quiet_start));
            else
                abandon(double(quiet_start));
            quiet_windows = 0;
        }
    }

    // Finds the start of a tone more closely than the 240 ms windows, using steps of 480 samples
    // (40 ms). It walks back from the latest step and keeps the earliest one with the tone; two
    // misses in all end the walk. Without a find it returns s.
    double tone_start_search(std::int64_t s, int bin) const {
        const std::int64_t lo = std::max({s - 2880, samples - 59999, std::int64_t(0)});
        const std::int64_t hi = std::min(s + 2880, samples - 480);
        if (lo >= hi) return double(s);
        std::vector<std::int64_t> starts;
        for (std::int64_t w = lo; w <= hi; w += 480) starts.push_back(w);
        std::array<float, 480> values {};
        std::int64_t candidate = -1;
        int misses = 0;
        for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
            for (int n = 0; n < 480; ++n) values[n] = ring_at(*it + n);
            double variance = 0;
            mean_and_variance(values.data(), 480, variance);
            const ToneMeasure m = measure_tone(values.data(), 480, bin, variance);
            if (m.valid && m.share >= 0.4 && m.amplitude >= 120) {
                candidate = *it;
            } else if (++misses >= 2) {
                break;
            }
        }
        return candidate >= 0 ? double(candidate) : double(s);
    }

    // Acts on a tone once it is confirmed. A stop tone ends a picture or cancels phasing and does
    // nothing when idle; a start tone opens a reception.
    void on_tone(int t, std::int64_t start) {
        if (t == kStopTone) {
            if (state == 2)
                finalize_image(tone_start_search(start, kToneBinF[kStopTone]));
            else if (state == 1)
                abandon(double(start));
            return;
        }
        const int tone_ioc = auto_variant ? (t == 0 ? 576 : 288) : config_ioc;
        // A new start tone also ends a picture whose stop tone was not heard. State is then 0, and
        // the code below opens the next reception.
        if (state == 2) finalize_image(tone_start_search(start, kToneBinF[t]));
        // Another start tone during phasing begins the phasing again, without a second start
        // event.
        if (state == 1) {
            ioc = tone_ioc;
            phasing_start = samples;
            phasing_setup();
            return;
        }
        active = true;
        state = 1;
        ioc = tone_ioc;
        lpm = auto_variant ? 120 : config_lpm;
        // 0 stands for an unknown time; the file name then uses the system clock.
        start_time = time_known ? block_time + double(start - block_index) / 12000.0 : 0;
        last_path.clear();
        image.clear();
        lines = 0;
        levels_measured = false;
        black_hz = centre_hz - 400;
        white_hz = centre_hz + 400;
        phasing_start = samples;
        phasing_setup();
        emit(EventKind::wefax_start, double(start), 0, {});
    }

    // ---- phasing ----
    void phasing_setup() {
        hypotheses.clear();
        if (auto_variant) {
            // In samples per line these are 12000, 8000, 6000 and 3000.
            for (int l : {60, 90, 120, 240}) hypotheses.push_back({l, 60.0 / l * 12000.0, {}, 0});
        } else {
            hypotheses.push_back({config_lpm, 60.0 / config_lpm * 12000.0, {}, 0});
        }
        locked = false;
        last_edge = 0;
        period = 0;
        offset = 0;
        black_samples.clear();
        white_samples.clear();
        in_pulse = false;
        dark_run = 0;
    }

    // Finds bright pulses in the millisecond values. One counts during phasing if it lasts 6 to
    // 100 ms, follows at least 150 ms of dark and averages 200 Hz or more above the middle level.
    void pulse_detector(float u, std::int64_t m) {
        const double mid_level = mid();
        if (u > mid_level) {
            if (!in_pulse) {
                in_pulse = true;
                pulse_start = m;
            }
            return;
        }
        if (!in_pulse) {
            ++dark_run;
            return;
        }
        in_pulse = false;
        const std::int64_t d = m - pulse_start;
        if (d > 2) {
            if (state == 1 && d >= 6 && d <= 100 && dark_run >= 150) {
                double sum = 0;
                for (std::int64_t k = pulse_start; k < m; ++k) sum += ring_ms_at(k);
                if (sum / double(d) >= mid_level + 200) on_pulse(pulse_start, int(d));
            }
            dark_run = 1;
        } else {
            // A bright spot of one or two milliseconds is treated as noise and added to the dark
            // stretch, so it does not spoil the wait for the next pulse.
            dark_run += d + 1;
        }
    }

    // Refines a pulse start from milliseconds to a fraction of a sample, where a three-sample mean
    // crosses the middle level. The limits on lo and hi keep the neighbours read inside the ring.
    double edge_position(std::int64_t start_ms) const {
        const std::int64_t d = 12 * start_ms;
        std::int64_t lo = std::max(d - 24, samples - 59998);
        if (lo <= 1) lo = 1;
        const std::int64_t hi = std::min(d + 24, samples - 3);
        const double mid_level = mid();
        auto a = [&](std::int64_t i) { return (double(ring_at(i - 1)) + ring_at(i) + ring_at(i + 1)) / 3.0; };
        for (std::int64_t i = lo; i <= hi; ++i) {
            const double ai = a(i), an = a(i + 1), ap = a(i - 1);
            if (ai >= mid_level && an >= mid_level && ap < mid_level) {
                // With the middle at 1900, a step from 1700 to 2100 gives q = 0.5, halfway between
                // the two samples.
                const double q = std::clamp((mid_level - ap) / (ai - ap), 0.0, 1.0);
                return double(i - 1) + q;
            }
        }
        // No crossing was found, so the middle of the 12-sample millisecond is used.
        return double(d + 6);
    }

    // Takes a black level from the dark part between two pulses and a white level from the middle
    // of the first pulse. It uses `period`, so fit() must have run before.
    void level_samples(const Edge& e, double p) {
        const double per = period;
        std::int64_t lo = std::max(std::int64_t((e.position + 0.1 * per) / 12), ms_count - 4999);
        std::int64_t hi = std::int64_t((p - 0.03 * per) / 12);
        if (hi - lo > 19) {
            std::vector<float> v;
            for (std::int64_t m = lo; m < hi; ++m) v.push_back(ring_ms_at(m));
            black_samples.push_back(float(median_of(std::move(v))));
        }
        if (e.length_ms > 4) {
            const int l = e.length_ms;
            // Cuts a fifth off both ends: a pulse of 25 ms is read over its middle 15 ms.
            lo = std::max(e.start_ms + l / 5, ms_count - 4999);
            hi = e.start_ms + l - l / 5;
            if (hi > lo) {
                std::vector<float> v;
                for (std::int64_t m = lo; m < hi; ++m) v.push_back(ring_ms_at(m));
                white_samples.push_back(float(median_of(std::move(v))));
            }
        }
    }

    void fit(const Hypothesis& h) {
        const double n = double(h.edges.size());
        double si = 0, sx = 0, sii = 0, six = 0;
        for (const Edge& e : h.edges) {
            si += e.index;
            sx += e.position;
            sii += double(e.index) * e.index;
            six += double(e.index) * e.position;
        }
        const double det = n * sii - si * si;
        double p = det > 0 ? (n * six - si * sx) / det : h.nominal;
        // A slope more than 2 % from nominal (120 samples at 6000) is not believed, and the
        // nominal period is used with an offset to match.
        if (std::abs(p - h.nominal) > 0.02 * h.nominal) p = h.nominal;
        period = p;
        offset = (sx - p * si) / n;
        if (std::getenv("SIG_WEFAX_DEBUG")) {
            std::fprintf(stderr, "wefax fit: %zu edges period %.3f (nominal %.3f, %+.1f ppm)\n", h.edges.size(), p,
                         h.nominal, (p / h.nominal - 1) * 1e6);
            for (const Edge& e : h.edges)
                std::fprintf(stderr, "  idx %d pos %.2f residual %+.2f len %d\n", e.index, e.position,
                             e.position - (e.index * p + offset), e.length_ms);
        }
    }

    // Before the lock, each line rate collects the edges that fit it until one wins. Afterwards
    // edges only refine the winner, and those off the line grid are ignored.
    void on_pulse(std::int64_t start_ms, int length_ms) {
        const Edge edge {0, edge_position(start_ms), start_ms, length_ms};
        if (locked) {
            Hypothesis& h = hypotheses.front();
            const Edge last = h.edges.back();
            const double diff = edge.position - last.position;
            // Up to two missing pulses are bridged: at period 6000 a distance of 12100 is two
            // lines, as the error of 100 is under the 240 allowed.
            const double k = std::round(diff / period);
            if (k < 1 || k > 3 || std::abs(diff - k * period) > 0.04 * period) return;
            if (k == 1) level_samples(last, edge.position);
            Edge added = edge;
            added.index = last.index + int(k);
            h.edges.push_back(added);
            last_edge = added.index;
            fit(h);
            return;
        }
        for (Hypothesis& h : hypotheses) {
            if (h.edges.empty()) {
                h.edges.push_back(edge);
                continue;
            }
            const Edge& last = h.edges.back();
            const double diff = edge.position - last.position;
            const double k = std::round(diff / h.nominal);
            if (k >= 1 && k <= 3 && std::abs(diff - k * h.nominal) <= 0.04 * h.nominal) {
                Edge added = edge;
                added.index = last.index + int(k);
                h.edges.push_back(added);
                if (k == 1) ++h.adjacent;
            } else if (diff >= 0.9 * h.nominal) {
                h.edges.assign(1, edge);
                h.adjacent = 0;
            }
        }
        const std::size_t need_edges = auto_variant ? 6 : 4;
        // Edge count alone would not do: pulses every 6000 samples also fit 240 lines a minute as
        // every second line, but then none are adjacent. The 60 rate takes every other pulse and
        // has three edges when 120 has its six.
        const int need_adjacent = auto_variant ? 4 : 2;
        int winner = -1;
        for (int i = 0; i < int(hypotheses.size()); ++i) {
            const Hypothesis& h = hypotheses[i];
            if (h.edges.size() >= need_edges && h.adjacent >= need_adjacent &&
                (winner < 0 || h.adjacent > hypotheses[winner].adjacent))
                winner = i;
        }
        if (winner < 0) return;
        // A copy is needed, because the next line replaces the list it came from.
        const Hypothesis chosen = hypotheses[winner];
        hypotheses.assign(1, chosen);
        lpm = chosen.lpm;
        locked = true;
        // Must come before the level_samples() calls below, which use the period set here.
        fit(chosen);
        last_edge = chosen.edges.back().index;
        for (std::size_t i = 1; i < chosen.edges.size(); ++i)
            if (chosen.edges[i].index == chosen.edges[i - 1].index + 1)
                level_samples(chosen.edges[i - 1], chosen.edges[i].position);
    }

    // Decides when phasing gives way to the picture. After the lock it judges the line following
    // the last edge, once that line is complete.
    void end_of_phasing_check() {
        if (locked) {
            const int k = last_edge + 1;
            const double f = k * period + offset;
            if (double(samples) < f + period + 48) return;
            const std::int64_t hi = std::min(std::int64_t((0.97 * period + f) / 12), ms_count);
            const std::int64_t lo = std::max(std::int64_t((0.1 * period + f) / 12), ms_count - 4999);
            const std::int64_t n = hi - lo;
            const double mid_level = mid();
            std::int64_t below = 0;
            for (std::int64_t m = lo; m < hi; ++m)
                if (ring_ms_at(m) < mid_level) ++below;
            // A line at least 85 % dark is still a phasing line whose pulse was missed, so the
            // count moves on by one. Otherwise the picture begins at that line's start.
            if (n > 9 && double(below) >= 0.85 * double(n)) {
                last_edge = k;
                return;
            }
            begin_picture(f);
            return;
        }
        // Without a lock after 45.12 s, the picture starts at the current sample with the nominal
        // period, unless the signal is already lost.
        if (samples - phasing_start <= 541440) return;
        if (quiet_windows > 0) {
            abandon(double(samples));
            return;
        }
        period = 60.0 / lpm * 12000.0;
        begin_picture(double(samples));
    }

    void begin_picture(double d) {
        if (black_samples.size() >= 2 && white_samples.size() >= 2) {
            const double b = median_of(black_samples), w = median_of(white_samples);
            const double eb = centre_hz - 400, ew = centre_hz + 400;
            if (std::abs(b - eb) <= 150 && std::abs(w - ew) <= 150) {
                if (std::abs(w - b - 800) <= 150) {
                    black_hz = b;
                    white_hz = w;
                } else {
                    // Each level is plausible but their distance is not near 800 Hz, so only the
                    // shift they share is used. For centre 1900, 1600 and 2200 are off by +100 and
                    // -100, giving shift 0 and levels 1500 and 2300.
                    const double s = ((b - eb) + (w - ew)) / 2;
                    black_hz = eb + s;
                    white_hz = ew + s;
                }
                levels_measured = true;
            }
        }
        state = 2;
        // One line is pi times the index of cooperation in pixels: 1810 for 576 and 905 for 288.
        width = int(std::lround(pi * ioc));
        image.clear();
        lines = 0;
        next_line = origin = d;
        // Fifteen minutes of lines, 1800 at 120 a minute.
        max_lines = 15 * lpm;
    }

    // ---- the end of a picture ----
    // Cuts the picture to its whole lines and hands straightening and writing to the
    // picture writer (a full chart takes more than 100 ms to finish); its "wefax-image"
    // and "wefax-stop" events follow when the file is written.
    void finalize_image(double x) {
        // A last line counts from 85 % of its length: with period 6000 and an end 59500 samples
        // after the origin, (900 + 59500) / 6000 gives 10 lines. The clamp allows no more than
        // were assembled.
        int k = int(std::floor((0.15 * period + x - origin) / period));
        k = std::clamp(k, 0, lines);
        lines = k;
        image.resize(std::size_t(k) * std::size_t(width));
        active = false;
        state = 0;
        if (k == 0) {
            emit(EventKind::wefax_stop, x, 0, {});
            return;
        }
        auto job = std::make_shared<Finishing>();
        // Both events are made now, since rate, levels and block time may belong to another
        // reception by the time the file is written.
        job->image = event(EventKind::wefax_image, x, k, {});
        job->stop = event(EventKind::wefax_stop, x, k, {});
        struct Work {
            std::vector<unsigned char> image;
            int width, lines;
            std::string variant;
            double period, origin, block_time;
            std::int64_t block_index;
            bool time_known;
            std::string folder, base;
        };
        double t = start_time;
        if (!(t > 0)) t = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        const double rf = context.usb ? context.dial_hz + audio() : context.dial_hz - audio();
        // The job gets copies of all it needs, as reception goes on meanwhile. The image is copied
        // rather than moved, so image_rows() can still show it.
        auto work = std::make_shared<Work>(Work {image, width, k, variant_name(), period, origin, block_time, block_index,
                                                 time_known, context.picture_folder,
                                                 "wefax-" + picture_stamp(t) + "-" + khz_text(rf)});
        // Queued before the job is handed over, so that later events line up behind it. The lambda
        // shares ownership of both objects and does not touch the modem, which may be gone before
        // the job ends.
        finishing.push_back(job);
        finish_picture_later([job, work] {
            Work& w = *work;
            for (const WefaxStep& s : wefax_straighten(w.image, w.width, w.lines)) {
                std::string when = "time unknown";
                if (w.time_known) {
                    const auto at = static_cast<std::time_t>(
                        std::floor(w.block_time + (s.line * w.period + w.origin - double(w.block_index)) / 12000.0));
                    std::tm tm {};
                    gmtime_r(&at, &tm);
                    char buf[16];
                    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
                    when = buf;
                }
                std::fprintf(stderr,
                             "Weather fax %s: straightened a sideways step at line %d (%s UTC): %+d px, %+.0f ms of "
                             "line timing\n",
                             w.variant.c_str(), s.line, when.c_str(), s.shift,
                             s.shift * 1000.0 / w.width * w.period / 12000.0);
            }
            // path must be complete before done is set, as collect() reads it as soon as it sees
            // done.
            job->path = write_picture("wefax", w.folder, w.base, w.width, w.lines, 1, w.image.data());
            job->done.store(true, std::memory_order_release);
        });
    }

    void end_reception_at(double x) {
        if (state == 2)
            finalize_image(x);
        else if (state == 1)
            abandon(x);
    }
    void end_reception_at_current() { end_reception_at(double(samples)); }
    // The input ends, or the host has lost the signal: a picture whose signal is already
    // being lost ends where that began, not with the noise since.
    void end_reception_where_heard() { end_reception_at(double(quiet_windows > 0 ? quiet_start : samples)); }

    void clear_filters() {
        hist_i.fill(0);
        hist_q.fill(0);
        previous = {0, 0};
    }

    void process(const AudioBlock& block) {
        // A break while idle just forgets the tone. During reception a gap of up to 24000 samples
        // (2 s) is bridged, and a longer, negative or unknown one ends the reception.
        if (block.breaks_continuity()) {
            bool bounded = false;
            long long n = 0;
            if (block.time > 0 && time_known) {
                n = std::llround((block.time - block_end_time) * 12000.0);
                bounded = true;
            }
            clear_filters();
            if (state == 0) {
                tone = -1;
                tone_run = tone_hits = 0;
            } else if (bounded && n >= 0 && n <= 24000) {
                const float level = float(mid());
                // Filling with middle grey keeps the line timing: half a second is 6000 values,
                // one line at 120 a minute. It goes straight to push(), as these are frequencies
                // and not audio.
                for (long long i = 0; i < n; ++i) push(level);
            } else {
                end_reception_at_current();
            }
        }
        if (block.time > 0) {
            time_known = true;
            // Taken after any filler was added, so it names the first sample of this block.
            block_index = samples;
            block_time = block.time;
            block_end_time = block.time + double(block.samples.size()) / 12000.0;
        }
        for (float x : block.samples) sample(x);
    }

    void reset() {
        // Comes first, because the closing events still need the old time and levels.
        end_reception_at_current();
        clear_filters();
        sum6 = sum2 = 0;
        count6 = count2 = 0;
        window.clear();
        power = 0;
        tone = -1;
        tone_run = tone_hits = tone_misses = 0;
        tone_reported = false;
        quiet_windows = 0;
        in_pulse = false;
        dark_run = 0;
        time_known = false;
        levels_measured = false;
        black_hz = centre_hz - 400;
        white_hz = centre_hz + 400;
    }
};

WefaxModem::WefaxModem(const SignalTrack& track, const ModemContext& context, std::string variant)
    : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    s.context = context;
    const auto slash = variant.find('/');
    int l = 0, i = 0;
    // Accepts text such as "120/576". Anything else leaves automatic detection on, which does not
    // try the rates 100 and 180; those have to be asked for here.
    if (slash != std::string::npos && parse_int(variant.substr(0, slash), l) && parse_int(variant.substr(slash + 1), i) &&
        (l == 60 || l == 90 || l == 100 || l == 120 || l == 180 || l == 240) && (i == 288 || i == 576)) {
        s.auto_variant = false;
        s.config_lpm = l;
        s.config_ioc = i;
    }
    s.set_centre(track.audio_hz >= 1000 && track.audio_hz <= 2800 ? track.audio_hz : 1900);
    s.black_hz = s.centre_hz - 400;
    s.white_hz = s.centre_hz + 400;
    s.build_taps();
    std::fill(s.ring.begin(), s.ring.end(), float(s.centre_hz));
    std::fill(s.ring_ms.begin(), s.ring_ms.end(), float(s.centre_hz));
    s.window.reserve(kWindow);
    s.lpm = s.config_lpm;
    s.ioc = s.config_ioc;
}

WefaxModem::~WefaxModem() = default;

void WefaxModem::process(const AudioBlock& block) { impl_->process(block); }

void WefaxModem::retune(double audio_hz) {
    // Written as a negation so that NaN is refused as well.
    if (!(audio_hz >= 1000 && audio_hz <= 2800)) return;
    impl_->set_centre(audio_hz);
    // Levels measured during phasing are kept, as they describe the signal better than the new
    // centre.
    if (!impl_->levels_measured) {
        impl_->black_hz = audio_hz - 400;
        impl_->white_hz = audio_hz + 400;
    }
}

void WefaxModem::reset() { impl_->reset(); }

Modem::Output WefaxModem::take_output() {
    impl_->collect();
    Output out = std::move(impl_->output);
    // The moved-from output is replaced by a fresh one, so nothing is handed over twice.
    impl_->output = Output {};
    out.audio_hz = impl_->audio();
    out.quality = impl_->activity;
    return out;
}

void WefaxModem::finish(double seconds) {
    impl_->end_reception_where_heard();
    wait_for_pictures(seconds);
}

// Polls once a millisecond. Collecting comes before the time check, so even 0 seconds picks up
// what is ready. After false, unfinished pictures stay queued for a later call.
bool WefaxModem::wait_for_pictures(double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        impl_->collect();
        if (impl_->finishing.empty()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

WefaxModem::Status WefaxModem::status() const {
    return {impl_->active, impl_->lines, impl_->lpm, impl_->ioc, impl_->last_path};
}

// Appends the rows from first_row on and returns the row width. The width is returned even if
// nothing was added, so callers must look at the growth of `out` to learn the number of rows.
int WefaxModem::image_rows(int first_row, std::vector<unsigned char>* out) const {
    const Impl& s = *impl_;
    if (s.width == 0) return 0;
    const int rows = int(s.image.size() / std::size_t(s.width));
    if (first_row >= 0 && first_row < rows)
        out->insert(out->end(), s.image.begin() + std::ptrdiff_t(first_row) * s.width,
                    s.image.begin() + std::ptrdiff_t(rows) * s.width);
    return s.width;
}

}  // namespace sig
