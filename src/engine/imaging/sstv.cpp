/*
 * Turns 12 kHz audio into one frequency value per sample and decodes pictures from that track. The
 * frequencies are stored as a running sum, so a mean over a stretch of signal costs two look-ups;
 * header search, sync search and pixel reading all rest on it. Each block extends the sum, then
 * looks for a header or watches the picture in progress. Pixels are read only after the nominal
 * duration has passed, along a straight line fitted through the sync pulses. Positions are sample
 * numbers that keep counting across restarts, and events wait in a list until taken.
 */
#include "engine/imaging/sstv.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>

#include "engine/imaging/png.hpp"

namespace sig {
namespace {

constexpr double pi = 3.14159265358979323846;
// build_taps() relies on this length: the centre tap is number 16 and the window divides by 32, so
// a change here needs both of those changed too.
constexpr int kTaps = 33;
constexpr double kMixStep = 2 * pi * 1750.0 / 12000.0;

// The values must match the plain integers in Format::family, which are compared with them
// directly.
enum Family { martin = 0, scottie = 1, pd = 2 };

// scan_ms is the length of one colour or brightness scan. A PD period has four such scans and
// yields two rows; the other families have three scans per row.
const std::vector<SstvModem::Format> kFormats = {
    {"M1", 44, martin, 320, 256, 146.432},   {"M2", 40, martin, 320, 256, 73.216},
    {"S1", 60, scottie, 320, 256, 138.24},   {"S2", 56, scottie, 320, 256, 88.064},
    {"SDX", 76, scottie, 320, 256, 345.6},   {"PD50", 93, pd, 320, 256, 91.52},
    {"PD90", 99, pd, 320, 256, 170.24},      {"PD120", 95, pd, 640, 496, 121.6},
    {"PD160", 98, pd, 512, 400, 195.584},    {"PD180", 96, pd, 640, 496, 183.04},
    {"PD240", 97, pd, 640, 496, 244.48},     {"PD290", 94, pd, 800, 616, 228.8},
};

// Milliseconds from one sync pulse to the next. M1 gives 3 * (146.432 + 0.572) + 4.862 + 0.572 =
// 446.446.
double period_ms(const SstvModem::Format& f) {
    switch (f.family) {
    case martin: return 3 * (f.scan_ms + 0.572) + 4.862 + 0.572;
    case scottie: return 3 * f.scan_ms + 4.5 + 9;
    default: return 4 * f.scan_ms + 22.08;
    }
}

// Scottie sends its sync pulse after two of the three scans, so the first one comes 288.48 ms into
// an S1 picture. The other families open each period with it.
double sync_offset_ms(const SstvModem::Format& f) { return f.family == scottie ? 2 * (1.5 + f.scan_ms) + 9 : 0; }

// In samples, unlike the two functions above: 58.344 is 4.862 ms, 108 is 9 ms and 240 is 20 ms.
double sync_length(const SstvModem::Format& f) {
    return f.family == martin ? 58.344 : f.family == scottie ? 108.0 : 240.0;
}

unsigned char to_byte(double v) { return static_cast<unsigned char>(std::round(255.0 * std::clamp(v, 0.0, 1.0))); }

}  // namespace

struct SstvModem::Impl {
    ModemContext context;
    std::array<float, kTaps> taps {};
    std::array<std::complex<float>, kTaps> ring {};
    int ring_pos = 0;
    std::complex<float> previous {1, 0};
    double phase = 0;
    // Entry i is the sum of all frequencies before position history_base + i. The leading zero
    // entry keeps the list from ever being empty, which last_index() and sum_at() need.
    std::vector<double> history {0.0};
    std::int64_t history_base = 0;
    std::int64_t next_candidate = 0;
    // Time of position 0, worked out anew for each block so that event times follow the block
    // clock.
    double time_base = 0;
    const Format* format = nullptr;
    std::int64_t picture_start = 0;
    // How far the leader tone lay from 1900 Hz. Sync limits and pixel levels are shifted by it,
    // which corrects a mistuned receiver.
    double offset = 0;
    int reported_lines = 0;
    Picture last_picture;
    std::vector<SignalEvent> events;

