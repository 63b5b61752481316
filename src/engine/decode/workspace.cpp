/*
 * Chooses where work folders live, creates them and deletes them again. The process id in a
 * folder's name is what later lets remove_stale_work_folders() tell whether its maker still runs.
 * Deletion goes through open folder descriptors and names relative to them, so a link is itself
 * removed while its target is left alone. Failures while deleting are passed over; only creation
 * reports them by exception.
 */
#include "engine/decode/workspace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/options.hpp"
#include "engine/core/state_paths.hpp"
#include "platform/folders.hpp"

namespace fs = std::filesystem;

namespace {

const std::string prefix = "morlith-decode-";

// The entry names of an open folder, without "." and ".."; none when it cannot be read.
std::vector<std::string> entry_names(int folder) {
    // closedir() closes the descriptor given to fdopendir(), and the caller still needs its own.
    // The copy shares the read position, so listing the same descriptor a second time would start
    // at the end.
    int copy = ::dup(folder);
    if (copy < 0) return {};
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return {};
    }
    // All names are collected before the caller deletes anything, so removals cannot disturb the
    // directory read.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// Removes the entries of an open folder, depth first, never following links.
void empty_folder(int folder) {
    for (const auto& name : entry_names(folder)) {
        struct stat st {};
        // An entry that cannot be examined stays, and removing the folder around it then fails
        // quietly.
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            int inner = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (inner < 0) continue;
            empty_folder(inner);
            ::close(inner);
            ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(folder, name.c_str(), 0);
        }
    }
}

// Removes `name` inside `parent` when it is a real folder; with `owned`, only when this
// user owns it.
void remove_folder_at(int parent, const std::string& name, bool owned) {
    int folder = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return;
    struct stat st {};
    // Checks the opened folder itself, not whatever the name may refer to by now.
    if (::fstat(folder, &st) == 0 && (!owned || st.st_uid == ::geteuid())) {
        // The folder must be emptied first, as AT_REMOVEDIR only removes empty ones.
        empty_folder(folder);
        ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    }
    ::close(folder);
}

bool process_running(pid_t pid) {
    // Signal 0 delivers nothing and only tests whether the process can be signalled.
    if (::kill(pid, 0) == 0) return true;
    return errno == EPERM;  // exists, belongs to someone else
}

}  // namespace

fs::path work_parent(const Options& options) {
    if (!options.work_dir.empty()) return fs::absolute(options.work_dir);
    // An exception from finding or creating the state folder is not fatal; the runtime folder is
    // tried next, then the system's temporary folder.
    try {
        fs::path work = user_state_file("work");
        platform::create_private_folder(work);
        std::error_code ec;
        if (fs::is_directory(work, ec)) return work;
    } catch (const std::exception&) {
    }
    fs::path runtime = platform::private_runtime_folder();
    return runtime.empty() ? fs::temp_directory_path() : runtime;
}

void remove_stale_work_folders(const fs::path& parent) {
    int folder = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return;
    const pid_t own = ::getpid();
    for (const auto& name : entry_names(folder)) {
        if (name.rfind(prefix, 0) != 0) continue;
        // "morlith-decode-4321-k3x9qa" is cut to "4321-k3x9qa" and then to "4321".
        std::string id = name.substr(prefix.size());
        id = id.substr(0, id.find('-'));
        // Digits only and at most ten of them, so std::stoull can neither reject the text nor
        // overflow.
        if (id.empty() || id.size() > 10 || id.find_first_not_of("0123456789") != std::string::npos) continue;
        unsigned long long pid = std::stoull(id);
        if (pid == static_cast<unsigned long long>(own)) continue;
        // kill() takes pid 0 to mean the caller's own process group, and larger values do not fit
        // a pid, so neither is asked about; such folders count as stale.
        if (pid > 0 && pid <= 0x7fffffff && process_running(static_cast<pid_t>(pid))) continue;
        remove_folder_at(folder, name, true);
    }
    ::close(folder);
}

fs::path create_work_folder(const fs::path& parent) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string base = (parent / (prefix + std::to_string(::getpid()) + "-")).string();
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = base;
        for (int i = 0; i < 6; ++i) candidate.push_back(alphabet[random() % 36]);
        // mkdir() fails on an existing name, so success proves the folder is new. Only that
        // collision is worth another random suffix; other errors end the loop at once.
        if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
        if (errno != EEXIST)
            throw std::runtime_error(std::string("Create decoder workspace: ") + std::strerror(errno));
    }
    throw std::runtime_error(std::string("Create decoder workspace: ") + std::strerror(EEXIST));
}

void remove_work_folder(const fs::path& folder) {
    if (folder.empty()) return;
    fs::path parent = folder.parent_path();
    // A bare folder name has an empty parent, which stands for the current directory.
    int p = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (p < 0) return;
    remove_folder_at(p, folder.filename().string(), false);
    ::close(p);
}
