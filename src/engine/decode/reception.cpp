/*
 * Turns decoded text into a reception record that can be reported, or into nothing when sender,
 * locator, frequency or time do not hold up. WSPR text is parsed by its own function, JS8 relies
 * on the sender and grid already in the decode, and other modes go through a word-by-word message
 * grammar. The paths share one range check for frequency and time, and a doubtful message is
 * dropped rather than partly reported.
 */
#include "engine/decode/reception.hpp"

#include <cmath>
#include <regex>
#include <sstream>
#include <vector>

#include "engine/core/signal.hpp"

namespace {

// Changes ASCII letters only and ignores the locale; other bytes pass through unchanged.
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// An empty text passes, so the caller tests for that itself.
bool all_digits(const std::string& text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Frequency and time of every reception; false when either is out of range.
bool place(Reception& r, double frequency, double period_start, int snr) {
    // These tests must come before the casts, because converting a double outside the target's
    // range is undefined. NaN and infinity are refused first.
    if (!std::isfinite(frequency) || frequency < 1 || frequency > 4294967295.0) return false;
    if (!std::isfinite(period_start) || period_start < 0 || period_start > 4294967295.0) return false;
    r.frequency = static_cast<std::uint32_t>(std::llround(frequency));
    r.flow_start = static_cast<std::uint32_t>(period_start);
    r.snr = snr;
    return true;
}

const std::regex& modifier_pattern() {
    // Compiled once and reused, since building a regex is costly. It takes the word after CQ in
    // calls such as "CQ DX" or "CQ 290".
    static const std::regex pattern("^([A-Z]{1,4}|[0-9]{3})$");
    return pattern;
}

const std::regex& report_pattern() {
    // What may close a message besides a grid: "-12", "R+05", "RRR", "RR73", "73" or six digits.
    static const std::regex pattern("^(R?[+-][0-9]{2}|RRR|RR73|73|[0-9]{6})$");
    return pattern;
}

// FT8, FT4 and anything else read by the message grammar.
std::optional<Reception> message_reception(const Decode& d, double dial_hz, double period_start, DigitalMode mode) {
    std::string text = upper(d.message);
    // Two messages can be joined in one transmission, and the sender is named in the second part.
    // "K1ABC RR73; W9XYZ <KH1/KH7Z> -08" is cut down to "W9XYZ <KH1/KH7Z> -08". A "; " without a
    // leading "TU; " or an " RR73; " is not a known form and drops the message.
    if (auto joint = text.find("; "); joint != std::string::npos) {
        if (text.rfind("TU; ", 0) != 0 && text.find(" RR73; ") == std::string::npos) return std::nullopt;
        text = text.substr(joint + 2);
    }
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) {
        // Angle brackets mark a callsign sent as a hash. Without them it can be tested like a
        // plain one, and "<...>" becomes "...".
        if (w.size() > 2 && w.front() == '<' && w.back() == '>') w = w.substr(1, w.size() - 2);
        words.push_back(std::move(w));
    }
    std::size_t n = words.size();
    if (n < 2 || n > 5) return std::nullopt;

    const std::string& w0 = words[0];
    std::string sender;
    const std::string* tail = nullptr;
    if (w0 == "CQ" || w0 == "QRZ" || w0 == "DE" || w0 == "CQDX") {
        // The callsign test comes before the modifier test, so a word that fits both is read as
        // the sender.
        if (valid_callsign(words[1])) {
            if (n > 3) return std::nullopt;
            sender = words[1];
            if (n == 3) tail = &words[2];
        } else if (std::regex_match(words[1], modifier_pattern())) {
            if (n < 3 || n > 4) return std::nullopt;
            sender = words[2];
            if (n == 4) tail = &words[3];
        } else {
            return std::nullopt;
        }
    } else if (valid_callsign(w0) || w0 == "...") {
        // In a directed message the first word is the addressee and the second the sender. An
        // unresolved "..." is accepted as addressee because only the sender is reported. A fourth
        // word is allowed just for a lone R before the last one, as in "R FN42".
        if (n == 3) {
            tail = &words[2];
        } else if (n == 4 && words[2] == "R") {
            tail = &words[3];
        } else {
            return std::nullopt;
        }
        sender = words[1];
    } else {
        return std::nullopt;
    }
    if (!valid_callsign(sender)) return std::nullopt;

    Reception r;
    r.sender = sender;
    if (tail) {
        // "RR73" also has the shape of a grid (two letters up to R, two digits), so it is excluded
        // here and falls to the report pattern. Otherwise a sign-off would be reported as a
        // location.
        if (*tail != "RR73" && valid_grid(*tail))
            r.locator = *tail;
        else if (!std::regex_match(*tail, report_pattern()))
            return std::nullopt;
    }
    if (!place(r, dial_hz + d.audio_hz, period_start, d.snr)) return std::nullopt;
    r.mode = mode == DigitalMode::FT8 ? "FT8" : mode == DigitalMode::FT4 ? "FT4" : "unknown";
    return r;
}

}  // namespace