    std::int64_t last_index() const { return history_base + std::int64_t(history.size()) - 1; }

    // Running sum at a real relative position x (0 .. entries − 1).
    double sum_at(double x) const {
        // Interpolates between two entries so that pixel borders may fall between samples.
        // Truncation is enough because mean() has already ruled out negative positions.
        const auto i = std::size_t(x);
        if (i + 1 >= history.size()) return history.back();
        return history[i] + (x - double(i)) * (history[i + 1] - history[i]);
    }

    // Mean frequency from position a to b, or 0 when part of the range is not in the history.
    // Callers must treat 0 as "no measurement", not as a frequency.
    double mean(double a, double b) const {
        const double i = a - double(history_base), e = b - double(history_base);
        if (i < 0 || e > double(history.size() - 1) || i >= e) return 0;
        return (sum_at(e) - sum_at(i)) / (e - i);
    }

    void emit(EventKind kind, double position, int lines, const std::string& text) {
        SignalEvent e;
        e.kind = kind;
        e.time = time_base + position / 12000.0;
        e.mode = SignalMode::SSTV;
        e.variant = format ? format->name : "";
        e.audio_hz = 1900 + offset;
        e.bw_hz = 1200;
        e.lines = lines;
        e.text = text;
        events.push_back(std::move(e));
    }

    // Low-pass filter by the windowed-sinc method with its cutoff at 0.075 * 12000 = 900 Hz. The
    // centre tap is given its limit value 0.15 because the formula would divide zero by zero
    // there.
    void build_taps() {
        double sum = 0;
        for (int k = 0; k < kTaps; ++k) {
            const int m = k - 16;
            const double w = 0.54 - 0.46 * std::cos(2 * pi * k / 32.0);
            const double t = m == 0 ? 0.15 * w : std::sin(2 * pi * 0.075 * m) / (pi * m) * w;
            taps[k] = float(t);
            sum += t;
        }
        // Scales the taps to a sum of 1, so the filter leaves a steady level unchanged.
        for (float& t : taps) t = float(t / sum);
    }

    // Starts a new sum after a break in the audio. The last position must be read before the list
    // is replaced, so that numbering goes on from it; next_candidate moves there too, and a
    // picture in progress is given up.
    void restart_history() {
        const std::int64_t last = last_index();
        history.assign(1, 0.0);
        history_base = next_candidate = last;
        ring.fill({0, 0});
        previous = {1, 0};
        format = nullptr;
    }

    // Keeps 13320 entries, more than the 10920 a header check looks back over. Waiting until the
    // list has doubled makes the costly erase rare. Not called during a picture, whose whole
    // history finish() needs.
    void trim() {
        if (history.size() <= 26640) return;
        const std::size_t removed = history.size() - 13320;
        history.erase(history.begin(), history.begin() + std::ptrdiff_t(removed));
        history_base += std::int64_t(removed);
    }

    // Shifts 1750 Hz to zero, filters, and takes the phase turn between successive outputs as the
    // frequency. A turn of pi/6 is 1000 Hz, stored as 2750 after the shift is added back.
    void sample(float x) {
        const std::complex<float> z(float(x * std::cos(phase)), float(-x * std::sin(phase)));
        phase += kMixStep;
        if (phase > 2 * pi) phase -= 2 * pi;
        ring[ring_pos] = z;
        ring_pos = (ring_pos + 1) % kTaps;
        std::complex<float> y {0, 0};
        for (int k = 0; k < kTaps; ++k) y += taps[k] * ring[(ring_pos + k) % kTaps];
        const std::complex<float> step = y * std::conj(previous);
        const float delta = std::atan2(step.imag(), step.real());
        previous = y;
        const double f = double(delta) * 12000.0 / (2 * pi) + 1750.0;
        history.push_back(history.back() + f);
    }

