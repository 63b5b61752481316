#pragma once
// Receptions: the sender (and locator) that a decode names, as the spot reporters take it.
#include <cstdint>
#include <optional>
#include <string>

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

// The reception of a decode, or none when it names no reportable sender.
std::optional<Reception> digital_reception(const Decode& d, double dial_hz, double period_start, DigitalMode mode);
// Reads call, locator and power of a WSPR message into the decode; false when malformed.
bool parse_wspr_message(Decode& d);
// 1 to 16 of A-Z, 0-9, "-" and "/".
bool valid_reporter_mode(const std::string& mode);
