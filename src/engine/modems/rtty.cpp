#include "engine/modems/rtty.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "engine/modems/modem_dsp.hpp"

namespace sig {
namespace {

using cf = std::complex<float>;
using modem_dsp::pi;

constexpr char kLetters[32] = {0,   'E', '\n', 'A', ' ', 'S', 'I', 'U', '\r', 'D', 'R', 'J', 'N', 'F', 'C', 'K',
                               'T', 'Z', 'L',  'W', 'H', 'Y', 'P', 'Q', 'O',  'B', 'G', 0,   'M', 'X', 'V', 0};
constexpr char kFigures[32] = {0,   '3', '\n', '-', ' ', '\'', '8', '7', '\r', '$', '4', '\a', ',', '!', ':', '(',
                               '5', '+', ')',  '2', '#', '6',  '0', '1', '9',  '?', '&', 0,    '.', '/', '=', 0};
constexpr double kShiftCandidates[] = {170, 450, 850};
constexpr double kBaudCandidates[] = {45.45, 50, 75};
constexpr int kRate = 2000;

// baud/shift, both in range, nothing after; 45.45 snapped.
bool parse_rtty_variant(const std::string& text, double& baud, double& shift) {
    const char* s = text.c_str();
    char* end = nullptr;
    double b = std::strtod(s, &end);
    if (end == s || *end != '/') return false;
    const char* s2 = end + 1;
    double sh = std::strtod(s2, &end);
    if (end == s2 || *end != '\0') return false;
    if (!(b >= 20 && b <= 300 && sh >= 50 && sh <= 2000)) return false;
    if (std::abs(b - 45.45) < 0.5) b = 45.45;
    baud = b;
    shift = sh;
    return true;
}

struct Framer {
    struct Frame {
        bool stop_ok = false, timed = false, clean = false, sloped = false;
        double timing_error = 0, edge_cov = 0, edge_spread = 0;
        std::uint64_t text_position = 0;
    };
    double nominal = 0, bit_length = 0;
    // Characters waiting for the frames after them (see `settle`), and whether each of the
    // last frames was clear, the waiting ones included.
    struct Held {
        int code;
        bool clean, candidate, clocked;
        double end;  // sample time of the frame's stop bit
    };
    std::deque<Held> held;
    struct Recent {
        bool clear;
        double quality, level;
    };
    std::deque<Recent> recent;
    double last_frame = 0;
    int framing_errors = 0;
    std::deque<Frame> history;
    std::uint64_t text_base = 0;
    bool figures = false, last_newline = false;
    // Where a figures shift began that waits for its character (-1: none).
    double figures_from = -1;
    std::string text;
    // The end of the last frame that printed a character (sample time).
    double printed_until = 0;
    // When > 0, the character period of a decoding of buffered audio (the lock's, see
    // RttyModem::Impl::redecode): the clock starts at it, as soon as two characters follow
    // each other that far apart, instead of learning it.
    double known_period = 0;

    void clear_progress() {
        settle(true);
        recent.clear();
        next_allowed = 0;
        period = predicted = phase = 0;
        missed = confirmed = 0;
        last_start = -1e300;
        last_candidate = last_clean = false;
        figures = last_newline = false;
        figures_from = -1;
        framing_errors = 0;
        bit_length = nominal;
        std::fill(points.begin(), points.end(), Point{});
    }
    void clear_all() {
        clear_progress();
        held.clear();
        history.clear();
        text_base += text.size();
        text.clear();
    }

    void decode(int code) {
        if (code == 31) figures = false;
        else if (code == 27) figures = true;
        else {
            char c = figures ? kFigures[code] : kLetters[code];
            // A space returns to letters at every shift: senders (wide shifts included) do
            // not repeat the letters shift after it, so "HR. BTU" would read ". #4. ?57".
            if (code == 4) figures = false;
            if (c == '\r' || c == '\n') {
                if (!last_newline) text += '\n';
                last_newline = true;
            } else if (c != 0 && c != '\a') {
                text += c;
                last_newline = false;
            }
        }
    }

    // A sender keys a figures shift back to back with the character it shifts, one or (a
    // character lost to noise) two character periods before it. A shift the next character
    // does not follow so is not the signal's: a frame laid from the noise before a
    // transmission across its mark and its opening letters shift reads as a figures shift,
    // and "VE3KRP" printed "=33KRP". The transmission then starts in letters.
    void shift_and_decode(int code, double start) {
        if (code == 27) {
            figures_from = start;
            return;
        }
        if (figures_from >= 0 && code != 31) {
            const double bits = (start - figures_from) / nominal;
            for (int periods = 1; periods <= 2; ++periods)
                if (bits > 6.8 * periods && bits < 8.3 * periods) figures = true;
        }
        figures_from = -1;
        decode(code);
    }

