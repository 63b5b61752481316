/*
 * Packs radio readings into atomic words, turns snapshots into "OK ..." reply lines and parses
 * those lines back. A monitor's record stores one word, status unpacks it into a struct, and the
 * text functions write that struct out. radio_meter_text joins the lines; parse_radio_meter splits
 * them and hands them to the single-line parsers, reading the strongest-signal line itself.
 * Writers and parsers rely on the same prefixes and field names, so a change on one side needs the
 * other. Malformed text throws std::runtime_error, so a caller gets no partial struct.
 */
#include "engine/radio/meters.hpp"

#include <cmath>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "engine/core/numbers.hpp"

namespace {

// State and event count share one word, so a single compare-exchange changes both and a reader
// cannot see a new state with an old count.
constexpr std::uint64_t state_mask = 3;

bool all_digits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Decimal digits only, within `limit`; false otherwise.
bool read_unsigned(const std::string& text, std::uint64_t limit, std::uint64_t& value) {
    if (!all_digits(text)) return false;
    std::uint64_t v = 0;
    for (char c : text) {
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests v * 10 + d <= limit without overflowing. With limit 4294967295 and v 429496729, d
        // = 5 gives a bound of 429496729 and passes, while d = 6 gives 429496728 and is refused.
        // The limit must be at least 9, or limit - d could wrap.
        if (v > (limit - d) / 10) return false;
        v = v * 10 + d;
    }
    value = v;
    return true;
}

bool starts_with(const std::string& text, const char* head) { return text.rfind(head, 0) == 0; }

}  // namespace

// Counts entries into the detected state, not overloaded blocks. From 0, an overload stores 6 (one
// event, detected), a second one changes nothing, a clear stores 5 (count kept), and the next
// overload stores 10 (two events).
void RFOverloadMonitor::record(bool overloaded) {
    std::uint64_t old = word_.load(std::memory_order_relaxed);
    for (;;) {
        std::uint64_t next;
        if (!overloaded) {
            next = (old & ~state_mask) | 1;
        } else if ((old & state_mask) == 2) {
            return;
        } else {
            next = (((old >> 2) + 1) << 2) | 2;
        }
        // A failed exchange, which the weak form may also report spuriously, reloads `old`, so the
        // loop must work out `next` again from it.
        if (word_.compare_exchange_weak(old, next, std::memory_order_acq_rel)) return;
    }
}

RFOverloadStatus RFOverloadMonitor::status() const {
    std::uint64_t w = word_.load(std::memory_order_acquire);
    RFOverloadStatus s;
    switch (w & state_mask) {
        case 2: s.state = "detected"; break;
        case 1: s.state = "clear"; break;
        default: s.state = "unknown"; break;
    }
    s.events = w >> 2;
    return s;
}

void IFGainMonitor::record(unsigned reduction) {
    // The shift by one keeps a true 0 dB reading apart from no reading: 0 is stored as 1, 59 as
    // 60, and 60 or more as 0.
    word_.store(reduction < 60 ? reduction + 1 : 0, std::memory_order_release);
}

IFGainStatus IFGainMonitor::status() const {
    std::uint32_t w = word_.load(std::memory_order_acquire);
    IFGainStatus s;
    if (w == 0) {
        s.state = "waiting";
        s.reduction = 0;
    } else {
        s.state = "ready";
        s.reduction = w - 1;
    }
    return s;
}

std::string overload_status_text(const RFOverloadStatus& status) {
    return "OK OVERLOAD state=" + status.state + ",events=" + std::to_string(status.events);
}

std::string if_gain_status_text(const IFGainStatus& status) {
    return "OK IFGAIN state=" + status.state + ",reduction=" +
           (status.state == "ready" ? std::to_string(status.reduction) : std::string("na"));
}

std::string tuner_gain_status_text(const TunerGainStatus& status) {
    std::string text = "OK TUNER state=" + status.state + ",gain=";
    if (status.state != "ready") return text + "na";
    std::ostringstream out;
    // The classic locale keeps the decimal separator a point whatever the global locale is, as
    // radio_number expects when it reads the gain back.
    out.imbue(std::locale::classic());
    out << std::fixed << std::setprecision(1) << status.gain;
    return text + out.str();
}

std::string strongest_meter_text(const StrongestSignal& strongest) {
    return "OK STRONGEST " + radio_real_text(strongest.frequency) + " " + radio_real_text(strongest.level);
}

std::string radio_meter_text(const RadioMeterStatus& status) {
    std::string text = iq_levels_text(status.levels) + "\n" + overload_status_text(status.overload) + "\n" +
                       if_gain_status_text(status.if_gain);
    // The first three lines have fixed positions in the parser; these two are optional and are
    // recognised by their prefix, so they must come after them.
    if (status.tuner.state != "unavailable") text.append("\n").append(tuner_gain_status_text(status.tuner));
    if (status.strongest.valid) text.append("\n").append(strongest_meter_text(status.strongest));
    return text;
}

