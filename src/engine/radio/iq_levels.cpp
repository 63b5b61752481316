/*
 * Measures peak and rms levels of receiver input and converts the result to and from a line of
 * text. Each recorded block is reduced to a `BlockStats` and added to two rings of time slots, one
 * in quarter seconds and one in twentieths. `snapshot` combines the slots that lie in its window
 * at the given time, so nothing has to run when input stops. Recording, snapshots and resets may
 * come from different threads, as the monitor's mutex guards the shared state.
 */
#include "engine/radio/iq_levels.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <locale>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace {

struct LevelSlot {
    // Absolute index of the time slice, which distinguishes current contents from those of an
    // earlier lap of the ring.
    std::int64_t number = 0;
    bool used = false;
    double peak = 0;
    double energy = 0;
    std::uint64_t samples = 0;
    std::uint64_t invalid = 0;
};

struct BlockStats {
    double peak = 0;
    double energy = 0;
    std::uint64_t invalid = 0;
    std::uint64_t samples = 0;
};

void check_time(double t) {
    // The bound also keeps 20 * t, at most 2e13, well inside the 64-bit slot numbers it is cast
    // to.
    if (!std::isfinite(t) || std::fabs(t) > 1e12) throw std::runtime_error("Invalid IQ meter timestamp");
}

// The exact definition, component by component in double.
void exact_stats(const float* v, std::size_t from, std::size_t to, BlockStats& s) {
    for (std::size_t i = from; i < to; ++i) {
        double x = v[i];
        if (!std::isfinite(x)) {
            ++s.invalid;
            continue;
        }
        s.peak = std::max(s.peak, std::fabs(x));
        s.energy += x * x;
    }
}

// Four lanes in single precision per run of 4096 components; falls back to the exact
// pass when the total stops being finite (a non-finite component or an overflow).
BlockStats complex_stats(const std::vector<std::complex<float>>& samples) {
    // The standard lets an array of std::complex<float> be read as alternating real and imaginary
    // floats.
    const float* v = reinterpret_cast<const float*>(samples.data());
    const std::size_t count = samples.size() * 2;
    // Three samples are 6 components: 4 go through the lanes and the last 2 through the exact
    // pass.
    const std::size_t grouped = count - count % 4;
    BlockStats s;
    s.samples = samples.size();
    double total = 0;
    float peak = 0;
    for (std::size_t run = 0; run < grouped; run += 4096) {
        std::size_t end = std::min(grouped, run + 4096);
        // Starting the lanes afresh limits each float sum to 1024 terms, which bounds the rounding
        // error before the sums are added in double.
        float e0 = 0, e1 = 0, e2 = 0, e3 = 0;
        float p0 = 0, p1 = 0, p2 = 0, p3 = 0;
        for (std::size_t i = run; i < end; i += 4) {
            e0 += v[i] * v[i];
            e1 += v[i + 1] * v[i + 1];
            e2 += v[i + 2] * v[i + 2];
            e3 += v[i + 3] * v[i + 3];
            // std::max keeps p0 when the new value is NaN, so the peak cannot reveal bad input;
            // the energy sum does that.
            p0 = std::max(p0, std::fabs(v[i]));
            p1 = std::max(p1, std::fabs(v[i + 1]));
            p2 = std::max(p2, std::fabs(v[i + 2]));
            p3 = std::max(p3, std::fabs(v[i + 3]));
        }
        total += static_cast<double>(e0) + e1 + e2 + e3;
        peak = std::max({peak, p0, p1, p2, p3});
    }
    // A finite 1e20 also lands here, because its square overflows a float. The pass in double then
    // gives 1e40 and counts nothing as invalid.
    if (!std::isfinite(total)) {
        BlockStats exact;
        exact.samples = s.samples;
        exact_stats(v, 0, count, exact);
        return exact;
    }
    s.peak = peak;
    s.energy = total;
    exact_stats(v, grouped, count, s);
    return s;
}

std::string number_text(double x) {
    std::ostringstream out;
    // Fixes the decimal point, since a locale's decimal comma would split a field of the levels
    // text.
    out.imbue(std::locale::classic());
    out << std::setprecision(12) << x;
    return out.str();
}

