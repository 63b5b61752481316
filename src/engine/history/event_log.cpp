/*
 * Turns signal events into three text forms, a SIG line, a survey line and a JSON object, and
 * delivers them to standard error and to a shared journal file. Both line kinds are built from the
 * same field helpers and pass through limited, which renders again with a shorter event text until
 * the line fits; the JSON form has no length cap. parse_sig_line reads either line kind back and
 * relies on the writers dropping separators from bare words and escaping quoted ones. Each sink
 * formats before it takes its own mutex, while journal failures are remembered in one set shared
 * by the journal sinks of the process.
 */
#include "engine/history/event_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>

#include "platform/folders.hpp"
#include "platform/owned_file.hpp"

namespace sig {

namespace {

// printf-style number; NaN and infinities print as 0 so a line never holds "nan".
std::string number(const char* format, double x) {
    if (!std::isfinite(x)) x = 0;
    char buffer[64];
    // snprintf never writes past the buffer: a rendering longer than 63 characters is cut there
    // and still terminated.
    std::snprintf(buffer, sizeof buffer, format, x);
    return buffer;
}

// Blanks and controls end a word, a quote opens a quoted value, and comma and colon split the
// calls list. Bytes from 0x80 up are let through, so UTF-8 characters stay whole.
bool is_separator_byte(unsigned char c) { return c <= 0x20 || c == 0x7F || c == '"' || c == ',' || c == ':'; }

// A word that cannot hold a separator of the line: channel ids, calls, grids, checks.
std::string token(std::string_view s) {
    // Separators are dropped, not replaced: "K1 ABC:7" becomes "K1ABC7". A word made of nothing
    // else comes out empty.
    std::string out;
    for (unsigned char c : s)
        if (!is_separator_byte(c)) out += static_cast<char>(c);
    return out;
}

// After escaping, no bare quote is left inside, so the parser's search for the closing quote stops
// at the right one.
std::string quoted_text(std::string_view s) { return '"' + escape_text(s) + '"'; }

// The label must stay one word, since parse_sig_line reads it up to the next space; blanks and
// controls are therefore dropped from the variant. For the four modes tested here a variant such
// as "8 / 250" is appended to the mode name as "-8/250"; the others show the name alone.
std::string mode_label(const SignalEvent& event) {
    std::string label = mode_name(event.mode);
    if (event.mode != SignalMode::RTTY && event.mode != SignalMode::OLIVIA && event.mode != SignalMode::WEFAX &&
        event.mode != SignalMode::SSTV)
        return label;
    std::string variant;
    for (unsigned char c : event.variant)
        if (c > 0x20 && c != 0x7F) variant += static_cast<char>(c);
    if (!variant.empty()) label += "-" + variant;
    return label;
}

// Gives "K1ABC:0.90,W2XYZ:0.45". The comma depends on what has been written so far, not on the
// position, so a skipped empty call leaves no stray comma.
std::string calls_field(const std::vector<Candidate>& calls) {
    std::string out;
    for (const auto& c : calls) {
        if (c.call.empty()) continue;
        if (!out.empty()) out += ',';
        out += token(c.call) + ':' + number("%.2f", c.conf);
    }
    return out;
}

// Spaces may stay in a country because the caller quotes the whole list, but comma and colon must
// go: they split the list and its pairs. A country with nothing left after that is skipped along
// with its call.
std::string countries_field(const std::vector<Candidate>& calls) {
    std::string out;
    for (const auto& c : calls) {
        if (c.call.empty() || c.country.empty()) continue;
        std::string country;
        for (unsigned char b : c.country)
            if (b >= 0x20 && b != 0x7F && b != '"' && b != ',' && b != ':') country += static_cast<char>(b);
        if (country.empty()) continue;
        if (!out.empty()) out += ',';
        out += token(c.call) + ':' + country;
    }
    return out;
}

std::string check_fields(const SignalEvent& event) {
    if (event.calls.empty()) return {};
    const Candidate& first = event.calls.front();
    std::string out;
    if (!first.country.empty()) out += " country=" + quoted_text(first.country);
    if (!first.check.empty()) out += " check=" + token(first.check);
    return out;
}

// The fields a text and a spot carry in both line kinds.
std::string text_fields(const SignalEvent& event, const std::string& text) {
    // `text` is the copy that limited may have shortened. Reading event.text here instead would
    // keep the line from ever getting shorter.
    std::string out = " text=" + quoted_text(text);
    if (!event.calls.empty()) out += " calls=" + calls_field(event.calls);
    if (std::string countries = countries_field(event.calls); !countries.empty())
        out += " countries=" + quoted_text(countries);
    return out;
}

std::string spot_fields(const SignalEvent& event) {
    std::string out = " call=" + token(event.call) + " conf=" + number("%.2f", event.conf);
    return out;
}

// Kept apart from spot_fields because the SIG line prints snr between the two, while a survey line
// has printed it already.
std::string spot_grid_and_checks(const SignalEvent& event) {
    std::string out;
    if (!event.calls.empty() && !event.calls.front().grid.empty()) out += " grid=" + token(event.calls.front().grid);
    return out + check_fields(event);
}

// The weather-fax and decoder-stopped fields, the same in both line kinds.
std::string common_kind_fields(const SignalEvent& event, const std::string& text) {
    // For an image the event text is the file path, so an over-long line shortens the path like
    // any other text. Kinds without a case add nothing.
    switch (event.kind) {
    case EventKind::wefax_start: return " lpm=" + std::to_string(event.lpm) + " ioc=" + std::to_string(event.ioc);
    case EventKind::wefax_progress:
    case EventKind::wefax_stop: return " lines=" + std::to_string(event.lines);
    case EventKind::wefax_image: return " lines=" + std::to_string(event.lines) + " path=" + quoted_text(text);
    case EventKind::decoder_stopped:
        return " seconds=" + number("%.0f", event.seconds) + " chars=" + std::to_string(event.chars);
    default: return {};
    }
}

// Six decimals of a megahertz are single hertz: 14074000 Hz prints as "14.074000 MHz:". The parser
// insists on that unit word, colon included.
std::string line_head(const SignalEvent& event) {
    return mode_label(event) + ' ' + utc_stamp(event.time) + ' ' + number("%.6f", event.rf_hz / 1000000) +
           " MHz: " + event_kind_name(event.kind);
}

// Must depend on its arguments alone, since limited calls it again with ever shorter texts.
std::string line_for(const ChannelInfo& info, const SignalEvent& event, const std::string& text) {
    std::string line = "SIG " + line_head(event) + " track=" + std::to_string(event.track);
    if (!info.channel.empty()) line += " ch=" + token(info.channel);
    const std::string bw_snr = " bw=" + number("%.0f", event.bw_hz) + " snr=" + number("%.1f", event.snr);
    switch (event.kind) {
    case EventKind::detected:
    case EventKind::updated: line += bw_snr; break;
    case EventKind::text: line += " snr=" + number("%.1f", event.snr) + text_fields(event, text); break;
    case EventKind::spot:
        line += spot_fields(event) + " snr=" + number("%.1f", event.snr) + spot_grid_and_checks(event);
        break;
    case EventKind::decoder_started:
    case EventKind::decoder_skipped:
        line += bw_snr;
        if (!event.note.empty()) line += " note=" + quoted_text(event.note);
        break;
    default: line += common_kind_fields(event, text); break;
    }
    return line;
}

// Every survey line carries bw and snr ahead of the kind's own fields, so unlike in line_for the
// cases below do not print them. The HAM or OTHER word before the label is what tells the parser
// that this is a survey line.
std::string survey_line_for(const SignalEvent& event, std::uint64_t id, bool ham, const std::string& text,
                            std::string_view run) {
    std::string line = std::string("SIG ") + (ham ? "HAM " : "OTHER ") + line_head(event) + " id=" + std::to_string(id) +
                       " bw=" + number("%.0f", event.bw_hz) + " snr=" + number("%.1f", event.snr);
    if (!run.empty()) line += " run=" + token(run);
    // Is 0 just for SignalMode::UNKNOWN, whatever the event kind.
    line += event.mode != SignalMode::UNKNOWN ? " decoded=1" : " decoded=0";
    switch (event.kind) {
    case EventKind::detected:
    case EventKind::lost:
    case EventKind::updated: line += std::string(" class=") + class_name(event.signal_class); break;
    case EventKind::text: line += text_fields(event, text); break;
    case EventKind::spot: line += spot_fields(event) + spot_grid_and_checks(event); break;
    case EventKind::decoder_started:
    case EventKind::decoder_skipped:
        if (!event.note.empty()) line += " note=" + quoted_text(event.note);
        break;
    default: line += common_kind_fields(event, text); break;
    }
    return line;
}

// UTF-8 continuation bytes have the form 10xxxxxx, 0x80 to 0xBF.
bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Shortens the event text until the rendered line fits, cutting only before a whole
// UTF-8 character; the line itself is cut only once the text is gone.
std::string limited(const std::string& event_text, const std::function<std::string(const std::string&)>& render) {
    std::string text = event_text;
    std::string line = render(text);
    // Ends for certain: a line over the limit makes the excess at least 9 bytes, so each pass
    // shortens the text or empties it, and an empty text leads to the hard cut.
    while (line.size() > max_sig_line) {
        if (text.empty()) {
            line.resize(max_sig_line);
            break;
        }
        // Eight bytes of slack: escaping can lengthen what is left.
        std::size_t excess = line.size() - (max_sig_line - 8);
        // With a 530-byte line the excess is 530 - 492 = 38, so a 200-byte text is first cut at
        // 162. When the other fields alone exceed the target, the text is given up whole.
        if (excess >= text.size()) {
            text.clear();
        } else {
            // text[cut] is the first byte to go. If it continues a character, the cut moves back
            // to that character's lead byte, so no half character is left at the end.
            std::size_t cut = text.size() - excess;
            while (cut > 0 && continuation_byte(text[cut])) --cut;
            text.resize(cut);
        }
        line = render(text);
    }
    return line;
}

// Whole seconds and milliseconds of a time; a time outside the clock's range counts as 0.
std::pair<std::int64_t, int> split_time(double t) {
    // The bounds also keep the cast to a 64-bit integer below within range.
    if (!std::isfinite(t) || t < -9.0e15 || t > 9.0e15) return {0, 0};
    // floor, not truncation, keeps the milliseconds positive before 1970: -1.25 gives -2 seconds
    // and 750 ms.
    double whole = std::floor(t);
    long ms = std::lround((t - whole) * 1000);
    // Rounding can reach a full second: 12.9996 gives 999.6, rounded to 1000, which is carried to
    // 13 seconds and 0 ms. Without the carry the JSON time would show four digits of milliseconds.
    if (ms >= 1000) {
        whole += 1;
        ms = 0;
    }
    return {static_cast<std::int64_t>(whole), static_cast<int>(ms)};
}

std::string utc_text(std::int64_t seconds, const char* format) {
    std::time_t when = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // gmtime_r returns null for a time it cannot represent; the start of 1970 then stands in, so
    // `tm` always holds a real date.
    if (!::gmtime_r(&when, &tm)) {
        when = 0;
        ::gmtime_r(&when, &tm);
    }
    char buffer[64];
    // strftime returns 0 when the result does not fit the buffer, which gives an empty string
    // here.
    std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
    return std::string(buffer, n);
}

bool hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The caller must have checked hex_digit first. Setting bit 0x20 folds upper case to lower, so 'B'
// and 'b' both give 11.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// Length of the UTF-8 character that starts at s[i], or 0 when none does.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    // 0xC0 and 0xC1 could begin nothing but over-long forms, and lead bytes above 0xF4 lie beyond
    // the Unicode range, so they yield 0, as do ASCII, a stray continuation byte and a character
    // cut off by the end of the text.
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if (!continuation_byte(s[i + k])) return 0;
    return n;
}

// Quotes, backslashes and control bytes are escaped, and whole UTF-8 characters are copied
// unchanged. Line feeds never survive as raw bytes, which keeps one event on one journal line.
std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04X", c);
            out += buffer;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (std::size_t n = utf8_length(s, i); n > 0) {
            out.append(s.substr(i, n));
            // The index has already moved past the whole character, so the common step at the end
            // of the loop must be skipped.
            i += n;
            continue;
        } else {
            out += "\\uFFFD";
        }
        ++i;
    }
    return out + '"';
}

