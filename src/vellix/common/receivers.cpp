/*
 * Judges receiver entries, radio settings and listener values held as JSON. check_receiver() is
 * the widest check: it tests the fields, has plan_for() work out the tuning and passes radio
 * settings to check_radio(), which looks each name up in the table of its backend. Faults are
 * thrown through fail(), except that an untunable range comes back from plan_for() as text, which
 * check_receiver() turns into an exception. Nothing here keeps state between calls.
 */
#include "vellix/common/receivers.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "engine/core/backend_type.hpp"

namespace vellix {

namespace json = boost::json;

namespace {

enum class Kind { number, on_off, antenna };

// One permitted setting. The limits are inclusive and, like the step, are read only for numbers;
// the other kinds leave them 0.
struct Setting {
    const char* name;
    Kind kind;
    double low, high, step;  // step 0: none
};

constexpr std::array<Setting, 8> sdrplay_settings{{
    {"lna-state", Kind::number, 0, 27, 1},
    {"gain-reduction", Kind::number, 20, 59, 1},
    {"agc", Kind::on_off, 0, 0, 0},
    {"rf-notch", Kind::on_off, 0, 0, 0},
    {"mw-notch", Kind::on_off, 0, 0, 0},
    {"bias-t", Kind::on_off, 0, 0, 0},
    {"ppm", Kind::number, -1000, 1000, 0},
    {"antenna", Kind::antenna, 0, 0, 0},
}};

constexpr std::array<Setting, 3> rx888_settings{{
    {"rx888-attenuation", Kind::number, 0, 31.5, 0.5},
    {"rx888-gain", Kind::number, -8, 32, 0},
    {"rx888-bias-t", Kind::on_off, 0, 0, 0},
}};

// Being noreturn, it lets callers use a pointer or value straight after the test that would have
// failed.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

template <std::size_t N>
const Setting* find(const std::array<Setting, N>& table, std::string_view name) {
    for (const auto& s : table)
        if (name == s.name) return &s;
    return nullptr;
}

// Returns the value to store. Numbers come back as doubles whatever JSON number type they arrived
// as; the other kinds come back unchanged.
json::value checked(const Setting& s, const json::value& v) {
    std::string name = s.name;
    switch (s.kind) {
    case Kind::number: {
        if (!v.is_number()) fail(name + " must be a number");
        double x = v.to_number<double>();
        // Written as a negated "inside" test so that NaN, which fails every comparison, is refused
        // too.
        if (!(x >= s.low && x <= s.high)) fail(name + " must be from " + g_text(s.low) + " to " + g_text(s.high));
        if (s.step > 0) {
            // Steps count from 0, not from the lower limit. With step 0.5, 31.5 gives 63 and
            // passes, while 0.3 gives 0.6 and fails. The tolerance absorbs floating-point rounding
            // in the division.
            double q = x / s.step;
            if (std::fabs(q - std::round(q)) > 1e-9) fail(name + " goes in steps of " + g_text(s.step));
        }
        return json::value(x);
    }
    case Kind::on_off:
        if (!v.is_bool()) fail(name + " must be on or off");
        return v;
    case Kind::antenna:
        if (!v.is_string()) fail("the antenna is A, B, C or HiZ");
        for (const char* a : {"A", "B", "C", "HiZ"})
            if (v.as_string() == a) return v;
        fail("the antenna is A, B, C or HiZ");
    }
    return v;
}

}  // namespace

std::string g_text(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

double as_number(const json::value& value) {
    if (value.is_int64()) return static_cast<double>(value.get_int64());
    if (value.is_uint64()) return static_cast<double>(value.get_uint64());
    if (value.is_double()) return value.get_double();
    fail("a number was expected");
}

// The order matters: later steps use the backend and serial as strings without testing them again.
void check_receiver(const json::object& entry) {
    const json::value* backend = entry.if_contains("backend");
    if (!backend || !backend->is_string() || !parse_backend(backend->as_string())) fail("unknown device type");
    const json::value* serial = entry.if_contains("serial");
    if (!serial || !serial->is_string() || serial->as_string().size() > 64) fail("each device needs its serial number");
    for (char c : serial->as_string()) {
        bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == ':' || c == '_';
        if (!fine) fail("odd characters in a serial number");
    }
    const json::value* lo = entry.if_contains("lo");
    const json::value* hi = entry.if_contains("hi");
    if (!lo || !hi || !lo->is_number() || !hi->is_number()) fail("each device needs its range");
    TuningPlan plan = plan_for(entry);
    // The serial is put in front so the user can tell which of several devices has the bad range.
    if (!plan.error.empty()) fail(std::string(serial->as_string()) + ": " + plan.error);
    // Called only for its exceptions; the checked copy is dropped and the entry stays as it was.
    if (const json::value* radio = entry.if_contains("radio")) check_radio(*radio, std::string(backend->as_string()));
}

// The backend is judged only when there is a setting to check, so an empty set passes for every
// backend and returns an empty object.
json::object check_radio(const json::value& radio, const std::string& backend) {
    if (!radio.is_object()) fail("radio settings must be a set of names and values");
    json::object result;
    for (const auto& [key, value] : radio.as_object()) {
        std::string name(key);
        const Setting* s = nullptr;
        const auto type = parse_backend(backend);
        if (type == BackendType::rx888) {
            s = find(rx888_settings, name);
            if (!s) fail("not an RX-888 setting: " + name);
        } else if (type != BackendType::sdrplay) {
            // Also reached when the backend name isn't known, since an empty parse result differs
            // from both types.
            fail("this receiver has no adjustable settings");
        } else {
            s = find(sdrplay_settings, name);
            if (!s) fail("not an SDRplay setting: " + name);
        }
        result[key] = checked(*s, value);
    }
    return result;
}

// A missing field throws, but a range that can't be tuned is returned in `error`, so a caller must
// look at `error` before using the numbers.
TuningPlan plan_for(const json::object& entry) {
    const json::value* backend = entry.if_contains("backend");
    if (!backend || !backend->is_string()) fail("unknown device type");
    const json::value* lo_value = entry.if_contains("lo");
    const json::value* hi_value = entry.if_contains("hi");
    if (!lo_value || !hi_value) fail("each device needs its range");
    double lo = as_number(*lo_value), hi = as_number(*hi_value);
    TuningPlan plan;
    const auto type = parse_backend(backend->as_string());
    // For this type the range isn't examined: centre and rate stay 0 and `error` stays empty.
    if (type == BackendType::rx888) return plan;
    bool rtl = type == BackendType::rtl_sdr;
    // Any other backend is planned as an SDRplay.
    const BackendTraits& limits = traits(rtl ? BackendType::rtl_sdr : BackendType::sdrplay);
    double span = hi - lo;
    if (!(span > 0)) {
        plan.error = "the range's top must be above its bottom";
    } else if (span > limits.web_span) {
        plan.error = "an " + std::string(limits.display_name) + " covers at most " + g_text(limits.web_span / 1e6) +
                     " MHz at once";
    } else if (lo < 0 || hi > 6e9) {
        plan.error = "the range is outside what receivers tune";
    } else {
        plan.center = (lo + hi) / 2;
        // Dividing by 0.8 makes the range fill at most 80% of the sampled band. The 2 MHz floor
        // rules up to a span of 1.6 MHz: 7.0 to 7.2 MHz gives centre 7.1 MHz and rate 2 MHz, while
        // an admitted 4 MHz span needs 5 MHz.
        plan.sample_rate = rtl ? 2400000 : std::max(2000000.0, span / 0.8);
    }
    return plan;
}

// Names without a rule here are taken by every model, and value ranges aren't checked. A model
// absent from the lists is refused the notches, bias-t and antenna.
bool model_takes(const std::string& model, const std::string& name, const json::value& value) {
    bool optional = false;
    for (const char* m : {"RSP1A", "RSP1B", "RSP2", "RSPduo", "RSPdx", "RSPdxR2"})
        if (model == m) optional = true;
    if (name == "rf-notch" || name == "bias-t") return optional;
    if (name == "mw-notch") return model == "RSPduo";
    if (name == "antenna") {
        // A value that isn't a string becomes empty text, which matches no antenna.
        std::string a = value.is_string() ? std::string(value.as_string()) : std::string();
        std::vector<std::string> antennas;
        if (model == "RSP2") antennas = {"A", "B", "HiZ"};
        else if (model == "RSPduo") antennas = {"A", "HiZ"};
        else if (model == "RSPdx" || model == "RSPdxR2") antennas = {"A", "B", "C"};
        for (const auto& x : antennas)
            if (x == a) return true;
        return false;
    }
    return true;
}

// Expects a value that passed check_radio(); an array, object or null makes the number conversion
// throw.
std::string radio_text(const json::value& value) {
    if (value.is_bool()) return value.get_bool() ? "on" : "off";
    if (value.is_string()) return std::string(value.get_string());
    return g_text(value.to_number<double>());
}

double clamped(const json::object& object, const std::string& key, double low, double high) {
    const json::value* v = object.if_contains(key);
    if (!v || !v->is_number()) fail("bad " + key);
    double x = v->to_number<double>();
    // NaN would slip through the limiting below, because both comparisons would be false.
    if (!std::isfinite(x)) fail("bad " + key);
    return x < low ? low : x > high ? high : x;
}

int listener_audio_rate(const std::string& mode) { return mode == "FM-W" ? 48000 : 12000; }

// Takes a pointer so that the result of if_contains() can be passed straight in, null included.
// Case matters: "usb" is no mode.
bool is_mode(const json::value* value) {
    if (!value || !value->is_string()) return false;
    for (const char* m : {"USB", "LSB", "CW", "AM", "FM", "FM-W"})
        if (value->as_string() == m) return true;
    return false;
}

}  // namespace vellix
