#pragma once
// Decodes of the spotter's ALL.TXT read into spots for listeners.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellix {

struct DecodeSpot {
    std::int64_t time = 0;  // seconds since 1970 UTC
    double dial = 0;        // Hz
    double frequency = 0;   // Hz: dial plus audio frequency
    std::string sender;     // 3 to 11 characters
    std::string mode;       // at most 8 characters; every JS8 speed is "JS8"
    std::int32_t snr = 0;   // dB
};

// One line of ALL.TXT without its line end; nothing when it is no usable decode.
std::optional<DecodeSpot> parse_decode_line(std::string_view line);
// The sender's call sign among the message words, or empty.
std::string sender(const std::vector<std::string>& words, const std::string& mode);
// 3 to 11 of A-Z, 0-9 and "/", with a digit and a letter.
bool looks_like_call(std::string_view word);

}  // namespace vellix
