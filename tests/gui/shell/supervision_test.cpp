// Engine supervision with the real engine program: Start writes the profile and runs one
// engine per receiver, its lines reach the Logs tab and gui.log, Stop ends it, a failed
// engine comes back with growing delays, and closing never waits on an engine for long.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "engine/live/control_client.hpp"
#include "station.hpp"
#include "support/capture.hpp"
#include "gui/selftest/sealed_desktop.hpp"

namespace {

using namespace gui_test;

std::vector<std::string> command_line(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    return args;
}

int live_members(pid_t group) {
    int live = 0;
    for (auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string text;
        try {
            std::ifstream in(entry.path() / "stat");
            text.assign(std::istreambuf_iterator<char>(in), {});
        } catch (const std::ios_base::failure&) {
            continue;  // it ended while it was read
        }
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long parent = 0, pgrp = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %ld %ld", &state, &parent, &pgrp) == 3 && pgrp == group &&
            state != 'Z')
            ++live;
    }
    return live;
}

TEST(Supervision, StartRunsTheEngineAndItsDecodesReachTheLogs) {
    Station station;
    station.stream_recording();
    App app;
    open_window(app, station, bin("morlith"));
    start(app);
    harness::require(app.supervisor().children().size() == 1, "one engine");
    std::string profile = launcher::config_path("session-" + std::to_string(::getpid()) + "-0.conf");
    struct stat st {};
    ASSERT_EQ(::stat(profile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    struct stat folder {};
    ASSERT_EQ(::stat(launcher::state_path("audio-control").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    try {
        // The spawn returns while the new program is still setting up its arguments.
        harness::wait_until([&] { return engine_pid(app) != 0 && !command_line(engine_pid(app)).empty(); },
                            "the engine started", 20);
    } catch (const std::exception& e) {
        FAIL() << e.what() << "\n" << buffer_text(app.logs().buffer(3));
    }
    EXPECT_EQ(command_line(engine_pid(app)),
              (std::vector<std::string>{bin("morlith"), "--config", profile, "--no-daemon"}));
    // After the engine started: run_separately changes this process's environment, which
    // the GUI's spawning thread reads.
    auto check = run_separately(station.dir, {bin("morlith"), "--config", profile, "--list-frequencies"});
    EXPECT_EQ(check.code, 0) << check.err;
    EXPECT_NE(check.out.find("14.074"), std::string::npos) << check.out;

    // The first whole period after the start, with time for its decode. On a busy machine
    // the stand-in radio's blocks can come late, and the engine gives up the periods they
    // fall in (as it would a real radio's): a later period is decoded.
    try {
        harness::wait_until([&] { return contains(app.logs().buffer(0), "14.074000 MHz: 1 spots"); },
                            "the recording's decode reached the FT8 view", 180);
    } catch (const std::exception& e) {
        FAIL() << e.what() << "\n" << buffer_text(app.logs().buffer(3)) << buffer_text(app.logs().buffer(0))
               << read_file(profile);
    }
    std::string log = read_file(launcher::state_path("gui.log"));
    EXPECT_NE(log.find("Z [RSPdx · DX1] FT8 "), std::string::npos) << log;
    EXPECT_NE(log.find(" MHz: 1 spots; callsigns=K1ABC"), std::string::npos) << log;
    app.live().flush_counts();  // counted lines redraw the counters together, 250 ms after the first
    EXPECT_NE(gtk_label_get_text(GTK_LABEL(app.live().metric_label)), std::string("0 spots  /  0 spots/hr  /  PSKR24: 0"));

    app.supervisor().stop();
    harness::wait_until([&] { return app.supervisor().children().empty(); }, "the engine ended after Stop", 15);
    std::string program = buffer_text(app.logs().buffer(3));
    EXPECT_NE(program.find("[RSPdx · DX1] Stopping receiver…"), std::string::npos);
    EXPECT_NE(program.find("[RSPdx · DX1] Receiver stopped."), std::string::npos) << program;
    EXPECT_EQ(program.find("It had not stopped"), std::string::npos);
    // The window ended the pipe it feeds the engine itself: no shell's hint about it.
    EXPECT_EQ(program.find("Standard input was closed"), std::string::npos) << program;
    EXPECT_FALSE(std::filesystem::exists(profile));
    EXPECT_FALSE(app.logs().session_log_open());
}

// A value of the engine's STATUS reply ("OK capture=14175000.000000,span=1382400.000000,...").
double reply_value(const std::string& reply, const std::string& name) {
    auto at = reply.find(name + "=");
    return at == std::string::npos ? -1 : std::atof(reply.c_str() + at + name.size() + 1);
}

TEST(Supervision, TheListeningConsoleClaimsTheSpanTheRunningEngineHas) {
    Station station;
    App app;
    open_window(app, station, bin("morlith"));
    start(app);
    std::string socket = app.supervisor().launches().at(0).options.audio_control;
    std::string reply;
    harness::wait_until(
        [&] {
            try {
                reply = audio_request(socket, "STATUS", 2000);
            } catch (const std::exception&) {
            }
            return reply.rfind("OK", 0) == 0;
        },
        "the engine answers", 60);
    const double centre = reply_value(reply, "capture"), span = reply_value(reply, "span");
    ASSERT_GT(span, 0) << reply;
    char expected[160];
    std::snprintf(expected, sizeof expected, "The receiver covers %.3f to %.3f MHz right now.", (centre - span / 2) / 1e6,
                  (centre + span / 2) / 1e6);
    auto& console = *app.listening().console;
    console.refresh();
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(console.ui().coverage)), std::string(expected)) << reply;
    app.supervisor().stop();
    harness::wait_until([&] { return app.supervisor().children().empty(); }, "the engine ended after Stop", 15);
}

TEST(Supervision, AKilledEngineComesBackWithGrowingDelays) {
    Station station;
    App app;
    open_window(app, station, bin("morlith"));
    start(app);
    // Restarts are what a normal run does; this test wants them.
    selftest::seal(app).restarts = true;
    const char* expected[] = {"Starting it again in 5 s (attempt 1).", "Starting it again in 15 s (attempt 2).",
                              "Starting it again in 30 s (attempt 3)."};
    for (int attempt = 0; attempt < 3; ++attempt) {
        harness::wait_until([&] { return engine_pid(app) != 0; }, "an engine runs", 30);
        pid_t pid = engine_pid(app);
        harness::pump(300);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        harness::wait_until([&] { return contains(app.logs().buffer(3), expected[attempt]); }, expected[attempt], 15);
        EXPECT_TRUE(contains(app.logs().buffer(3), "[RSPdx · DX1] Receiver exited with an error. Other receivers continue."));
        EXPECT_EQ(app.supervisor().restarts().size(), 1u);
        if (attempt == 2) break;
        harness::wait_until([&] { return app.supervisor().restarts().empty(); }, "the restart ran", 20);
    }
    // A second restart for the same receiver replaces the first: never two engines on one receiver.
    guint first = app.supervisor().restarts().begin()->second.timer;
    app.supervisor().schedule_restart("DX1", "RSPdx · DX1", app.supervisor().restarts().begin()->second.config_path,
                         std::chrono::nanoseconds(0));
    EXPECT_EQ(app.supervisor().restarts().size(), 1u);
    EXPECT_EQ(g_main_context_find_source_by_id(nullptr, first), nullptr);

    // Stop with only a restart pending leaves gui.log open; the next Start writes its session there.
    app.supervisor().stop();
    EXPECT_TRUE(contains(app.logs().buffer(3), "[RSPdx · DX1] Automatic restart cancelled."));
    EXPECT_FALSE(app.supervisor().receiving());
    start(app);
    harness::wait_until([&] { return engine_pid(app) != 0; }, "the engine runs again", 30);
    std::string log = read_file(launcher::state_path("gui.log"));
    EXPECT_EQ(log.rfind("Starting receiver using the current settings."),
              log.size() - std::string("Starting receiver using the current settings.\n").size())
        << log;
    selftest::seal(app).restarts = false;
    app.supervisor().stop();
    harness::wait_until([&] { return app.supervisor().children().empty(); }, "the engine ended", 15);
}

TEST(Supervision, ClosingEndsAnEngineThatIgnoresItsStop) {
    Station station;
    // A stand-in engine that ignores its stop event, its closed input and polite signals,
    // and keeps a child of its own.
    std::string stubborn = (station.dir / "stubborn").string();
    write_file(stubborn, "#!/bin/sh\ntrap '' TERM HUP INT\nsleep 300 &\nwhile :; do echo still here; sleep 1; done\n");
    ::chmod(stubborn.c_str(), 0755);
    App app;
    open_window(app, station, stubborn);
    start(app);
    harness::wait_until([&] { return contains(app.logs().buffer(3), "still here"); }, "the stand-in runs", 10);
    pid_t group = engine_pid(app);
    ASSERT_NE(group, 0);
    auto began = std::chrono::steady_clock::now();
    app.supervisor().close();
    gtk_main();
    // It was given its 5 s and then ended: closing did not wait it out (its loop never ends,
    // its child sleeps 300 s), however busy the machine.
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_GE(took, 5.0);
    EXPECT_LT(took, 120.0);
    EXPECT_TRUE(contains(app.logs().buffer(3), "[RSPdx · DX1] It had not stopped 5 seconds after Stop, so Morlith ended it."));
    EXPECT_TRUE(app.supervisor().children().empty());
    // Its own child went with it: nothing of its process group is left alive.
    harness::wait_until([&] { return live_members(group) == 0; }, "the stand-in's group ended", 5);
}

}  // namespace

namespace {

// Two receivers ticked, neither attached right now: the console says they are stopped, not
// that none is configured.
TEST(Supervision, TheListeningConsoleTellsStoppedReceiversFromNone) {
    Station station;
    launcher::SessionProfile s = launcher::load_session(station.session_file);
    launcher::ReceiverProfile second = s.receivers[0];
    second.serial = "DX2";
    second.model = "RSPdxR2";
    second.values["center-frequency"] = "7076000";
    s.receivers.push_back(second);
    s.values["bands"] = "20,40";
    launcher::save_session(station.session_file, s);
    write_file(station.dir / "script", "");  // the stand-in lists no receiver
    App app;
    open_window(app, station, bin("morlith"));
    app.discovery().refresh_devices(45000);
    harness::wait_until([&] { return !app.operation().busy() && !app.discovery().listing_process(); }, "the listing ended", 30);
    ASSERT_FALSE(app.pages().area().receivers.at(0).available);
    auto& console = *app.listening().console;
    console.refresh();
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(console.ui().status)), "Receivers are stopped. Start receivers to listen.");

    // With no receiver in the session at all, the console says so.
    App empty;
    launcher::SessionProfile none = s;
    none.receivers.clear();
    launcher::save_session(station.session_file, none);
    open_window(empty, station, bin("morlith"));
    empty.listening().console->refresh();
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(empty.listening().console->ui().status)),
                 "No receiver is configured. Set one up on SDR Config and start it to listen.");
}

}  // namespace
