/*
 * Measures how far a receiver is off frequency from a recording of a carrier whose true frequency
 * is known, and keeps a text log of the outcomes. listening() chooses the audio range to search,
 * recording() plans the engine launch that writes the WAV, and read_wav(), strongest_tone() and
 * reading() turn that WAV into one Reading. Several readings then go to result() for a verdict and
 * to fit() for a line that separates a ppm error from a fixed one. Between calls nothing is kept
 * in memory but the constant table and the lock around FFTW planning.
 */
#include "gui/support/frequency_check.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "platform/folders.hpp"
#include "platform/text.hpp"

namespace frequency_check {

using platform::fixed;

namespace {

// The periodic-Hann power spectrum of `count` samples from `data`, bins 0..N/2.
std::vector<double> spectrum(const float* data, std::size_t count) {
    // FFTW's planner is not thread-safe, only fftw_execute is, so creating and destroying plans
    // share this lock while the transform itself runs outside it.
    static std::mutex planner;
    std::vector<double> in(count);
    for (std::size_t i = 0; i < count; ++i)
        in[i] =
            data[i] *
            (0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(count)));
    // A real input of N samples has only N/2 + 1 distinct bins; the rest mirror them.
    std::size_t bins = count / 2 + 1;
    auto* out = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * bins));
    fftw_plan plan;
    {
        std::lock_guard hold(planner);
        // FFTW_ESTIMATE leaves the arrays untouched while planning. A measuring flag would
        // overwrite the input, which is already filled here.
        plan = fftw_plan_dft_r2c_1d(static_cast<int>(count), in.data(), out, FFTW_ESTIMATE);
    }
    fftw_execute(plan);
    std::vector<double> power(bins);
    for (std::size_t k = 0; k < bins; ++k) power[k] = out[k][0] * out[k][0] + out[k][1] * out[k][1];
    {
        std::lock_guard hold(planner);
        fftw_destroy_plan(plan);
    }
    fftw_free(out);
    return power;
}

// Magnitude-ratio interpolation for a Hann window.
double refined(const std::vector<double>& power, std::size_t k) {
    // Without a neighbour on both sides, or with an empty peak, there is nothing to interpolate
    // and the bin number itself is returned.
    if (k == 0 || k + 1 >= power.size() || power[k] <= 0) return static_cast<double>(k);
    // The input is power, so the root gives the amplitude ratio of the larger neighbour to the
    // peak. A tone exactly on a bin gives r = 0.5 and a shift of 0; one midway between two bins
    // gives r = 1 and a shift of 0.5.
    double r = std::sqrt(std::max(power[k + 1], power[k - 1]) / power[k]);
    double d = (2 * r - 1) / (r + 1);
    return power[k + 1] > power[k - 1] ? static_cast<double>(k) + d : static_cast<double>(k) - d;
}

// Callers print the magnitude separately through fabs() or hertz(), so the sign has to be added
// here; zero counts as positive.
std::string sign(double v) {
    return v < 0 ? "-" : "+";
}

}  // namespace

// Takes its own copy because nth_element reorders it. For an even count the lower middle value is
// the largest element left of the middle: {4, 1, 3, 2} gives upper 3, lower 2 and a median of 2.5.
// An empty list gives 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::size_t n = values.size(), mid = n / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid),
                     values.end());
    double upper = values[mid];
    if (n % 2) return upper;
    double lower =
        *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
    return (lower + upper) / 2;
}

