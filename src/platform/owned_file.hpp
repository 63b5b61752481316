#pragma once
// The files a program keeps for its user (logs, journals, databases, pictures, pid and lock
// files). Another account may have planted a link, a FIFO or a file of its own at the path:
// such a file is never followed, never waited on and never written.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// open(2) with O_NOFOLLOW, O_NONBLOCK, O_CLOEXEC and O_NOCTTY added; non-blocking is cleared
// again once open, so a FIFO or device at the path can never hold the caller. The descriptor
// is kept only when it is a regular file owned by this account; O_TRUNC is applied after that
// check, so a refused file is left as it was. -1 with errno set: ELOOP for a link, ENXIO or
// EINVAL for anything not a regular file, EPERM for a file of another account.
int open_owned(const std::string& path, int flags, unsigned mode = 0600);
// The reason for a failed open_owned in words ("it is a symbolic link", "it is not a regular
// file", "it belongs to another account", else the system's text).
std::string open_owned_error(int error);
// True when open_owned failed because of what sits at the path (link, not a regular file,
// another account's file) rather than a system error.
bool open_owned_refused(int error);

// Appends `bytes` at the end of `fd` (opened O_RDWR | O_APPEND) while the caller holds the
// file's lock. A last line torn by a writer that died or ran out of space is ended with
// `line_end` first, so the new lines stand on their own; a write that fails is cut back off.
// 0, or the errno of the failure.
int append_whole_lines(int fd, std::string_view bytes, std::string_view line_end);

// The whole file, opened as open_owned does, when it holds at most `limit` bytes;
// nullopt (errno set, EFBIG when longer) otherwise.
std::optional<std::string> read_owned_file(const std::string& path, std::size_t limit);

// The same for a reference file any account may provide (an installed data file): links are
// followed, but it must be a regular file, and a FIFO never holds the caller.
std::optional<std::string> read_regular_file(const std::string& path, std::size_t limit);

// Writes `text` to `path` + ".part" (any old part removed first, the new one created
// exclusively) and moves it over `path`. False with errno set on failure.
bool replace_owned_file(const std::string& path, std::string_view text, unsigned mode = 0600);

// A settings file of this account's own: its missing folders made owner-only
// (create_private_folder) and the file replaced owner-only (0600), whatever the umask.
// False with errno set on failure.
bool write_private_file(const std::string& path, std::string_view text);

// Why `folder` (a link followed) is no place for this account's files: "it is not a
// folder", "it belongs to another account" or "others can write in it"; empty when it is fine.
// With `repair`, a folder of this account that others can write in is closed to their
// writing instead (`repaired` then set) and counts as fine.
std::string own_folder_problem(const std::filesystem::path& folder, bool repair = false, bool* repaired = nullptr);

}  // namespace platform