    // A character whose tones differ 2:1 at every sampling point stands on its own. At
    // low SNR that test throws away most good characters, so a weaker one (a candidate:
    // the tones differ about 2:1 on average, the stronger near its recent peak) counts
    // when the signal is plainly there: most frames around it, before and after, were
    // clear. Waiting for the frames after it is what keeps noise just after a
    // transmission from passing on the strength of the frames before it.
    static constexpr int kAround = 3;   // frames each side
    static constexpr int kClear = 6;    // clear frames needed of the 2·kAround + 1
    static constexpr double kClearQuality = 1.0986122886681098;  // ln 3: mean tone ratio 3:1
    static constexpr double kCandidateQuality = 0.69314718055994531;  // ln 2
    static constexpr double kCandidateLevel = 0.5;
    static constexpr double kCleanQuality = 1.5;
    // A character at the character clock of a running sequence counts when the frames around
    // it average tones 3:1 apart (ln 3 ≈ 1.1) at 0.76 of their recent peaks. Noise after a
    // transmission, even with the three frames before it, averages below 0.72 of the peaks
    // (those are still the signal's, or the noise's own once they have decayed); a signal at
    // −9 dB stays above 0.76 in 19 of 20 windows.
    static constexpr double kRunQuality = 1.1, kRunLevel = 0.76;
    static constexpr double kOwnQuality = 0.7, kOwnLevel = 0.6;
    // A change of tone more than kGrid bits from a bit boundary, clear kGridLevel either side.
    static constexpr double kGrid = 0.2, kGridLevel = 0.7;  // mean log tone ratio, about 4.5:1

    int clear_count() const {
        return int(std::count_if(recent.begin(), recent.end(), [](const Recent& r) { return r.clear; }));
    }
    // The frames around the waiting character (it in the middle) look like a signal.
    bool signal_around() const {
        if (int(recent.size()) < 2 * kAround + 1) return false;
        double quality = 0, level = 0;
        for (const auto& r : recent) quality += r.quality, level += r.level;
        return quality >= kRunQuality * double(recent.size()) && level >= kRunLevel * double(recent.size());
    }

    // Decides the waiting characters in order: a clean one at once, a candidate or a
    // character at the clock once the frames after it are in; with `all` (idle, reset)
    // everything is decided now.
    void settle(bool all) {
        while (!held.empty()) {
            const Held& h = held.front();
            const bool waiting = int(held.size()) <= kAround;
            if (!h.clean && waiting && !all) return;
            // Without the frames after it a candidate is dropped: at the end of a
            // transmission the frames before it would vouch for noise.
            const bool print = h.clean || (!waiting && ((h.candidate && clear_count() >= kClear) ||
                                                        (h.clocked && signal_around())));
            if (print) {
                shift_and_decode(h.code, h.end - 6.5 * bit_length);
                printed_until = std::max(printed_until, h.end);
                // A character the receiver prints holds the lock.
                framing_errors = 0;
            }
            held.pop_front();
        }
    }

    // What the tone filters gave at each recent sample, and how well a frame starting there
    // fits (`fit`), for choosing where characters start.
    struct Point {
        double v = 0, r = 1, level = 0, fit = 0;
    };
    std::vector<Point> points;
    std::uint64_t points_mask = 0;
    double next_allowed = 0;  // earliest start of the next frame

    void size_history() {
        std::size_t size = 64;
        while (double(size) < 9 * 1.06 * nominal) size *= 2;
        points.assign(size, {});
        points_mask = size - 1;
    }
    const Point& at(double time) const { return points[std::uint64_t(std::llround(std::max(0.0, time))) & points_mask]; }
    // Mark before the start, space at the start bit, a clear decision at each data bit and
    // mark at the stop bit.
    double fit(double s) const {
        double sum = at(s - 0.5 * bit_length).v - at(s + 0.5 * bit_length).v + at(s + 6.5 * bit_length).v;
        for (int i = 0; i < 5; ++i) sum += std::abs(at(s + (i + 1.5) * bit_length).v);
        return sum;
    }
    // A start is taken where the fit peaks within this many bits before and after it.
    static constexpr double kBefore = 0.5, kAfter = 0.3;
    // While characters follow each other without pause, the next start is sought from this
    // many bits before the predicted one to kAfter bits after it.
    static constexpr double kEarly = 0.6;
    // The character clock: `phase` is the start of the last character as the clock has it,
    // `predicted` the next one's (0: no clock). Each fitted start moves the phase half way
    // to it and the period by a twentieth of the difference: one start at −8 dB is off by
    // a few samples, the clock by about one. Where the fit finds no frame the clock rides
    // on through up to kForget − 1 characters the noise hid, unless the line plainly idles
    // on mark (the start bit's reading kIdle or more towards mark).
    double period = 0, predicted = 0, phase = 0, last_start = -1e300;
    bool last_candidate = false, last_clean = false;
    int missed = 0, confirmed = 0;
    static constexpr int kForget = 3;
    static constexpr double kPhaseGain = 0.5, kPeriodGain = 0.05, kIdle = 0.5;

