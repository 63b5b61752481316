// The built-in self-tests of the receiver configuration, run as a user runs them: the
// program under Xvfb, the apply test with real engines on SDRplay stand-in receivers.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "engine/live/control_client.hpp"
#include "engine/radio/meters.hpp"
#include "gui/planner/plan.hpp"
#include "platform/child.hpp"
#include "support/capture.hpp"
#include "support/test_support.hpp"
#include "support/usb_fixture.hpp"
#include "tests/gui/shell/program_fixture.hpp"

namespace {

using namespace testing_support;

class SelfTests : public gui_test::ProgramHome {
protected:
    ScopedEnv offline{"MORLITH_CALLSIGN_OFFLINE", std::string("1")};
    ScopedEnv script{"FAKE_SDRPLAY_SCRIPT", (dir / "script").string()};

    SeparateOutput gui(std::vector<std::string> arguments) { return ProgramHome::gui(std::move(arguments), true, 240); }

    // Every scenario runs beside a station's own session and history and leaves both alone.
    void SetUp() override { seed_user_files(); }
    void TearDown() override { EXPECT_TRUE(user_files_kept()); }
};

// Twice in a row, as every scenario of the tests here that can pass passes again.
TEST_F(SelfTests, StartupWithSavedSessionsOfEveryKind) {
    for (int run = 0; run < 2; ++run) {
        auto r = gui({"--self-test-startup"});
        EXPECT_EQ(r.code, 0) << run << ": " << r.err;
        EXPECT_EQ(r.out, "Startup, incomplete sessions, autosave and stopped-consumer removal passed\n");
    }
}

TEST_F(SelfTests, DisplayChoicesSurviveARestart) {
    const std::string pass = "Activity display startup, tabs, profiles and saved edits passed\n";
    {
        ScopedEnv set{"TELLOMAR_TEST_SET_VIEW", std::string("6")};
        auto r = gui({"--self-test-display"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, pass);
    }
    {
        ScopedEnv expect{"TELLOMAR_TEST_VIEW", std::string("6")};
        auto r = gui({"--self-test-display"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, pass);
    }
    // The stored choice is really compared: expecting the default now fails.
    auto r = gui({"--self-test-display"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Launcher: View/smoothing did not restore or were reset by a tab/profile change"),
              std::string::npos)
        << r.err;
    // The choices went to activity.ini alone: diagnostic mode's file is the user's own.
    EXPECT_TRUE(std::filesystem::exists(launcher::config_path("activity.ini")));
    EXPECT_FALSE(std::filesystem::exists(launcher::config_path("diagnostic-mode.ini")));
}

// The scenario's eight listings come from the engine named by --tuner: a script that
// counts its runs. Six of them replay what the real engine listed beforehand (the SDRplay
// stand-in's receivers, RX-888 units of the libusb stand-in, the dongles of a USB fixture
// tree), so the scenario's 500 ms limit never meets a slow engine start on a busy machine;
// the script itself stands in for an API failure of its own wording and a listing that
// never ends.
TEST_F(SelfTests, DiscoveryThroughFailedHungAndChangingListings) {
    const auto usb = dir / "usb";
    add_usb_device(usb, {.location = "1-2", .serial = "00000777", .product = "Blog V4", .manufacturer = "RTLSDRBlog",
                         .driver = "dvb_usb_rtl28xxu", .devnum = 5});
    add_usb_device(usb, {.location = "1-4", .driver = "usbfs", .devnum = 6});
    const std::string lib = fake_libusb_folder(dir.path());
    write_file(dir / "both", "device hw=1 serial=ONE\ndevice hw=2 serial=TWO\n");
    write_file(dir / "one", "device hw=1 serial=ONE\n");
    write_file(dir / "none", "");
    // The real engine's listing as a line of the script that prints it again.
    auto listed = [&](const std::string& name, const std::string& script, const std::string& environment) {
        const std::string out = (dir / (name + ".out")).string(), err = (dir / (name + ".err")).string();
        const std::string command = environment + " FAKE_SDRPLAY_SCRIPT='" + (dir / script).string() + "' '" +
                                    bin("morlith") + "' --config /dev/null --list-devices --api-library '" +
                                    MORLITH_FAKE_SDRPLAY + "' --rx888-library '" + MORLITH_FAKEUSB + "' >'" + out +
                                    "' 2>'" + err + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << read_file(err);
        return "cat '" + out + "'; cat '" + err + "' >&2";
    };
    const std::string both = listed("two", "both", ""), one = listed("one", "one", ""),
                      unresponsive = listed("unresponsive", "both", "FAKEUSB='device port=4-3 mode=app id_bytes=2'"),
                      rx888 = listed("rx888", "none", "FAKEUSB='device serial=0009021E0B4E200D port=2-1 mode=app'"),
                      dongles = listed("dongles", "none", "LD_LIBRARY_PATH='" + lib + "'");
    const std::pair<const char*, const char*> expected[] = {
        {"two", "1: RSP2 serial=TWO available=1"},
        {"unresponsive", "2: RX-888 MKII (not responding) serial=usb-4-3 available=0 backend=rx888"},
        {"rx888", "0: RX-888 MKII serial=0009021E0B4E200D available=1 backend=rx888"},
        {"dongles", "RTL-SDR Blog V4 serial=00000777 available=1 backend=rtl-sdr"},
    };
    for (auto& [name, line] : expected) {
        const std::string out = read_file(dir / (std::string(name) + ".out"));
        ASSERT_NE(out.find(line), std::string::npos) << out;
    }
    const std::string tuner = (dir / "tuner").string();
    write_file(tuner, "#!/bin/sh\n"
                      "runs='" + (dir / "runs").string() + "'\n"
                      "n=0; [ -f \"$runs\" ] && read n < \"$runs\"; n=$((n + 1))\n"
                      "echo $n > \"$runs\"\n"
                      "case $n in\n"
                      "1|7) " + both + " ;;\n"
                      "2) echo 'Cannot list receivers: simulated API failure' >&2; exit 1 ;;\n"
                      "3) exec sleep 60 ;;\n"
                      "4) " + unresponsive + " ;;\n"
                      "5) " + one + " ;;\n"
                      "6) " + rx888 + " ;;\n"
                      "*) " + dongles + " ;;\n"
                      "esac\n");
    std::filesystem::permissions(tuner, std::filesystem::perms::owner_all);
    for (int run = 0; run < 2; ++run) {
        std::filesystem::remove(dir / "runs");
        auto r = gui({"--self-test-discovery", "--tuner", tuner});
        EXPECT_EQ(r.out, "USB arrival filter passed\nDiscovery error, timeout, profile preservation and recovery passed\n")
            << run << ": " << r.err;
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(read_file(dir / "runs"), "8\n");
    }
}

// FAST is a real engine on the SDRplay stand-in (its IF gain reduction reported as 41 dB),
// SLOW a socket that takes requests and never answers, DEAD has no socket.
TEST_F(SelfTests, MetersAgainstARealEngineASilentSocketAndAMissingOne) {
    const auto sockets = dir / "sockets";
    std::filesystem::create_directories(sockets);
    std::filesystem::create_directories(dir / "work");
    write_file(dir / "script", "device hw=2 serial=FAST\nstream block=20000\nevent after-ms=300 kind=0 value=41\n");
    platform::Child::Options options;
    options.input = true;
    options.merge_errors = true;
    auto engine = platform::Child::start(
        {bin("morlith"), "--config", "/dev/null", "--api-library", MORLITH_FAKE_SDRPLAY, "--mode", "decoder",
         "--frequencies", "FT8:14.074M", "--center-frequency", "14175000", "--sample-rate", "2000000",
         "--audio-control", (sockets / "FAST.sock").string(), "--all-txt", (dir / "ALL.TXT").string(), "--work-dir",
         (dir / "work").string(), "--workers", "1", "--signal-journal", "off", "--gain-reduction", "41",
         "--no-daemon"},
        options);
    std::string output;
    std::thread drain([&] {
        char buffer[4096];
        int n;
        while ((n = engine->read_some(buffer, sizeof buffer, -1)) > 0) output.append(buffer, static_cast<std::size_t>(n));
    });
    int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (sockets / "SLOW.sock").c_str());
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 64), 0);
    // FAST as the scenario needs it: levels flowing and the stand-in's gain event seen,
    // however long a busy machine takes to start the engine.
    auto ready = [&] {
        try {
            const auto meter = parse_radio_meter(audio_request((sockets / "FAST.sock").string(), "RADIO METER", 2000));
            return meter.levels.state == "ready" && meter.if_gain.state == "ready" && meter.if_gain.reduction == 41;
        } catch (const std::exception&) {
            return false;
        }
    };
    for (int i = 0; i < 1200 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(ready()) << "the engine's meter never showed its levels and IF gain";

    auto r = gui({"--self-test-meters"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Launcher: Missing meter fixture directory"), std::string::npos) << r.err;
    EXPECT_TRUE(remove_kept(r.err)) << r.err;
    ScopedEnv fixture{"TELLOMAR_GUI_METER_SOCKETS", sockets.string()};
    auto first = gui({"--self-test-meters"});
    EXPECT_EQ(first.code, 0) << first.err;
    r = gui({"--self-test-meters"});
    engine->close_stdin();
    engine->wait();
    drain.join();
    ::close(silent);
    EXPECT_NE(r.out.find("Meter GUI CPU: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" seconds in 2 seconds\nMeter foreground end: "), std::string::npos) << r.out;
    EXPECT_EQ(r.code, 0) << r.err << "\n" << output;
    EXPECT_NE(r.out.find("\nIndependent 20 Hz snapshots, discrete gains, timeout/failure, background cadence and "
                         "Stop/exit persistence passed\n"),
              std::string::npos)
        << r.out;
    // The scenario's session stays in its own temporary folder.
    EXPECT_TRUE(config_untouched());
}

TEST_F(SelfTests, ApplyOverTwoRunningStandInReceivers) {
    std::filesystem::create_directories(dir / "usb");
    std::filesystem::create_directories(dir / "work");
    write_file(dir / "script", "device hw=4 serial=DX1\ndevice hw=4 serial=test-two\nstream block=20000\n");
    launcher::SessionProfile s;
    s.values = {{"mode", "decoder"},         {"bands", "20"},
                {"modes", "FT8"},            {"all-txt", (dir / "ALL.TXT").string()},
                {"work-dir", (dir / "work").string()}, {"workers", "1"},
                {"pskreporter", "false"},    {"wsprnet", "false"},
                {"api-library", MORLITH_FAKE_SDRPLAY}};
    launcher::ReceiverProfile one;
    one.serial = "DX1";
    one.model = "RSPdx";
    one.enabled = true;
    one.values = {{"backend", "sdrplay"}, {"api-library", MORLITH_FAKE_SDRPLAY}, {"sample-rate", "2000000"}};
    s.receivers.push_back(one);
    std::string session = (dir / "one.conf").string();
    launcher::save_session(session, s);
    const std::string given = read_file(session);
    // Twice in a row: the run saves into a copy of the given session, never the file itself.
    for (int run = 0; run < 2; ++run) {
        auto r = gui({"--self-test-apply", "--config", session, "--tuner", bin("morlith")});
        EXPECT_EQ(r.code, 0) << run << ": " << r.err;
        EXPECT_EQ(r.out, "Apply and Save: live settings restart nothing, one receiver's change restarts only it, a "
                         "restart setting restarts both\n");
        EXPECT_EQ(read_file(session), given) << "the run saved into the given session";
    }
}

// One receiver on the SDRplay stand-in and a real engine, in each mode that retunes: band,
// known-frequency and capture-centre changes retune it in place, a selection it cannot
// take is explained and refused, a workers change restarts it, live audio and gain reach
// its restart profile.
TEST_F(SelfTests, RetuneOverARunningStandInReceiver) {
    std::filesystem::create_directories(dir / "usb");
    std::filesystem::create_directories(dir / "work");
    write_file(dir / "script", "device hw=4 serial=DX1\nstream block=20000\n");
    struct Variant {
        const char* mode;
        const char* bands;
        const char* sample_rate;
    };
    for (const Variant& v : {Variant{"decoder", "20", "2000000"}, Variant{"hybrid", "20,17", "10000000"}}) {
        SCOPED_TRACE(v.mode);
        launcher::SessionProfile s;
        s.values = {{"mode", v.mode},
                    {"bands", v.bands},
                    {"modes", "FT8"},
                    {"known-channels", "true"},
                    {"known-modes", "cw,psk31"},
                    {"known-band-modes", "15:cw+psk31"},
                    {"all-txt", (dir / "ALL.TXT").string()},
                    {"work-dir", (dir / "work").string()},
                    {"workers", "1"},
                    {"pskreporter", "false"},
                    {"wsprnet", "false"},
                    {"api-library", MORLITH_FAKE_SDRPLAY}};
        if (std::string(v.mode) == "hybrid")
            s.values["audio.voice"] = "id=voice,frequency=14.2M,modulation=USB,bandwidth=3000";
        launcher::ReceiverProfile one;
        one.serial = "DX1";
        one.model = "RSPdx";
        one.enabled = true;
        one.values = {{"backend", "sdrplay"},
                      {"api-library", MORLITH_FAKE_SDRPLAY},
                      {"sample-rate", v.sample_rate},
                      {"gain-reduction", "40"}};
        s.receivers.push_back(one);
        std::string session = (dir / (std::string(v.mode) + ".conf")).string();
        launcher::save_session(session, s);
        const std::string given = read_file(session);
        for (int run = 0; run < 2; ++run) {
            auto r = gui({"--self-test-retune", "--config", session, "--tuner", bin("morlith")});
            EXPECT_EQ(r.code, 0) << run << ": " << r.err;
            EXPECT_EQ(r.out, "Retune button applied live bands without replacing the process or resetting counters\n");
        }
        EXPECT_EQ(read_file(session), given) << "the run saved into the given session";
    }
    EXPECT_TRUE(config_untouched());
}

// The whole-window validation's receiver configuration stages on the real window: every
// stage holds (the assistant's pictures are taken on the way), the run prints the pass
// line of the stages it ran, and the user's own configuration is never written.
TEST_F(SelfTests, WindowValidationSetupStages) {
    std::filesystem::create_directories(dir / "usb");
    std::filesystem::create_directories(dir / "shots");
    ScopedEnv stages{"MORLITH_SELF_TEST_STAGES", std::string("setup")};
    ScopedEnv shots{"MORLITH_SETUP_SHOTS", (dir / "shots").string()};
    auto r = gui({"--self-test"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Widget validation stages passed: setup\n");
    EXPECT_EQ(r.err, "");
    for (int i = 1; i <= 7; ++i)
        EXPECT_TRUE(std::filesystem::exists(dir / "shots" / ("setup-" + std::to_string(i) + ".png"))) << i;
    EXPECT_TRUE(config_untouched());
}

// A stage list that names no stage, or one that is not there, is refused by name: a run
// that checks nothing never passes.
TEST_F(SelfTests, WindowValidationRefusesStagesItDoesNotHave) {
    struct Case {
        const char* list;
        const char* failure;
    } cases[] = {
        {"bogus", "Launcher: MORLITH_SELF_TEST_STAGES names the stage \"bogus\", which is not one of the widget "
                  "validation's stages: setup, pages\n"},
        {"setup,bogus", "Launcher: MORLITH_SELF_TEST_STAGES names the stage \"bogus\", which is not one of the widget "
                        "validation's stages: setup, pages\n"},
        {",", "Launcher: MORLITH_SELF_TEST_STAGES names no stage; the stages are: setup, pages\n"},
    };
    for (const auto& c : cases) {
        ScopedEnv stages{"MORLITH_SELF_TEST_STAGES", std::string(c.list)};
        auto r = gui({"--self-test"});
        EXPECT_EQ(r.code, 1) << c.list;
        EXPECT_EQ(r.out, "") << c.list;
        EXPECT_TRUE(r.err.ends_with(c.failure)) << r.err;
        EXPECT_TRUE(remove_kept(r.err)) << r.err;
    }
}

// The page stages fail whenever jt9 or wsprd is not installed, and name the one that is
// missing: with either or both off the path (everything else of /usr/bin still on it).
TEST_F(SelfTests, WindowValidationPagesFailWithoutTheDecoders) {
    std::filesystem::create_directories(dir / "usb");
    struct Case {
        std::set<std::string> gone;
        const char* failure;
    } cases[] = {
        {{"jt9"}, "\nLauncher: jt9 is not installed; the decoder check needs jt9 and wsprd from WSJT-X (the wsjtx package)\n"},
        {{"wsprd"}, "\nLauncher: wsprd is not installed; the decoder check needs jt9 and wsprd from WSJT-X (the wsjtx package)\n"},
        {{"jt9", "wsprd"},
         "\nLauncher: jt9 and wsprd are not installed; the decoder check needs jt9 and wsprd from WSJT-X (the wsjtx "
         "package)\n"},
    };
    for (const auto& c : cases) {
        const auto bin = dir / ("bin-" + std::to_string(c.gone.size()) + *c.gone.rbegin());
        std::filesystem::create_directories(bin);
        for (const auto& entry : std::filesystem::directory_iterator("/usr/bin")) {
            std::string name = entry.path().filename().string();
            if (!c.gone.count(name)) std::filesystem::create_symlink(entry.path(), bin / name);
        }
        ScopedEnv path{"PATH", bin.string()};
        ScopedEnv stages{"MORLITH_SELF_TEST_STAGES", std::string("pages")};
        auto r = gui({"--self-test"});
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_TRUE(r.err.ends_with(c.failure)) << r.err;
        EXPECT_TRUE(remove_kept(r.err)) << r.err;
    }
}

// The whole run, every stage on the real window, ends with the pass line and closes the
// window.
TEST_F(SelfTests, WindowValidationPassesWhole) {
    std::filesystem::create_directories(dir / "usb");
    for (int run = 0; run < 2; ++run) {
        auto r = gui({"--self-test"});
        EXPECT_EQ(r.code, 0) << run << ": " << r.err;
        EXPECT_EQ(r.out, "GUI widget validation passed\n");
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
