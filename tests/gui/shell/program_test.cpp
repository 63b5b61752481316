// morlith-gui as a user starts it: its command line, a machine without a display, and
// screenshot runs under Xvfb.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "gui/planner/plan.hpp"
#include "gui/shell/one_copy.hpp"
#include "platform/child.hpp"
#include "platform/product_folders.hpp"
#include "platform/version.hpp"
#include "support/capture.hpp"
#include "support/test_support.hpp"
#include "support/x_server.hpp"
#include "tests/gui/shell/program_fixture.hpp"

namespace {

using namespace testing_support;

using GuiProgram = gui_test::ProgramHome;

TEST_F(GuiProgram, CommandLine) {
    ScopedEnv no_x("DISPLAY", std::nullopt), no_wayland("WAYLAND_DISPLAY", std::nullopt);
    struct Case {
        std::vector<std::string> arguments;
        int code;
        std::string out, err;
    } cases[] = {
        {{"--help"}, 0, "Morlith graphical launcher\nUsage: morlith-gui [--config FILE] [--tuner EXECUTABLE]\n", ""},
        {{"--tuner", "x", "--help"}, 0, "Morlith graphical launcher\nUsage: morlith-gui [--config FILE] [--tuner EXECUTABLE]\n", ""},
        {{"--version"}, 0, std::string("morlith-gui ") + platform::version + "\n", ""},
        {{"--bogus", "--help"}, 1, "", "Launcher: Unknown or incomplete option: --bogus\n"},
        {{"--config"}, 1, "", "Launcher: Unknown or incomplete option: --config\n"},
        {{"--tuner", "x", "--config"}, 1, "", "Launcher: Unknown or incomplete option: --config\n"},
        {{}, 1, "", "Launcher: No graphical display is available. Run morlith for the CLI.\n"},
    };
    for (auto& c : cases) {
        auto r = gui(c.arguments, false);
        EXPECT_EQ(r.code, c.code) << c.arguments.size();
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);  // the help goes on with its option lines
        EXPECT_EQ(r.err, c.err);
    }
}