    // One discriminator value, the tone ratio and the stronger tone over the tones' mean
    // peak; true when a frame completed.
    bool step(std::uint64_t n, double v, double r, double level) {
        points[n & points_mask] = {v, r, level, 0};
        const double t = double(n);
        bool done = false;
        // The newest start whose stop bit is in, and the start that is now decided.
        const std::int64_t latest = std::int64_t(n) - std::int64_t(std::ceil(6.5 * bit_length));
        if (latest > 0) points[std::uint64_t(latest) & points_mask].fit = fit(double(latest));
        if (predicted > 0) {
            // Sending without pause, the next start follows one character period after the
            // last: the best fit near there.
            const double to = predicted + kAfter * bit_length;
            if (double(latest) >= to) {
                const std::int64_t from = std::int64_t(std::ceil(predicted - kEarly * bit_length));
                double best_fit = -1e300;
                std::int64_t best = from;
                for (std::int64_t k = from; k <= latest; ++k) {
                    const double g = points[std::uint64_t(k) & points_mask].fit;
                    if (g > best_fit) best_fit = g, best = k;
                }
                next_allowed = to;
                // A best fit at the edge of the window means the prediction is off: look afresh,
                // unless the clock has been confirmed and rides through.
                const bool inside = best > from + 1 && best < latest - 1;
                const double expected = predicted;
                predicted = 0;
                if (inside && at(double(best) + 0.5 * bit_length).v < 0) {
                    done = true;
                    complete(double(best), t, expected);
                } else if (confirmed >= 1 && missed + 1 < kForget && at(expected + 0.5 * bit_length).v < kIdle) {
                    done = true;
                    complete(std::round(expected), t, expected, false);
                } else {
                    next_allowed = double(from);
                    if (confirmed >= 1 && missed + 1 >= kForget) period = 0;  // see `complete`
                }
            }
        } else {
            const std::int64_t c = latest - std::int64_t(std::ceil(kAfter * bit_length));
            const std::int64_t back = std::int64_t(std::ceil(kBefore * bit_length));
            if (c - back > 0 && double(c) >= next_allowed && at(double(c) + 0.5 * bit_length).v < 0) {
                const double f = points[std::uint64_t(c) & points_mask].fit;
                bool peak = true;
                for (std::int64_t k = c - back; k <= latest && peak; ++k)
                    if (k != c) {
                        const double g = points[std::uint64_t(k) & points_mask].fit;
                        peak = k < c ? g <= f : g < f;
                    }
                if (peak) {
                    done = true;
                    complete(double(c), t, 0);
                }
            }
        }
        // No frame for a while (the sender idles on mark): what waits is decided now.
        if (!held.empty() && t - last_frame > 4 * 7.5 * bit_length) settle(true);
        return done;
    }

