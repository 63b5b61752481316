/*
 * Prepares a Start: it hands each planned engine a control socket and a profile path, writes the
 * profiles and the session file, and builds the engine's command line. assign_engine_files comes
 * first, because write_start saves the values it has filled in and reads the profile paths by the
 * same index as the plan. remember_receiver works apart from the files: it merges a started
 * receiver into the remembered list in memory and words the change as one line of text.
 */
#include "gui/planner/start.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "gui/planner/profile.hpp"
#include "platform/folders.hpp"
#include "platform/product_folders.hpp"
#include "platform/program.hpp"

namespace launcher {
namespace fs = std::filesystem;

namespace {

// Joins the values that are not empty: a=1, an empty b and c=2 give "a=1, c=2".
std::string pairs(const Values& values) {
    std::string text;
    for (auto& [k, v] : values)
        if (!v.empty()) text += (text.empty() ? "" : ", ") + k + "=" + v;
    return text;
}

std::string caption(const ReceiverProfile& r) {
    return (r.model.empty() ? "" : r.model + " · ") + r.serial;
}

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
        // The socket goes in twice: write_start saves values into the profile, while options
        // carries the same path in memory.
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
            // Listed before save runs, so that a profile left half written by a failed save is
            // removed as well.
            written.push_back(profiles[i]);
            save(profiles[i], plan[i].values);
            ::chmod(profiles[i].c_str(), 0600);
            if (plan[i].options.wideband && !plan[i].options.all_txt.empty())
                platform::create_private_folder(fs::path(plan[i].options.all_txt).parent_path());
        }
        save_session(session_path, session);
    } catch (...) {
        // The error code keeps remove from throwing here, so the first failure is the one passed
        // on.
        std::error_code ec;
        for (auto& path : written) fs::remove(path, ec);
        throw;
    }
}

std::string default_engine() {
    fs::path folder = platform::program_directory();
    return folder.empty() ? "morlithw" : (folder / "morlithw").string();
}

std::vector<std::string> engine_command(const std::string& engine, const std::string& profile) {
    return {engine, "--config", profile, "--no-daemon"};
}

std::optional<std::string> remember_receiver(std::vector<ReceiverProfile>& known_receivers,
                                             const ReceiverProfile& r) {
    auto known = std::find_if(known_receivers.begin(), known_receivers.end(),
                              [&](auto& k) { return k.serial == r.serial; });
    if (known == known_receivers.end()) {
        ReceiverProfile copy = r;
        copy.enabled = false;
        known_receivers.push_back(copy);
        return caption(r) + ": first saved with " + pairs(r.values);
    }
    if (known->values == r.values && known->model == r.model && known->spot == r.spot &&
        known->share == r.share)
        return std::nullopt;
    std::string changes, gone;
    for (auto& [k, v] : r.values) {
        auto old = known->values.find(k);
        // A key that is new but empty counts as no change: it is stored below without being
        // mentioned.
        if (old == known->values.end() ? v.empty() : old->second == v) continue;
        changes += (changes.empty() ? "" : ", ") + k + " '" +
                   (old == known->values.end() ? "" : old->second) + "' -> '" + v + "'";
    }
    for (auto& [k, v] : known->values)
        if (!r.values.count(k)) gone += ", " + k + " '" + v + "' -> (none)";
    // Each removed key begins with a comma and a space, to follow the changes; with no changes
    // before it, those two characters are cut.
    if (changes.empty() && !gone.empty()) gone.erase(0, 2);
    known->values = r.values;
    known->model = r.model;
    known->spot = r.spot;
    known->share = r.share;
    // An empty text, unlike nullopt, means that something was updated which the line does not
    // word, such as the model.
    return changes.empty() && gone.empty() ? std::string() : caption(r) + ": " + changes + gone;
}

}  // namespace launcher