// --help and --version answer on a machine where no folder of the user's can be found.
TEST_F(GuiProgram, HelpAndVersionNeedNoHome) {
    ScopedEnv no_home("HOME", std::nullopt), no_config("XDG_CONFIG_HOME", std::nullopt),
        no_state("XDG_STATE_HOME", std::nullopt);
    for (auto [a, start] : {std::pair{"--help", "Morlith graphical launcher\n"}, std::pair{"--version", "morlith-gui "}}) {
        auto r = gui({a}, false);
        EXPECT_EQ(r.code, 0) << a << ": " << r.err;
        EXPECT_TRUE(r.out.starts_with(start)) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(GuiProgram, ScreenshotRunsEndOnTheirOwn) {
    std::filesystem::create_directories(dir / "usb");
    for (const char* tab : {"", "12"}) {
        std::string shot = (dir / (std::string("w") + tab + ".png")).string();
        ScopedEnv picture("TELLOMAR_GUI_SHOT", shot);
        ScopedEnv page("TELLOMAR_GUI_SHOT_TAB", *tab ? std::optional<std::string>(tab) : std::nullopt);
        auto r = gui({"--tuner", bin("morlith")}, true);
        EXPECT_EQ(r.code, 0) << r.err;
        std::string png = read_file(shot);
        ASSERT_GT(png.size(), 1000u);
        EXPECT_EQ(png.substr(1, 3), "PNG");
    }
    // The launcher log got the program lines, the state folder is the user's alone.
    std::string log = read_file(platform::launcher_log_file());
    EXPECT_NE(log.find("Z Ready. Start reception explicitly; no receiver or reporting is started by opening this window.\n"),
              std::string::npos)
        << log;
}

TEST_F(GuiProgram, WritesTheDiagnosticsReportWithoutADisplay) {
    ScopedEnv no_x("DISPLAY", std::nullopt), no_wayland("WAYLAND_DISPLAY", std::nullopt);
    ScopedEnv home("HOME", dir.path().string());
    // Without saved settings, then with a saved session whose call sign is masked.
    for (bool saved : {false, true}) {
        if (saved) {
            launcher::SessionProfile s;
            s.values = {{"callsign", "N0CALL"}, {"grid", "FN31pr"}, {"bands", "20"}};
            launcher::save_session(launcher::config_path("session.conf"), s);
        }
        auto r = gui({"--write-diagnostics"}, false);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        ASSERT_TRUE(r.out.ends_with(".txt\n")) << r.out;
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
        std::string path = r.out.substr(0, r.out.size() - 1);
        std::string text = read_file(path);
        EXPECT_NE(text.find("Launcher window open: no (report written from the command line); receivers running: 0\n"),
                  std::string::npos);
        std::size_t sections = 0;
        for (std::size_t at = text.find("\n==== "); at != std::string::npos; at = text.find("\n==== ", at + 1)) ++sections;
        EXPECT_EQ(sections, 13u);
        EXPECT_EQ(text.find(dir.path().string()), std::string::npos);
        if (saved) {
            EXPECT_NE(text.find("callsign = [redacted]\n"), std::string::npos);
            EXPECT_EQ(text.find("N0CALL"), std::string::npos);
        } else {
            EXPECT_NE(text.find("(no saved settings)\n"), std::string::npos);
        }
        std::filesystem::remove(path);
    }
}

// With session.conf missing, a folder or a link to nowhere, the report still masks the
// station: by the values the other places keep (activity.ini's shared station, an engine's
// profile in the state folder), and, when no place tells them, by every word shaped like a
// callsign.
TEST_F(GuiProgram, TheReportMasksTheStationWithoutItsSession) {
    namespace fs = std::filesystem;
    ScopedEnv no_x("DISPLAY", std::nullopt), no_wayland("WAYLAND_DISPLAY", std::nullopt);
    ScopedEnv home("HOME", dir.path().string());
    const fs::path session = launcher::config_path("session.conf");
    const fs::path activity = launcher::config_path("activity.ini");
    const fs::path profile = launcher::state_path("session-4242-0.conf");
    fs::create_directories(session.parent_path());
    fs::create_directories(platform::spotter_logs_folder());
    // The logs whose tails the report shows name the station.
    write_file(launcher::state_path("gui.log"), "2026-12-29 09:00:00Z [RSPdx · DX1] Reporting as N0CALL/P from FN31pr\n");
    write_file(platform::launcher_log_file(), "2026-12-29 09:00:00Z PSK Reporter: sending as n0call, FN31pr\n");
    const std::function<void()> forms[] = {
        [&] {},
        [&] { fs::create_directories(session); },
        [&] { fs::create_symlink(dir / "nowhere.conf", session); },
    };
    struct Place {
        const char* name;
        std::function<void()> keep;
        bool grid_masked;
    } places[] = {
        {"activity.ini", [&] { write_file(activity, "[Sharing]\npushed-callsign=N0CALL\npushed-grid=FN31pr\n"); }, true},
        {"an engine's profile", [&] { write_file(profile, "callsign = 'N0CALL'\ngrid = 'FN31pr'\n"); }, true},
        {"nowhere", [] {}, false},
    };
    for (const auto& form : forms)
        for (const auto& place : places) {
            fs::remove_all(session);
            fs::remove(activity);
            fs::remove(profile);
            form();
            place.keep();
            auto r = gui({"--write-diagnostics"}, false);
            ASSERT_EQ(r.code, 0) << r.err;
            const std::string path = r.out.substr(0, r.out.size() - 1);
            const std::string text = read_file(path);
            fs::remove(path);
            EXPECT_NE(text.find("(no saved settings)\n"), std::string::npos) << place.name;
            EXPECT_EQ(text.find("N0CALL"), std::string::npos) << place.name << "\n" << text;
            EXPECT_EQ(text.find("n0call"), std::string::npos) << place.name << "\n" << text;
            if (place.grid_masked) { EXPECT_EQ(text.find("FN31pr"), std::string::npos) << place.name; }
            // Receiver models are no callsigns.
            EXPECT_NE(text.find("RSPdx · DX1"), std::string::npos) << place.name;
        }
}

// One window per home: a second start while the first window is open ends at once, saying the
// window is open and bringing it forward, and the first window goes on; once the first has
// gone, a start opens a window again.
TEST_F(GuiProgram, ASecondStartBringsTheOpenWindowForwardAndEnds) {
    namespace fs = std::filesystem;
    fs::create_directories(dir / "usb");
    const std::string runtime = folder("runtime");
    fs::permissions(runtime, fs::perms::owner_all);
    ScopedEnv runtime_folder("XDG_RUNTIME_DIR", runtime);
    ScopedEnv out("FIRST_OUT", (dir / "first.txt").string());
    auto first = platform::Child::start({"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$FIRST_OUT\" 2>&1", xvfb_run(), "-a",
                                         "-s", "-screen 0 1600x1000x24", bin("morlith-gui"), "--tuner", bin("morlith")});
    const std::string socket = OneCopy::socket_path();
    ASSERT_FALSE(socket.empty());
    ASSERT_TRUE(eventually([&] { return fs::exists(socket) || first->exited(); }, std::chrono::seconds(120)))
        << read_file(dir / "first.txt");
    ASSERT_FALSE(first->exited()) << read_file(dir / "first.txt");
    // What the window and the engines and decoders it starts make is the owner's alone from
    // creation: it runs with a umask they inherit.
    std::string umask;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::error_code ec;
        if (fs::read_symlink(e.path() / "exe", ec) != fs::path(bin("morlith-gui"))) continue;
        if (read_file(e.path() / "environ").find("XDG_CONFIG_HOME=" + (dir / "config").string() + '\0') ==
            std::string::npos)
            continue;
        const std::string status = read_file(e.path() / "status");
        const auto at = status.find("Umask:\t");
        if (at != std::string::npos) umask = status.substr(at + 7, 4);
    }
    EXPECT_EQ(umask, "0077");

    auto second = gui({"--tuner", bin("morlith")}, false);
    EXPECT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(second.err,
              "Launcher: Morlith is already open for this account: its window is brought forward. Use that "
              "window; one window keeps the settings.\n");
    EXPECT_TRUE(eventually([] {
        return read_file(platform::launcher_log_file()).find("Morlith was started again") != std::string::npos;
    }));
    EXPECT_FALSE(first->exited());
    EXPECT_EQ(read_file(platform::launcher_log_file()).find("Morlith was started again", 0),
              read_file(platform::launcher_log_file()).rfind("Morlith was started again"));
    // A file given to the second start is not lost in silence.
    const std::string evening = (dir / "evening.conf").string();
    auto with_file = gui({"--config", evening, "--tuner", bin("morlith")}, false);
    EXPECT_EQ(with_file.code, 0) << with_file.err;
    EXPECT_TRUE(with_file.err.ends_with(" one window keeps the settings. " + evening +
                                        " was not opened: open it there with Open .conf.\n"))
        << with_file.err;
    EXPECT_FALSE(first->exited());

    first->kill();
    EXPECT_TRUE(eventually([&] { return first->exited(); }, std::chrono::seconds(30)));
    ScopedEnv picture("TELLOMAR_GUI_SHOT", (dir / "again.png").string());
    auto again = gui({"--tuner", bin("morlith")}, true);
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(read_file(dir / "again.png").substr(1, 3), "PNG");
}

// One window per home however a second start is made: with the runtime folder set, unset,
// not usable or another, and HOME plain, through a link or with a trailing slash, on the
// first window's display or another: it never opens a second window, ends with 0 and says
// so on standard error, and on another display in a window there too.
TEST_F(GuiProgram, OneWindowPerHomeHoweverASecondStartIsMade) {
    namespace fs = std::filesystem;
    fs::create_directories(dir / "usb");
    const std::string home = folder("home");
    fs::create_directory_symlink(home, dir / "home-link");
    const std::string runtime = folder("runtime"), other_runtime = folder("runtime-2"), closed = folder("closed");
    fs::permissions(runtime, fs::perms::owner_all);
    fs::permissions(other_runtime, fs::perms::owner_all);
    fs::permissions(closed, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::others_read);
    XServer display, other_display;
    ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt), plain_home("HOME", home),
        runtime_folder("XDG_RUNTIME_DIR", runtime), first_display("DISPLAY", display.name()),
        no_wayland("WAYLAND_DISPLAY", std::nullopt), no_auth("XAUTHORITY", "/dev/null"),
        out("FIRST_OUT", (dir / "first.txt").string()), err("SECOND_ERR", (dir / "second.txt").string());
    const std::string main_title = "Morlith \xC2\xB7 Quandrel";
    auto first = platform::Child::start(
        {"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$FIRST_OUT\" 2>&1", bin("morlith-gui"), "--tuner", bin("morlith")});
    // A second start: whether it ended by itself, its exit code, whether a window of its own
    // told what happened on `shown_on`, and what it wrote on standard error.
    struct Second {
        bool ended = false, told_there = false;
        int code = -1;
        std::string said;
    };
    auto second_start = [&](XServer& shown_on) {
        Second r;
        ScopedEnv display_env("DISPLAY", shown_on.name());
        auto second = platform::Child::start(
            {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$SECOND_ERR\"", bin("morlith-gui"), "--tuner", bin("morlith")});
        eventually(
            [&] {
                for (Window w : shown_on.shown("Morlith")) {
                    r.told_there = true;
                    shown_on.close(w);
                }
                return second->exited() || display.shown(main_title).size() > 1 ||
                       !other_display.shown(main_title).empty();
            },
            std::chrono::seconds(120));
        r.ended = second->exited(&r.code);
        if (!r.ended) {
            second->kill();
            second->wait();
        }
        r.said = read_file(dir / "second.txt");
        return r;
    };
    const std::string forward = "Launcher: Morlith is already open for this account: its window is brought forward.";
    // Once the window is up (the home is taken before it shows) and answers.
    ASSERT_TRUE(eventually([&] { return first->exited() || display.shown(main_title).size() == 1; },
                           std::chrono::seconds(120)))
        << read_file(dir / "first.txt");
    ASSERT_TRUE(eventually([&] { return first->exited() || second_start(display).said.starts_with(forward); },
                           std::chrono::seconds(120)))
        << read_file(dir / "first.txt");
    ASSERT_FALSE(first->exited()) << read_file(dir / "first.txt");
    struct Setting {
        const char* name;
        std::optional<std::string> value;
    };
    const Setting runtimes[] = {{"runtime folder set", runtime}, {"runtime folder unset", std::nullopt},
                                {"runtime folder not usable", closed}, {"another runtime folder", other_runtime}};
    const Setting homes[] = {{"HOME plain", home}, {"HOME through a link", (dir / "home-link").string()},
                             {"HOME with a trailing slash", home + "/"}};
    for (const auto& r : runtimes)
        for (const auto& h : homes)
            for (bool elsewhere : {false, true}) {
                SCOPED_TRACE(std::string(r.name) + ", " + h.name + (elsewhere ? ", another display" : ", same display"));
                ScopedEnv runtime_env("XDG_RUNTIME_DIR", r.value), home_env("HOME", h.value);
                const Second second = second_start(elsewhere ? other_display : display);
                EXPECT_TRUE(second.ended) << "a second window opened";
                EXPECT_EQ(second.code, 0);
                EXPECT_EQ(second.told_there, elsewhere);
                EXPECT_TRUE(second.said.starts_with(elsewhere ? "Launcher: Morlith is already open for this account on "
                                                                "the display " +
                                                                    display.name() + ", not on this one (" +
                                                                    other_display.name() + ")."
                                                              : forward))
                    << second.said;
                EXPECT_FALSE(first->exited());
            }
    first->kill();
    first->wait();
}