    // A frame starting at s; `expected` is the clock's start when the frame was sought there
    // (0 otherwise), `fitted` false when no frame was found there and the clock rode through.
    void complete(double s, double t, double expected, bool fitted = true) {
        next_allowed = s + 6.8 * bit_length;
        int bits = 0;
        double min_ratio = 1e300, log_ratio_sum = 0, level_sum = 0;
        for (int i = -1; i <= 5; ++i) {
            const Point& p = at(s + (i + 1.5) * bit_length);
            min_ratio = std::min(min_ratio, p.r);
            log_ratio_sum += std::log(p.r);
            level_sum += p.level;
            if (i >= 0 && i < 5 && p.v > 0) bits |= 1 << i;
        }
        // Edges inside the frame measure the bit length. A clear change of tone away from the
        // bit boundaries means the frame is laid across some other keying.
        double timing_sum = 0, timing_count = 0;
        double n_edges = 0, sj = 0, se = 0, sjj = 0, sje = 0;
        bool on_grid = true;
        for (double k = std::ceil(s - 0.4 * bit_length); k <= s + 6.5 * bit_length; ++k) {
            const double a = at(k - 1).v, b = at(k).v;
            if ((a > 0) == (b > 0)) continue;
            const double e = k - 1 + (std::abs(a - b) <= 1e-12 ? 0.5 : std::clamp(a / (a - b), 0.0, 1.0));
            const double since = e - s, j = std::round(since / bit_length), u = since - j * bit_length;
            if (j >= 1 && std::abs(u) < 0.3 * bit_length)
                timing_sum += since, timing_count += j;
            if (j >= 0 && std::abs(u) < 0.3 * bit_length)
                n_edges += 1, sj += j, se += since, sjj += j * j, sje += j * since;
            if (std::abs(u) > kGrid * bit_length) {
                const double x = at(e - 0.3 * bit_length).v, y = at(e + 0.3 * bit_length).v;
                if (std::min(std::abs(x), std::abs(y)) > kGridLevel && (x > 0) != (y > 0)) on_grid = false;
            }
        }
        // The mark before the start belongs to the frame too: without it a stream of letter
        // shifts read in the other polarity frames as a stream of blanks.
        const Point& before = at(s - 0.5 * bit_length);
        const bool framed = at(s + 6.5 * bit_length).v > 0 && before.v > 0;
        min_ratio = std::min(min_ratio, before.r);
        // The timing search picks, among nearby starts, the one where the tones differ most,
        // which on noise alone favours 2:1 at every point too: a character standing on its
        // own must also differ about 4.5:1 on average.
        const bool clean = framed && on_grid && min_ratio >= 2 && log_ratio_sum / 7 >= kCleanQuality;
        const double quality = log_ratio_sum / 7, level = level_sum / 7;
        const bool candidate = framed && quality >= kCandidateQuality && level >= kCandidateLevel;
        // Until the clock is confirmed, the character period is learnt from candidates that
        // follow each other without pause (a stop bit of one to two bits).
        const double gap = s - last_start;
        const bool at_clock = expected > 0 && confirmed >= 1;
        if (!at_clock && known_period > 0) {
            // Noise before a transmission often frames a candidate; two clean characters
            // a period apart seldom.
            if (clean && last_clean && std::abs(gap - known_period) < 0.3 * bit_length) period = known_period;
        } else if (!at_clock && (clean || candidate) && last_candidate && gap > 6.8 * bit_length &&
                   gap < 8.3 * bit_length) {
            period = period == 0 ? gap : period + 0.25 * (gap - period);
        }
        if (expected > 0 && framed && fitted) {
            const double error = s - expected;
            phase = expected + kPhaseGain * error;
            period += kPeriodGain * error;
            missed = 0;
            ++confirmed;
        } else if (expected > 0) {
            phase = expected;
            ++missed;
        } else {
            phase = s;
            missed = framed ? 0 : 1;
            confirmed = 0;
        }
        // The clock stops, period and all, when the fit finds no frame kForget times running:
        // a period kept through noise restarts the clock on the first frame the search finds
        // there, and the start of the next transmission is then read at that clock.
        if (missed >= kForget) period = 0;
        predicted = period > 0 ? phase + period : 0;
        last_start = s;
        last_candidate = clean || candidate;
        last_clean = clean;
        // Two confirmations in: the frame lies on a running character clock.
        const bool clocked = expected > 0 && confirmed >= 2 && quality >= kOwnQuality && level >= kOwnLevel;
        Frame f;
        // Noise frames chosen by the timing search often differ 3:1 on average; few of them
        // also have mark before, space at the start and mark at the stop.
        recent.push_back({framed && quality >= kClearQuality, quality, level});
        if (int(recent.size()) > 2 * kAround + 1) recent.pop_front();
        // The bank judges a frame on what is known now.
        f.stop_ok = clean || (candidate && clear_count() >= kClear);
        f.clean = clean;
        if (f.stop_ok && timing_count >= 2) {
            double measured = timing_sum / timing_count;
            bit_length = std::clamp(bit_length + 0.15 * (measured - bit_length), 0.94 * nominal, 1.06 * nominal);
            f.timed = true;
            f.timing_error = measured / nominal - 1;
        }
        const double spread = sjj - sj * sj / std::max(1.0, n_edges);
        if (f.stop_ok && n_edges >= 3 && spread >= 2) {
            f.sloped = true;
            f.edge_cov = sje - sj * se / n_edges;
            f.edge_spread = spread;
        }
        f.text_position = text_base + text.size();
        history.push_back(f);
        if (history.size() > 20) history.pop_front();
        // Only a character that is printed restarts the count that releases the lock (a
        // clean one here, a vouched one in `settle`), so a lock outlives its signal no longer
        // than those tests allow. Counting from clean characters alone released the lock
        // within a transmission at −8 dB and lost the clock with it.
        if (clean) framing_errors = 0;
        else ++framing_errors;
        held.push_back({bits, clean, candidate, clocked, s + 6.5 * bit_length});
        settle(false);
        last_frame = t;
    }
};

struct Hypothesis {
    double baud = 0, shift = 0;
    int samples_per_bit = 0;
    bool preferred = false;
    std::vector<cf> lower_ref, upper_ref;
    double lower_peak = 0, upper_peak = 0, decay = 0;
    Framer framers[2];
    // Changes of tone, whatever the framing and polarity: the intervals between them are
    // whole half bits of the signal's speed (a stop of 1.5 bits gives the halves), so how well
    // they fit this hypothesis's half bit tells neighbouring speeds apart.
    int side = 0;
    double previous_d = 0, crossing = 0, last_edge = -1;
    std::deque<double> fits;
    double fit_sum = 0;
    static constexpr double kEdgeLevel = 0.5;
    static constexpr std::size_t kFits = 40;
    std::uint64_t restarted = 0;  // when the bank last started both framers afresh (0: never)

    void track_edges(double n, double d) {
        const int now = d > 0 ? 1 : -1;
        if ((previous_d > 0) != (d > 0)) crossing = n - 1 + std::clamp(previous_d / (previous_d - d + 1e-12), 0.0, 1.0);
        previous_d = d;
        if (now == side || std::abs(d) < kEdgeLevel) return;
        side = now;
        const double half = 0.5 * kRate / baud, interval = crossing - last_edge;
        if (last_edge >= 0 && interval <= 7.5 * half) {
            const double r = interval / half - std::round(interval / half);
            fits.push_back(std::cos(2 * pi * r));
            fit_sum += fits.back();
            if (fits.size() > kFits) fit_sum -= fits.front(), fits.pop_front();
        }
        last_edge = crossing;
    }
    double edge_fit() const { return fits.empty() ? 0 : fit_sum / double(fits.size()); }
    void clear_edges() {
        side = 0;
        previous_d = crossing = 0;
        last_edge = -1;
        fits.clear();
        fit_sum = 0;
    }