// A single fwrite holds the stream's lock for the whole text. Journal warnings do not take the
// StderrSink mutex, and this keeps them from landing inside a SIG line.
void write_stderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Journal paths whose failure has been reported and that have not been written since.
std::mutex warned_mutex;
// Guarded by warned_mutex, not by a sink's mutex, because several sinks may write to the same
// path.
std::set<std::string> warned_paths;

void journal_failed(const std::string& path, const std::string& reason) {
    {
        std::lock_guard lock(warned_mutex);
        // insert reports false for a path already in the set, so an outage prints one line however
        // many events fail. The lock is released before the message is written.
        if (!warned_paths.insert(path).second) return;
    }
    write_stderr("Signal journal " + path + ": " + reason + "\n");
}

// Forgetting the path arms the warning again for the next outage.
void journal_written(const std::string& path) {
    std::lock_guard lock(warned_mutex);
    warned_paths.erase(path);
}

std::string system_text(int error) { return std::strerror(error); }

// Appends the line under an exclusive lock on this open file description, so every
// other descriptor of the file (in this process or another) waits its turn. Returns the
// failure text, empty on success.
std::string append_locked(int fd, const std::string& line) {
    int rc;
    // Waits until the present holder lets go. A signal can break the wait with EINTR, which is no
    // failure, so the call is repeated.
    do rc = ::flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return "lock: " + system_text(errno);
    // The error comes back as a value, so the unlock that follows cannot overwrite it the way it
    // could overwrite errno.
    int error = platform::append_whole_lines(fd, line, "\n");
    ::flock(fd, LOCK_UN);
    return error == 0 ? std::string() : "write: " + system_text(error);
}

}  // namespace