double level_value(const std::string& value) {
    std::size_t used = 0;
    double x = std::stod(value, &used);
    // stod stops at the first character it cannot use, so "0.5x" is caught by comparing 3 used
    // characters with 4.
    if (used != value.size() || !std::isfinite(x) || x < 0)
        throw std::runtime_error("Invalid IQ level value");
    return x;
}

std::uint64_t count_value(const std::string& value) {
    // stoull alone would accept "-1" and wrap it to a huge count.
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
        throw std::runtime_error("Invalid IQ sample count");
    return std::stoull(value);
}

}  // namespace

double iq_levels_now() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return static_cast<double>(ns) / 1e9;
}

struct IQLevelMonitor::Impl {
    std::mutex mutex;
    // Twenty quarter-second slots cover the hold time of about five seconds; the two `fast_slots`
    // cover the last 50 to 100 ms.
    LevelSlot slots[20];
    double max_peak = 0;
    double last_time = 0;
    bool has_data = false;
    bool max_known = false;
    std::uint64_t total_samples = 0;
    LevelSlot fast_slots[2];

    static void add(LevelSlot& slot, std::int64_t number, const BlockStats& s) {
        // Slots are cleared only when reused, so after a pause old ones remain and `snapshot` has
        // to filter by number.
        if (!slot.used || slot.number != number) slot = LevelSlot{number, true};
        slot.peak = std::max(slot.peak, s.peak);
        slot.energy += s.energy;
        slot.invalid += s.invalid;
        slot.samples += s.samples;
    }

    void update(const BlockStats& s, double t) {
        check_time(t);
        auto q = static_cast<std::int64_t>(std::floor(4 * t));
        auto f = static_cast<std::int64_t>(std::floor(20 * t));
        std::lock_guard lock(mutex);
        // After a step back in time the old slots could carry numbers ahead of the new ones, so
        // both rings start over. The maximum and the sample total are kept.
        if (has_data && t < last_time) {
            for (auto& slot : slots) slot = LevelSlot{};
            for (auto& slot : fast_slots) slot = LevelSlot{};
        }
        // % keeps the sign in C++, so the extra +20 is needed for times before 1970: q = -3 gives
        // slot 17.
        add(slots[((q % 20) + 20) % 20], q, s);
        add(fast_slots[f & 1], f, s);
        max_peak = std::max(max_peak, s.peak);
        last_time = t;
        has_data = true;
        max_known = true;
        total_samples += s.samples;
    }
};

IQLevelMonitor::IQLevelMonitor() : impl_(std::make_unique<Impl>()) {}
IQLevelMonitor::~IQLevelMonitor() = default;

void IQLevelMonitor::record(const std::vector<std::complex<float>>& samples, double time) {
    if (samples.empty()) return;
    impl_->update(complex_stats(samples), time);
}

void IQLevelMonitor::record_raw(const std::int16_t* values, std::uint64_t count, double time) {
    if (count < 2) return;
    BlockStats s;
    int largest = 0;
    std::int64_t energy = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        int v = values[i];
        // Widened to int, -32768 can be negated to 32768, which then gives a peak of exactly 1.
        largest = std::max(largest, v < 0 ? -v : v);
        energy += static_cast<std::int64_t>(v) * v;
    }
    s.peak = largest / 32768.0;
    // 2^-30 is 1/32768 squared, matching the scale of the peak. The integer sum is exact, and with
    // squares of at most 2^30 it has room for almost 2^33 values.
    s.energy = static_cast<double>(energy) * std::ldexp(1.0, -30);
    // Two real values count as one sample, so the division by twice the samples in `snapshot`
    // gives the mean per value.
    s.samples = count / 2;
    impl_->update(s, time);
}

