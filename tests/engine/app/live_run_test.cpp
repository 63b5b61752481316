// The wideband run fed by a radio: a stand-in radio streams a recording into the sample
// queue from its own thread, faster than real time but never ahead of what the engine can
// take, stamping each block with its UTC.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/app/run_control.hpp"
#include "engine/radio/radio.hpp"
#include "engine/app/wideband_run.hpp"
#include "platform/program.hpp"
#include "support/live_options.hpp"
#include "support/recording_radio.hpp"
#include "support/signal_files.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

TEST(LiveRun, DecodesWhatTheRadioDeliversAndReportsCaptureFigures) {
    TempDir dir;
    ScopedEnv state{"LOCALAPPDATA", (dir / "local").string()};
    ScopedEnv offline{"MORLITH_CALLSIGN_OFFLINE", std::string("1")};
    auto made = platform::run_captured(
        {bin("morlith-iq-synth"), "--out", (dir / "rec.iq").string(), "--iq-rate", "64000", "--center", "14076000",
         "--start-utc", "20250101_120013", "--seconds", "18", "--signal",
         "mode=FT8,dial=14074000,audio=1500,snr=-8,text=CQ K1ABC FN42"},
        {}, 60, nullptr, 1 << 20);
    ASSERT_EQ(made.exit_code, 0) << made.output;
    RecordingRadio radio(read_iq(dir / "rec.iq"), 64000, 1735732813.0);
    Options o = live_options(dir);
    o.stats = true;
    std::string err = LiveRun().run_to_end(o, radio);
    EXPECT_TRUE(radio.stopped);
    EXPECT_GE(radio.health_checks.load(), 2);
    EXPECT_NE(read_file(dir / "ALL.TXT").find(" 1500 CQ K1ABC FN42\r\n"), std::string::npos) << err;
    EXPECT_NE(err.find("\nFT8 250101_120015 14.074000 MHz: 1 spots; callsigns=K1ABC\n"), std::string::npos) << err;
    // The final period runs to the end of the last decode, which takes longer on a busy machine,
    // and a busy machine may leave the engine behind the radio for a moment: whether it kept up
    // is the machine's, its rule is checked on its own figures elsewhere.
    std::regex performance("\nPerformance: report=final period_s=[0-9]+ keeping_up=(yes|no) capture_backlog_s_max=[0-9]+\\.[0-9]{2} "
                           "capture_buffer_s=8\\.00 dropped_samples=0 dropped_samples_total=0 dropped_intervals=0 "
                           "interval_restarts=0 counter_glitches=0 decode_queue=0 ");
    EXPECT_TRUE(std::regex_search(err, performance)) << err;
    std::regex stats("\nDecoder jobs: submitted=[01], [^\n]*; input=[0-9]+, IQ drops=0, resets=0, gap fills=0, "
                     "zero-filled IQ=0, clipped=0\n");
    EXPECT_TRUE(std::regex_search(err, stats)) << err;
}

TEST(LiveRun, ASilentRadioEndsTheRunAfterFiveSeconds) {
    TempDir dir;
    ScopedEnv state{"LOCALAPPDATA", (dir / "local").string()};
    ScopedEnv offline{"MORLITH_CALLSIGN_OFFLINE", std::string("1")};
    RecordingRadio radio({}, 64000, 1735732813.0);
    Options o = live_options(dir);
    auto started = std::chrono::steady_clock::now();
    std::string error;
    LiveRun run;
    try {
        run.run(o, radio);
    } catch (const std::exception& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "Receiver stopped delivering samples for five seconds");
    // The run's figures come out when it fails too: the desktop program keeps them.
    EXPECT_TRUE(std::regex_search(run.failed_output, std::regex("\nPerformance: report=final period_s=[0-9]+ ")))
        << run.failed_output;
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_TRUE(radio.stopped);
    EXPECT_TRUE(fs::is_empty(dir.path()) ||
                std::none_of(fs::directory_iterator(dir.path()), fs::directory_iterator(), [](const auto& e) {
                    return e.path().filename().string().rfind("morlith-decode-", 0) == 0;
                }));
}

TEST(LiveRun, TheStopSourceItIsGivenEndsTheRun) {
    TempDir dir;
    // A silent radio would fail the run after five seconds; the stop flag ends it first.
    RecordingRadio radio({}, 64000, 1735732813.0);
    Options o = live_options(dir);
    LiveRun run;
    std::thread stopper([&run] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        run.stop.store(1);
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(run.run(o, radio));
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    EXPECT_TRUE(radio.stopped);
    EXPECT_EQ(interrupted.load(), 0);
}