bool valid_grid(const std::string& g) {
    if (g.size() != 4 && g.size() != 6 && g.size() != 8) return false;
    auto in = [](char c, char low, char high) { return c >= low && c <= high; };
    for (std::size_t i = 0; i < g.size(); ++i) {
        // Character pairs alternate: letters A to R, digits, letters A to X, digits, so "JO22",
        // "JO22AB" and "JO22AB34" pass. Lower case fails, so callers convert first where needed.
        bool ok = i < 2 ? in(g[i], 'A', 'R') : i < 4 ? in(g[i], '0', '9') : i < 6 ? in(g[i], 'A', 'X') : in(g[i], '0', '9');
        if (!ok) return false;
    }
    return true;
}

bool valid_reporter_mode(const std::string& mode) {
    if (mode.empty() || mode.size() > 16) return false;
    for (char c : mode)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/')) return false;
    return true;
}

// Reads three forms: "call grid power", "call power" and "<call> grid power" with a six-character
// grid. Sender and grid are cleared once two words are found, so a false return can leave the
// decode partly changed.
bool parse_wspr_message(Decode& d) {
    std::string text = d.message;
    if (auto note = text.find(" [drift="); note != std::string::npos) text.resize(note);
    std::istringstream in(text);
    std::string a, b, p;
    if (!(in >> a >> b)) return false;
    d.sender.clear();
    d.grid.clear();
    if (a == "<...>" || (a.size() >= 3 && a.front() == '<' && a.back() == '>')) {
        if (!(in >> p) || b.size() != 6 || !valid_grid(b)) return false;
        // For "<...>" the sender stays empty and parsing can still succeed: the grid and power are
        // known, the callsign is not. digital_reception drops such a decode.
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
    if (std::string more; in >> more) return false;
    if (!d.sender.empty() && !valid_callsign(d.sender)) return false;
    // The limit of two digits also keeps stoi from failing or overflowing.
    if (p.empty() || p.size() > 2 || !all_digits(p)) return false;
    d.dbm = std::stoi(p);
    return d.dbm <= 60;
}

std::optional<Reception> digital_reception(const Decode& d, double dial_hz, double period_start, DigitalMode mode) {
    double frequency = dial_hz + d.audio_hz;
    switch (mode) {
    case DigitalMode::WSPR: {
        // Parsing writes into the decode, so it works on a copy and the caller's object stays as
        // it was.
        Decode copy = d;
        if (!parse_wspr_message(copy) || copy.sender.empty()) return std::nullopt;
        Reception r;
        r.sender = copy.sender;
        r.locator = copy.grid;
        r.mode = "WSPR";
        if (!place(r, frequency, period_start, d.snr)) return std::nullopt;
        return r;
    }
    case DigitalMode::JS8:
    case DigitalMode::JS8_FAST:
    case DigitalMode::JS8_TURBO:
    case DigitalMode::JS8_SLOW: {
        Reception r;
        r.sender = upper(d.sender);
        if (!valid_callsign(r.sender)) return std::nullopt;
        r.locator = upper(d.grid);
        if (!r.locator.empty() && !valid_grid(r.locator)) return std::nullopt;
        r.mode = "JS8";
        if (!place(r, frequency, period_start, d.snr)) return std::nullopt;
        return r;
    }
    default:
        return message_reception(d, dial_hz, period_start, mode);
    }
}