// The last column is the accuracy in hertz. It weighs more at low frequencies: 0.02 Hz at 10 MHz
// is 0.002 ppm, while 1 Hz at 660 kHz is about 1.5 ppm, so a broadcast carrier rarely becomes the
// best reading in result().
const std::vector<Standard>& standards() {
    static const std::vector<Standard> table{
        {"WWV 2.5 MHz", 2500000, 0.02},     {"CHU 3.33 MHz", 3330000, 0.02},
        {"WWV 5 MHz", 5000000, 0.02},       {"CHU 7.85 MHz", 7850000, 0.02},
        {"WWV 10 MHz", 10000000, 0.02},     {"CHU 14.67 MHz", 14670000, 0.02},
        {"WWV 15 MHz", 15000000, 0.02},     {"WWV 20 MHz", 20000000, 0.02},
        {"WWV 25 MHz", 25000000, 0.02},     {"660 kHz broadcast", 660000, 1.0},
        {"880 kHz broadcast", 880000, 1.0}, {"1210 kHz broadcast", 1210000, 1.0},
    };
    return table;
}

// Orders the table by the local hour, with 7 to 18 inclusive as day. The broadcast carriers come
// last in both orders.
std::vector<Standard> listening_order(int hour) {
    static const double day[] = {15e6, 10e6,   20e6,  14.67e6, 7.85e6, 25e6,
                                 5e6,  3.33e6, 2.5e6, 1210e3,  880e3,  660e3};
    static const double night[] = {5e6,     10e6, 7.85e6, 3.33e6, 2.5e6, 15e6,
                                   14.67e6, 20e6, 25e6,   1210e3, 880e3, 660e3};
    const double* order = hour >= 7 && hour <= 18 ? day : night;
    std::vector<Standard> out;
    // Rows are matched by exact equality of doubles, which works because the frequencies are whole
    // hertz in both places. A new table row also needs an entry in both orders and a higher loop
    // count, or it is never listened to.
    for (int i = 0; i < 12; ++i)
        for (const Standard& s : standards())
            if (s.frequency == order[i]) out.push_back(s);
    return out;
}

// The distance is 0 for a standard inside the range and otherwise runs to the nearer edge. On a
// tie the earlier table row stays.
std::optional<Standard> nearest(double low, double high) {
    std::optional<Standard> best;
    double distance = 0;
    for (const Standard& s : standards()) {
        double d = s.frequency < low    ? low - s.frequency
                   : s.frequency > high ? s.frequency - high
                                        : 0;
        if (!best || d < distance) best = s, distance = d;
    }
    return best;
}

// Sets the search range around the 1500 Hz audio tone for an error of up to `ppm`. At 50 ppm, 10
// MHz gives a span of 500 Hz and a search from 1000 to 2000 Hz; 660 kHz gives only 33 Hz and is
// widened to 1400 to 1600. The upper case keeps the search inside the 3000 Hz audio band.
Listening listening(const Standard& standard, double ppm) {
    Listening l;
    double span = ppm * standard.frequency / 1e6;
    if (span < 100) {
        l.search_low = 1400, l.search_high = 1600;
    } else if (span > 1400) {
        l.search_low = 100, l.search_high = 2900;
    } else {
        l.search_low = 1500 - span, l.search_high = 1500 + span;
    }
    l.dial = standard.frequency - 1500;
    return l;
}

// Keeps the standards whose whole 3 kHz neighbourhood lies inside the capture, `margin` away from
// its edges. With a margin of 5000, the 10 MHz standard needs a capture from 9.9935 MHz or lower
// to 10.0065 MHz or higher. The input order is preserved.
std::vector<Standard> covered(const std::vector<Standard>& list, double low, double high,
                              double margin) {
    std::vector<Standard> out;
    for (const Standard& s : list)
        if (low + margin <= s.frequency - 1500 && high - margin >= s.frequency + 1500)
            out.push_back(s);
    return out;
}

