/*
 * Opens, reads, appends to and replaces files while checking what really sits at the path.
 * open_owned opens without waiting and hands the descriptor to checked, which tests type and owner
 * on the open file, so that a swap of the name in between changes nothing. Reading and replacing
 * build on it, and append_whole_lines works on a descriptor its caller has opened and locked.
 * Failures travel in errno, or as a returned errno or text, so errno is put back after each
 * cleanup that could change it.
 */
#include "platform/owned_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/folders.hpp"

namespace platform {

namespace {

// Non-blocking was only for the open: reads and writes wait as usual.
int blocking(int fd) {
    int now = ::fcntl(fd, F_GETFL);
    if (now >= 0) ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
    return fd;
}

// Takes over `fd`: it is closed on refusal and returned on success. For a failed open, errno is
// still the one open set.
int checked(int fd, int flags) {
    if (fd < 0) return -1;
    struct stat st {};
    int error = 0;
    // The tests run in this order, and the emptying comes last, only for a descriptor opened for
    // writing.
    if (::fstat(fd, &st) != 0) error = errno;
    else if (!S_ISREG(st.st_mode)) error = EINVAL;
    else if (st.st_uid != ::geteuid()) error = EPERM;
    else if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY && ::ftruncate(fd, 0) != 0) error = errno;
    if (error != 0) {
        ::close(fd);
        errno = error;
        return -1;
    }
    return blocking(fd);
}

// O_NOFOLLOW concerns the last part of the path only; links among its folders are still followed.
constexpr int added = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

}  // namespace

int open_owned(const std::string& path, int flags, unsigned mode) {
    // Truncating waits for the checks: a file that fails them keeps its content.
    return checked(::open(path.c_str(), (flags & ~O_TRUNC) | added, static_cast<mode_t>(mode)), flags);
}

std::string open_owned_error(int error) {
    switch (error) {
        case ELOOP: return "it is a symbolic link";
        // EINVAL is what checked sets; ENXIO comes from open itself, for instance for a FIFO
        // without a reader opened for writing.
        case EINVAL:
        case ENXIO: return "it is not a regular file";
        case EPERM: return "it belongs to another account";
        default: return std::strerror(error);
    }
}

// Keep these four codes in step with the texts in open_owned_error.
bool open_owned_refused(int error) { return error == ELOOP || error == EINVAL || error == ENXIO || error == EPERM; }

int append_whole_lines(int fd, std::string_view bytes, std::string_view line_end) {
    if (bytes.empty()) return 0;
    // The caller's lock keeps every other writer out, so the end found now stays the end.
    off_t before = ::lseek(fd, 0, SEEK_END);
    std::string torn;
    // Starts as a line feed, but counts only when pread has read a byte; an empty file gets no
    // extra line end.
    char last = '\n';
    if (!line_end.empty() && before > 0 && ::pread(fd, &last, 1, before - 1) == 1 && last != line_end.back())
        torn = line_end;
    auto write_all = [fd](std::string_view part) {
        std::size_t done = 0;
        while (done < part.size()) {
            ssize_t n = ::write(fd, part.data() + done, part.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // A write of 0 bytes becomes EIO, as trying again could loop forever.
            if (n <= 0) return n < 0 ? errno : EIO;
            done += static_cast<std::size_t>(n);
        }
        return 0;
    };
    int error = write_all(torn);
    if (error == 0) error = write_all(bytes);
    // The cut goes back to the old end, so the added line end goes too: a 100-byte file with a
    // torn last line that grew to 120 is 100 bytes again.
    if (error != 0 && before >= 0) {
        // A half line would be glued onto by the next writer: take it back.
        while (::ftruncate(fd, before) != 0 && errno == EINTR) {
        }
    }
    return error;
}

namespace {

// Takes over `fd` and closes it. A negative one passes straight through with the errno of the
// failed open.
std::optional<std::string> read_whole(int fd, std::size_t limit) {
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[65536];
    int error = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        // Tested before appending: a file of exactly `limit` bytes passes, one byte more gives
        // EFBIG.
        if (text.size() + static_cast<std::size_t>(n) > limit) {
            error = EFBIG;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (error == 0) return text;
    errno = error;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> read_owned_file(const std::string& path, std::size_t limit) {
    return read_whole(open_owned(path, O_RDONLY), limit);
}

// Unlike open_owned, neither O_NOFOLLOW nor an owner test applies here.
std::optional<std::string> read_regular_file(const std::string& path, std::size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        errno = EINVAL;
        fd = -1;
    }
    return read_whole(fd >= 0 ? blocking(fd) : fd, limit);
}

bool replace_owned_file(const std::string& path, std::string_view text, unsigned mode) {
    const std::string part = path + ".part";
    // Whatever sits at the part's name (a planted link too) goes, and a new file is made.
    if (::unlink(part.c_str()) != 0 && errno != ENOENT) return false;
    // O_EXCL makes the open fail if something appeared at the name since the unlink.
    int fd = open_owned(part, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0) return false;
    std::size_t done = 0;
    int error = ::fchmod(fd, mode) == 0 ? 0 : errno;  // the mode asked for, not the umask's
    while (error == 0 && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // close can report a write error that was held back, so it counts before the rename.
    if (::close(fd) != 0 && error == 0) error = errno;
    // The rename swaps the name in one step: readers find the old file or the whole new one. A
    // link at `path` is itself replaced, not followed.
    if (error == 0 && ::rename(part.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(part.c_str());
        errno = error;
        return false;
    }
    return true;
}

bool write_private_file(const std::string& path, std::string_view text) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty() && !create_private_folder(parent)) {
        // Gives the caller a reason even when the folder step failed without setting errno.
        if (errno == 0) errno = ENOTDIR;
        return false;
    }
    return replace_owned_file(path, text, 0600);
}

std::string own_folder_problem(const std::filesystem::path& folder, bool repair, bool* repaired) {
    if (repaired) *repaired = false;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "it is not a folder";
    if (st.st_uid != ::geteuid()) return "it belongs to another account";
    if ((st.st_mode & 022) == 0) return {};
    if (!repair) return "others can write in it";
    // 07755 clears just the two write bits in 022: 0775 becomes 0755, and the special bits stay.
    if (::chmod(folder.c_str(), st.st_mode & 07755) != 0) return "others can write in it";
    if (repaired) *repaired = true;
    return {};
}

}  // namespace platform
