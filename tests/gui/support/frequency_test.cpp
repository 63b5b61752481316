// The program's frequency check scenarios: a real engine that this program runs hears a
// carrier 12 Hz above WWV 10 MHz from a recording, and a scripted engine plays receivers
// that are off, reversed, deaf, broken and slow to stop.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "engine/live/control_client.hpp"
#include "gui/shell/station.hpp"
#include "support/capture.hpp"
#include "tests/gui/shell/program_fixture.hpp"

namespace {

using namespace testing_support;

// Runs the GUI program as a separate process with a self-test switch and judges it from outside,
// by its exit code, its sentence on standard output, what it writes to standard error and the
// files it leaves behind. The live scenarios first call tune(), which prepares a recording, an
// engine script and a saved session, so it has to finish before the program or a window reads that
// session. The idle scenario uses a Python engine in place of a receiver and needs no station. The
// cancelling test opens the window in its own process instead, because it must catch a check
// halfway and look at its state.
SeparateOutput self_test(const std::filesystem::path& dir, std::vector<std::string> arguments) {
    std::vector<std::string> argv{bin("morlith-gui")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_separately(dir, argv, 240);
}

// A recording whose carrier lies `above` Hz above `carrier`, streamed by the first receiver
// with its capture centred on `centre`.
void tune(gui_test::Station& station, double centre, double carrier, double above, const std::string& band) {
    // The signal is given as a dial frequency plus an audio tone, and the two add up to carrier +
    // above. For WWV, 10000000 - 1500 = 9998500 and 1500 + 12 = 1512 give 10000012 Hz.
    std::string iq = (station.dir / "carrier.iq").string();
    auto made = platform::run_captured(
        {bin("morlith-iq-synth"), "--out", iq, "--iq-rate", "64000", "--center", std::to_string(centre), "--start-utc",
         "20250101_120000", "--seconds", "60", "--signal",
         "mode=CARRIER,dial=" + std::to_string(carrier - 1500) + ",audio=" + std::to_string(1500 + above) + ",snr=25"},
        {}, 120, nullptr, 1 << 20);
    ASSERT_EQ(made.exit_code, 0) << made.output;
    write_file(station.dir / "script",
               "device hw=4 serial=DX1\nstream block=20000 file=" + iq + " file-rate=64000\n");
    // The session is loaded, changed and saved back, so settings not named here keep their values.
    // The centre goes through long long because std::to_string of a double would write
    // 10000000.000000.
    launcher::SessionProfile s = launcher::load_session(station.session_file);
    s.values["bands"] = band;
    s.receivers[0].values["center-frequency"] = std::to_string(static_cast<long long>(centre));
    launcher::save_session(station.session_file, s);
}

}  // namespace

// Also with a temporary folder deep enough that the receiver's control socket cannot lie in
// the scenario's own state folder: a local socket's path holds 107 bytes.
TEST(FrequencySelfTest, ThroughARunningReceiverTheCarrierTwelveHertzHighIsMeasured) {
    gui_test::Station station;
    tune(station, 10000000, 10000000, 12, "30");
    // Lies inside the station's folder, so the second round differs from the first only in TMPDIR.
    const std::filesystem::path deep = station.dir / "a-temporary-folder-deep-enough-for-a-long-socket-path";
    std::filesystem::create_directories(deep);
    for (const std::optional<std::string>& tmp : {std::optional<std::string>(), std::optional(deep.string())}) {
        ScopedEnv tmpdir{"TMPDIR", tmp};
        auto r = self_test(station.dir, {"--self-test-frequency-live", "--config", station.session_file, "--tuner",
                                         bin("morlith")});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "Frequency calibration through a running receiver passed\n") << r.err;
    }
}

TEST(FrequencySelfTest, ACaptureWithoutAStandardIsExplained) {
    gui_test::Station station;
    // At 64000 samples a second the capture spans 32 kHz either side of 21.076 MHz, about 21.044
    // to 21.108 MHz, where neither WWV nor CHU transmits.
    tune(station, 21076000, 21076000, 0, "15");
    ScopedEnv none{"MORLITH_TEST_NO_STANDARD", std::string("1")};
    auto r = self_test(station.dir, {"--self-test-frequency-live", "--config", station.session_file, "--tuner",
                                     bin("morlith")});
    EXPECT_EQ(r.code, 0) << r.err;
    // The sentence is the same as for a measured carrier: the program itself checks the
    // explanation, and this test sees only that it was satisfied.
    EXPECT_EQ(r.out, "Frequency calibration through a running receiver passed\n") << r.err;
}

