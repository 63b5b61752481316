#include "gui/planner/start.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "gui/planner/profile.hpp"
#include "platform/folders.hpp"
#include "platform/product_folders.hpp"

namespace launcher {
namespace fs = std::filesystem;

namespace {

// Made owner-only; one left open by an older version is closed now.
void private_folder(const fs::path& folder) {
    platform::create_private_folder(folder);
    ::chmod(folder.c_str(), 0700);
}

}  // namespace

std::vector<std::string> assign_engine_files(std::vector<ReceiverLaunch>& plan, long gui_pid) {
    std::vector<std::string> profiles;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        EngineFiles files = engine_files(gui_pid, i);
        plan[i].values["audio-control"] = files.control_socket;
        plan[i].options.audio_control = files.control_socket;
        profiles.push_back(files.profile);
    }
    return profiles;
}

void write_start(const std::vector<ReceiverLaunch>& plan, const std::vector<std::string>& profiles,
                 const SessionProfile& session, const std::string& session_path) {
    std::vector<std::string> written;
    try {
        remove_leftovers_of_gone_programs();
        const fs::path sockets = state_path(platform::control_socket_folder_name);
        private_folder(sockets);
        private_folder(sockets.parent_path());
        for (std::size_t i = 0; i < plan.size(); ++i) {
            written.push_back(profiles[i]);
            save(profiles[i], plan[i].values);
            ::chmod(profiles[i].c_str(), 0600);
            if (plan[i].options.wideband && !plan[i].options.all_txt.empty())
                platform::create_private_folder(fs::path(plan[i].options.all_txt).parent_path());
        }
        save_session(session_path, session);
    } catch (...) {
        std::error_code ec;
        for (auto& path : written) fs::remove(path, ec);
        throw;
    }
}

}  // namespace launcher
