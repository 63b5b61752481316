// Session files across runs: what a start restores, what an unreadable file leaves
// behind, what Start and the autosave write, and the daily log trimming.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "station.hpp"

namespace {

using namespace gui_test;

mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

std::vector<std::string> unreadable_copies() {
    std::vector<std::string> copies;
    for (auto& e : std::filesystem::directory_iterator(std::filesystem::path(launcher::config_path("x")).parent_path()))
        if (e.path().string().ends_with(".unreadable")) copies.push_back(e.path().string());
    return copies;
}

TEST(SessionFiles, AStartRestoresTheSavedSessionOrTheOlderFile) {
    Station station;
    std::filesystem::create_directories(std::filesystem::path(launcher::config_path("x")).parent_path());
    std::filesystem::copy_file(station.session_file, launcher::config_path("gui.conf"));
    {
        App app;
        app.shell.test_mode = true;
        app.supervision.engine_program = bin("morlith");
        start_window(app, {"", true});
        EXPECT_TRUE(contains(app.logs.buffers[3], "Configuration restored: " + launcher::config_path("gui.conf")));
        ASSERT_EQ(app.config.receivers.size(), 1u);
        EXPECT_EQ(app.config.receivers[0].serial, "DX1");
        app.supervision.test_autosave = true;
        app.supervision.autosave_delay_ms = 100;
        app.config.set("callsign", "k1abc ");  // as a user types it
        harness::wait_until([] { return std::filesystem::exists(launcher::config_path("session.conf")); },
                            "the autosave wrote session.conf", 5);
    }
    EXPECT_EQ(launcher::load_session(launcher::config_path("session.conf")).values.at("callsign"), "K1ABC");
    EXPECT_EQ(mode_of(launcher::config_path("session.conf")), 0600u);
    EXPECT_EQ(read_file(launcher::config_path("gui.conf")), read_file(station.session_file));
    App again;
    again.shell.test_mode = true;
    start_window(again, {"", true});
    EXPECT_TRUE(contains(again.logs.buffers[3], "Configuration restored: " + launcher::config_path("session.conf")));
    EXPECT_EQ(again.config.get("callsign"), "K1ABC");
}

TEST(SessionFiles, UnreadableFilesLeaveOneTimeStampedCopyAndAWarning) {
    Station station;
    std::filesystem::create_directories(std::filesystem::path(launcher::config_path("x")).parent_path());
    write_file(launcher::config_path("session.conf"), "gui-format = 'multi-receiver-v9'\nthis is no profile line\n");
    write_file(launcher::config_path("gui.conf"), "neither is this\n");
    App app;
    app.shell.test_mode = true;
    start_window(app, {"", true});
    EXPECT_TRUE(contains(app.logs.buffers[3], "Saved session.conf could not be loaded: "));
    EXPECT_TRUE(contains(app.logs.buffers[3], "Saved gui.conf could not be loaded: "));
    auto copies = unreadable_copies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].rfind(launcher::config_path("session.conf."), 0), 0u) << copies[0];
    EXPECT_EQ(mode_of(copies[0]), 0600u);
    EXPECT_EQ(read_file(copies[0]), read_file(launcher::config_path("session.conf")));
    EXPECT_NE(app.supervision.startup_warning.find("The file is kept as " + copies[0] + ";"), std::string::npos);
    // Nothing loaded: the footer names the file Start will save.
    EXPECT_EQ(app.supervision.profile_path, launcher::config_path("session.conf"));
}

TEST(SessionFiles, StartSavesTheSessionAndRemembersItsReceivers) {
    Station station;
    App app;
    open_window(app, station, bin("morlith"));
    start(app);
    harness::wait_until([&] { return !app.supervision.writer.pending(); }, "the session files were written", 10);
    EXPECT_EQ(launcher::load_session(launcher::config_path("session.conf")).receivers.at(0).serial, "DX1");
    auto known = launcher::load_session(launcher::config_path("receivers.conf")).receivers;
    ASSERT_EQ(known.size(), 1u);
    EXPECT_FALSE(known[0].enabled);
    EXPECT_EQ(known[0].values.at("sample-rate"), "2000000");
    EXPECT_NE(read_file(launcher::state_path("settings.log")).find("Z RSPdx · DX1: first saved with "), std::string::npos);
    EXPECT_EQ(mode_of(std::filesystem::path(launcher::state_path("x")).parent_path().string()), 0700u);
    app.stop();
    harness::wait_until([&] { return app.supervision.children.empty(); }, "the engine ended", 15);
}

TEST(SessionFiles, OldLogLinesAreTrimmedAndReported) {
    Station station;
    App app;
    open_window(app, station, bin("morlith"));
    std::string old = "250101_120000  14.074 Rx FT8    -5  0.1 1200 CQ K1ABC FN42\n";
    std::string fresh = App::time_text(true, "%y%m%d_%H%M%S") + "  14.074 Rx FT8    -5  0.1 1200 CQ W9XYZ EN52\n";
    write_file(station.dir / "ALL.TXT", old + fresh);
    write_file(launcher::state_path("gui.log"), "2025-01-01 12:00:00Z old line\n");
    app.trim_logs();
    harness::wait_until(
        [&] {
            return contains(app.logs.buffers[3],
                            "Removed log entries older than 7 days (0 MB) from ALL.TXT, gui.log and signal-events.jsonl.");
        },
        "the trimming reported", 10);
    EXPECT_EQ(read_file(station.dir / "ALL.TXT"), fresh);
    EXPECT_EQ(read_file(launcher::state_path("gui.log")), "");
}

}  // namespace
