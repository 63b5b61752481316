// The wideband run on an SDRplay receiver: the stand-in API streams a synthetic recording
// in real time, placed on the UTC period grid, and the decodes land in ALL.TXT.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>

#include "engine/core/options.hpp"
#include "engine/core/run_control.hpp"
#include "engine/radio/sdrplay.hpp"
#include "engine/run/wideband_run.hpp"
#include "platform/program.hpp"
#include "support/fake_sdrplay.hpp"
#include "support/test_support.hpp"

namespace {

using namespace testing_support;

Options run_options(const TempDir& dir) {
    Options o;
    o.api_library = fake_sdrplay_path();
    o.backend = "sdrplay";
    o.wideband = true;
    o.sample_rate = 2000000;  // the lowest SDRplay rate
    o.capture_width = 1536000;
    o.frequency = 14076000;
    o.decoder_channels = {{14074000, DigitalMode::FT8}};
    o.decoders = 1;
    o.workers = 1;
    o.bandwidth = 4000;
    o.all_txt = (dir / "ALL.TXT").string();
    o.work_dir = dir.path().string();
    return o;
}

double utc_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Runs the wideband run on the stand-in; returns its standard error and any failure.
std::string run(const Options& o, std::string& error) {
    testing::internal::CaptureStderr();
    try {
        SampleQueue queue(32000, 1280);
        auto radio = open_sdrplay(o);
        Daemon daemon;
        std::shared_ptr<callsign::CallsignCheck> check;
        decode_receiver(o, radio.get(), queue, daemon, check);
    } catch (const std::exception& e) {
        error = e.what();
    }
    return testing::internal::GetCapturedStderr();
}

TEST(SdrplayRun, DecodesFromTheStandInLandInAllTxt) {
    TempDir dir;
    FakeSdrplay fake;
    // One FT8 period, looped by the stand-in so that it starts on every 15 s of UTC.
    auto made = platform::run_captured(
        {bin("morlith-iq-synth"), "--out", (dir / "ft8.iq").string(), "--iq-rate", "64000", "--center", "14076000",
         "--start-utc", "20250101_120000", "--seconds", "15", "--signal",
         "mode=FT8,dial=14074000,audio=1200,snr=-5,text=CQ K1ABC FN42"},
        {}, 60, nullptr, 1 << 20);
    ASSERT_EQ(made.exit_code, 0) << made.output;
    fake.script("device hw=4 serial=DX1\nstream block=20000 file=" + (dir / "ft8.iq").string() +
                " file-rate=64000 align=15\n");

    Options o = run_options(dir);
    // Through the end of the first complete period, with time for its decode.
    o.duration = (15 - std::fmod(utc_now(), 15.0)) + 15 + 1.5;
    std::string error;
    std::string err = run(o, error);
    EXPECT_EQ(error, "");
    EXPECT_NE(err.find("Receiver: RSPdx serial=DX1, hardware=2000000 samples/s, callback IQ=2e+06 samples/s"),
              std::string::npos)
        << err;
    std::string all = read_file(dir / "ALL.TXT");
    EXPECT_NE(all.find(" FT8 "), std::string::npos) << all << err;
    EXPECT_NE(all.find(" CQ K1ABC FN42\r\n"), std::string::npos) << all << err;
    EXPECT_NE(err.find("counter_glitches=0"), std::string::npos) << err;
}

TEST(SdrplayRun, ARemovedReceiverEndsTheRunWithItsReason) {
    TempDir dir;
    FakeSdrplay fake;
    fake.script("device hw=255 serial=A1\nstream block=20000\nevent after-ms=300 kind=2\n");
    Options o = run_options(dir);
    o.duration = 20;
    auto start = std::chrono::steady_clock::now();
    std::string error;
    run(o, error);
    EXPECT_EQ(error, "SDRplay device removed or failed");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_NE(fake.journal().find("Uninit\nReleaseDevice serial=A1\nClose\n"), std::string::npos) << fake.journal();
}

}  // namespace