    Hypothesis(double b, double s, bool pref) : baud(b), shift(s), preferred(pref) {
        samples_per_bit = std::max(2, int(std::lround(kRate / b)));
        double theta = 2 * pi * (s / 2) / kRate;
        for (int k = 0; k < samples_per_bit; ++k) {
            lower_ref.push_back(std::polar(1.0f, float(-theta * k)));
            upper_ref.push_back(std::polar(1.0f, float(theta * k)));
        }
        decay = std::exp(-1 / (20 * kRate / b));
        for (auto& f : framers) {
            f.nominal = f.bit_length = kRate / b;
            f.size_history();
        }
    }
    void clear() {
        lower_peak = upper_peak = 0;
        clear_edges();
        restarted = 0;
        for (auto& f : framers) f.clear_all();
    }
};

}  // namespace

struct RttyModem::Impl {
    double audio_hz = 0;
    modem_dsp::Mixer mixer;
    std::vector<float> taps = modem_dsp::blackman_lowpass(81, 6);
    std::array<cf, 128> mixed{};
    std::uint64_t mixed_count = 0;
    int decimation = 0;
    // The 2 kHz baseband, a power of two long: the last kReplaySeconds, which a lock decodes
    // again at the speed that won (see `redecode`).
    static constexpr double kReplaySeconds = 16;
    std::vector<cf> baseband;
    std::uint64_t mask = 0, count = 0;
    std::vector<Hypothesis> hypotheses;
    int locked = -1, polarity = 0;
    std::uint64_t release_time = 0;
    std::string text, variant;
    // Where the next lock decodes from: the start (or the last break in the audio), and
    // after a release what the released lock covered.
    std::uint64_t continuous_from = 0, lock_from = 0;
    struct Released {
        int hypothesis = -1, polarity = 0;
        std::uint64_t lock_from = 0, printed_until = 0;
    } released;

    Impl(const SignalTrack& track, const std::string& wanted) {
        audio_hz = track.audio_hz;
        mixer.tune(audio_hz);
        double baud, shift;
        if (parse_rtty_variant(wanted, baud, shift)) {
            hypotheses.emplace_back(baud, shift, true);
        } else {
            bool hint = parse_rtty_variant(track.variant, baud, shift);
            // A hint on a shift outside the bank narrows nothing: search the whole bank.
            if (hint && std::none_of(std::begin(kShiftCandidates), std::end(kShiftCandidates),
                                     [&](double s) { return std::abs(s - shift) < 0.5; }))
                hint = false;
            for (double s : kShiftCandidates) {
                if (hint && std::abs(s - shift) >= 0.5) continue;
                for (double b : kBaudCandidates) hypotheses.emplace_back(b, s, hint && std::abs(b - baud) < 0.5);
            }
        }
        std::size_t size = 64;
        while (double(size) < kReplaySeconds * kRate) size *= 2;
        baseband.assign(size, {});
        mask = size - 1;
    }

    void clear_signal() {
        mixed.fill({});
        std::fill(baseband.begin(), baseband.end(), cf{});
        decimation = 0;
        continuous_from = count;
        for (auto& h : hypotheses) {
            h.lower_peak = h.upper_peak = 0;
            h.clear_edges();
            for (auto& f : h.framers) f.clear_progress();
        }
    }

    // Discriminator, tone ratio and level (stronger tone over the mean peak) of one
    // hypothesis at baseband sample n (count: the newest).
    void evaluate(Hypothesis& h, std::uint64_t n, double& D, double& r, double& level) const {
        cf lo{}, up{};
        for (int j = 0; j < h.samples_per_bit; ++j) {
            cf b = baseband[(n - 1 - j) & mask];
            lo += b * h.lower_ref[j];
            up += b * h.upper_ref[j];
        }
        double lower = std::abs(lo), upper = std::abs(up);
        h.lower_peak = std::max(h.lower_peak * h.decay, lower);
        h.upper_peak = std::max(h.upper_peak * h.decay, upper);
        const double mean_peak = (h.lower_peak + h.upper_peak) / 2 + 1e-9;
        // The threshold stays at equal tones: moved by half the difference of the peaks it
        // follows noise at low SNR and costs more characters than unequal tones do.
        D = (lower - upper) / mean_peak;
        r = (std::max(lower, upper) + 1e-9) / (std::min(lower, upper) + 1e-9);
        level = std::max(lower, upper) / mean_peak;
    }

