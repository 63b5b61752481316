// The second half of the whole-window validation, stage by stage on a real window: each
// stage starts from the session the earlier stages leave (three receivers) and either
// passes or stops with the plain sentence of what this version lacks.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "gui/shell/app.hpp"
#include "gui/shell/entry.hpp"
#include "gui/selftest/harness.hpp"
#include "gui/selftest/window_validation.hpp"
#include "gui/selftest/window_validation_pages.hpp"
#include "gui/selftest/sealed_desktop.hpp"

namespace {

namespace fs = std::filesystem;
using namespace page_stages;

struct Window {
    harness::TemporaryHome home{"morlith-pages"};
    App app;
    Scenario scenario;
    Window() {
        selftest::seal(app);
        start_window(app, {""});
        app.pages().apply_session(three_receivers());
        app.pages().changed();
        scenario.working = working_profile(app);
    }
    // The stage's failure, or "" when it passed.
    std::string run(const std::function<void(App&, Scenario&)>& stage) {
        try {
            stage(app, scenario);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
};

struct Case {
    const char* name;
    std::vector<void (*)(App&, Scenario&)> stages;  // run in order; the last one is judged
    const char* failure;                             // "" when it must pass; else the start of its message
};

const Case cases[] = {
    {"ConfigurationPages", {configuration_pages}, ""},
    {"SessionRoundTrip", {session_round_trip}, ""},
    {"StartupFiles", {startup_files}, ""},
    {"ChannelPreviewAndRfGain", {channel_preview, rf_gain}, ""},
    {"DecodeCounts", {channel_preview, rf_gain, decode_counts}, ""},
    {"KnownModes", {known_modes}, ""},
    {"ProgramLog", {program_log}, ""},
    {"LivePages", {channel_preview, rf_gain, live_pages}, ""},
    {"WheelGuard", {wheel_guard}, ""},
    {"LiveMap", {map_tab}, ""},
};

class PageStage : public testing::TestWithParam<Case> {};

TEST_P(PageStage, PassesOrSaysWhatIsMissing) {
    const Case& c = GetParam();
    Window w;
    std::string failure;
    for (auto* stage : c.stages) {
        failure = w.run(stage);
        if (!failure.empty()) break;
    }
    if (*c.failure == 0)
        EXPECT_EQ(failure, "");
    else
        EXPECT_TRUE(failure.starts_with(c.failure)) << failure;
}

INSTANTIATE_TEST_SUITE_P(Stages, PageStage, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The start-up checks leave the configuration folder as they found it: the user's own
// session is never read or written by them.
TEST(PageStages, StartupChecksLeaveTheConfigurationFolderAlone) {
    Window w;
    const std::string own = launcher::config_path("session.conf");
    launcher::save_session(own, w.app.pages().session());
    const auto before = fs::last_write_time(own);
    const char* outer = std::getenv("XDG_CONFIG_HOME");
    const std::string outer_value = outer ? outer : "";
    EXPECT_EQ(w.run(startup_files), "");
    EXPECT_EQ(std::getenv("XDG_CONFIG_HOME") ? std::string(std::getenv("XDG_CONFIG_HOME")) : "", outer_value);
    EXPECT_EQ(fs::last_write_time(own), before);
    EXPECT_EQ(launcher::load_session(own).receivers.size(), 3u);
}

// The look: a day of spots, its summary line and three pictures; an empty variable is no look.
TEST(PageStages, MapLookSavesItsPicturesAndSaysWhatItDrew) {
    Window w;
    ASSERT_EQ(w.run(map_tab), "");
    // Kept for a person to look at when MORLITH_SHOT_DIR names a folder.
    const char* keep = std::getenv("MORLITH_SHOT_DIR");
    const std::string shot = (keep ? std::string(keep) : w.home.path()) + "/map.png";
    fs::remove(shot);
    for (const char* value : {"", shot.c_str()}) {
        setenv("MORLITH_MAP_SHOT", value, 1);
        setenv("MORLITH_MAP_SHOT_SIZE", "1280x800", 1);
        ValidationOutput out;
        testing::internal::CaptureStdout();
        std::string failure;
        try {
            map_look(w.app, w.scenario, out);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(failure, "");
        if (!*value) {
            EXPECT_TRUE(out.lines().empty());
            EXPECT_FALSE(fs::exists(shot));
            continue;
        }
        ASSERT_EQ(out.lines().size(), 1u);
        EXPECT_TRUE(out.lines()[0].starts_with("Live Map look: 5265 spots, ")) << out.lines()[0];
        EXPECT_TRUE(out.lines()[0].ends_with(" openings in the window; " + shot)) << out.lines()[0];
        for (const std::string& file : {shot, shot + "-nuke.png", shot + "-boom.png"})
            EXPECT_GT(fs::exists(file) ? fs::file_size(file) : 0, 10000u) << file;
    }
    unsetenv("MORLITH_MAP_SHOT");
    unsetenv("MORLITH_MAP_SHOT_SIZE");
}

}  // namespace