// Works in two passes: one long spectrum over the whole recording finds the carrier and judges its
// strength, then short overlapping windows refine the frequency and show how much it wanders. A
// weak signal or a short recording comes back with found = false and a note; only an impossible
// search range throws.
Tone strongest_tone(const std::vector<float>& samples, double rate, double low, double high) {
    // Written as a negated condition so that NaN arguments are rejected too.
    if (!(rate > 0 && low < high && low >= 0 && high < rate / 2))
        throw std::invalid_argument("Tone search range is outside the audio band");
    Tone t;
    std::size_t s = static_cast<std::size_t>(rate);
    std::size_t n = samples.size();
    // Must come before the subtraction below, which would wrap around for a recording of no more
    // than one second.
    if (n <= s) {
        t.note = "the recording is too short";
        return t;
    }
    // The first second is skipped and the rest cut to whole seconds. At 12000 Hz, 12 seconds of
    // audio leave 132000 samples, so 11 seconds and a bin width `u` of about 0.09 Hz.
    std::size_t length = (n - s) - ((n - s) % s);
    t.seconds = static_cast<double>(length) / rate;
    if (t.seconds < 3) {
        t.note = "the recording is too short";
        return t;
    }
    const float* data = samples.data() + s;
    std::vector<double> power = spectrum(data, length);
    double u = rate / static_cast<double>(length);
    // Bin 0 and the last bin are excluded, so refined() finds a neighbour on both sides of any
    // peak.
    std::size_t first = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(low / u)));
    std::size_t last =
        std::min<std::size_t>(static_cast<std::size_t>(std::floor(high / u)), length / 2 - 1);
    if (first >= last) throw std::invalid_argument("Tone search range is too narrow");
    std::size_t peak = first;
    for (std::size_t k = first; k <= last; ++k)
        if (power[k] > power[peak]) peak = k;
    // The median over the search range serves as the noise level, since a carrier fills only a few
    // bins and hardly moves it.
    double noise =
        median(std::vector<double>(power.begin() + static_cast<std::ptrdiff_t>(first),
                                   power.begin() + static_cast<std::ptrdiff_t>(last) + 1));
    double ratio = power[peak] / std::max(noise, 1e-30);
    t.frequency = u * refined(power, peak);
    // Silence has zero power in each bin and would lead to the logarithm of zero. -300 dB is the
    // same 1e-30 limit expressed in decibels.
    if (ratio < 1e-30) {
        t.strength = -300;
        t.note = "no carrier stood out of the noise";
        return t;
    }
    t.strength = 10 * std::log10(ratio);
    // 20 dB means a hundred times the median power. The strength stays set on failure, because
    // result() uses it to name the strongest station that was not usable.
    if (!(power[peak] > 0) || t.strength < 20) {
        t.note = "no carrier stood out of the noise";
        return t;
    }
    // The carrier's own skirt must not count as a competitor, so 5 Hz on either side is left out,
    // about 55 bins in an 11 second spectrum. Adding the guard to k instead of subtracting it from
    // the peak avoids unsigned wraparound.
    std::size_t guard = std::max<std::size_t>(6, static_cast<std::size_t>(std::ceil(5 / u)));
    double other = 0;
    for (std::size_t k = first; k <= last; ++k)
        if (k + guard < peak || k > peak + guard) other = std::max(other, power[k]);
    t.clearance = 10 * std::log10(std::max(1e-30, power[peak] / std::max(other, 1e-30)));
    t.found = true;

    // Two-second windows advance by one second: 11 seconds give ten windows with bins 0.5 Hz wide.
    std::size_t window = static_cast<std::size_t>(2 * rate), hop = window / 2;
    // This is the fallback when fewer than three windows are kept: the whole-recording frequency
    // with one bin width as its uncertainty.
    t.uncertainty = u;
    if (length < window) return t;
    std::vector<double> kept;
    double b = rate / static_cast<double>(window);
    for (std::size_t start = 0; start + window <= length; start += hop) {
        std::vector<double> p = spectrum(data + start, window);
        // Each window searches only within 3 Hz of the carrier found above, so a burst elsewhere
        // in the band cannot pull it away.
        std::size_t from = std::max<std::size_t>(
            1, static_cast<std::size_t>(std::ceil(std::max(t.frequency - 3, low) / b)));
        std::size_t to = std::min<std::size_t>(
            static_cast<std::size_t>(std::floor(std::min(t.frequency + 3, high) / b)),
            window / 2 - 1);
        if (from > to) continue;
        std::size_t q = from;
        for (std::size_t k = from; k <= to; ++k)
            if (p[k] > p[q]) q = k;
        std::size_t n0 = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(low / b)));
        std::size_t n1 =
            std::min<std::size_t>(static_cast<std::size_t>(std::floor(high / b)), window / 2 - 1);
        double floor_power =
            n0 <= n1 ? median(std::vector<double>(p.begin() + static_cast<std::ptrdiff_t>(n0),
                                                  p.begin() + static_cast<std::ptrdiff_t>(n1) + 1))
                     : 0;
        double r = p[q] / std::max(floor_power, 1e-30);
        // Windows in which the carrier fades below 12 dB over that window's own noise are dropped.
        // The limit is lower than the 20 dB above because a short window gathers less signal.
        if (r >= 1e-30 && 10 * std::log10(r) >= 12) kept.push_back(b * refined(p, q));
    }
    if (kept.size() >= 3) {
        double m = median(kept);
        std::vector<double> deviations;
        for (double k : kept) deviations.push_back(std::fabs(k - m));
        t.frequency = m;
        // 1.4826 scales the median absolute deviation to a standard deviation for normally
        // distributed noise, and a few disturbed windows barely affect it. It can come out as 0;
        // reading() sets the lower limit.
        t.uncertainty = 1.4826 * median(deviations);
    }
    return t;
}