    // What one framer's recent frames say, for the bank.
    struct Tally {
        int good = 0, bad = 0, clean = 0, frames = 0;
        double error = 0;  // mean timing error of the timed frames
        double slope = 0;  // mean bit-length error from the slope of the frames' edges
        int sloped = 0;
        bool qualifies = false;
    };
    static Tally tally(const Framer& f, double tolerance) {
        Tally t;
        int timed = 0;
        double error = 0, cov = 0, spread = 0;
        for (const auto& fr : f.history) {
            t.good += fr.stop_ok;
            t.clean += fr.clean;
            if (fr.timed) ++timed, error += fr.timing_error;
            if (fr.sloped) ++t.sloped, cov += fr.edge_cov, spread += fr.edge_spread;
        }
        if (t.sloped > 0) t.slope = cov / spread / f.nominal - 1;
        t.frames = int(f.history.size());
        t.bad = t.frames - t.good;
        if (timed == 0) return t;
        error /= timed;
        t.qualifies = t.good > 6 && 3 * t.bad <= t.good && std::abs(error) <= tolerance;
        t.error = error;
        return t;
    }

    // 45.45 and 50 baud are a tenth apart: joined mid-text, the wrong one of the two can frame
    // fifteen of twenty characters while the right one is still misframed, but its bit clock
    // sits off the signal's. The winner waits, for at most 8 s from start or release, while a
    // neighbour speed on its shift keeps better time, or (unless every frame of its own is
    // clean) still frames half as much.
    static constexpr double kContestSeconds = 8, kTimingLead = 0.008;
    bool contested(const std::vector<std::array<Tally, 2>>& tallies, const std::vector<std::array<bool, 2>>& slow_fit,
                   int best_h, int best_p) const {
        if (double(count - release_time) / kRate > kContestSeconds) return false;
        const Hypothesis& w = hypotheses[best_h];
        const Tally& t = tallies[best_h][best_p];
        const bool spotless = t.bad == 0 && t.clean == t.good;
        for (std::size_t j = 0; j < hypotheses.size(); ++j) {
            const Hypothesis& n = hypotheses[j];
            if (int(j) == best_h || std::abs(n.shift - w.shift) > 0.5 || std::abs(n.baud / w.baud - 1) > 0.15) continue;
            const Tally& same = tallies[j][best_p];
            if (same.good >= 3 && !slow_fit[j][best_p] && std::abs(t.error) - std::abs(same.error) > kTimingLead)
                return true;
            if (spotless) continue;
            for (int q = 0; q < 2; ++q)
                if (!slow_fit[j][q] && 2 * tallies[j][q].good >= t.good && tallies[j][q].good >= tallies[j][q].bad)
                    return true;
        }
        return false;
    }

    // A framer is at the wrong speed when the changes of tone fit a neighbouring speed on its
    // shift clearly better, or its own edges do. Joined mid-text at 0 to 10 dB, a lock on the
    // true speed saw a neighbour's fit at most 0.06 above its own; at the wrong speed the true
    // one mostly led by 0.3 or more, and where it led by less the slope below told.
    static constexpr double kEdgeFitLead = 0.15;
    static constexpr std::size_t kEdgeFitsNeeded = 8;
    // A framer's own edges, fitted by their slope, give its bit length free of where it put
    // the starts: about 0.1 off at the neighbour's speed, within 0.03 at the right one.
    static constexpr double kSlopeLimit = 0.05;
    // Near the noise the edges are mostly the noise's: 40 fits of a 50 Bd signal at -8 dB
    // gave -0.3 to +0.26 at the right speed, and a neighbour led it by chance. A neighbour's
    // fit tells only where the changes of tone do fit it.
    static constexpr double kEdgeFitFloor = 0.3;
    static bool fits_better(const Hypothesis& n, const Hypothesis& w) {
        return n.fits.size() >= kEdgeFitsNeeded && n.edge_fit() >= kEdgeFitFloor &&
               n.edge_fit() > w.edge_fit() + kEdgeFitLead;
    }
    bool has_neighbour(std::size_t i) const {
        const Hypothesis& w = hypotheses[i];
        for (std::size_t j = 0; j < hypotheses.size(); ++j) {
            const Hypothesis& n = hypotheses[j];
            if (j != i && std::abs(n.shift - w.shift) <= 0.5 && std::abs(n.baud / w.baud - 1) <= 0.15) return true;
        }
        return false;
    }
    bool off_speed(std::size_t i, const Tally& t) const {
        if (!has_neighbour(i)) return false;
        if (t.sloped > 0 && std::abs(t.slope) > kSlopeLimit) return true;
        const Hypothesis& w = hypotheses[i];
        for (std::size_t j = 0; j < hypotheses.size(); ++j) {
            const Hypothesis& n = hypotheses[j];
            if (j == i || std::abs(n.shift - w.shift) > 0.5 || std::abs(n.baud / w.baud - 1) > 0.15) continue;
            if (fits_better(n, w)) return true;
        }
        return false;
    }

