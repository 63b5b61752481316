/*
 * Finds the sending station in one decode message and writes its call and locator into the
 * caller's fixed buffers. read_sender() resets the result and picks ftx(), wspr() or js8() by
 * mode; each reports a sender through found() or otherwise returns without one. A sender is
 * dropped again at the end if the line's frequency or start can't be reported. The file holds no
 * state of its own.
 */
#include "gui/stats/model/log_sender.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "engine/core/signal.hpp"
#include "engine/report/reception.hpp"

namespace stats {
namespace {

bool digits(std::string_view w) {
    for (char c : w)
        if (c < '0' || c > '9') return false;
    // An empty word doesn't count as a number.
    return !w.empty();
}

bool space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Up to `most` words of a text; returns how many there were, up to most.
std::size_t words_of(std::string_view text, std::string_view* w, std::size_t most) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size() && n < most;) {
        while (i < text.size() && space(text[i])) ++i;
        if (i == text.size()) break;
        const std::size_t from = i;
        while (i < text.size() && !space(text[i])) ++i;
        w[n++] = text.substr(from, i - from);
    }
    return n;
}

// A reception needs a frequency and a start it can report.
bool placeable(double dial_hz, double start) {
    // Both values must fit an unsigned 32-bit integer, whose largest value is 4294967295.
    return std::isfinite(dial_hz) && dial_hz >= 1 && dial_hz <= 4294967295.0 &&
           std::isfinite(start) && start >= 0 && start <= 4294967295.0;
}

// Copies the call whole, so it must be no longer than the 32 characters of out.call. The locator
// is cut to 8 instead.
void found(LogSender& out, std::string_view call, std::string_view locator) {
    out.kind = LogSender::Kind::sender;
    out.call_size = static_cast<std::uint8_t>(call.size());
    std::memcpy(out.call, call.data(), call.size());
    out.locator_size =
        static_cast<std::uint8_t>(std::min<std::size_t>(locator.size(), sizeof out.locator));
    std::memcpy(out.locator, locator.data(), out.locator_size);
}

void ftx(std::string_view message, LogSender& out) {
    // In upper case in a buffer of its own; a message longer than any decoder prints in a
    // string made for it.
    char buffer[256];
    std::string longer;
    char* upper = buffer;
    if (message.size() > sizeof buffer) {
        longer.resize(message.size());
        upper = longer.data();
    }
    for (std::size_t i = 0; i < message.size(); ++i) {
        const char c = message[i];
        // Changes ASCII letters only, independent of the locale; other bytes pass through as they
        // are.
        upper[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
    }
    const auto named = ftx_sender(std::string_view(upper, message.size()));
    // A call too long for the buffer counts as no sender, since a shortened one would name another
    // station.
    if (named && named->sender.size() <= sizeof out.call) found(out, named->sender, named->locator);
}

void wspr(std::string_view message, LogSender& out) {
    // The drift note is cut off first, or it would count as an extra word and have the message
    // refused.
    const std::size_t cut = message.find(" [drift=");
    if (cut != std::string_view::npos) message = message.substr(0, cut);
    std::string_view w[4];
    // A valid message has at most three words. Room for a fourth lets the check against `used`
    // notice surplus text.
    const std::size_t words = words_of(message, w, 4);
    if (words < 2) return;
    const std::string_view a = w[0], b = w[1];
    std::string_view sender, grid, power;
    std::size_t used;
    // A call in angle brackets was sent as a hash and comes with a six-character grid. For <...>
    // the hash wasn't resolved, so sender stays empty and the message is refused further down.
    if (a == "<...>" || (a.size() >= 3 && a.front() == '<' && a.back() == '>')) {
        if (words < 3 || b.size() != 6 || !valid_grid(b)) return;
        if (a != "<...>") sender = a.substr(1, a.size() - 2);
        grid = b;
        power = w[2];
        used = 3;
    } else if (b.size() == 4 && valid_grid(b)) {
        if (words < 3) return;
        sender = a;
        grid = b;
        power = w[2];
        used = 3;
    } else {
        // Neither a hashed call nor a four-character grid: the form with only call and power, so
        // no locator is reported.
        sender = a;
        power = b;
        used = 2;
    }
    if (words > used) return;
    if (sender.empty() || !valid_callsign(sender)) return;
    if (power.size() > 2 || !digits(power)) return;
    // At most two digits reach this point, so the sum can't overflow. 60 dBm is the highest power
    // accepted.
    int dbm = 0;
    for (char c : power) dbm = dbm * 10 + (c - '0');
    if (dbm > 60) return;
    found(out, sender, grid);
}

void js8(std::string_view message, LogSender& out) {
    // Searches from the end because the text of the message may itself contain these words; the
    // note at the end is the one that counts.
    const std::size_t sp = message.rfind(" sender="), g = message.rfind(" grid=");
    if (sp == std::string_view::npos || g == std::string_view::npos || g < sp ||
        message.back() != ']') {
        out.kind = LogSender::Kind::no_frame;
        return;
    }
    // The 8 and 6 are the lengths of " sender=" and " grid=", and the 1 drops the closing bracket.
    // The checks above put the grid tag after the sender tag and a bracket after both, so neither
    // length can wrap below zero.
    std::string_view who = message.substr(sp + 8, g - sp - 8);
    std::string_view where = message.substr(g + 6, message.size() - 1 - g - 6);
    // A lone dash stands for a missing value. A missing locator is accepted below.
    if (who == "-") who = {};
    if (where == "-") where = {};
    char call[32], grid[8];
    // Checked before the copies, because upper() writes into these buffers without a limit.
    if (who.size() > sizeof call || where.size() > sizeof grid) return;
    auto upper = [](std::string_view text, char* into) {
        for (std::size_t i = 0; i < text.size(); ++i)
            into[i] = text[i] >= 'a' && text[i] <= 'z' ? static_cast<char>(text[i] - 32) : text[i];
        return std::string_view(into, text.size());
    };
    who = upper(who, call);
    where = upper(where, grid);
    if (!valid_callsign(who) || (!where.empty() && !valid_grid(where))) return;
    found(out, who, where);
}

}  // namespace

void read_sender(DigitalMode mode, std::string_view message, double dial_hz, double start,
                 LogSender& out) {
    out.kind = LogSender::Kind::none;
    // Zero sizes make both views empty, so a LogSender used for an earlier line shows nothing of
    // it.
    out.call_size = out.locator_size = 0;
    if (mode == DigitalMode::FT8 || mode == DigitalMode::FT4) {
        ftx(message, out);
    } else if (mode == DigitalMode::WSPR) {
        wspr(message, out);
    } else {
        // Every mode other than FT8, FT4 and WSPR is read by the JS8 rules.
        js8(message, out);
    }
    // Only a found sender is tested, so no_frame survives a bad frequency or start.
    if (out.kind == LogSender::Kind::sender && !placeable(dial_hz, start))
        out.kind = LogSender::Kind::none;
}

}  // namespace stats