// The dial sits 1500 Hz below the carrier, so a correct receiver puts it at 1500 Hz and any
// difference is the error. A tone at 1505 Hz from a 10 MHz standard gives an offset of +5 Hz and
// an error of +0.5 ppm, meaning the receiver reads high.
Reading reading(const Standard& standard, const Listening& listening, const Tone& tone) {
    Reading r;
    r.name = standard.name;
    r.frequency = standard.frequency;
    r.accuracy = standard.accuracy;
    r.strength = tone.strength;
    r.note = tone.note;
    if (!tone.found) return r;
    r.offset = tone.frequency - listening.tone;
    r.error = r.offset / standard.frequency * 1e6;
    // The lower limit also keeps fit() from dividing by zero, as it weights by 1 / uncertainty².
    r.uncertainty = std::max({standard.accuracy, tone.uncertainty, 0.02});
    r.uncertainty_ppm = r.uncertainty / standard.frequency * 1e6;
    // With a second carrier less than 6 dB weaker it is unclear which one is the standard. The
    // numbers stay filled in, but result() and fit() pass the reading over.
    if (tone.clearance < 6) {
        r.note = "another carrier of similar strength is close by";
        r.usable = false;
    } else {
        r.usable = true;
    }
    return r;
}

// Drops the sign and prints fewer decimals as the value grows: 9.876 gives 9.88 Hz, 12.34 gives
// 12.3 Hz and 123.4 gives 123 Hz.
std::string hertz(double value) {
    double a = std::fabs(value);
    return fixed(a, a < 10 ? 2 : a < 100 ? 1 : 0) + " Hz";
}

