#include "engine/core/state_paths.hpp"

#include <iostream>
#include <stdexcept>

#include "platform/folders.hpp"
#include "platform/product_folders.hpp"
#include "platform/owned_file.hpp"

namespace {

std::filesystem::path state_path() { return platform::spotter_state_folder(); }

}  // namespace

std::string state_folder() { return state_path().string(); }

std::string user_state_file(const std::string& name) { return (state_path() / name).string(); }

std::string default_state_file(const std::string& name) { return user_state_file(name); }

std::string default_pid_file() { return user_state_file("morlith.pid"); }

void prepare_state_folder() {
    const std::filesystem::path folder = state_path();
    if (!platform::create_private_folder(folder))
        throw std::runtime_error("State path is not a directory: " + folder.string());
    bool repaired = false;
    std::string problem = platform::own_folder_problem(folder, true, &repaired);
    if (!problem.empty()) throw std::runtime_error("The state folder " + folder.string() + " cannot be used: " + problem);
    if (repaired)
        std::cerr << "The state folder " << folder.string()
                  << " was open to other accounts' writing; it is now closed to them\n";
}

void adopt_legacy_dirs() {}