// The floor comes first because split_time rounds to milliseconds: 12.9997 would otherwise be
// stamped as second 13 instead of 12.
std::string utc_stamp(double t) { return utc_text(split_time(std::floor(t)).first, "%y%m%d_%H%M%S"); }

std::string escape_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Read as unsigned char: where plain char is signed, bytes from 0x80 up would be negative and
    // be escaped as controls.
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
            out += buffer;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Escapes are read left to right, and a backslash always takes the byte after it along. Malformed
// escapes never fail; they degrade to plain characters.
std::string unescape_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A backslash as the very last byte has nothing to escape and is kept as it is. This can
        // happen when a line was cut to its limit.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char next = s[i + 1];
        if (next == 'x') {
            // Both digits must exist before they are read. "\x41" gives 4 * 16 + 1 = 65, 'A';
            // without two hex digits the backslash is dropped and the 'x' kept.
            if (i + 3 < s.size() && hex_digit(s[i + 2]) && hex_digit(s[i + 3])) {
                out += static_cast<char>(hex_value(s[i + 2]) * 16 + hex_value(s[i + 3]));
                i += 3;
            } else {
                out += 'x';
                i += 1;
            }
        } else {
            // Any other escaped byte stands for itself, which covers the quote and the backslash
            // that escape_text writes.
            out += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : next;
            i += 1;
        }
    }
    return out;
}

