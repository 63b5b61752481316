// The desktop program's Start without its window: the receivers it remembers, and the
// station helper that tests of the whole station start engines through.
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "gui/planner/plan.hpp"
#include "gui/planner/profile.hpp"
#include "gui/planner/start.hpp"
#include "platform/product_folders.hpp"
#include "support/capture.hpp"
#include "support/test_support.hpp"

using namespace testing_support;
using launcher::ReceiverProfile;

namespace {

TEST(DesktopStart, RemembersEachStartedReceiverAsTheWindowJournalsIt) {
    const ReceiverProfile dx{"DX1", "RSPdx", {{"antenna", "B"}, {"gain", "40"}}, true, true, true, false, {}};
    struct Case {
        const char* what;
        ReceiverProfile started;
        std::optional<std::string> line;
    };
    ReceiverProfile other_gain = dx, no_antenna = dx, other_model = dx;
    other_gain.values["gain"] = "30";
    no_antenna.values.erase("antenna");
    other_model.model = "RSPdx-R2";
    const Case cases[] = {
        {"the same again", dx, std::nullopt},
        {"a value changed", other_gain, "RSPdx · DX1: gain '40' -> '30'"},
        {"a value gone", no_antenna, "RSPdx · DX1: antenna 'B' -> (none)"},
        {"only the model changed", other_model, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ReceiverProfile> known;
        ASSERT_EQ(launcher::remember_receiver(known, dx), "RSPdx · DX1: first saved with antenna=B, gain=40");
        ASSERT_EQ(known.size(), 1u);
        EXPECT_FALSE(known[0].enabled);  // remembered, not ticked for the next session
        EXPECT_EQ(launcher::remember_receiver(known, c.started), c.line);
        ASSERT_EQ(known.size(), 1u);
        EXPECT_EQ(known[0].values, c.started.values);
        EXPECT_EQ(known[0].model, c.started.model);
    }
}

// The helper's Start is the window's: the engines' command lines and the remembered
// receivers come from the code the window runs.
TEST(DesktopStart, TheStationHelperStartsAndRemembersWithTheWindowsCode) {
    PrivateFolders folders;
    const auto runtime = folders.dir / "runtime";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    ScopedEnv home("HOME", (folders.dir / "home").string()), run("XDG_RUNTIME_DIR", runtime.string());
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt), state("XDG_STATE_HOME", std::nullopt);
    const auto got = run_separately(folders.dir.path(), {bin("morlith-station-helper"), "desktop-start", "--receiver",
                                                  "DX1,RSPdx,backend=sdrplay,sample-rate=2000000"});
    ASSERT_EQ(got.code, 0) << got.err;
    std::vector<std::string> fields;
    std::istringstream line(got.out.substr(0, got.out.find('\n')));
    for (std::string field; std::getline(line, field, '\t');) fields.push_back(field);
    ASSERT_EQ(fields.size(), 4u) << got.out;
    // The engine under the launcher's name beside the program, on the profile the window
    // writes for its first receiver, in the configuration folder.
    EXPECT_EQ(fields, (std::vector<std::string>{bin("morlithw"), "--config", fields[2], "--no-daemon"}));
    const std::filesystem::path profile = fields[2];
    EXPECT_EQ(profile.parent_path(), std::filesystem::path(launcher::config_path("x")).parent_path());
    EXPECT_TRUE(std::regex_match(profile.filename().string(), std::regex("session-[0-9]+-0\\.conf"))) << profile;
    EXPECT_TRUE(std::filesystem::exists(profile));

    std::vector<ReceiverProfile> window;
    launcher::remember_receiver(
        window, {"DX1", "RSPdx", {{"backend", "sdrplay"}, {"sample-rate", "2000000"}}, true, true, true, true, {}});
    const auto remembered =
        launcher::load_session(launcher::config_path(platform::remembered_receivers_name)).receivers;
    ASSERT_EQ(remembered.size(), 1u);
    EXPECT_EQ(remembered[0].serial, "DX1");
    EXPECT_EQ(remembered[0].values, window[0].values);
    EXPECT_EQ(remembered[0].enabled, window[0].enabled);
}

}  // namespace