    // A framer that lost the character clock of a running text (a period learnt across a
    // misframed gap) may keep misframing it while its neighbour at the wrong speed frames it
    // cleanly: when that neighbour is turned down, the speed the changes of tone fit starts
    // its framers afresh, at most once in two seconds.
    static constexpr double kRestartSeconds = 2;
    void restart_better_fit(std::size_t i, const std::vector<std::array<Tally, 2>>& tallies) {
        const Hypothesis& w = hypotheses[i];
        int best = -1;
        for (std::size_t j = 0; j < hypotheses.size(); ++j) {
            const Hypothesis& n = hypotheses[j];
            if (j == i || std::abs(n.shift - w.shift) > 0.5 || std::abs(n.baud / w.baud - 1) > 0.15) continue;
            if (fits_better(n, w) &&
                (best < 0 || n.edge_fit() > hypotheses[std::size_t(best)].edge_fit()))
                best = int(j);
        }
        if (best < 0) return;
        const auto& t = tallies[std::size_t(best)];
        const Tally& better = t[0].good >= t[1].good ? t[0] : t[1];
        // Only a framer that has had a full history to prove itself and has not.
        if (better.qualifies || better.frames < 20) return;
        Hypothesis& n = hypotheses[std::size_t(best)];
        if (n.restarted > 0 && double(count - n.restarted) < kRestartSeconds * kRate) return;
        n.restarted = count;
        for (auto& f : n.framers) f.clear_all();
    }

    // The search frames every candidate from scratch: before its character clock has settled
    // the winner drops characters (often the callsigns at the start of a transmission), and
    // a lock released at a wrong speed has printed nothing of the text. The lock therefore
    // decodes the buffered baseband again with the winner's bit length and character period
    // from the moment it covers: the start of the search, or, after a release, the end of
    // what the released lock printed (the same speed) or where it began (another speed,
    // which printed the text wrongly). The framer that did so goes on as the locked one.
    void redecode(Hypothesis& winner, int p) {
        std::uint64_t from = continuous_from;
        if (released.hypothesis >= 0)
            from = std::max(from, released.hypothesis == int(&winner - hypotheses.data()) && released.polarity == p
                                      ? released.printed_until
                                      : released.lock_from);
        const std::uint64_t span = baseband.size() - std::uint64_t(winner.samples_per_bit) - 1;
        if (count > span) from = std::max(from, count - span);
        lock_from = from;
        Framer& won = winner.framers[p];
        Framer g = won;
        g.clear_all();
        g.text_base = 0;
        g.printed_until = 0;
        g.bit_length = won.bit_length;
        g.known_period = won.period;
        winner.lower_peak = winner.upper_peak = 0;
        for (std::uint64_t n = from + std::uint64_t(winner.samples_per_bit); n <= count; ++n) {
            double D, r, level;
            evaluate(winner, n, D, r, level);
            g.step(n, p == 0 ? D : -D, r, level);
        }
        // From here on the clock follows the signal as it always does.
        g.known_period = 0;
        won = std::move(g);
    }

    void evaluate_bank() {
        if (hypotheses.empty()) return;
        double tolerance = double(count - release_time) / kRate > 8 ? 0.07 : 0.04;
        std::vector<std::array<Tally, 2>> tallies(hypotheses.size());
        for (std::size_t i = 0; i < hypotheses.size(); ++i)
            for (int p = 0; p < 2; ++p) {
                Framer& f = hypotheses[i].framers[p];
                if (f.text.size() > 256) {
                    std::size_t drop = f.text.size() - 256;
                    f.text.erase(0, drop);
                    f.text_base += drop;
                }
                tallies[i][p] = tally(f, tolerance);
            }
        // A faster variant reaches seven good frames before a slower one has had the time for
        // them: reading a 45.45 baud RYRY, 75 baud framed 7 of 9 (4 clean) while 45.45 had
        // framed 6 of 6, all clean. A candidate waits while another, still in the running
        // (no more than a third bad), has framed clearly more of its frames clean.
        constexpr double kCleanLead = 0.25;
        // A framer at a neighbouring speed frames clean text as well as the right one; it
        // outclasses nobody.
        std::vector<std::array<bool, 2>> slow_fit(hypotheses.size());
        for (std::size_t i = 0; i < hypotheses.size(); ++i)
            for (int p = 0; p < 2; ++p) slow_fit[i][p] = off_speed(i, tallies[i][p]);
        auto outclassed = [&](std::size_t i, int p) {
            const Tally& c = tallies[i][p];
            for (std::size_t j = 0; j < hypotheses.size(); ++j)
                for (int q = 0; q < 2; ++q) {
                    const Tally& r = tallies[j][q];
                    if ((j == i && q == p) || r.clean < 3 || 3 * r.bad > r.good || slow_fit[j][q]) continue;
                    if (double(r.clean) / r.frames >= double(c.clean) / c.frames + kCleanLead) return true;
                }
            return false;
        };
        double best = -1e9;
        int best_h = -1, best_p = 0;
        for (std::size_t i = 0; i < hypotheses.size(); ++i) {
            for (int p = 0; p < 2; ++p) {
                const Tally& t = tallies[i][p];
                if (!t.qualifies) continue;
                if (slow_fit[i][p]) {
                    restart_better_fit(i, tallies);
                    continue;
                }
                // Keying that frames as well in the other polarity (a steady diddle, a beat) is
                // not a teleprinter signal.
                // A stream of letter shifts frames in both, but the other way round one point of each
                // frame falls on a change of tone, so those frames are never clean.
                const Tally& other = tallies[i][1 - p];
                if (other.good + 3 > t.good && other.clean >= t.clean) continue;
                if (outclassed(i, p)) continue;
                double score = t.good - 2.0 * t.bad - 25 * std::abs(t.error) + (hypotheses[i].preferred ? 1 : 0) +
                               (p == 0 ? 0.5 : 0);
                if (score > best) best = score, best_h = int(i), best_p = p;
            }
        }
        if (best_h < 0) return;
        if (contested(tallies, slow_fit, best_h, best_p)) return;
        locked = best_h;
        polarity = best_p;
        redecode(hypotheses[best_h], best_p);
        Framer& f = hypotheses[best_h].framers[best_p];
        text += f.text;
        f.text_base += f.text.size();
        f.text.clear();
        char buf[64];
        std::snprintf(buf, sizeof buf, "%g/%g", hypotheses[best_h].baud, hypotheses[best_h].shift);
        variant = buf;
        for (std::size_t i = 0; i < hypotheses.size(); ++i)
            if (int(i) != best_h) hypotheses[i].clear();
    }