// The event text alone gives way to the length limit; calls, countries and notes are printed in
// full until the text is used up.
std::string format_sig_line(const ChannelInfo& info, const SignalEvent& event) {
    return limited(event.text, [&](const std::string& text) { return line_for(info, event, text); });
}

std::string format_survey_line(const SignalEvent& event, std::uint64_t id, bool ham, std::string_view run) {
    return limited(event.text, [&](const std::string& text) { return survey_line_for(event, id, ham, text, run); });
}

std::optional<ParsedSigLine> parse_sig_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.size() < 4 || line.substr(0, 4) != "SIG ") return std::nullopt;
    std::size_t at = 4;
    // Returns an empty view at the end of the line, so a line that runs out of words is caught by
    // the one check after the header is read.
    auto word = [&]() -> std::string_view {
        while (at < line.size() && line[at] == ' ') ++at;
        std::size_t start = at;
        while (at < line.size() && line[at] != ' ') ++at;
        return line.substr(start, at - start);
    };
    ParsedSigLine parsed;
    std::string_view label = word();
    if (label == "HAM" || label == "OTHER") {
        parsed.survey = std::string(label);
        label = word();
    }
    std::string_view stamp = word(), mhz = word(), unit = word(), kind = word();
    if (label.empty() || stamp.empty() || mhz.empty() || unit.empty() || kind.empty()) return std::nullopt;
    // Six digits, an underscore and six digits make 13 characters. The shape alone is tested, not
    // whether the date and time exist.
    if (unit != "MHz:" || stamp.size() != 13 || stamp[6] != '_') return std::nullopt;
    for (std::size_t i = 0; i < stamp.size(); ++i)
        if (i != 6 && (stamp[i] < '0' || stamp[i] > '9')) return std::nullopt;
    // strtod needs a terminated string, which a view into the line does not give.
    const std::string mhz_text(mhz);
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(mhz_text.c_str(), &end);
    // Refuses a word without a number, one with anything after the number, and a value outside the
    // range of double.
    if (end == mhz_text.c_str() || *end != '\0' || errno == ERANGE) return std::nullopt;
    parsed.mode = std::string(label);
    parsed.stamp = std::string(stamp);
    parsed.mhz = value;
    parsed.kind = std::string(kind);
    // Reads the fields in any order and without knowing their names. A key that occurs twice keeps
    // its last value, and a word without '=' is stored with an empty one.
    while (true) {
        while (at < line.size() && line[at] == ' ') ++at;
        if (at >= line.size()) break;
        std::size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '=') ++at;
        std::string key(line.substr(start, at - start));
        if (at >= line.size() || line[at] != '=') {
            parsed.fields[key] = "";
            continue;
        }
        ++at;
        if (at < line.size() && line[at] == '"') {
            // The scan steps over a backslash together with the byte after it, so an escaped quote
            // does not end the value.
            std::size_t value_start = ++at;
            while (at < line.size() && line[at] != '"') at += line[at] == '\\' ? 2 : 1;
            // That double step can land one past the end when the line stops after a backslash,
            // hence the clamp. A value whose closing quote was cut off runs to the end of the
            // line.
            std::size_t value_end = std::min(at, line.size());
            parsed.fields[key] = unescape_text(line.substr(value_start, value_end - value_start));
            if (at < line.size()) ++at;
        } else {
            std::size_t value_start = at;
            while (at < line.size() && line[at] != ' ') ++at;
            parsed.fields[key] = std::string(line.substr(value_start, at - value_start));
        }
    }
    return parsed;
}

