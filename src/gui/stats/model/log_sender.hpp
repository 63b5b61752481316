#pragma once
// The sender and locator of a decode log line's message, read in place: the rules of the
// engine's receptions (what PSK Reporter would be sent), without a string made per line,
// so that many threads can read a large log at once.
#include <cstdint>
#include <string_view>

#include "engine/core/modes.hpp"

namespace stats {

struct LogSender {
    enum class Kind : std::uint8_t {
        none,     // the message names no sender that counts
        sender,   // call (and locator, when the message gives one)
        no_frame  // a JS8 line without its frame note: not a station's line at all
    };
    Kind kind = Kind::none;
    std::uint8_t call_size = 0;
    std::uint8_t locator_size = 0;
    char call[32];
    char locator[8];
    std::string_view call_view() const { return {call, call_size}; }
    std::string_view locator_view() const { return {locator, locator_size}; }
};

// The sender of `message` (the log line's text after its sixth field) in `mode`; dial_hz and
// the period start as the line gives them, for the checks a reception makes of them.
void read_sender(DigitalMode mode, std::string_view message, double dial_hz, double start,
                 LogSender& out);

}  // namespace stats