// Every folder and file the program makes for its logs, profiles and sockets is the user's
// alone from its making, whatever the umask; --help and --version make none.
TEST_F(GuiProgram, ItsFoldersAreTheUsersAloneFromTheStart) {
    namespace fs = std::filesystem;
    const mode_t before = ::umask(022);
    for (const char* a : {"--help", "--version"}) {
        auto r = gui({a}, false);
        EXPECT_EQ(r.code, 0) << a;
        EXPECT_FALSE(fs::exists(dir / "state")) << a;
        EXPECT_FALSE(fs::exists(dir / "config")) << a;
    }
    fs::create_directories(dir / "usb");
    ScopedEnv picture("TELLOMAR_GUI_SHOT", (dir / "shot.png").string());
    auto r = gui({"--tuner", bin("morlith")}, true);
    ::umask(before);
    EXPECT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(fs::exists(platform::launcher_log_file()));
    std::size_t folders = 0;
    for (const char* top : {"state", "config"}) {
        if (!fs::exists(dir / top)) continue;
        for (const auto& e : fs::recursive_directory_iterator(dir / top))
            if (e.is_directory() && !e.is_symlink()) {
                ++folders;
                EXPECT_EQ(e.status().permissions() & fs::perms::all, fs::perms::owner_all) << e.path();
            }
        EXPECT_EQ(fs::status(dir / top).permissions() & fs::perms::all, fs::perms::owner_all) << top;
    }
    EXPECT_GE(folders, 2u);
    for (const char* top : {"state", "config"})
        for (const auto& e : fs::recursive_directory_iterator(dir / top))
            if (e.is_regular_file() && !e.is_symlink()) {
                EXPECT_EQ(e.status().permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
                    << e.path();
            }
}

// The process self-test: a simulated receiver (the SDRplay stand-in) started and stopped
// through the window, then the report read back.
TEST_F(GuiProgram, ProcessSelfTest) {
    std::filesystem::create_directories(dir / "usb");
    std::filesystem::create_directories(dir / "work");
    write_file(dir / "script", "device hw=4 serial=DX1\nstream block=20000\n");
    ScopedEnv script("FAKE_SDRPLAY_SCRIPT", (dir / "script").string());
    ScopedEnv offline("MORLITH_CALLSIGN_OFFLINE", std::string("1"));
    launcher::SessionProfile s;
    s.values = {{"mode", "decoder"}, {"bands", "20"}, {"modes", "FT8"}, {"all-txt", (dir / "ALL.TXT").string()},
                {"work-dir", (dir / "work").string()}, {"workers", "1"}, {"pskreporter", "false"},
                {"wsprnet", "false"}, {"api-library", MORLITH_FAKE_SDRPLAY}};
    launcher::ReceiverProfile r;
    r.serial = "DX1";
    r.model = "RSPdx";
    r.enabled = true;
    r.values = {{"backend", "sdrplay"}, {"api-library", MORLITH_FAKE_SDRPLAY}, {"sample-rate", "2000000"},
                {"center-frequency", "14076000"}};
    s.receivers.push_back(r);
    launcher::save_session((dir / "station.conf").string(), s);

    seed_user_files();
    SeparateOutput run;
    for (int pass = 0; pass < 2; ++pass) {
        run = gui({"--config", (dir / "station.conf").string(), "--tuner", bin("morlith"), "--self-test-process"}, true);
        EXPECT_EQ(run.code, 0) << pass << ": " << run.err;
        EXPECT_TRUE(run.out.starts_with("Stop to stopped: ")) << run.out;
        EXPECT_NE(run.out.find(" ms; longest wait between window loop turns: "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("\nDiagnostics report: "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("\nActivity totals: spots="), std::string::npos) << run.out;
        EXPECT_TRUE(run.out.ends_with("\nLauncher start, merged output and owned-child shutdown passed\n")) << run.out;
        EXPECT_TRUE(user_files_kept()) << pass;
    }

    // A failed scenario keeps its temporary folder and names it.
    run = gui({"--self-test-process"}, true);
    EXPECT_EQ(run.code, 1);
    const std::string kept = "The self-test's files are kept in ";
    ASSERT_TRUE(run.err.starts_with(kept)) << run.err;
    EXPECT_TRUE(run.err.ends_with("\nLauncher: Process test needs a simulated receiver profile\n")) << run.err;
    EXPECT_TRUE(remove_kept(run.err)) << "not kept under TMPDIR: " << run.err;

    // An engine that ignores Stop is ended by the window after its grace: the test fails.
    write_file(dir / "deaf", "#!/bin/sh\ntrap '' TERM INT HUP\nwhile :; do sleep 1; done\n");
    std::filesystem::permissions(dir / "deaf", std::filesystem::perms::owner_all);
    std::string before = read_file(dir / "station.conf");
    run = gui({"--config", (dir / "station.conf").string(), "--tuner", (dir / "deaf").string(), "--self-test-process"},
              true);
    EXPECT_EQ(run.code, 1) << run.out;
    EXPECT_TRUE(run.err.ends_with("Launcher: Launcher subprocess lifecycle test failed\n")) << run.err;
    EXPECT_TRUE(remove_kept(run.err)) << run.err;
    EXPECT_EQ(read_file(dir / "station.conf"), before) << "the run saved into the given session";
}

// The activity scenario through every stage, the window at full HD on a screen that holds
// it; its last check narrows the window to its normal 1120 px, which every page must allow.
TEST_F(GuiProgram, ActivitySelfTestRunsEveryStageAndNarrowsTheWindow) {
    std::filesystem::create_directories(dir / "usb");
    seed_user_files();
    for (int pass = 0; pass < 2; ++pass) {
        auto run = run_separately(dir.path(),
                                  {xvfb_run(), "-a", "-s", "-screen 0 1920x1200x24", bin("morlith-gui"),
                                   "--self-test-activity"},
                                  240);
        EXPECT_EQ(run.code, 0) << pass << ": " << run.err;
        EXPECT_TRUE(run.out.starts_with("Decode burst: 240 summaries over 12 channels ingested in ")) << run.out;
        EXPECT_TRUE(run.out.ends_with(
            " ms\nReceiver cards, wide/narrow layouts, Logs tab, graph controls and refresh cadence passed\n"))
            << run.out;
        EXPECT_EQ(run.err.find("px wide when made 1120 px wide"), std::string::npos) << run.err;
        EXPECT_TRUE(user_files_kept()) << pass;
    }
}

// Of the switches given, the report comes first, then the first self-test of the program's
// table, wherever each stands on the command line.
TEST_F(GuiProgram, TheFirstSelfTestOfTheTableRunsAndTheReportGoesBeforeAny) {
    seed_user_files();
    SeparateOutput run;
    for (int pass = 0; pass < 2; ++pass) {
        run = gui({"--self-test-sharing", "--self-test-waterfall"}, true);
        EXPECT_EQ(run.code, 0) << pass << ": " << run.err;
        EXPECT_EQ(run.out, "Waterfall gestures and bounded history passed\n");
        EXPECT_TRUE(user_files_kept()) << pass;
    }
    ScopedEnv no_x("DISPLAY", std::nullopt), no_wayland("WAYLAND_DISPLAY", std::nullopt);
    for (const char* other : {"--self-test-sharing", "--self-test-startup"}) {
        run = gui({other, "--write-diagnostics"}, false);
        EXPECT_EQ(run.code, 0) << other << ": " << run.err;
        EXPECT_TRUE(run.out.ends_with(".txt\n")) << other << ": " << run.out;
        run = gui({"--write-diagnostics", other}, false);
        EXPECT_EQ(run.code, 0) << other << ": " << run.err;
        EXPECT_TRUE(run.out.ends_with(".txt\n")) << other << ": " << run.out;
    }
    run = gui({"--self-test-nothing"}, false);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "Launcher: Unknown or incomplete option: --self-test-nothing\n");
    // An unknown switch is refused where it stands, before a known one could run.
    run = gui({"--self-test-nothing", "--self-test-waterfall"}, true);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "Launcher: Unknown or incomplete option: --self-test-nothing\n");
}

// The Sharing tab's self-test loads its pages from a stand-in service of its own.
TEST_F(GuiProgram, SharingSelfTestLoadsThePagesFromAStandInService) {
    seed_user_files();
    for (int pass = 0; pass < 2; ++pass) {
        auto run = gui({"--self-test-sharing"}, true);
        EXPECT_EQ(run.code, 0) << pass << ": " << run.out << run.err;
        EXPECT_TRUE(run.out.ends_with("Sharing tab self-test: Linux only (a stand-in service on a Unix socket)\n"))
            << run.out;
        EXPECT_TRUE(user_files_kept()) << pass;
    }
    SeparateOutput run;
    ScopedEnv no_x("DISPLAY", std::nullopt), no_wayland("WAYLAND_DISPLAY", std::nullopt);
    run = gui({"--self-test-sharing"}, false);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Launcher: No graphical display is available.\n");
}

}  // namespace