TEST(FrequencySelfTest, IdleReceiversMeasuredCorrectedReversedSilentBrokenAndCancelled) {
    TempDir dir;
    std::string shot = (dir / "frequency-check.png").string();
    ScopedEnv picture{"TELLOMAR_GUI_FREQUENCY_SCREENSHOT", shot};
    std::string engine = std::string(MORLITH_SOURCE_DIR) + "/tests/support/frequency_engine.py";
    ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()}, state{"XDG_STATE_HOME", (dir / "state").string()};
    // Its own temporary and runtime folders, to see that it leaves nothing in them.
    std::filesystem::create_directories(dir / "tmp");
    // The XDG base directory specification wants a runtime folder that only its owner can access.
    // The mode is set explicitly because create_directories leaves it to the umask.
    std::filesystem::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    ScopedEnv tmp{"TMPDIR", (dir / "tmp").string()}, runtime{"XDG_RUNTIME_DIR", (dir / "run").string()};
    // Seeded once, after the XDG variables point below dir and before the first run, so both runs
    // are compared with the same starting files.
    const auto mine = gui_test::UserFiles::seed();
    // Twice in a row, beside the user's own session and history, which stay as they were.
    for (int run = 0; run < 2; ++run) {
        auto r = self_test(dir.path(), {"--self-test-frequency", "--tuner", engine});
        EXPECT_EQ(r.code, 0) << run << ": " << r.err;
        EXPECT_EQ(r.out, "Frequency check measurement, correction, reversed receiver, silence, failure and cancel passed\n")
            << r.err;
        EXPECT_TRUE(mine.kept()) << run;
        EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp")) << run;
        // With an error code, a run folder that cannot be opened gives an empty loop instead of an
        // exception. Empty directories may remain; a socket or file may not.
        std::error_code ec;
        for (const auto& left : std::filesystem::recursive_directory_iterator(dir / "run", ec))
            EXPECT_TRUE(left.is_directory()) << run << ": left " << left.path();
    }
    EXPECT_TRUE(std::filesystem::exists(shot));
}

TEST(FrequencyCheck, CancellingWhileTheRunningReceiverRecordsRemovesTheChannelAndTheRecording) {
    gui_test::Station station;
    tune(station, 10000000, 10000000, 12, "30");
    App app;
    gui_test::open_window(app, station, bin("morlith"));
    app.supervisor().start();
    // Both conditions are needed: the next line takes the front of launches(), which must not be
    // empty.
    harness::wait_until([&] { return app.supervisor().receiving() && !app.supervisor().launches().empty(); }, "not started", 30);
    std::string control = app.supervisor().launches().front().values.at("audio-control");
    // A failed request becomes text instead of an exception, so the waits below can keep polling
    // while the socket does not answer yet.
    auto status = [&] {
        try {
            return audio_request(control, "STATUS", 2000);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    };
    harness::wait_until([&] { return status().rfind("OK", 0) == 0; }, "no control socket", 30);
    app.frequency().check("DX1");
    ASSERT_TRUE(app.frequency().current() && app.frequency().current()->live);
    // Copied now, since current() is empty once the check is closed and the path is still needed
    // to look for the file.
    std::string wav = app.frequency().current()->recording_path;
    // Cancelling before both exist would leave nothing to clean up, and the test would prove
    // nothing.
    harness::wait_until([&] { return app.frequency().current()->channel_added && std::filesystem::exists(wav); },
                        "the listening channel did not record", 30);
    // Shows that the channel is listed under this name while the check runs, which gives its
    // absence after close() a meaning.
    EXPECT_NE(status().find("fcal"), std::string::npos);
    app.frequency().close();
    EXPECT_FALSE(app.frequency().current());
    // The check is gone as soon as close() returns, but the channel and the file are given time to
    // disappear.
    harness::wait_until([&] { return !std::filesystem::exists(wav) && status().find("fcal") == std::string::npos; },
                        "the channel or its recording was left behind", 15);
    // Cancelling ends the check alone; the receiver it listened through goes on.
    EXPECT_TRUE(app.supervisor().receiving());
    app.supervisor().stop();
    // Waits for the engine processes to end before app and then station, declared in the opposite
    // order, are destroyed.
    harness::wait_until([&] { return app.supervisor().children().empty(); }, "not stopped", 20);
}

// A frequency scenario that fails ends as every self-test does: "Launcher: " and its
// sentence, exit code 1.
TEST(FrequencySelfTest, AFailureIsReportedAsTheLaunchersOwn) {
    for (const char* name : {"--self-test-frequency", "--self-test-frequency-live"}) {
        TempDir dir;
        std::filesystem::create_directories(dir / "tmp");
        ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
        // Nothing creates no-engine, so both scenarios are started with an engine path that does
        // not exist.
        auto r = self_test(dir.path(), {name, "--tuner", (dir / "no-engine").string()});
        EXPECT_EQ(r.code, 1) << name << ": " << r.out;
        EXPECT_NE(r.err.find("Launcher: "), std::string::npos) << name << ": " << r.err;
        EXPECT_EQ(r.err.find("Self-test failed"), std::string::npos) << name << ": " << r.err;
        EXPECT_TRUE(gui_test::remove_kept(r.err, dir / "tmp")) << name << ": " << r.err;
    }
}
