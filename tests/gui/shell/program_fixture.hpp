#pragma once
// morlith-gui run as a separate program in a home of its own: folders under a temporary
// directory, listings that find no SDRplay library and no USB receiver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/capture.hpp"
#include "support/test_support.hpp"

namespace gui_test {

class ProgramHome : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    testing_support::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    testing_support::ScopedEnv state{"XDG_STATE_HOME", (dir / "state").string()};
    testing_support::ScopedEnv local{"LOCALAPPDATA", std::nullopt};
    testing_support::ScopedEnv roaming{"APPDATA", std::nullopt};
    testing_support::ScopedEnv machine{"PROGRAMDATA", (dir / "program").string()};
    testing_support::ScopedEnv usb{"MORLITH_USB_ROOT", (dir / "usb").string()};

    // The program with `arguments`, under its own Xvfb screen when `display`.
    testing_support::SeparateOutput gui(std::vector<std::string> arguments, bool display = true, int seconds = 120) {
        std::vector<std::string> argv;
        if (display) argv = {"xvfb-run", "-a", "-s", "-screen 0 1600x1000x24"};
        argv.push_back(testing_support::bin("morlith-gui"));
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return testing_support::run_separately(dir.path(), argv, seconds);
    }
};

}  // namespace gui_test
