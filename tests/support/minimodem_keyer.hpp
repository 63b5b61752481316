#pragma once
// RTTY keyed by minimodem, an independent teleprinter modem: Baudot with 1.5 stop bits at
// `baud`, mark `centre - shift/2`, space above, 12 kHz.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/program.hpp"
#include "support/dsp_test_kit.hpp"
#include "support/test_support.hpp"

namespace testing_support {

inline dsp_kit::Samples minimodem_rtty(const std::string& text, double baud, double shift, double centre = 1500) {
    TempDir dir;
    const auto wav = dir / "rtty.wav", in = dir / "rtty.txt";
    write_file(in, text + "\n");
    char tones[128];
    std::snprintf(tones, sizeof tones, "--baudot --stopbits 1.5 -M %g -S %g %g", centre - shift / 2,
                  centre + shift / 2, baud);
    platform::Child::Options quiet;
    quiet.merge_errors = true;
    auto tx = platform::run_captured({"sh", "-c", std::string("exec minimodem --tx -q -R 12000 -f \"$0\" ") + tones + " < \"$1\"",
                                      wav.string(), in.string()},
                                     quiet, 60, nullptr, 1 << 16);
    EXPECT_EQ(tx.exit_code, 0) << tx.output;
    return dsp_kit::read_wav(wav);
}

}  // namespace testing_support
