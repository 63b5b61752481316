#pragma once
// Receptions: the sender (and locator) that a decode names, as the spot reporters take it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/modes.hpp"
#include "engine/core/decode_record.hpp"

struct Reception {
    std::string sender;
    std::string locator;
    std::uint32_t frequency = 0;   // RF Hz
    std::uint32_t flow_start = 0;  // UTC seconds
    int snr = 0;
    std::string mode;
};

// The sender and locator (empty when none) of an FT8/FT4 message already in upper case, as
// views into it; none when the message names no reportable sender. No string is made, so the
// desktop program's statistics read a whole log through it.
struct FtxSender {
    std::string_view sender, locator;
};
std::optional<FtxSender> ftx_sender(std::string_view upper_text);
// The reception of a decode, or none when it names no reportable sender.
std::optional<Reception> digital_reception(const Decode& d, double dial_hz, double period_start, DigitalMode mode);
// Reads call, locator and power of a WSPR message into the decode; false when malformed.
bool parse_wspr_message(Decode& d);
// 1 to 16 of A-Z, 0-9, "-" and "/".
bool valid_reporter_mode(const std::string& mode);