namespace {

// The width and height a PNG file's header gives.
std::pair<unsigned, unsigned> png_size(const std::string& png) {
    auto byte = [&](std::size_t at) { return unsigned(static_cast<unsigned char>(png[at])); };
    auto number = [&](std::size_t at) {
        return (byte(at) << 24) | (byte(at + 1) << 16) | (byte(at + 2) << 8) | byte(at + 3);
    };
    return png.size() > 24 ? std::pair{number(16), number(20)} : std::pair{0u, 0u};
}

// On a 1000 x 700 screen the window opens at nine tenths of it, 900 x 630, with the
// configuration tabs, the listening console, the Sharing tab and the Stats tab shown (it
// opened 1057, then 927 px wide before).
TEST_F(GuiProgram, OnASmallScreenTheWindowStaysOnTheScreen) {
    std::filesystem::create_directories(dir / "usb");
    for (const char* tab : {"0", "1", "2", "3", "4", "11"}) {
        std::string shot = (dir / (std::string("small") + tab + ".png")).string();
        ScopedEnv picture("TELLOMAR_GUI_SHOT", shot);
        ScopedEnv page("TELLOMAR_GUI_SHOT_TAB", std::string(tab));
        auto r = run_separately(dir.path(),
                                {xvfb_run(), "-a", "-s", "-screen 0 1000x700x24", bin("morlith-gui"), "--tuner", bin("morlith")},
                                120);
        EXPECT_EQ(r.code, 0) << r.err;
        auto [width, height] = png_size(read_file(shot));
        EXPECT_EQ(width, 900u) << "tab " << tab;
        EXPECT_EQ(height, 630u) << "tab " << tab;
    }
}

}  // namespace
