/*
 * Cuts the old head off a line log without replacing the file. trim_log opens it and trim_open
 * does the work under both locks: it finds the first dated line, narrows down where the limit
 * falls by halving, walks from there to the exact line, then moves the tail to the front through a
 * temporary file and truncates. walk and log_line_time serve all three searches. The halving
 * relies on the stamps rising through the file.
 */
#include "gui/support/trim_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <vector>

namespace launcher {
namespace {

// piece_size is both walk's read window and the gap at which the halving stops; move_size is the
// copy buffer.
constexpr std::size_t piece_size = 65536;
constexpr std::size_t move_size = 4 * 1024 * 1024;
// One below the largest signed 64-bit offset, so the lock never covers log data.
constexpr off_t lock_byte = 0x7FFFFFFFFFFFFFFE;

ssize_t read_at(int fd, char* data, std::size_t size, off_t at) {
    ssize_t n;
    do n = ::pread(fd, data, size, at);
    while (n < 0 && errno == EINTR);
    return n;
}

// pwrite may write less than asked, so this goes on from where it stopped; a zero-byte write
// counts as failure rather than looping forever.
bool write_at(int fd, const char* data, std::size_t size, off_t at) {
    while (size > 0) {
        ssize_t n = ::pwrite(fd, data, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
        at += n;
    }
    return true;
}

// Both locks the engines take for an append: the one-byte lock of ALL.TXT and the whole
// file lock of the signal journal. Released with the descriptor.
bool lock(int fd) {
    int rc;
    do rc = ::flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return false;
    struct flock byte {};
    // The empty braces also zeroed l_pid, which F_OFD_SETLKW requires; otherwise the call fails
    // with EINVAL.
    byte.l_type = F_WRLCK;
    byte.l_whence = SEEK_SET;
    byte.l_start = lock_byte;
    byte.l_len = 1;
    do rc = ::fcntl(fd, F_OFD_SETLKW, &byte);
    while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// Walks the lines that start in [from, stop): from the first line after the first line
// feed at or after `from` (from the start when `from` is 0). `judge` gets each line's start
// and time (0 undated) and answers true to stop there. -1 read error, 1 stopped, 0 ran out.
int walk(int fd, off_t from, off_t stop, off_t size, std::vector<char>& piece,
         const std::function<bool(off_t, double)>& judge) {
    off_t pos = from;
    bool at_start = from == 0;
    while (pos < size && pos < stop) {
        std::size_t want = static_cast<std::size_t>(std::min<off_t>(piece_size, size - pos));
        ssize_t got = read_at(fd, piece.data(), want, pos);
        if (got < 0) return -1;
        if (got == 0) break;
        std::size_t n = static_cast<std::size_t>(got);
        const char* data = piece.data();
        std::size_t line = 0;
        // A start in mid-file may fall inside a line, whose remainder must not be read as a stamp,
        // so everything up to the first line feed is skipped.
        if (!at_start) {
            const void* lf = std::memchr(data, '\n', n);
            if (!lf) {
                pos += static_cast<off_t>(n);
                continue;
            }
            line = static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1;
        }
        bool last_piece = pos + static_cast<off_t>(n) >= size;
        for (;;) {
            const void* lf = line < n ? std::memchr(data + line, '\n', n - line) : nullptr;
            if (!lf) break;
            std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
            if (judge(pos + static_cast<off_t>(line), log_line_time(data + line, data + end)))
                return 1;
            line = end + 1;
        }
        // The file's last line may lack its line feed; it is judged all the same.
        if (line < n && last_piece) {
            if (judge(pos + static_cast<off_t>(line), log_line_time(data + line, data + n)))
                return 1;
            return 0;
        }
        if (line == 0) {
            // No line feed in a whole piece: that line is never judged.
            pos += static_cast<off_t>(n);
            at_start = false;
        } else {
            // The piece ended inside a line, so the next read begins at that line's start and sees
            // it whole: with the last line feed at 65499, the next read starts 65500 bytes on.
            pos += static_cast<off_t>(line);
            at_start = true;
        }
    }
    return 0;
}

// The tail [cut, size) copied aside first, so a failure leaves the file as it was.
int stage_tail(int fd, off_t cut, off_t size, const std::string& path, std::vector<char>& buffer) {
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) folder = ".";
    // An unnamed file vanishes when closed. Where the file system lacks O_TMPFILE, a named one is
    // made and unlinked at once, to the same effect. The caller closes the returned descriptor.
    int tmp = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (tmp < 0) {
        std::string name = (folder / ".trim-XXXXXX").string();
        tmp = ::mkostemp(name.data(), O_CLOEXEC);
        if (tmp < 0) return -1;
        ::unlink(name.c_str());
    }
    off_t done = 0;
    while (cut + done < size) {
        std::size_t want = static_cast<std::size_t>(std::min<off_t>(move_size, size - cut - done));
        ssize_t n = read_at(fd, buffer.data(), want, cut + done);
        if (n <= 0 || !write_at(tmp, buffer.data(), static_cast<std::size_t>(n), done)) {
            ::close(tmp);
            return -1;
        }
        done += n;
    }
    return tmp;
}

std::int64_t trim_open(int fd, const std::string& path, double limit) {
    if (!lock(fd)) return 0;
    struct stat st {};
    // The size is read under the locks, so appends that take them cannot change it during the
    // trim. Empty files and those of 2 GiB or more are left alone.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 ||
        st.st_size >= 2147483648LL)
        return 0;
    const off_t size = st.st_size;
    std::vector<char> piece(piece_size);

    // The lambda keeps the first non-zero time and stops the walk. A file with no dated line, or
    // with a read error, is not touched.
    double head = 0;
    if (walk(fd, 0, size, size, piece,
             [&](off_t, double t) { return t != 0 && (head = t, true); }) != 1)
        return 0;
    if (head >= limit) return 0;

    // low is 0 or a place whose next dated line is older than the limit. For 1048576 bytes the
    // steps are 524288, 262144, 131072 and 65536, so four probes leave at most one piece between
    // low and high.
    off_t low = 0;
    if (size > static_cast<off_t>(piece_size)) {
        off_t high = size, step = size;
        for (;;) {
            step /= 2;
            off_t middle = low + step;
            double found = 0;
            int r = walk(fd, middle, std::min<off_t>(middle + piece_size, size), size, piece,
                         [&](off_t, double t) { return t != 0 && (found = t, true); });
            if (r == 1 && found < limit) {
                low = middle;
                step = high - middle;
            } else {
                // A probe that finds no date or cannot read also lands here: low moves only on
                // proof, at the price of a longer final walk.
                high = middle;
            }
            if (step <= static_cast<off_t>(piece_size)) break;
        }
    }

    // If no line reaches the limit, cut stays at the end and the file becomes empty. Undated lines
    // before the cut go with the old head; those after it stay.
    off_t cut = size;
    int r = walk(fd, low, size, size, piece, [&](off_t start, double t) {
        if (t != 0 && t >= limit) {
            cut = start;
            return true;
        }
        return false;
    });
    if (r < 0 || cut == 0) return 0;

    std::vector<char> buffer(move_size);
    off_t kept = size - cut;
    if (kept > 0) {
        int tail = stage_tail(fd, cut, size, path, buffer);
        if (tail < 0) return 0;
        off_t moved = 0;
        bool whole = true;
        while (moved < kept) {
            std::size_t want = static_cast<std::size_t>(std::min<off_t>(move_size, kept - moved));
            ssize_t n = read_at(tail, buffer.data(), want, moved);
            if (n <= 0 || !write_at(fd, buffer.data(), static_cast<std::size_t>(n), moved)) {
                whole = false;
                break;
            }
            moved += n;
        }
        ::close(tail);
        if (!whole) return 0;
    }
    // With size 1000 and cut 700, the last 300 bytes now stand at the front and the rest is
    // dropped. The inode is unchanged, so a writer that has the log open stays on the same file.
    if (::ftruncate(fd, kept) != 0) return 0;
    return cut;
}

}  // namespace

double log_line_time(const char* begin, const char* end) {
    const std::size_t length = static_cast<std::size_t>(end - begin);
    std::size_t at = 0;
    bool short_form;
    // For a record opening with a brace, six characters are skipped, which moves the underscore of
    // the short form from index 6 to 12.
    if (length > 0 && begin[0] == '{' && length > 6) {
        at = 6;
        short_form = length > 12 && begin[12] == '_';
    } else {
        short_form = length > 6 && begin[6] == '_';
    }
    const int wanted = short_form ? 12 : 14;
    int digits[14];
    // Separators are passed over: "240315_123045" and "2024-03-15 12:30:45Z" both give 1710505845.
    // Only the first 32 characters are searched.
    int count = 0;
    for (; at < length && at < 32 && count < wanted; ++at)
        if (begin[at] >= '0' && begin[at] <= '9') digits[count++] = begin[at] - '0';
    if (count < wanted) return 0;
    auto two = [&](int i) { return digits[i] * 10 + digits[i + 1]; };
    std::tm t{};
    int k = 0;
    if (short_form) {
        t.tm_year = 2000 + two(0) - 1900;
        k = 2;
    } else {
        t.tm_year = digits[0] * 1000 + digits[1] * 100 + two(2) - 1900;
        k = 4;
    }
    int month = two(k), day = two(k + 2), hour = two(k + 4), minute = two(k + 6),
        second = two(k + 8);
    // Second 60 is let through for leap seconds; timegm carries it into the next minute.
    if (hour > 23 || minute > 59 || second > 60 || month < 1 || month > 12 || day < 1 || day > 31 ||
        t.tm_year + 1900 < 2000)
        return 0;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // timegm reads the fields as UTC; mktime would shift them by the local zone.
    return static_cast<double>(::timegm(&t));
}

std::int64_t trim_log(const std::string& path, double limit) {
    // O_NOFOLLOW makes the open fail when the log's own name is a symbolic link, so nothing is
    // trimmed then.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    std::int64_t removed = trim_open(fd, path, limit);
    ::close(fd);
    return removed;
}

}  // namespace launcher