    void process(const AudioBlock& block) {
        if (block.breaks_continuity()) restart_history();
        // Must come after a restart and before the samples are added: the block's time belongs to
        // the position reached so far. With last_index() at 24000 and a block time of 1000 s,
        // position 0 lies at 998 s.
        time_base = block.time - double(last_index()) / 12000.0;
        // Grow geometrically: reserving the exact size per block would copy the whole
        // picture's history on every block.
        const std::size_t needed = history.size() + block.samples.size();
        if (history.capacity() < needed) history.reserve(std::max(needed, 2 * history.capacity()));
        for (float x : block.samples) sample(x);
        if (!format) search();
        if (format) follow();
    }

    // Tests possible header ends every 12 samples (1 ms). next_candidate carries the position over
    // to the next block, so none is tested twice.
    void search() {
        const std::int64_t last = last_index();
        std::int64_t u = std::max(history_base + 10921, next_candidate);
        for (; u <= last; u += 12) {
            if (accept(u)) {
                next_candidate = u + 12;
                emit(EventKind::wefax_start, double(picture_start), 0, {});
                return;
            }
        }
        next_candidate = u;
        trim();
    }

    // Tests whether a header ends at u, reading backwards: ten bits of 360 samples (30 ms), then
    // two leader stretches split by a short break. Format and offset are set only when everything
    // fits.
    bool accept(std::int64_t u) {
        const double U = double(u);
        if (u - 10920 < history_base) return false;
        auto within = [](double v, double centre, double tol) { return v != 0 && std::abs(v - centre) <= tol; };
        // A cheap first test that rejects most positions. Its tolerance of 210 Hz covers the 150
        // Hz of mistuning allowed below plus the 60 Hz allowed per bit, since the offset is not
        // known yet.
        if (!within(mean(U - 300, U - 60), 1200, 210)) return false;
        const double z = mean(U - 6960, U - 3840);
        if (z == 0 || std::abs(z - 1900) > 150) return false;
        for (int i = 1; i <= 8; ++i) {
            if (!within(mean(U - 7200 + 360 * i, U - 6840 + 360 * i), z, 40)) return false;
            if (!within(mean(U - 10920 + 360 * i, U - 10560 + 360 * i), z, 40)) return false;
        }
        const double off = z - 1900;
        if (std::abs(mean(U - 3540, U - 3300) - off - 1200) > 60) return false;
        if (std::abs(mean(U - 300, U - 60) - off - 1200) > 60) return false;
        int code = 0, ones = 0;
        for (int b = 0; b < 8; ++b) {
            // Reads the middle 240 of the bit's 360 samples, leaving out the changes at either
            // end. Bits arrive lowest first, with about 1100 Hz for one and 1300 Hz for zero.
            const double f = mean(U - 3180 + 360 * b, U - 2940 + 360 * b) - off;
            int bit;
            if (f < 1200) {
                if (std::abs(f - 1100) > 60) return false;
                bit = 1;
            } else {
                if (std::abs(f - 1300) > 60) return false;
                bit = 0;
            }
            ones += bit;
            if (b < 7) code |= bit << b;
        }
        // The eighth bit makes the number of ones even: M1's code 44 has three, so its parity bit
        // is one.
        if (ones % 2 != 0) return false;
        for (const Format& f : kFormats)
            if (f.vis == code) {
                format = &f;
                picture_start = u;
                offset = off;
                reported_lines = 0;
                return true;
            }
        return false;
    }

    void follow() {
        const std::int64_t last = last_index();
        const double elapsed = double(last - picture_start);
        const double p = period_ms(*format) * 12;
        int n = int(elapsed / p);
        // A PD period holds two rows, so the row count is twice the period count.
        if (format->family == pd) n *= 2;
        if (n < format->lines && n >= reported_lines + 32) {
            // Rounds down to a multiple of 32: a large block that jumps from 0 to 70 rows reports
            // 64 once.
            reported_lines = n - n % 32;
            emit(EventKind::wefax_progress, double(last), reported_lines, {});
        }
        double d = periods(*format) * p;
        if (format->family == scottie) d += 108;
        // The extra 240 samples (20 ms) leave room for a signal that runs slightly late; pixels
        // beyond the newest sample would read as black.
        if (elapsed >= d + 240) {
            // Must run before format is cleared, because the events take their variant name from
            // it.
            finish();
            format = nullptr;
            next_candidate = last;
            trim();
        }
    }