// Builds the verdict from the usable readings alone. Without one, the text names the strongest
// station and why it failed, and `measured` stays false.
Verdict result(const std::vector<Reading>& readings) {
    Verdict v;
    std::vector<std::size_t> usable;
    for (std::size_t i = 0; i < readings.size(); ++i)
        if (readings[i].usable) usable.push_back(i);
    if (usable.empty()) {
        v.text = "No frequency standard was heard clearly enough to measure.";
        if (!readings.empty()) {
            std::size_t strongest = 0;
            for (std::size_t i = 1; i < readings.size(); ++i)
                if (readings[i].strength > readings[strongest].strength) strongest = i;
            if (!readings[strongest].note.empty())
                v.text += " Strongest was " + readings[strongest].name + ": " +
                          readings[strongest].note + ".";
        }
        return v;
    }
    v.measured = true;
    v.count = usable.size();
    v.best = usable[0];
    // The best reading has the smallest uncertainty in ppm, so at equal hertz the higher frequency
    // wins; strength breaks a tie.
    for (std::size_t i : usable) {
        const Reading& r = readings[i];
        const Reading& b = readings[v.best];
        if (r.uncertainty_ppm < b.uncertainty_ppm ||
            (r.uncertainty_ppm == b.uncertainty_ppm && r.strength > b.strength))
            v.best = i;
    }
    const Reading& best = readings[v.best];
    double smallest = best.error, largest = best.error;
    std::vector<double> errors;
    for (std::size_t i : usable) {
        const Reading& r = readings[i];
        // Two readings agree when they differ by at most three times their joint uncertainty plus
        // 0.2 ppm. Uncertainties of 0.002 and 0.004 ppm allow 0.218 ppm.
        if (std::fabs(r.error - best.error) > 3 * (r.uncertainty_ppm + best.uncertainty_ppm) + 0.2)
            v.agree = false;
        smallest = std::min(smallest, r.error);
        largest = std::max(largest, r.error);
        errors.push_back(r.error);
    }
    v.error = median(errors);
    v.spread = std::max((largest - smallest) / 2, best.uncertainty_ppm);
    // Stations that disagree never lead to a correction. Otherwise the error must reach 0.1 ppm
    // and three times the spread: with a spread of 0.1, an error of 0.5 qualifies and 0.2 does
    // not.
    v.needs_correction = v.agree && std::fabs(v.error) >= std::max(0.1, 3 * v.spread);
    double h = v.error * best.frequency / 1e6;
    v.text = "Reads " + hertz(h) + (h < 0 ? " low" : " high") + " on " + best.name + " (" +
             sign(v.error) + fixed(std::fabs(v.error), 3) + " ppm, ±" + fixed(v.spread, 3) + ").";
    if (v.count > 1)
        v.text += " " + std::to_string(v.count) + " stations " +
                  (v.agree ? "agree."
                           : "heard, and they disagree: at least one is not the standard, or its "
                             "path is disturbed.");
    if (v.agree && !v.needs_correction)
        v.text += " That is within what the ionosphere does on its own; no correction is needed.";
    return v;
}

// Weighted least squares of the offset in hertz over the frequency in MHz, which makes the slope
// ppm directly. Offsets of 3 Hz at 5 MHz and 5.5 Hz at 10 MHz give a slope of 0.5 ppm and a fixed
// offset of 0.5 Hz.
Fit fit(const std::vector<Reading>& readings) {
    Fit f;
    std::vector<const Reading*> kept;
    for (const Reading& r : readings)
        if (r.usable) kept.push_back(&r);
    bool distinct = false;
    for (const Reading* r : kept)
        if (r->frequency != kept.front()->frequency) distinct = true;
    // Readings at a single frequency cannot tell a slope from an offset, so the result stays
    // unfitted.
    if (!distinct) return f;
    double S = 0, Sx = 0, Sy = 0, Sxx = 0, Sxy = 0;
    for (const Reading* r : kept) {
        double x = r->frequency / 1e6, y = r->offset, w = 1 / (r->uncertainty * r->uncertainty);
        S += w, Sx += w * x, Sy += w * y, Sxx += w * x * x, Sxy += w * x * y;
    }
    double D = Sxx * S - Sx * Sx;
    if (D <= 0) return f;
    f.fitted = true;
    f.slope = (S * Sxy - Sx * Sy) / D;
    f.offset = (Sy * Sxx - Sxy * Sx) / D;
    double rss = 0;
    for (const Reading* r : kept) {
        double e = r->offset - (r->frequency / 1e6 * f.slope + f.offset);
        rss += e * e;
    }
    double n = static_cast<double>(kept.size());
    f.count = kept.size();
    f.rms = std::sqrt(rss / n);
    double scale = 1;
    // Two points leave no residual to judge by, and n - 2 would be zero. With more, a poor fit
    // widens both uncertainties; a good one never narrows them.
    if (kept.size() > 2 && rss / (n - 2) > 1) scale = rss / (n - 2);
    f.slope_uncertainty = std::sqrt(scale * S / D);
    f.offset_uncertainty = std::sqrt(scale * Sxx / D);
    f.offset_real = std::fabs(f.offset) > std::max(3 * f.offset_uncertainty, 0.5);
    f.text = "Line through " + std::to_string(f.count) + " readings: " + sign(f.slope) +
             fixed(std::fabs(f.slope), 3) + " ppm (±" + fixed(f.slope_uncertainty, 3) +
             "), fixed offset " + sign(f.offset) + hertz(f.offset) + " (±" +
             hertz(f.offset_uncertainty) + ").";
    if (f.offset_real)
        f.text +=
            " The fixed offset is real: a correction in ppm cannot remove it (a receiver's IF or "
            "sound card clock "
            "offset would).";
    return f;
}