RFOverloadStatus parse_overload_status(const std::string& text) {
    static const std::string head = "OK OVERLOAD state=";
    if (!starts_with(text, head.c_str()))
        throw std::runtime_error("Receiver did not provide RF overload status");
    auto at = text.find(",events=", head.size());
    if (at == std::string::npos) throw std::runtime_error("Missing RF overload count");
    RFOverloadStatus s;
    s.state = text.substr(head.size(), at - head.size());
    if (s.state != "unknown" && s.state != "clear" && s.state != "detected" && s.state != "unavailable")
        throw std::runtime_error("Invalid RF overload state");
    // 8 is the length of ",events="; the offsets 11 and 6 in the next two parsers likewise skip
    // ",reduction=" and ",gain=".
    if (!read_unsigned(text.substr(at + 8), UINT64_MAX, s.events))
        throw std::runtime_error("Invalid RF overload count");
    return s;
}

IFGainStatus parse_if_gain_status(const std::string& text) {
    static const std::string head = "OK IFGAIN state=";
    if (!starts_with(text, head.c_str()))
        throw std::runtime_error("Receiver did not provide IF gain status");
    auto at = text.find(",reduction=", head.size());
    if (at == std::string::npos) throw std::runtime_error("Missing IF gain reduction");
    IFGainStatus s;
    s.state = text.substr(head.size(), at - head.size());
    std::string rest = text.substr(at + 11);
    if (s.state == "ready") {
        std::uint64_t v = 0;
        // The range test runs on the 64-bit value, before the narrowing cast; 60 and above is
        // refused because IFGainMonitor cannot report it.
        if (!read_unsigned(rest, UINT32_MAX, v) || v >= 60)
            throw std::runtime_error("Invalid IF gain reduction");
        s.reduction = static_cast<std::uint32_t>(v);
    } else if (s.state == "waiting" || s.state == "unavailable") {
        if (rest != "na") throw std::runtime_error("Invalid IF gain state");
    } else {
        throw std::runtime_error("Invalid IF gain state");
    }
    return s;
}

TunerGainStatus parse_tuner_gain_status(const std::string& text) {
    static const std::string head = "OK TUNER state=";
    if (!starts_with(text, head.c_str()))
        throw std::runtime_error("Receiver did not provide tuner gain status");
    auto at = text.find(",gain=", head.size());
    if (at == std::string::npos) throw std::runtime_error("Missing tuner gain");
    TunerGainStatus s;
    s.state = text.substr(head.size(), at - head.size());
    std::string rest = text.substr(at + 6);
    if (s.state == "ready") {
        s.gain = radio_number(rest, -10, 60, false);
    } else if (s.state == "unavailable" && rest == "na") {
        s.gain = 0;
    } else {
        throw std::runtime_error("Invalid tuner gain state");
    }
    return s;
}

RadioMeterStatus parse_radio_meter(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (;;) {
        auto at = text.find('\n', from);
        lines.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) break;
        from = at + 1;
    }
    // A line end after the last line yields an extra empty entry, which the loop below refuses as
    // an unknown line.
    if (lines.size() < 3) throw std::runtime_error("Incomplete receiver meter snapshot");
    RadioMeterStatus s;
    s.levels = parse_iq_levels(lines[0]);
    s.overload = parse_overload_status(lines[1]);
    s.if_gain = parse_if_gain_status(lines[2]);
    s.tuner = TunerGainStatus{};
    s.strongest = StrongestSignal{};
    for (std::size_t i = 3; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        // `valid` doubles as the seen marker: a second strongest-signal line fails this test and
        // ends in the final throw.
        if (starts_with(line, "OK STRONGEST ") && !s.strongest.valid) {
            std::istringstream in(line.substr(13));
            in.imbue(std::locale::classic());
            double frequency = 0, level = 0;
            std::string more;
            // The attempt to read `more` must fail, which refuses a third field after the
            // frequency and level.
            if (!(in >> frequency >> level) || (in >> more) || !std::isfinite(frequency) ||
                !std::isfinite(level) || frequency < 0 || frequency > 4e9 || level < -160 || level > 20)
                throw std::runtime_error("Invalid strongest-signal values");
            s.strongest = StrongestSignal{true, frequency, level};
        } else if (starts_with(line, "OK TUNER ") && s.tuner.state == "unavailable") {
            s.tuner = parse_tuner_gain_status(line);
            // Refusing this state keeps "unavailable" meaning that no tuner line was seen, which
            // the duplicate test above depends on.
            if (s.tuner.state == "unavailable") throw std::runtime_error("Tuner gain line says unavailable");
        } else {
            throw std::runtime_error("Incomplete receiver meter snapshot");
        }
    }
    return s;
}

double radio_number(const std::string& text, double min, double max, bool integral) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    double value = 0;
    std::string more;
    bool ok = static_cast<bool>(in >> value);
    // Text left after the number makes it invalid, so "12x" and "12 3" are refused, while trailing
    // spaces pass.
    if (ok && (in >> more)) ok = false;
    if (ok && (!std::isfinite(value) || value < min || value > max)) ok = false;
    if (ok && integral && value != std::floor(value)) ok = false;
    if (!ok) throw std::runtime_error("Invalid live SDR value: " + text);
    return value;
}

std::string radio_real_text(double value) { return exact_number_text(value); }
