// The built-in self-tests of the receiver configuration, run as a user runs them: the
// program under Xvfb, the apply test with real engines on SDRplay stand-in receivers.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "gui/planner/plan.hpp"
#include "support/capture.hpp"
#include "support/test_support.hpp"

namespace {

using namespace testing_support;

class SelfTests : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    ScopedEnv state{"XDG_STATE_HOME", (dir / "state").string()};
    ScopedEnv local{"LOCALAPPDATA", std::nullopt};
    ScopedEnv roaming{"APPDATA", std::nullopt};
    ScopedEnv usb{"MORLITH_USB_ROOT", (dir / "usb").string()};
    ScopedEnv offline{"MORLITH_CALLSIGN_OFFLINE", std::string("1")};
    ScopedEnv script{"FAKE_SDRPLAY_SCRIPT", (dir / "script").string()};

    SeparateOutput gui(std::vector<std::string> arguments) {
        std::vector<std::string> argv{"xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", bin("morlith-gui")};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return run_separately(dir.path(), argv, 240);
    }
};

TEST_F(SelfTests, StartupWithSavedSessionsOfEveryKind) {
    auto r = gui({"--self-test-startup"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Startup, incomplete sessions, autosave and stopped-consumer removal passed\n");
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
    auto r = gui({"--self-test-apply", "--config", session, "--tuner", bin("morlith")});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Apply and Save: live settings restart nothing, one receiver's change restarts only it, a "
                     "restart setting restarts both\n");
}

// The whole-window validation's receiver configuration stages on the real window: every
// stage before the first one whose feature is missing passes (the assistant's pictures
// are taken on the way), the run then fails naming that check and prints no pass line;
// the user's own configuration is never written.
TEST_F(SelfTests, WindowValidationSetupStages) {
    std::filesystem::create_directories(dir / "usb");
    std::filesystem::create_directories(dir / "shots");
    ScopedEnv stages{"MORLITH_SELF_TEST_STAGES", std::string("setup")};
    ScopedEnv shots{"MORLITH_SETUP_SHOTS", (dir / "shots").string()};
    auto r = gui({"--self-test"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Launcher: GUI lost the 160m mixed-mode selection: the Live pages have no channel cards yet, so "
                     "the planned and shown channels cannot be counted\n");
    for (int i = 1; i <= 7; ++i)
        EXPECT_TRUE(std::filesystem::exists(dir / "shots" / ("setup-" + std::to_string(i) + ".png"))) << i;
    EXPECT_FALSE(std::filesystem::exists(dir / "config")) << "the run wrote the user's configuration";
}

// Going on past a failed stage lists every stage whose feature is still missing; all the
// others hold on the real window.
TEST_F(SelfTests, WindowValidationListsOnlyTheStagesOfMissingFeatures) {
    std::filesystem::create_directories(dir / "usb");
    ScopedEnv stages{"MORLITH_SELF_TEST_STAGES", std::string("setup")};
    ScopedEnv keep_going{"MORLITH_SELF_TEST_KEEP_GOING", std::string("1")};
    auto r = gui({"--self-test"});
    EXPECT_EQ(r.code, 1);
    std::vector<int> failed;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("stage ")) failed.push_back(std::stoi(line.substr(6)));
    // Channel cards (16, 47, 48), the missing-receiver notice (37), the boot service (38),
    // the theme-free check mark (43), the virtual audio preview (46), the cards' level
    // records (51).
    EXPECT_EQ(failed, (std::vector<int>{16, 37, 38, 43, 46, 47, 48, 51})) << r.err;
}

}  // namespace
