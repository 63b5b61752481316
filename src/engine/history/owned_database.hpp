#pragma once
// Shared sqlite files of the spotter (history, spot de-duplication) are checked on an
// open descriptor: a regular file owned by this user. The database connection must then
// hold that very file, not whatever the path names a moment later.
#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace history {

// Creates the parent folder and its missing ancestors (the parent gets 0700 when it had
// to be made), then opens the file write-only, created 0600 when missing, as
// platform::open_owned does. Returns the descriptor, or -1 with errno set.
int open_state_file(const std::filesystem::path& path);

// True when the descriptor is a regular file owned by the effective user.
bool owned_regular_file(int fd);

// sqlite3_open_v2 of `path` that succeeds only when sqlite's own descriptor of the main
// database is the same file as `fd` (device and inode); otherwise SQLITE_CANTOPEN.
// The handle is returned as sqlite3_open_v2 returns it (it may be set on failure).
int open_same_file(int fd, const std::string& path, sqlite3** db, int flags);

}  // namespace history
