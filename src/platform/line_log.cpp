#include "platform/line_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/owned_file.hpp"

namespace platform {

namespace {

// The byte every writer of the station's line logs locks, far beyond any data; the log
// trimming of the desktop program takes it too.
constexpr off_t lock_byte = 0x7FFFFFFFFFFFFFFE;

bool lock(int fd, short type) {
    struct flock byte {};
    byte.l_type = type;
    byte.l_whence = SEEK_SET;
    byte.l_start = lock_byte;
    byte.l_len = 1;
    int rc;
    do rc = ::fcntl(fd, type == F_UNLCK ? F_OFD_SETLK : F_OFD_SETLKW, &byte);
    while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// Whole lines written at a time, so that a little room takes some of what waits.
constexpr std::size_t piece_bytes = 64 << 10;

}  // namespace

LineLog::~LineLog() { close(); }

void LineLog::open(const std::string& path, std::size_t limit) {
    close();
    path_ = path;
    limit_ = limit;
    reopen();
    rotate_when_full();
}

void LineLog::rotate_when_full() {
    struct stat held {};
    if (limit_ == 0 || fd_ < 0 || ::fstat(fd_, &held) != 0 ||
        static_cast<std::size_t>(held.st_size) < limit_)
        return;
    // The full file becomes the one predecessor; the lines go on in a new file at the path.
    if (::rename(path_.c_str(), (path_ + ".old").c_str()) == 0) reopen();
}

void LineLog::close() {
    if (!path_.empty()) flush();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    path_.clear();
    limit_ = 0;
    waiting_.clear();
    lost_ = 0;
}

bool LineLog::reopen() {
    if (fd_ >= 0) {
        struct stat named {}, held {};
        if (::stat(path_.c_str(), &named) == 0 && ::fstat(fd_, &held) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino)
            return true;
        ::close(fd_);  // deleted or moved away: the path gets a file again
        fd_ = -1;
    }
    // The lines name the station: the file is its owner's alone, also one an older version made.
    fd_ = open_owned(path_, O_RDWR | O_APPEND | O_CREAT, 0600);
    if (fd_ >= 0) ::fchmod(fd_, 0600);
    return fd_ >= 0;
}

void LineLog::write(std::string_view line) {
    if (path_.empty()) return;
    waiting_.append(line);
    waiting_ += '\n';
    while (waiting_.size() > most_waiting) {
        waiting_.erase(0, waiting_.find('\n') + 1);
        ++lost_;
    }
    flush();
}

void LineLog::retry() {
    if (!path_.empty()) flush();
}

bool LineLog::flush() {
    if (waiting_.empty() && lost_ == 0) return true;
    if (!reopen()) return false;
    const bool locked = lock(fd_, F_WRLCK);
    bool all = true;
    if (lost_ > 0) {
        const std::string note = std::string("(").append(std::to_string(lost_)).append(" lines of this log were lost while there was no room for them)\n");
        if (append_whole_lines(fd_, note, "\n") == 0) lost_ = 0;
        else all = false;
    }
    std::size_t done = 0;
    while (all && done < waiting_.size()) {
        std::size_t end = done + piece_bytes;
        if (end >= waiting_.size()) {
            end = waiting_.size();
        } else {
            const std::size_t last = waiting_.rfind('\n', end - 1);
            end = last == std::string::npos || last < done ? waiting_.find('\n', done) + 1 : last + 1;
        }
        if (append_whole_lines(fd_, std::string_view(waiting_).substr(done, end - done), "\n") != 0) {
            all = false;
            break;
        }
        done = end;
    }
    waiting_.erase(0, done);
    if (locked) lock(fd_, F_UNLCK);
    rotate_when_full();
    return all;
}

}  // namespace platform