    // Lowest mean frequency over sync-length windows starting within c ± r.
    bool find_sync(double c, double r, double length, double& at) const {
        // Slides a sync-length window one sample at a time. `at` may be changed even when the
        // result is false, so callers must test the result before using it.
        double lowest = std::numeric_limits<double>::infinity();
        for (auto x = std::int64_t(std::floor(c - r)); double(x) <= c + r; ++x) {
            const double m = mean(double(x), double(x) + length);
            if (m <= 0) continue;
            if (m < lowest) lowest = m, at = double(x);
        }
        return lowest < 1200 + offset + 100;
    }

    // Works in steps: a rough shift from the first pulses, a closer search for each pulse, a line
    // fit with outliers removed, then the pixels. If the fit fails, just a stop event with 0 lines
    // is sent.
    void finish() {
        const Format& f = *format;
        const int count = periods(f);
        const double t = period_ms(f), o = sync_offset_ms(f), length = sync_length(f);
        auto nominal = [&](int i) { return double(picture_start) + 12000.0 * (i * t + o) / 1000.0; };
        const double end = double(picture_start + std::int64_t(count * t / 1000.0 * 12000.0));
        std::vector<double> deviations;
        double x = 0;
        // Up to 24 pulses are sought within 180 samples (15 ms) of their nominal places. The
        // median of their shifts is used next, so a few false finds do little harm.
        for (int i = 0; i < count && deviations.size() < 24; ++i)
            if (find_sync(nominal(i), 180, length, x)) deviations.push_back(x - nominal(i));
        if (deviations.empty()) {
            emit(EventKind::wefax_stop, end, 0, {});
            return;
        }
        std::sort(deviations.begin(), deviations.end());
        double drift = deviations[deviations.size() / 2];
        std::vector<std::pair<int, double>> points;
        for (int i = 0; i < count; ++i)
            if (find_sync(nominal(i) + drift, 36, length, x)) {
                points.emplace_back(i, x);
                // Follows a slow clock error by taking 30 % of each new difference: a pulse found
                // 10 samples late moves the next search by 3.
                drift += 0.3 * ((x - nominal(i)) - drift);
            }
        // At least a fifth of the periods must show a pulse, for example 51 of 256.
        const std::size_t minimum = count <= 44 ? 8 : std::size_t(count / 5);
        double slope = 0, intercept = 0;
        auto fit = [&](const std::vector<std::pair<int, double>>& pts) {
            if (pts.size() < 2) return false;
            double n = double(pts.size()), si = 0, sx = 0, sii = 0, six = 0;
            for (const auto& [i, px] : pts) si += i, sx += px, sii += double(i) * i, six += i * px;
            const double det = n * sii - si * si;
            if (det == 0) return false;
            slope = (n * six - si * sx) / det;
            intercept = (sx - slope * si) / n;
            return true;
        };
        bool ok = points.size() >= minimum && fit(points);
        if (ok) {
            std::vector<std::pair<int, double>> kept;
            for (const auto& pt : points)
                if (std::abs(pt.second - (slope * pt.first + intercept)) <= 7.2) kept.push_back(pt);
            ok = kept.size() >= minimum && fit(kept);
        }
        if (!ok) {
            emit(EventKind::wefax_stop, end, 0, {});
            return;
        }
        // u is the measured number of samples per nominal millisecond, close to 12. Scaling scans
        // and pixels by it removes the slant a clock difference would cause.
        const double u = slope / t, b = f.scan_ms * u, px = b / f.width;
        Picture picture;
        picture.name = f.name;
        picture.width = f.width;
        picture.lines = f.lines;
        picture.rgb.assign(std::size_t(f.width) * f.lines * 3, 0);
        std::vector<unsigned char> scan[4];
        for (auto& s : scan) s.resize(std::size_t(f.width));
        auto read_scan = [&](double c, std::vector<unsigned char>& out) {
            for (int j = 0; j < f.width; ++j) {
                const double m = mean(c + j * px, c + (j + 1) * px);
                // Maps 1500 Hz to 0 and 2300 Hz to 255; 1900 Hz becomes 128.
                out[j] = m == 0 ? 0 : to_byte((m - offset - 1500) / 800);
            }
        };
        auto put = [&](int row, int col, double r, double g, double bl) {
            if (row >= f.lines) return;
            unsigned char* p = picture.rgb.data() + (std::size_t(row) * f.width + col) * 3;
            p[0] = static_cast<unsigned char>(std::round(std::clamp(r, 0.0, 255.0)));
            p[1] = static_cast<unsigned char>(std::round(std::clamp(g, 0.0, 255.0)));
            p[2] = static_cast<unsigned char>(std::round(std::clamp(bl, 0.0, 255.0)));
        };
        for (int k = 0; k < count; ++k) {
            // The fitted sync position, so periods whose pulse was not found are placed as well.
            const double a = k * slope + intercept;
            if (f.family == martin) {
                const double g = a + 5.434 * u;
                read_scan(g, scan[0]);
                read_scan(g + b + 0.572 * u, scan[1]);
                read_scan(g + 2 * (b + 0.572 * u), scan[2]);
                // Martin and Scottie send green, blue, red, hence the reordering.
                for (int j = 0; j < f.width; ++j) put(k, j, scan[2][j], scan[0][j], scan[1][j]);
            } else if (f.family == scottie) {
                read_scan(a - (2 * b + 1.5 * u), scan[0]);
                read_scan(a - b, scan[1]);
                read_scan(a + 10.5 * u, scan[2]);
                for (int j = 0; j < f.width; ++j) put(k, j, scan[2][j], scan[0][j], scan[1][j]);
            } else {
                const double y0 = a + 22.08 * u;
                for (int s = 0; s < 4; ++s) read_scan(y0 + s * b, scan[s]);
                for (int j = 0; j < f.width; ++j) {
                    // The PD scans are brightness of the first row, two colour differences shared
                    // by both rows, and brightness of the second row. A colour value of 128 is
                    // neutral and gives plain grey.
                    const double cr = scan[1][j] - 128.0, cb = scan[2][j] - 128.0;
                    for (int h = 0; h < 2; ++h) {
                        const double y = h == 0 ? scan[0][j] : scan[3][j];
                        put(2 * k + h, j, y + 1.402 * cr, y - 0.344136 * cb - 0.714136 * cr, y + 1.772 * cb);
                    }
                }
            }
        }
        last_picture = std::move(picture);
        // write() reads last_picture, so the picture has to be moved there first.
        last_picture.path = write();
        if (!last_picture.path.empty()) emit(EventKind::wefax_image, end, f.lines, last_picture.path);
        emit(EventKind::wefax_stop, end, f.lines, {});
    }

