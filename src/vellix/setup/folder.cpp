/*
 * Makes the service's data folder, clears it of entries that belong to other accounts, sets its
 * owners and modes, and deletes folder trees. Trees are gone through by open descriptors with
 * links not followed, so an entry swapped for a link midway does not lead the work elsewhere. walk
 * is the shared search: check_tree stops it at the first problem, while take_folder moves each
 * problem entry into a folder beside the data folder and goes on. secure_folders then needs no
 * walk, as it sets modes only on a fixed set of names and on the files directly in logs.
 */
#include "vellix/setup/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <vector>

#include "platform/places.hpp"
#include "platform/system.hpp"
#include "vellix/setup/journal.hpp"
#include "vellix/setup/system.hpp"

namespace vellix::setup {

namespace {

// With these flags an open fails on a link or on anything that is not a folder, which spares
// callers a separate check that could be outdated by the time of the open.
constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Owns one descriptor and closes it at the end of the scope, also when an exception passes
// through. A negative value is allowed and stands for a failed open. Copying is off because two
// owners would close the same number twice.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Collects all names before returning, so callers can move or delete entries without disturbing a
// running readdir. A folder that cannot be read gives an empty list, just like an empty one.
std::vector<std::string> entries(int folder) {
    std::vector<std::string> names;
    // closedir closes the descriptor it was given, so it gets a copy and the caller's stays open.
    // The copy shares the read position, hence the rewind before reading.
    int copy = ::dup(folder);
    if (copy < 0) return names;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return names;
    }
    ::rewinddir(dir);
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

std::string who(uid_t uid) { return platform::os::account_name(platform::os::account_id(uid)); }

// Exact to the second, so two runs within one second get the same name; the renames that use it
// refuse to replace what is there.
std::string stamp() { return local_time(".untrusted-%Y%m%d-%H%M%S"); }

// The problem of one entry, looked at without following it.
std::string problem_of(const struct stat& st, const std::string& shown) {
    // The link test comes first: a link is a problem whoever made it.
    if (S_ISLNK(st.st_mode)) return shown + " is a link";
    if (!trusted_owner(platform::os::account_id(st.st_uid))) return shown + " was made by " + who(st.st_uid);
    return {};
}

// Walks a folder's tree. `found` gets each problem entry (its folder, name, path and
// problem) and answers whether to go on; good folders are walked into.
using Found = std::function<bool(int folder, const std::string& name, const std::string& shown, const std::string&)>;

// Returns false once `found` has asked to stop, and each level passes that up at once. Problem
// entries are not walked into, so everything below one goes with it.
bool walk(int folder, const std::string& shown, const Found& found) {
    for (const std::string& name : entries(folder)) {
        std::string child = shown + "/" + name;
        struct stat st {};
        // An entry that vanished since the listing is no problem.
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        std::string problem = problem_of(st, child);
        if (!problem.empty()) {
            if (!found(folder, name, child, problem)) return false;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) continue;
        Fd inner(::openat(folder, name.c_str(), folder_flags));
        // A folder that cannot be opened counts as a problem too, since nothing is known of what
        // it holds.
        if (inner.fd < 0) {
            if (!found(folder, name, child, "cannot read " + child)) return false;
            continue;
        }
        if (!walk(inner.fd, child, found)) return false;
    }
    return true;
}

// No folder of the tree writable by its group or others.
void close_folders(int folder) {
    struct stat st {};
    // Clears only the two write bits and keeps setgid and the like: 02775 becomes 02755.
    if (::fstat(folder, &st) == 0 && (st.st_mode & 022)) ::fchmod(folder, st.st_mode & 07755);
    for (const std::string& name : entries(folder)) {
        // The open itself sorts the entries: files and links fail it and are passed over.
        Fd inner(::openat(folder, name.c_str(), folder_flags));
        if (inner.fd >= 0) close_folders(inner.fd);
    }
}

// Called once for each entry moved, so a folder that exists already is fine, but only if root owns
// it: one that another account put at this name is refused with EPERM. On failure the reason is in
// errno, which is set after the close because close may change it.
int make_aside_folder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    int fd = ::open(path.c_str(), folder_flags);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_uid != 0)) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

[[noreturn]] void fail_on(const std::string& path, int code) {
    throw std::runtime_error("cannot set the modes of " + path + ": " + platform::os::error_text(code));
}

void set_folder(int fd, const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
    if (::fchown(fd, uid, gid) != 0 || ::fchmod(fd, mode) != 0) fail_on(path, errno);
}

// A file directly in `folder`, when present: its owner (uid -1 keeps it) and mode.
void set_file(int folder, const std::string& name, const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
    // O_NONBLOCK keeps the open from hanging on a named pipe with no writer. A missing file or a
    // link fails here and is passed over without an error.
    Fd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0) return;
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (::fchown(file.fd, uid, gid) != 0 || ::fchmod(file.fd, mode) != 0) fail_on(path + "/" + name, errno);
}