std::string format_json(const ChannelInfo& info, const SignalEvent& event) {
    auto [whole, ms] = split_time(event.time);
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03dZ", ms);
    std::string j = "{\"t\":\"" + utc_text(whole, "%Y-%m-%dT%H:%M:%S") + millis + "\"";
    // Keys are written without escaping and must be plain literals; values go through json_string.
    auto text_key = [&](const char* key, std::string_view value) {
        j += ",\"";
        j += key;
        j += "\":" + json_string(value);
    };
    // The value goes in unquoted, so it must already be a JSON number. number() ensures this by
    // turning NaN and infinities into 0.
    auto raw_key = [&](const char* key, const std::string& value) {
        j += ",\"";
        j += key;
        j += "\":" + value;
    };
    text_key("receiver", info.receiver);
    text_key("channel", info.channel);
    text_key("mode", mode_name(event.mode));
    if (!event.variant.empty()) text_key("variant", event.variant);
    raw_key("rf_hz", number("%.0f", event.rf_hz));
    raw_key("audio_hz", number("%.1f", event.audio_hz));
    raw_key("bw_hz", number("%.0f", event.bw_hz));
    raw_key("track", std::to_string(event.track));
    text_key("kind", event_kind_name(event.kind));
    raw_key("snr", number("%.1f", event.snr));
    switch (event.kind) {
    case EventKind::text: {
        text_key("text", event.text);
        j += ",\"calls\":[";
        bool first = true;
        // Unlike the calls field of a SIG line, the array is written even when empty and also
        // lists candidates without a call.
        for (const auto& c : event.calls) {
            if (!first) j += ',';
            first = false;
            j += "{\"call\":" + json_string(c.call) + ",\"grid\":" + json_string(c.grid) +
                 ",\"conf\":" + number("%.2f", c.conf) + ",\"evidence\":" + json_string(c.evidence);
            if (!c.country.empty()) j += ",\"country\":" + json_string(c.country);
            j += '}';
        }
        j += ']';
        break;
    }
    case EventKind::spot:
        text_key("call", event.call);
        raw_key("conf", number("%.2f", event.conf));
        // A spot describes one station, so its details are taken from the first candidate alone.
        if (!event.calls.empty()) {
            const Candidate& c = event.calls.front();
            text_key("grid", c.grid);
            text_key("evidence", c.evidence);
            if (!c.country.empty()) text_key("country", c.country);
            if (!c.check.empty()) text_key("check", c.check);
        }
        break;
    case EventKind::wefax_start:
        raw_key("lpm", std::to_string(event.lpm));
        raw_key("ioc", std::to_string(event.ioc));
        break;
    case EventKind::wefax_progress:
    case EventKind::wefax_stop: raw_key("lines", std::to_string(event.lines)); break;
    case EventKind::wefax_image:
        raw_key("lines", std::to_string(event.lines));
        text_key("path", event.text);
        break;
    case EventKind::decoder_started:
    case EventKind::decoder_skipped:
        if (!event.note.empty()) text_key("note", event.note);
        break;
    case EventKind::decoder_stopped:
        raw_key("seconds", number("%.0f", event.seconds));
        raw_key("chars", std::to_string(event.chars));
        break;
    // Other kinds carry just the common keys written above.
    default: break;
    }
    return j + '}';
}

