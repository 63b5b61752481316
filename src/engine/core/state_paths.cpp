#include "engine/core/state_paths.hpp"

#include "platform/folders.hpp"

std::string state_folder() { return (platform::local_data_folder() / "Morlith").string(); }

std::string user_state_file(const std::string& name) {
    return (platform::local_data_folder() / "Morlith" / name).string();
}

std::string default_state_file(const std::string& name) { return user_state_file(name); }

std::string default_pid_file() { return user_state_file("morlith.pid"); }

void adopt_legacy_dirs() {}