// Other accounts of the owner's group: its listed members and those for whom it is
// the primary group, less the owner and the service account.
std::string shared_group_warning(const Owner& owner, gid_t shared) {
    std::vector<std::string> others;
    // Takes each name once, as an account can be both a listed member and have the group as its
    // primary one.
    auto add = [&](const std::string& name) {
        if (name == owner.name || name == service_account) return;
        for (const auto& o : others)
            if (o == name) return;
        others.push_back(name);
    };
    if (const struct group* g = ::getgrgid(shared))
        for (char** member = g->gr_mem; member && *member; ++member) add(*member);
    ::setpwent();
    // The group's member list need not name accounts that have it as their primary group, so the
    // accounts themselves are gone through as well.
    while (const struct passwd* p = ::getpwent())
        if (p->pw_gid == shared) add(p->pw_name);
    ::endpwent();
    if (others.empty()) return {};
    std::string list;
    for (const auto& o : others) list += (list.empty() ? "" : ", ") + o;
    return "warning: the station owner's group is shared with " + list + ", who can read the logs too";
}

}  // namespace

// Gives an empty id when the path cannot be looked at, which trusted_owner answers with false. For
// a link this is the owner of the link, not of its target.
std::string owner_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    return platform::os::account_id(st.st_uid);
}

// Accepts root and the service account. While that account does not exist, only root passes.
bool trusted_owner(const std::string& id) {
    if (id.empty()) return false;
    if (id == "0") return true;
    uid_t uid;
    gid_t gid;
    return find_service_account(uid, gid) && id == platform::os::account_id(uid);
}

// Returns 0 or an errno value instead of throwing, so take_folder can tell EEXIST from a real
// failure.
int create_folder(const std::string& path) {
    uid_t uid;
    gid_t gid;
    if (!find_service_account(uid, gid)) return ENOENT;
    // Made with 0700 and opened up only once the owner is set. The final 0751 lets others pass
    // through to a known name but not list the folder.
    if (::mkdir(path.c_str(), 0700) != 0) return errno;
    Fd fd(::open(path.c_str(), folder_flags));
    if (fd.fd < 0) return errno;
    if (::fchown(fd.fd, uid, gid) != 0 || ::fchmod(fd.fd, 0751) != 0) return errno;
    return 0;
}

std::string check_tree(const std::string& folder) {
    Fd fd(::open(folder.c_str(), folder_flags));
    // A missing folder has no problem; a link or plain file at this path does, as the open refuses
    // it.
    if (fd.fd < 0) return errno == ENOENT ? std::string() : "cannot read " + folder;
    std::string first;
    walk(fd.fd, folder, [&](int, const std::string&, const std::string&, const std::string& problem) {
        first = problem;
        return false;
    });
    return first;
}

// Has three outcomes: a missing folder is made, one that is a link, a file or someone else's is
// moved aside whole and replaced, and one of ours keeps its place while the wrong entries inside
// are moved out. Nothing is deleted in any of them.
void take_folder() {
    uid_t uid;
    gid_t gid;
    service_ids(uid, gid);
    const std::string path = places().data;
    int code = create_folder(path);
    if (code == 0) {
        journal_to_folder(true);
        note("made " + path);
        return;
    }
    if (code != EEXIST) throw std::runtime_error("cannot make " + path + ": " + platform::os::error_text(code));

    struct stat st {};
    std::string problem;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        problem = "it is not a plain folder";
    else if (!trusted_owner(platform::os::account_id(st.st_uid)))
        problem = "it was made by " + who(st.st_uid);
    // Fixed once for the run, so every entry moved lands in the same folder.
    const std::string aside = path + stamp();

    if (!problem.empty()) {
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0)
            throw std::runtime_error(path + " is not Vellix's own (" + problem +
                                     ") and cannot be moved aside: " + platform::os::error_text(errno));
        // Should something appear at the path right after the move, this fails with EEXIST and the
        // call throws instead of using it.
        code = create_folder(path);
        if (code != 0) throw std::runtime_error("cannot make " + path + ": " + platform::os::error_text(code));
        journal_to_folder(true);
        note(path + " was not Vellix's own (" + problem + "): moved aside to " + aside + ", a fresh one made");
        return;
    }

    // A folder of ours: only what is not ours inside it goes aside, into one folder
    // beside it that keeps the entries' places.
    Fd top(::open(path.c_str(), folder_flags));
    if (top.fd < 0) throw std::runtime_error("cannot make " + path + ": " + platform::os::error_text(errno));
    std::vector<std::string> moved;
    walk(top.fd, path, [&](int folder, const std::string& name, const std::string& shown, const std::string& why) {
        // Takes the error as an argument because close calls between the failure and the throw may
        // change errno.
        auto refuse = [&](int error) {
            throw std::runtime_error(shown + " is not Vellix's own (" + why + ") and cannot be moved aside: " +
                                     platform::os::error_text(error));
        };
        // The 1 skips the slash: with the path /d and the entry /d/logs/a/b, this leaves logs/a/b.
        std::string relative = shown.substr(path.size() + 1);
        Fd target(make_aside_folder(aside));
        if (target.fd < 0) refuse(errno);
        // `place` moves down level by level and is closed by hand at each step; the copy leaves
        // `target` to its own destructor.
        int place = ::dup(target.fd);
        // For logs/a/b the loop makes and enters logs, then a, and leaves b as the name to move.
        // Levels made for an earlier entry are simply opened again.
        for (std::size_t slash; (slash = relative.find('/')) != std::string::npos;) {
            std::string part = relative.substr(0, slash);
            relative.erase(0, slash + 1);
            ::mkdirat(place, part.c_str(), 0700);
            int next = ::openat(place, part.c_str(), folder_flags);
            ::close(place);
            if (next < 0) refuse(errno);
            place = next;
        }
        // Moves by the descriptor walk holds, so the source path is not looked up anew. A rename
        // cannot cross file systems, so an entry on another mount is refused here.
        int rc = ::renameat2(folder, name.c_str(), place, relative.c_str(), RENAME_NOREPLACE);
        int error = errno;
        ::close(place);
        if (rc != 0) refuse(error);
        note(why + ": moved aside to " + aside + shown.substr(path.size()));
        return true;
    });
    // Runs after the walk, so the folders moved aside keep their modes.
    close_folders(top.fd);
    journal_to_folder(true);
}

