#include "engine/core/state_paths.hpp"

#include "platform/folders.hpp"

namespace {

std::filesystem::path state_path() { return platform::local_data_folder() / "Morlith"; }

}  // namespace

std::string state_folder() { return state_path().string(); }

std::string user_state_file(const std::string& name) { return (state_path() / name).string(); }

std::string default_state_file(const std::string& name) { return user_state_file(name); }

std::string default_pid_file() { return user_state_file("morlith.pid"); }

void adopt_legacy_dirs() {}
