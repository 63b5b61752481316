#pragma once
// The options of a live wideband run for the run tests: one FT8 channel at 14.074 MHz on
// an RTL-SDR stand-in centred at 14.076 MHz, its files in the test's folder.
#include "engine/core/options.hpp"
#include "support/test_support.hpp"

namespace testing_support {

inline Options live_options(const TempDir& dir) {
    Options o;
    o.wideband = true;
    o.decoder_channels = {{14074000, DigitalMode::FT8}};
    o.decoders = 1;
    o.workers = 1;
    o.bandwidth = 4000;
    o.frequency = 14076000;
    o.all_txt = (dir / "ALL.TXT").string();
    o.work_dir = dir.path().string();
    o.backend = "rtl-sdr";
    return o;
}

}  // namespace testing_support