void secure_folders(const Owner& owner) {
    uid_t uid;
    gid_t gid;
    service_ids(uid, gid);
    const std::string path = places().data;
    gid_t shared = gid;
    bool has_owner = !owner.sid.empty() && platform::os::account_group(owner.sid, shared);
    // Whatever a failed lookup left in `shared` is discarded; the service's own group then stands
    // in.
    if (!has_owner) shared = gid;

    ::mkdir(path.c_str(), 0700);
    // The result of mkdir is not checked because this open decides: it works for a new or an
    // existing folder and fails on a link.
    Fd data(::open(path.c_str(), folder_flags));
    if (data.fd < 0) fail_on(path, errno);
    set_folder(data.fd, path, uid, gid, 0751);
    // Owned by root and readable by everyone, unlike the settings file below, which only the
    // service account can open besides root.
    for (const char* name : {"owner", "stay-on-air", "linger"}) set_file(data.fd, name, path, 0, 0, 0644);
    set_file(data.fd, "vellix.json", path, uid, gid, 0600);

    // The sockets' folder is ours to make only where the platform layer puts it in the
    // data folder; otherwise it is the unit's runtime folder, made at each start.
    bool sockets_here = std::filesystem::path(platform::os::service_places().broker_socket).parent_path() ==
                        std::filesystem::path(path) / "run";
    for (const char* name : {"run", "logs"}) {
        if (std::string(name) == "run" && !sockets_here) continue;
        std::string inner = path + "/" + name;
        if (::mkdirat(data.fd, name, 0700) != 0 && errno != EEXIST) fail_on(inner, errno);
        Fd fd(::openat(data.fd, name, folder_flags));
        if (fd.fd < 0) fail_on(inner, errno);
        // With an owner, their group may list and enter the folder; without one, it is closed to
        // all but the service account and root.
        set_folder(fd.fd, inner, uid, shared, has_owner ? 0750 : 0700);
        if (std::string(name) == "logs")
            for (const std::string& file : entries(fd.fd))
                set_file(fd.fd, file, inner, static_cast<uid_t>(-1), shared, 0640);
    }
    note("folder rules set on " + path);
    if (has_owner) {
        std::string warning = shared_group_warning(owner, shared);
        if (!warning.empty()) note_problem("folder modes", warning);
    }
}

// Errors inside the tree are passed over, and the last rmdir gives the answer: it fails if
// anything is left. A missing path gives false as well.
bool remove_tree(const std::string& folder) {
    std::function<void(int)> empty_out = [&](int fd) {
        for (const std::string& name : entries(fd)) {
            struct stat st {};
            // A link to a folder is not taken for a folder here: the link is deleted and its
            // target left alone.
            if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                Fd inner(::openat(fd, name.c_str(), folder_flags));
                if (inner.fd >= 0) empty_out(inner.fd);
                ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
            } else {
                ::unlinkat(fd, name.c_str(), 0);
            }
        }
    };
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return ::unlink(folder.c_str()) == 0;
    Fd top(::open(folder.c_str(), folder_flags));
    if (top.fd >= 0) empty_out(top.fd);
    return ::rmdir(folder.c_str()) == 0;
}

}  // namespace vellix::setup
