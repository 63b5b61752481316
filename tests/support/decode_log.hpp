#pragma once
// Decode-log lines written by the engine's own ALL.TXT formatter, and long generated logs
// for the statistics tests and benchmarks.
#include <cstdint>
#include <string>

#include "engine/core/decode_record.hpp"
#include "engine/core/modes.hpp"
#include "engine/decode/all_txt.hpp"

namespace testing_support {

// One ALL.TXT line (with its line feed) of an FT8/FT4/WSPR message.
inline std::string log_line(double t, double dial_hz, DigitalMode mode, int snr, const std::string& message) {
    Decode d;
    d.snr = snr;
    d.dt = 0.2;
    d.audio_hz = 1500;
    d.message = message;
    return all_txt_record(t, dial_hz, d, mode);
}

// A JS8 line with its frame tail naming the sender and grid.
inline std::string js8_line(double t, double dial_hz, DigitalMode mode, int snr, const std::string& message,
                            const std::string& sender, const std::string& grid) {
    Decode d;
    d.snr = snr;
    d.message = message;
    d.frame = "ABCDEFGHIJKL";
    d.sender = sender;
    d.grid = grid;
    return all_txt_record(t, dial_hz, d, mode);
}

// `lines` FT8 decodes spread evenly over [from, to), stations from a pool of 2000 calls
// with locators, on 20 m and 40 m.
inline std::string generated_log(double from, double to, std::uint64_t lines) {
    std::string out;
    out.reserve(lines * 72);
    static const char* const grids[] = {"FN42", "JO62", "PM95", "QF22", "KP20", "GG66", "IO91", "EM73"};
    for (std::uint64_t i = 0; i < lines; ++i) {
        double t = from + (to - from) * static_cast<double>(i) / static_cast<double>(lines);
        t = static_cast<double>(static_cast<std::int64_t>(t / 15) * 15);
        int n = static_cast<int>(i % 2000);
        std::string call = "K";
        call += static_cast<char>('A' + n / 260 % 26);
        call += static_cast<char>('0' + n / 26 % 10);
        call += static_cast<char>('A' + n % 26);
        call += "X";
        out += log_line(t, i % 3 ? 14074000 : 7074000, DigitalMode::FT8, -10 + static_cast<int>(i % 20),
                        "CQ " + call + " " + grids[n % 8]);
    }
    return out;
}

}  // namespace testing_support
