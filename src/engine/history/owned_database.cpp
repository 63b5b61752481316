#include "engine/history/owned_database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/owned_file.hpp"

namespace history {

namespace {

// While a pinned open runs on this thread, the file sqlite opens for the main database
// must be this device and inode. Other threads and other opens are untouched.
struct Pin {
    bool active = false;
    bool seen = false;
    dev_t device = 0;
    ino_t inode = 0;
};
thread_local Pin pin;

// sqlite calls its "open" entry as open(path, flags, mode).
using OpenCall = int (*)(const char*, int, int);
OpenCall real_open = nullptr;

bool is_side_file(const char* path) {
    std::size_t n = std::strlen(path);
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        std::size_t k = std::strlen(suffix);
        if (n >= k && std::strcmp(path + n - k, suffix) == 0) return true;
    }
    return false;
}

int pinned_open(const char* path, int flags, int mode) {
    int fd = real_open(path, flags, mode);
    // Every open of the main file while pinned is checked, read-only fall-backs included.
    if (fd < 0 || !pin.active || is_side_file(path)) return fd;
    pin.seen = true;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_dev != pin.device || st.st_ino != pin.inode) {
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

// sqlite's unix layer reads its "open" call through a table that may be replaced; doing
// it before main keeps the replacement clear of other threads' sqlite use.
struct InstallPinnedOpen {
    InstallPinnedOpen() {
        sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
        if (!vfs || vfs->iVersion < 3 || !vfs->xGetSystemCall || !vfs->xSetSystemCall) return;
        auto current = reinterpret_cast<OpenCall>(vfs->xGetSystemCall(vfs, "open"));
        if (!current) return;
        real_open = current;
        if (vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&pinned_open)) != SQLITE_OK)
            real_open = nullptr;
    }
};
const InstallPinnedOpen install_pinned_open;

}  // namespace

int open_state_file(const std::filesystem::path& path) {
    std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        bool made = std::filesystem::create_directories(parent, ec);
        if (made) ::chmod(parent.c_str(), 0700);
    }
    return platform::open_owned(path.string(), O_WRONLY | O_CREAT, 0600);
}

bool owned_regular_file(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

int open_same_file(int fd, const std::string& path, sqlite3** db, int flags) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *db = nullptr;
        return SQLITE_CANTOPEN;
    }
    if (!real_open) {
        // No replaceable open call: compare afterwards by path, the best left to do.
        int rc = sqlite3_open_v2(path.c_str(), db, flags, nullptr);
        struct stat now {};
        if (rc == SQLITE_OK && (::stat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino))
            rc = SQLITE_CANTOPEN;
        return rc;
    }
    pin = Pin{true, false, st.st_dev, st.st_ino};
    int rc = sqlite3_open_v2(path.c_str(), db, flags, nullptr);
    bool seen = pin.seen;
    pin = Pin{};
    if (rc == SQLITE_OK && !seen) {
        // sqlite reused a descriptor it already held for this path; check the path.
        struct stat now {};
        if (::stat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
            rc = SQLITE_CANTOPEN;
    }
    return rc;
}

}  // namespace history
