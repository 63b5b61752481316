/*
 * Turns one line of decoder output into a Decode, or into nothing when any part of it does not
 * fit. The mode picks one of three readers, for the FT modes, WSPR and JS8. Each reader splits its
 * own layout, compares the line's time with the period being decoded and checks the numbers
 * against fixed ranges. The message then passes one common text filter before the caller gets it.
 */
#include "engine/decode/decode.hpp"

#include <cmath>
#include <cstdint>
#include <locale>
#include <string_view>
#include <sstream>

#include "engine/core/signal.hpp"
#include "engine/report/reception.hpp"
#include "engine/decode/slots.hpp"
#include "platform/text.hpp"

namespace {

std::string stamp_of(double period_start, const char* format) {
    return utc_stamp(static_cast<std::int64_t>(period_start), format);
}

// The C locale's blanks, as the decoders print them.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// The fields of a jt9 line "HHMMSS snr dt audio ~ message [AP mark]", found in one plain
// pass over the line: no backtracking, nothing that grows with the line's length.
struct FtxFields {
    std::string_view time, snr, dt, audio, mark, message;
};

// Reads from left to right with a single position that the helpers share and advance. A line such
// as "120015 -12  0.3 1234 ~  CQ TEST" yields the six views; they point into the caller's line and
// are valid only as long as it is.
std::optional<FtxFields> split_ftx(std::string_view line) {
    std::size_t at = 0;
    auto skip_blanks = [&](bool needed) {
        std::size_t from = at;
        while (at < line.size() && blank(line[at])) ++at;
        return !needed || at > from;
    };
    // An empty result means no digits were found. A minus sign may already have been consumed by
    // then, which does no harm because the callers give up at that point.
    auto number = [&](bool sign) -> std::string_view {
        std::size_t from = at;
        if (sign && at < line.size() && line[at] == '-') ++at;
        std::size_t digits = at;
        while (at < line.size() && digit(line[at])) ++at;
        if (at == digits) return {};
        return line.substr(from, at - from);
    };
    FtxFields f;
    skip_blanks(false);
    f.time = number(false);
    if (f.time.size() != 6 || !skip_blanks(true)) return std::nullopt;
    f.snr = number(true);
    if (f.snr.empty() || !skip_blanks(true)) return std::nullopt;
    // Digits are required on both sides of the point: "0.3" and "-0.1" pass, ".3" and "3" do not.
    std::size_t dt_from = at;
    if (number(true).empty() || at >= line.size() || line[at] != '.') return std::nullopt;
    ++at;
    std::size_t fraction = at;
    while (at < line.size() && digit(line[at])) ++at;
    if (at == fraction) return std::nullopt;
    f.dt = line.substr(dt_from, at - dt_from);
    if (!skip_blanks(true)) return std::nullopt;
    f.audio = number(false);
    if (f.audio.empty() || !skip_blanks(true)) return std::nullopt;
    if (at >= line.size() || (line[at] != '~' && line[at] != '+')) return std::nullopt;
    f.mark = line.substr(at++, 1);
    if (!skip_blanks(true)) return std::nullopt;
    // The message is the next 37 characters at most; what follows (an AP mark) is not read.
    // With nothing after the blanks the last blank stands as the message, and is empty once trimmed.
    f.message = at < line.size() ? line.substr(at, 37) : line.substr(at - 1, 1);
    // A line end inside the remaining text means that more than one line was passed in, so the
    // whole input is refused.
    if (line.find_first_of("\r\n", at) != std::string_view::npos) return std::nullopt;
    return f;
}

std::optional<Decode> parse_ftx(const std::string& line, double period_start, DigitalMode mode) {
    // jt9 prints well under a hundred characters; anything far longer is not its line.
    if (line.size() > 256) return std::nullopt;
    auto fields = split_ftx(line);
    if (!fields) return std::nullopt;
    // A line left over from another period carries another time and is dropped here, so it cannot
    // be logged under the wrong start.
    if (fields->time != stamp_of(period_start, "%H%M%S")) return std::nullopt;
    if (fields->mark != (mode == DigitalMode::FT4 ? "+" : "~")) return std::nullopt;
    Decode d;
    // The digit runs have no length limit of their own, so a value too large for its type makes
    // the conversion throw; that refuses the line.
    try {
        d.snr = std::stoi(std::string(fields->snr));
        d.dt = std::stod(std::string(fields->dt));
        d.audio_hz = std::stoi(std::string(fields->audio));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The negated comparison on dt would refuse a NaN as well. The audio frequency needs no lower
    // bound because its field was read without a sign.
    if (d.snr < -50 || d.snr > 50 || !(std::abs(d.dt) <= 10) || d.audio_hz > 6000) return std::nullopt;
    std::string message(fields->message);
    while (!message.empty() && message.back() == ' ') message.pop_back();
    if (message.empty()) return std::nullopt;
    for (unsigned char c : message)
        if (c < 32 || c > 126) return std::nullopt;
    d.message = message;
    return d;
}

std::optional<Decode> parse_wspr(const std::string& line, double period_start, double dial_hz) {
    if (line.size() > 256) return std::nullopt;
    std::istringstream in(line);
    in.imbue(std::locale::classic());
    std::string time;
    Decode d;
    double mhz = 0;
    if (!(in >> time >> d.snr >> d.dt >> mhz >> d.drift)) return std::nullopt;
    if (time != stamp_of(period_start, "%H%M")) return std::nullopt;
    // WSPR periods start on multiples of 120 s, so any other start cannot belong to this mode.
    if (!std::isfinite(period_start) || std::fmod(period_start, 120.0) != 0) return std::nullopt;
    if (!std::isfinite(dial_hz) || dial_hz < 1000 || !std::isfinite(mhz)) return std::nullopt;
    if (d.snr < -50 || d.snr > 50 || !std::isfinite(d.dt) || std::abs(d.dt) > 10 || std::abs(d.drift) > 10)
        return std::nullopt;
    // The line gives the absolute frequency in MHz, and the offset from the dial is the audio
    // frequency: 14.0971 MHz on a dial of 14095600 Hz gives 1500 Hz. A result outside the window
    // around 1500 Hz points to a wrong dial or a damaged line.
    double audio = mhz * 1000000.0 - dial_hz;
    if (!(audio >= 1349.5 && audio <= 1650.5)) return std::nullopt;
    d.audio_hz = static_cast<int>(std::llround(audio));
    std::string rest;
    // The rest is taken whole rather than word by word, so blanks inside the message survive; only
    // those at its ends are cut.
    std::getline(in, rest);
    std::size_t first = rest.find_first_not_of(' ');
    if (first == std::string::npos) return std::nullopt;
    std::size_t last = rest.find_last_not_of(' ');
    d.message = rest.substr(first, last - first + 1);
    if (!parse_wspr_message(d)) return std::nullopt;
    return d;
}

std::optional<Decode> parse_js8(const std::string& line, double period_start, DigitalMode mode) {
    if (line.size() > 4096) return std::nullopt;
    // The first tab separates the nine header words from the message, which may itself contain
    // blanks and further tabs are refused below as control characters.
    std::size_t tab = line.find('\t');
    if (tab == std::string::npos) return std::nullopt;
    std::istringstream in(line.substr(0, tab));
    in.imbue(std::locale::classic());
    std::string time, letter, frame, sender, locator, extra;
    Decode d;
    int type = 0;
    if (!(in >> time >> d.snr >> d.dt >> d.audio_hz >> letter >> type >> frame >> sender >> locator)) return std::nullopt;
    // Exactly nine words are allowed; a tenth means the header is not in the expected layout.
    if (in >> extra) return std::nullopt;
    // The speed letter is compared too, since JS8 speeds can share a dial and a line of one speed
    // must not be filed under another.
    if (time != stamp_of(period_start, "%H%M%S") || letter != js8_speed_letter(mode)) return std::nullopt;
    if (d.snr < -50 || d.snr > 50 || !std::isfinite(d.dt) || std::abs(d.dt) > 10) return std::nullopt;
    if (d.audio_hz < 0 || d.audio_hz > 6000 || type < 0 || type > 7 || frame.size() != 12) return std::nullopt;
    static const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-+/?.";
    if (frame.find_first_not_of(alphabet) != std::string::npos) return std::nullopt;
    // "-" marks an absent sender or locator. It is cleared before the validity checks, which would
    // otherwise judge the mark itself.
    if (sender == "-") sender.clear();
    if (locator == "-") locator.clear();
    if (!sender.empty() && !valid_callsign(sender)) return std::nullopt;
    if (!locator.empty() && !valid_grid(locator)) return std::nullopt;
    std::string message = line.substr(tab + 1);
    if (message.empty()) return std::nullopt;
    // Bytes above 127 pass here, unlike in the FT reader, because the message may hold UTF-8; the
    // caller's text filter deals with malformed sequences.
    for (unsigned char c : message)
        if (c < 32 || c == 127) return std::nullopt;
    d.message = message;
    d.flags = type;
    d.frame = frame;
    d.sender = sender;
    d.grid = locator;
    return d;
}

}  // namespace

std::optional<Decode> parse_decode(const std::string& line, double period_start, DigitalMode mode, double dial_hz) {
    // No decoder line is this long; a longer one is never scanned further.
    if (line.size() > 4096) return std::nullopt;
    // An exception from any reader or from the text filter costs only this line, not the rest of
    // the period.
    try {
        std::optional<Decode> d;
        if (mode == DigitalMode::WSPR) d = parse_wspr(line, period_start, dial_hz);
        else if (js8_family(mode)) d = parse_js8(line, period_start, mode);
        else d = parse_ftx(line, period_start, mode);
        // Message text goes to ALL.TXT and to reports: valid UTF-8 without control characters.
        if (d) d->message = platform::printable_utf8(d->message);
        return d;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
