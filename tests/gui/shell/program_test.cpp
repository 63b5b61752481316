// morlith-gui as a user starts it: its command line, a machine without a display, and
// screenshot runs under Xvfb.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/capture.hpp"
#include "support/test_support.hpp"

namespace {

using namespace testing_support;

class GuiProgram : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    ScopedEnv state{"XDG_STATE_HOME", (dir / "state").string()};
    ScopedEnv local{"LOCALAPPDATA", std::nullopt};
    ScopedEnv roaming{"APPDATA", std::nullopt};
    // Listings find no SDRplay library and no USB receiver.
    ScopedEnv usb{"MORLITH_USB_ROOT", (dir / "usb").string()};

    SeparateOutput gui(std::vector<std::string> arguments, bool display) {
        std::vector<std::string> argv;
        if (display) argv = {"xvfb-run", "-a", "-s", "-screen 0 1600x1000x24"};
        argv.push_back(bin("morlith-gui"));
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return run_separately(dir.path(), argv, 120);
    }
};

TEST_F(GuiProgram, CommandLine) {
    ScopedEnv no_x("DISPLAY", std::nullopt), no_wayland("WAYLAND_DISPLAY", std::nullopt);
    struct Case {
        std::vector<std::string> arguments;
        int code;
        std::string out, err;
    } cases[] = {
        {{"--help"}, 0, "Morlith graphical launcher\nUsage: morlith-gui [--config FILE] [--tuner EXECUTABLE]\n", ""},
        {{"--tuner", "x", "--help"}, 0, "Morlith graphical launcher\nUsage: morlith-gui [--config FILE] [--tuner EXECUTABLE]\n", ""},
        {{"--bogus", "--help"}, 1, "", "Launcher: Unknown or incomplete option: --bogus\n"},
        {{"--config"}, 1, "", "Launcher: Unknown or incomplete option: --config\n"},
        {{"--tuner", "x", "--config"}, 1, "", "Launcher: Unknown or incomplete option: --config\n"},
        {{}, 1, "", "Launcher: No graphical display is available. Run morlith for the CLI.\n"},
    };
    for (auto& c : cases) {
        auto r = gui(c.arguments, false);
        EXPECT_EQ(r.code, c.code) << c.arguments.size();
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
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
    std::string log = read_file(dir / "state" / "Morlith" / "logs" / "launcher.log");
    EXPECT_NE(log.find("Z Ready. Start reception explicitly; no receiver or reporting is started by opening this window.\n"),
              std::string::npos)
        << log;
}

}  // namespace