// Subtracts the measured error from the present setting and rounds to the step: 1.20 with a
// measured 0.537 and a step of 0.01 gives 0.66.
double corrected_ppm(double current, double measured, double step) {
    if (!(step > 0)) throw std::invalid_argument("Correction step must be positive");
    return std::round((current - measured) / step) * step;
}

launcher::ReceiverLaunch recording(const launcher::SessionProfile& given, const std::string& serial,
                                   const Standard& standard, const std::string& wav_path,
                                   double seconds) {
    launcher::SessionProfile session = given;
    auto found =
        std::find_if(session.receivers.begin(), session.receivers.end(),
                     [&](const launcher::ReceiverProfile& r) { return r.serial == serial; });
    if (found == session.receivers.end())
        throw std::runtime_error("Receiver " + serial + " is not in this session");
    // Copied because `found` points into the receiver list, which is replaced below by this single
    // entry.
    launcher::ReceiverProfile receiver = *found;
    session.values["mode"] = "audio";
    session.values = launcher::for_mode(session.values, false);
    // erase() returns the next iterator, so the loop must not advance again after removing an
    // entry.
    for (auto it = session.values.begin(); it != session.values.end();)
        it = it->first.rfind("audio.", 0) == 0 || it->first.rfind("analysis.", 0) == 0
                 ? session.values.erase(it)
                 : std::next(it);
    // Has to match the dial that listening() returns, or the tone would not land at 1500 Hz.
    session.values["frequency"] = fixed(standard.frequency - 1500, 1);
    session.values["modulation"] = "USB";
    session.values["bandwidth"] = "3000";
    session.values["audio-rate"] = "12000";
    session.values["wav"] = wav_path;
    session.values["duration"] = fixed(seconds, 0);
    session.values["stats"] = "false";
    session.values.erase("sink");
    receiver.enabled = true;
    receiver.available = true;
    receiver.values["usb-mode"] = "";
    receiver.values["center-frequency"] = "";
    receiver.values["sample-rate"] = "";
    receiver.values["bandwidth"] = session.values["bandwidth"];
    session.receivers = {receiver};
    std::vector<launcher::ReceiverLaunch> plan = launcher::plan_receivers(session);
    if (plan.empty())
        throw std::runtime_error("Receiver " + serial + " has no engine to record with");
    return plan.front();
}

