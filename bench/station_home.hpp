#pragma once
// A station's own home for a benchmark of the real desktop program: its folders under one
// temporary folder, set in this process too (the program started from here inherits them),
// so that every path below comes from the program's own code; its saved session, its
// preferences, and Debian's country file where the program looks for its own.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/callsign/cty.hpp"
#include "gui/planner/profile.hpp"
#include "gui/planner/plan.hpp"

namespace bench {

inline constexpr const char* debian_cty = "/usr/share/hamradio-files/cty.dat";

// The folders, first: the session's defaults are paths in them.
inline void station_folders(const std::filesystem::path& home) {
    namespace fs = std::filesystem;
    for (const char* name : {"config", "state", "program", "usb", "tmp", "home"}) fs::create_directories(home / name);
    ::setenv("HOME", (home / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    ::setenv("PROGRAMDATA", (home / "program").c_str(), 1);
    ::setenv("MORLITH_USB_ROOT", (home / "usb").c_str(), 1);
    ::setenv("TMPDIR", (home / "tmp").c_str(), 1);
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("APPDATA");
}

// Then the station's saved session, its preferences (activity.ini) and the country file.
inline void station_files(const launcher::SessionProfile& session, const std::string& activity) {
    namespace fs = std::filesystem;
    const std::string saved = launcher::config_path("session.conf");
    fs::create_directories(fs::path(saved).parent_path());
    launcher::save_session(saved, session);
    std::ofstream(launcher::config_path("activity.ini")) << activity;
    const fs::path cty = cty::downloaded_file();
    fs::create_directories(cty.parent_path());
    fs::copy_file(debian_cty, cty, fs::copy_options::overwrite_existing);
}

}  // namespace bench
