/*
 * Turns a decode into the record the spot reporters take, or refuses it. digital_reception picks
 * the route by mode: WSPR text is parsed by parse_wspr_message, JS8 uses the sender and grid the
 * decode already carries, and the rest goes through ftx_sender, which splits the message text.
 * Each route checks the call and uses place for frequency, time and signal level, so a failed
 * check gives no reception rather than a partial one.
 */
#include "engine/report/reception.hpp"

#include <cmath>
#include <sstream>
#include <vector>

#include "engine/core/ascii.hpp"
#include "engine/core/signal.hpp"

namespace {

bool digits(std::string_view w) {
    for (char c : w)
        if (c < '0' || c > '9') return false;
    return true;
}

// A word that may stand between CQ and the call: 1 to 4 letters or 3 digits.
bool cq_modifier(std::string_view w) {
    if (w.size() == 3 && digits(w)) return true;
    if (w.empty() || w.size() > 4) return false;
    for (char c : w)
        if (c < 'A' || c > 'Z') return false;
    return true;
}

// A signal report or sign-off: R-12, +05, RRR, RR73, 73, or a six-digit serial.
bool report_word(std::string_view w) {
    if (w == "RRR" || w == "RR73" || w == "73") return true;
    if (w.size() == 6 && digits(w)) return true;
    // The R is optional: R-12 becomes -12 and is then checked as a sign and two digits, while a
    // bare R leaves an empty word and fails.
    if (!w.empty() && w[0] == 'R') w.remove_prefix(1);
    return w.size() == 3 && (w[0] == '+' || w[0] == '-') && digits(w.substr(1));
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Frequency and time common to every mode; false when they cannot be reported.
bool place(Reception& r, const Decode& d, double dial_hz, double period_start) {
    double f = dial_hz + d.audio_hz;
    // The range is checked before the conversion, as a larger value would not fit the 32-bit
    // field. The isfinite test is needed for NaN, which both comparisons would let through.
    if (!std::isfinite(f) || f < 1 || f > 4294967295.0) return false;
    if (!std::isfinite(period_start) || period_start < 0 || period_start > 4294967295.0) return false;
    r.frequency = static_cast<std::uint32_t>(std::llround(f));
    r.flow_start = static_cast<std::uint32_t>(period_start);
    r.snr = d.snr;
    return true;
}

std::optional<Reception> ftx_reception(const Decode& d, double dial_hz, double period_start, DigitalMode mode) {
    const std::string text = ascii_upper(d.message);
    const std::optional<FtxSender> named = ftx_sender(text);
    if (!named) return std::nullopt;
    Reception r;
    // The views in named point into text, so both are copied into strings before it goes out of
    // scope.
    r.sender = std::string(named->sender);
    r.locator = std::string(named->locator);
    if (!place(r, d, dial_hz, period_start)) return std::nullopt;
    r.mode = mode == DigitalMode::FT8 ? "FT8" : mode == DigitalMode::FT4 ? "FT4" : "unknown";
    return r;
}

}  // namespace

std::optional<FtxSender> ftx_sender(std::string_view text) {
    std::size_t split = text.find("; ");
    if (split != std::string_view::npos) {
        // Of two messages in one, only the second is read. K1ABC RR73; W9XYZ <KH1/KH7Z> -08 leaves
        // W9XYZ <KH1/KH7Z> -08, whose second word is the sender.
        if (!text.starts_with("TU; ") && text.find(" RR73; ") == std::string_view::npos) return std::nullopt;
        text = text.substr(split + 2);
    }
    // The words, calls in angle brackets without them; six or more are no message we report.
    std::string_view w[6];
    std::size_t words = 0;
    for (std::size_t i = 0; i < text.size() && words < 6;) {
        while (i < text.size() && space(text[i])) ++i;
        if (i == text.size()) break;
        const std::size_t from = i;
        while (i < text.size() && !space(text[i])) ++i;
        std::string_view word(text.data() + from, i - from);
        if (word.size() > 2 && word.front() == '<' && word.back() == '>') word = word.substr(1, word.size() - 2);
        w[words++] = word;
    }
    if (words < 2 || words > 5) return std::nullopt;

    std::string_view sender;
    std::optional<std::string_view> tail;
    if (w[0] == "CQ" || w[0] == "QRZ" || w[0] == "DE" || w[0] == "CQDX") {
        // A call is tried before a modifier. In CQ DX K1ABC FN42 the word DX is no call but passes
        // as a modifier, so the sender moves to the third word and the locator to the fourth.
        if (valid_callsign(w[1])) {
            if (words > 3) return std::nullopt;
            sender = w[1];
            if (words == 3) tail = w[2];
        } else if (cq_modifier(w[1])) {
            if (words < 3 || words > 4) return std::nullopt;
            sender = w[2];
            if (words == 4) tail = w[3];
        } else {
            return std::nullopt;
        }
    } else if (valid_callsign(w[0]) || w[0] == "...") {
        // K1ABC W9XYZ R FN42 has the locator behind a lone R; any other message between two
        // stations must have exactly three words.
        bool roger = words == 4 && w[2] == "R";
        if (words != 3 && !roger) return std::nullopt;
        sender = w[1];
        tail = roger ? w[3] : w[2];
    } else {
        return std::nullopt;
    }
    if (!valid_callsign(sender)) return std::nullopt;

    FtxSender named{sender, {}};
    if (tail) {
        // RR73 has the form of a four-character locator, so it is excluded first and falls to
        // report_word.
        if (*tail != "RR73" && valid_grid(*tail)) named.locator = *tail;
        else if (!report_word(*tail)) return std::nullopt;
    }
    return named;
}

bool valid_reporter_mode(const std::string& mode) {
    if (mode.empty() || mode.size() > 16) return false;
    for (char c : mode)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/')) return false;
    return true;
}

bool parse_wspr_message(Decode& d) {
    std::string text = d.message;
    std::size_t cut = text.find(" [drift=");
    if (cut != std::string::npos) text.resize(cut);
    std::istringstream in(text);
    std::string a, b, p;
    if (!(in >> a >> b)) return false;
    d.sender.clear();
    d.grid.clear();
    // A call in angle brackets must come with a six-character locator. <...> holds no call, so the
    // sender stays empty and the message still parses; digital_reception then refuses it.
    if (a == "<...>" || (a.size() >= 3 && a.front() == '<' && a.back() == '>')) {
        if (!(in >> p) || b.size() != 6 || !valid_grid(b)) return false;
        if (a != "<...>") d.sender = a.substr(1, a.size() - 2);
        d.grid = b;
    } else if (b.size() == 4 && valid_grid(b)) {
        if (!(in >> p)) return false;
        d.sender = a;
        d.grid = b;
    } else {
        p = b;
        d.sender = a;
    }
    std::string more;
    if (in >> more) return false;
    if (!d.sender.empty() && !valid_callsign(d.sender)) return false;
    // At most two digits reach stoi, so it cannot throw; values from 61 to 99 are refused after
    // it.
    if (p.empty() || p.size() > 2) return false;
    for (char c : p)
        if (c < '0' || c > '9') return false;
    d.dbm = std::stoi(p);
    return d.dbm <= 60;
}

std::optional<Reception> digital_reception(const Decode& d, double dial_hz, double period_start, DigitalMode mode) {
    if (mode == DigitalMode::WSPR) {
        // Parsing writes into the decode even when it fails, so it works on a copy.
        Decode copy = d;
        if (!parse_wspr_message(copy) || copy.sender.empty()) return std::nullopt;
        Reception r;
        if (!place(r, d, dial_hz, period_start)) return std::nullopt;
        r.sender = copy.sender;
        r.locator = copy.grid;
        r.mode = "WSPR";
        return r;
    }
    if (mode == DigitalMode::JS8 || mode == DigitalMode::JS8_FAST || mode == DigitalMode::JS8_TURBO ||
        mode == DigitalMode::JS8_SLOW) {
        Reception r;
        r.sender = ascii_upper(d.sender);
        r.locator = ascii_upper(d.grid);
        if (!valid_callsign(r.sender) || (!r.locator.empty() && !valid_grid(r.locator))) return std::nullopt;
        if (!place(r, d, dial_hz, period_start)) return std::nullopt;
        r.mode = "JS8";
        return r;
    }
    return ftx_reception(d, dial_hz, period_start, mode);
}