std::vector<float> read_wav(const std::string& path, double& rate) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot open " + path);
    char head[12];
    if (!in.read(head, 12) || std::string(head, 4) != "RIFF" || std::string(head + 8, 4) != "WAVE")
        throw std::runtime_error(path + " is not a WAV recording");
    // Assembles little-endian bytes by hand, so the result does not depend on the host's byte
    // order.
    auto u32 = [](const unsigned char* p) {
        return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
               static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    };
    bool format = false;
    while (true) {
        unsigned char chunk[8];
        if (!in.read(reinterpret_cast<char*>(chunk), 8))
            throw std::runtime_error(path + " holds no audio");
        std::string id(reinterpret_cast<char*>(chunk), 4);
        std::uint32_t size = u32(chunk + 4);
        if (id == "fmt ") {
            unsigned char f[16];
            if (size < 16 || !in.read(reinterpret_cast<char*>(f), 16))
                throw std::runtime_error(path + " has a damaged header");
            unsigned tag = f[0] | f[1] << 8, channels = f[2] | f[3] << 8, bits = f[14] | f[15] << 8;
            if (tag != 1 || channels != 1 || bits != 16)
                throw std::runtime_error(path + " is not mono 16-bit PCM");
            rate = u32(f + 4);
            if (rate == 0) throw std::runtime_error(path + " has no sample rate");
            // Skips whatever follows the 16 bytes read, plus the pad byte that RIFF adds after a
            // chunk of odd size.
            in.seekg(static_cast<std::streamoff>(size - 16 + (size & 1)), std::ios::cur);
            format = true;
        } else if (id == "data") {
            if (!format) throw std::runtime_error(path + " has no format before its audio");
            std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
            // A data size of 0 or one beyond the end of the file means "up to the end"; only a
            // smaller size cuts off what follows the audio. An odd last byte is ignored.
            if (size != 0 && size < bytes.size()) bytes.resize(size);
            std::vector<float> samples(bytes.size() / 2);
            for (std::size_t i = 0; i < samples.size(); ++i) {
                // The cast to a signed 16-bit value restores the sign: bytes 00 80 become -32768
                // and then -1.0.
                auto v =
                    static_cast<std::int16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                              static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
                samples[i] = static_cast<float>(v) / 32768.0f;
            }
            return samples;
        } else {
            // Seeking past the end makes the next chunk read fail, so a truncated file ends in an
            // exception and not in an endless loop.
            in.seekg(static_cast<std::streamoff>(size) + (size & 1), std::ios::cur);
        }
    }
}

// Two spaces separate the fields, and history() relies on that; the stamp itself contains only
// single spaces.
bool log_entry(const std::string& path, const std::string& serial, const std::string& text) {
    platform::create_private_folder(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::app | std::ios::binary);
    if (!out) return false;
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%MZ", &utc);
    std::string line = text;
    // One entry must stay on one line, as history() reads line by line.
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::replace(line.begin(), line.end(), '\r', ' ');
    out << stamp << "  " << serial << "  " << line << "\n";
    return static_cast<bool>(out);
}

// Returns the last `limit` entries of one receiver, oldest first, with the serial removed. A log
// that cannot be opened gives an empty list. Only the first two double spaces count as separators,
// so the text may contain more of them.
std::vector<std::string> history(const std::string& path, const std::string& serial,
                                 std::size_t limit) {
    std::vector<std::string> out;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        std::size_t a = line.find("  ");
        if (a == std::string::npos) continue;
        std::size_t b = line.find("  ", a + 2);
        if (b == std::string::npos) continue;
        if (line.compare(a + 2, b - a - 2, serial) != 0 || b - a - 2 != serial.size()) continue;
        out.push_back(line.substr(0, a) + "  " + line.substr(b + 2));
    }
    if (out.size() > limit) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(limit));
    return out;
}

std::string history_text(const std::string& path, const std::string& serial) {
    std::vector<std::string> entries = history(path, serial, 3);
    if (entries.empty()) return "No earlier calibration of this receiver is on record.";
    std::string text = "Earlier calibrations (UTC):";
    for (const std::string& e : entries) text += "\n" + e;
    return text;
}

}  // namespace frequency_check