void StderrSink::emit(const ChannelInfo& info, const SignalEvent& event) {
    const std::string line = format_sig_line(info, event) + "\n";
    std::lock_guard lock(mutex_);
    write_stderr(line);
}

JournalSink::JournalSink(std::string path) : path_(std::move(path)) {}

void JournalSink::emit(const ChannelInfo& info, const SignalEvent& event) {
    const std::string line = format_json(info, event) + "\n";
    // Orders the threads that share this sink; the file lock taken in append_locked covers other
    // sinks and processes.
    std::lock_guard lock(mutex_);
    // Read as well as write: the appender looks at the last byte for a torn line.
    int fd = platform::open_owned(path_, O_RDWR | O_APPEND | O_CREAT, 0644);
    // errno is read at once, before another call can change it.
    if (fd < 0) {
        journal_failed(path_, platform::open_owned_error(errno));
        return;
    }
    std::string failure = append_locked(fd, line);
    ::close(fd);
    if (failure.empty()) journal_written(path_);
    else journal_failed(path_, failure);
}

std::vector<std::shared_ptr<EventSink>> engine_event_sinks(const std::string& journal_path) {
    std::vector<std::shared_ptr<EventSink>> sinks{std::make_shared<StderrSink>()};
    if (!journal_path.empty()) {
        std::filesystem::path parent = std::filesystem::path(journal_path).parent_path();
        // A bare file name has an empty parent and needs no folder.
        if (!parent.empty()) platform::create_private_folder(parent);
        sinks.push_back(std::make_shared<JournalSink>(journal_path));
    }
    return sinks;
}

}  // namespace sig
