#include "platform/folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/product_folders.hpp"

namespace platform {
namespace fs = std::filesystem;

namespace {

fs::path absolute_variable(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return {};
    fs::path p(v);
    return p.is_absolute() ? p : fs::path();
}

fs::path find_folder(const char* variable, const char* xdg, const char* below_home) {
    if (auto p = absolute_variable(variable); !p.empty()) return p;
    if (auto p = absolute_variable(xdg); !p.empty()) return p;
    if (auto home = absolute_variable("HOME"); !home.empty()) return home / below_home;
    throw std::runtime_error(std::string("Cannot determine the ") + variable + " folder");
}

}  // namespace

fs::path local_data_folder() { return find_folder("LOCALAPPDATA", "XDG_STATE_HOME", ".local/state"); }

fs::path roaming_data_folder() { return find_folder("APPDATA", "XDG_CONFIG_HOME", ".config"); }

fs::path program_data_folder() {
    if (auto p = absolute_variable("PROGRAMDATA"); !p.empty()) return p;
    return "/etc";
}

bool is_private_folder(const fs::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool create_private_folder(const fs::path& folder) {
    std::error_code ec;
    if (folder.empty()) return false;
    if (!fs::exists(folder, ec)) {
        const fs::path parent = folder.parent_path();
        if (!parent.empty() && parent != folder && !create_private_folder(parent)) return false;
        // mkdir's mode only loses bits to the umask, and 0700 has none others could lose.
        if (::mkdir(folder.c_str(), 0700) == 0) ::chmod(folder.c_str(), 0700);
    }
    return fs::is_directory(folder, ec);
}

fs::path private_runtime_folder() {
    // The user's runtime folder (made by the system, no other user can pre-create it):
    // $XDG_RUNTIME_DIR, else /run/user/<uid>; only when it is ours and closed to others.
    const std::string uid = std::to_string(::geteuid());
    for (fs::path runtime : {absolute_variable("XDG_RUNTIME_DIR"), fs::path("/run/user/" + uid)}) {
        if (runtime.empty() || !is_private_folder(runtime)) continue;
        fs::path folder = runtime / spotter_folder_name;
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) continue;
        if (is_private_folder(folder)) return folder;
    }
    // Else one fixed place per user in /tmp.
    fs::path folder = fs::path("/tmp") / (std::string(spotter_folder_name) + "-" + uid);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
    // Someone else's folder or a link planted in /tmp is never used.
    return is_private_folder(folder) ? folder : fs::path();
}

}  // namespace platform
