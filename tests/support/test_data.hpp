#pragma once
// Small test inputs more than one test file builds: numbered valid calls and decoder jobs.
#include <string>
#include <utility>
#include <vector>

#include "engine/decode/slots.hpp"

namespace testing_support {

// Distinct valid calls: AB1AAA, AB1AAB, ...
inline std::string numbered_call(int i) {
    std::string c = "AB1";
    c += static_cast<char>('A' + i / 676 % 26);
    c += static_cast<char>('A' + i / 26 % 26);
    c += static_cast<char>('A' + i % 26);
    return c;
}

// One period of `mode` on `dial`; by default 15 s of silence at 12 kHz on 20 m FT8.
inline DecodeJob decode_job(double start, DigitalMode mode = DigitalMode::FT8, double dial = 14074000,
                            std::vector<float> audio = std::vector<float>(180000, 0.0f)) {
    DecodeJob j;
    j.start = start;
    j.dial = dial;
    j.mode = mode;
    j.audio = std::move(audio);
    return j;
}

}  // namespace testing_support
