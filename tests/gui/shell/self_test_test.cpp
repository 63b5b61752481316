// The built-in self-tests of the receiver configuration, run as a user runs them: the
// program under Xvfb, the apply test with real engines on SDRplay stand-in receivers.
#include <gtest/gtest.h>

#include <filesystem>

#include "gui/planner/plan.hpp"
#include "support/capture.hpp"
#include "support/test_support.hpp"
#include "tests/gui/shell/program_fixture.hpp"

namespace {

using namespace testing_support;

class SelfTests : public gui_test::ProgramHome {
protected:
    ScopedEnv offline{"MORLITH_CALLSIGN_OFFLINE", std::string("1")};
    ScopedEnv script{"FAKE_SDRPLAY_SCRIPT", (dir / "script").string()};

    SeparateOutput gui(std::vector<std::string> arguments) { return ProgramHome::gui(std::move(arguments), true, 240); }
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

}  // namespace
