#pragma once
// The setup verbs of the service program: run by installers, and by the settings
// program through pkexec, before anything else of the service starts. Handed to
// platform::os::run as its setup hook.
#include <string>

namespace vellix::setup {

// "--install", "--uninstall", "--stop-all", "--start-all", "--set-owner",
// "--stay-on-air": 0 done, 1 failed, 2 bad usage; -1 for any other first argument.
int setup_command(int argc, char** argv);

// The value after the first "--product" from the third argument on, else `fallback`.
std::string option(int argc, char** argv, const std::string& fallback);

}  // namespace vellix::setup