    std::string write() const {
        const double start = std::floor(double(picture_start) / 12000.0 + time_base);
        const std::string base =
            "sstv-" + picture_stamp(start) + "-" + khz_text(context.dial_hz) + "-" + last_picture.name;
        return write_picture("sstv", context.picture_folder, base, last_picture.width, last_picture.lines, 3,
                             last_picture.rgb.data());
    }
};

SstvModem::SstvModem(const SignalTrack&, const ModemContext& context) : impl_(std::make_unique<Impl>()) {
    impl_->context = context;
    impl_->build_taps();
}

SstvModem::~SstvModem() = default;

void SstvModem::process(const AudioBlock& block) { impl_->process(block); }

void SstvModem::reset() { impl_->restart_history(); }

Modem::Output SstvModem::take_output() {
    Output out;
    out.events = std::move(impl_->events);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    impl_->events.clear();
    out.audio_hz = impl_->format ? 1900 + impl_->offset : 0;
    return out;
}

const std::vector<SstvModem::Format>& SstvModem::formats() { return kFormats; }
double SstvModem::period_seconds(const Format& format) { return period_ms(format) / 1000.0; }
int SstvModem::periods(const Format& format) { return format.family == pd ? format.lines / 2 : format.lines; }
const SstvModem::Picture& SstvModem::last() const { return impl_->last_picture; }
bool SstvModem::receiving() const { return impl_->format != nullptr; }

}  // namespace sig