IQLevels IQLevelMonitor::snapshot(double now, bool reset_max, bool fast) {
    check_time(now);
    Impl& d = *impl_;
    std::lock_guard lock(d.mutex);
    // Done before the copy below, so the snapshot that resets the maximum already reports it as
    // unknown.
    if (reset_max) {
        d.max_peak = 0;
        d.max_known = false;
    }
    IQLevels r;
    r.state = "waiting";
    r.max = d.max_peak;
    r.max_known = d.max_known;
    r.samples = d.total_samples;
    if (!d.has_data) return r;

    double age = now - d.last_time;
    bool stale;
    if (age > 0) {
        r.age = age;
        // An age of 0.3 s is stale for the fast meter but still current for the slow one. In the
        // other branch, a `now` before the last block is stale with age 0.
        stale = age > (fast ? 0.25 : 1.25);
    } else {
        r.age = 0;
        stale = now < d.last_time;
    }
    r.state = stale ? "stale" : "ready";

    auto q = static_cast<std::int64_t>(std::floor(4 * now));
    // At now = 100.3, q is 401 and slots 382 to 401 count, which reach back to 95.5. The upper
    // bound leaves out slots later than `now`.
    for (const auto& slot : d.slots)
        if (slot.used && slot.number >= q - 19 && slot.number <= q) r.hold = std::max(r.hold, slot.peak);

    double energy = 0;
    std::uint64_t samples = 0, invalid = 0;
    auto take = [&](const LevelSlot& slot) {
        r.peak = std::max(r.peak, slot.peak);
        energy += slot.energy;
        samples += slot.samples;
        invalid += slot.invalid;
    };
    if (fast) {
        auto f = static_cast<std::int64_t>(std::floor(20 * now));
        for (const auto& slot : d.fast_slots)
            if (slot.used && slot.number >= f - 1 && slot.number <= f) take(slot);
    } else {
        for (const auto& slot : d.slots)
            if (slot.used && slot.number >= q - 3 && slot.number <= q) take(slot);
    }
    r.invalid = invalid;
    if (samples > 0) {
        // Energy sums both components, hence the 2: a single sample (0.6, 0.8) has energy 1 and
        // rms 0.707. Invalid components weigh in as zeros, because their samples are still
        // counted.
        r.rms = std::sqrt(energy / (2.0 * static_cast<double>(samples)));
        if (invalid > 0 && r.state == "ready") r.state = "invalid";
    } else if (r.state == "ready") {
        // The window can be empty before the age limit is reached: with the last block at 10.0 and
        // now = 11.1, slots 41 to 44 are read but the data is in 40.
        r.state = "stale";
    }
    return r;
}

void IQLevelMonitor::reset_maximum() {
    std::lock_guard lock(impl_->mutex);
    // The slots are left alone, so `hold` may still show the old peak until it ages out.
    impl_->max_peak = 0;
    impl_->max_known = false;
}

std::string iq_levels_text(const IQLevels& l) {
    return "OK LEVELS state=" + l.state + ",peak=" + number_text(l.peak) + ",rms=" + number_text(l.rms) +
           ",hold=" + number_text(l.hold) + ",max=" + (l.max_known ? number_text(l.max) : std::string("na")) +
           ",samples=" + std::to_string(l.samples) + ",invalid=" + std::to_string(l.invalid) +
           ",age=" + number_text(l.age);
}

IQLevels parse_iq_levels(const std::string& text) {
    static const std::string head = "OK LEVELS ";
    if (text.rfind(head, 0) != 0) throw std::runtime_error("Invalid IQ levels response");
    std::map<std::string, std::string> items;
    std::istringstream in(text.substr(head.size()));
    std::string piece;
    while (std::getline(in, piece, ',')) {
        auto eq = piece.find('=');
        if (eq == std::string::npos) throw std::runtime_error("Malformed IQ levels response");
        // emplace refuses a key it already holds, so a repeated field is an error and does not
        // replace the first.
        if (!items.emplace(piece.substr(0, eq), piece.substr(eq + 1)).second)
            throw std::runtime_error("Malformed IQ levels response");
    }
    // getline yields no empty last piece, so a trailing comma needs its own test. With exactly
    // eight distinct keys, a misnamed one makes an `at` below throw.
    if (items.size() != 8 || text.back() == ',') throw std::runtime_error("Incomplete IQ levels response");
    IQLevels l;
    l.state = items.at("state");
    if (l.state != "ready" && l.state != "stale" && l.state != "waiting" && l.state != "invalid" &&
        l.state != "unavailable")
        throw std::runtime_error("Unknown IQ meter state");
    l.peak = level_value(items.at("peak"));
    l.rms = level_value(items.at("rms"));
    l.hold = level_value(items.at("hold"));
    l.age = level_value(items.at("age"));
    l.samples = count_value(items.at("samples"));
    l.invalid = count_value(items.at("invalid"));
    const std::string& max = items.at("max");
    if (max == "na") {
        l.max_known = false;
        l.max = 0;
    } else {
        l.max_known = true;
        l.max = level_value(max);
    }
    return l;
}