    void baseband_sample(cf y) {
        baseband[count & mask] = y;
        ++count;
        double D, r, level;
        if (locked < 0) {
            bool completed = false;
            for (auto& h : hypotheses) {
                evaluate(h, count, D, r, level);
                h.track_edges(double(count), D);
                completed |= h.framers[0].step(count, D, r, level);
                completed |= h.framers[1].step(count, -D, r, level);
            }
            if (completed) evaluate_bank();
            return;
        }
        Hypothesis& h = hypotheses[locked];
        evaluate(h, count, D, r, level);
        Framer& f = h.framers[polarity];
        const bool completed = f.step(count, polarity == 0 ? D : -D, r, level);
        text += f.text;
        f.text_base += f.text.size();
        f.text.clear();
        if (completed && f.framing_errors > 15) {
            released = {locked, polarity, lock_from, std::uint64_t(std::max(0.0, f.printed_until))};
            locked = -1;
            variant.clear();
            for (auto& other : hypotheses) other.clear();
            release_time = count;
        }
    }

    void sample(float x) {
        auto o = mixer.next();
        mixed[mixed_count++ & 127] = cf(float(x * o.real()), float(x * o.imag()));
        if (++decimation < 6) return;
        decimation = 0;
        cf y{};
        for (int k = 0; k < 81; ++k) y += taps[k] * mixed[(mixed_count - 1 - k) & 127];
        baseband_sample(y);
    }
};

RttyModem::RttyModem(const SignalTrack& track, const ModemContext&, std::string variant)
    : impl_(std::make_unique<Impl>(track, variant)) {}

RttyModem::~RttyModem() = default;

void RttyModem::process(const AudioBlock& block) {
    if (block.breaks_continuity()) impl_->clear_signal();
    for (float x : block.samples) impl_->sample(x);
}

void RttyModem::retune(double audio_hz) {
    impl_->audio_hz = audio_hz;
    impl_->mixer.tune(audio_hz);
}

void RttyModem::reset() { impl_->clear_signal(); }

Modem::Output RttyModem::take_output() {
    Impl& m = *impl_;
    Output out;
    out.text = std::move(m.text);
    m.text.clear();
    out.audio_hz = m.audio_hz;
    if (m.locked >= 0) {
        out.variant = m.variant;
        const auto& h = m.hypotheses[m.locked].framers[m.polarity].history;
        int good = 0;
        for (const auto& f : h) good += f.stop_ok;
        out.quality = h.empty() ? 0.f : float(good) / float(h.size());
    }
    return out;
}

std::vector<std::string> RttyModem::candidates() const {
    std::vector<std::string> out;
    for (const auto& h : impl_->hypotheses) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%g/%g%s", h.baud, h.shift, h.preferred ? "*" : "");
        out.push_back(buf);
    }
    return out;
}

char RttyModem::baudot_to_ascii(int code, bool figures) {
    if (code < 0 || code > 31) return 0;
    return figures ? kFigures[code] : kLetters[code];
}

int RttyModem::ascii_to_baudot(char c, bool* figures) {
    if (c >= 'a' && c <= 'z') c = char(c - 32);
    if (c == 0) return 0;
    if (c == '\n' || c == '\r' || c == ' ')
        for (int k = 0; k < 32; ++k)
            if (kLetters[k] == c) return k;
    for (int k = 0; k < 32; ++k)
        if (kLetters[k] == c && k != 27 && k != 31) {
            if (figures) *figures = false;
            return k;
        }
    for (int k = 0; k < 32; ++k)
        if (kFigures[k] == c && k != 27 && k != 31) {
            if (figures) *figures = true;
            return k;
        }
    return -1;
}

}  // namespace sig
