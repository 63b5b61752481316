/*
 * Turns the bytes of the log into blocks of whole lines, fields, numbers and times.
 * ChunkReader::next() hands over a block, split() cuts one line of it into views, and StampClock
 * or stamp_seconds() dates it. The views point into the reader's buffer, so they hold only until
 * the following next() call; text needed longer must be copied.
 */
#include "engine/decode_log/decode_log.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace decode_log {
namespace {

// Gives -1 unless both characters are digits. The caller must make sure that at + 1 lies inside
// the text.
int two_digits(std::string_view text, std::size_t at) {
    const char a = text[at], b = text[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
    return (a - '0') * 10 + (b - '0');
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Needs a month of 1 to 12, which stamp_seconds() checks before calling.
int month_days(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : days[month - 1];
}

// Hours, minutes and seconds of a stamp; -1 when they are no time of day.
int day_seconds(std::string_view stamp) {
    const int h = two_digits(stamp, 7), m = two_digits(stamp, 9), s = two_digits(stamp, 11);
    if (h < 0 || m < 0 || s < 0 || h > 23 || m > 59 || s > 59) return -1;
    return h * 3600 + m * 60 + s;
}

}  // namespace

// Counts years from March, so the leap day falls at a year's end, and groups them in eras of 400
// years, or 146097 days. 1970-01-01 becomes year 1969: era 4, year 369 of the era, day 306 of the
// year, in sum 584388 + 135080 - 719468 = 0.
std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Division truncates toward zero; the -399 makes it round down for negative years.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<std::int64_t> stamp_seconds(std::string_view stamp) {
    if (stamp.size() != 13 || stamp[6] != '_') return std::nullopt;
    const int yy = two_digits(stamp, 0), month = two_digits(stamp, 2), day = two_digits(stamp, 4);
    if (yy < 0 || month < 1 || month > 12 || day < 1) return std::nullopt;
    const int year = 2000 + yy;
    // Depends on the year: "240229" passes, "230229" does not.
    if (day > month_days(year, month)) return std::nullopt;
    const int seconds = day_seconds(stamp);
    if (seconds < 0) return std::nullopt;
    return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + seconds;
}

bool split(std::string_view line, Fields& out) {
    if (line.size() < 13 || line[6] != '_') return false;
    out.stamp = line.substr(0, 13);
    const char* p = line.data() + 13;
    const char* end = line.data() + line.size();
    std::string_view* tokens[6] = {&out.dial, &out.direction, &out.mode, &out.snr, &out.dt, &out.audio};
    for (std::string_view* token : tokens) {
        while (p < end && *p == ' ') ++p;
        // A line that ends early returns false with the earlier fields already written, so out is
        // usable only after true. An empty message is accepted.
        if (p == end) return false;
        const char* start = p;
        while (p < end && *p != ' ') ++p;
        *token = std::string_view(start, static_cast<std::size_t>(p - start));
    }
    while (p < end && *p == ' ') ++p;
    while (end > p && (end[-1] == '\r' || end[-1] == ' ')) --end;
    out.message = std::string_view(p, static_cast<std::size_t>(end - p));
    return true;
}

bool to_double(std::string_view text, double& out) {
    if (text.empty()) return false;
    // from_chars ignores the locale and takes neither leading spaces nor a plus sign: "-10" is
    // read, "+3" refused. With "12x" the result is false, yet out already holds 12.
    auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc{} && stop == text.data() + text.size();
}

bool to_int(std::string_view text, int& out) {
    if (text.empty()) return false;
    auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc{} && stop == text.data() + text.size();
}

std::optional<double> StampClock::time_of(std::string_view line) {
    if (line.size() < 13 || line[6] != '_') return std::nullopt;
    // The kept date was validated when it was stored, so equal characters need no second check and
    // only the time of day is parsed.
    if (midnight_ >= 0 && std::memcmp(line.data(), date_, 6) == 0) {
        const int seconds = day_seconds(line);
        if (seconds < 0) return std::nullopt;
        return midnight_ + seconds;
    }
    auto t = stamp_seconds(line.substr(0, 13));
    if (!t) return std::nullopt;
    std::memcpy(date_, line.data(), 6);
    // Taking off the time of day leaves midnight: a line at 01:00:05 stores its time minus 3605. A
    // line with a bad stamp returns earlier and leaves the kept date as it was.
    midnight_ = static_cast<double>(*t - day_seconds(line));
    return static_cast<double>(*t);
}

ChunkReader::ChunkReader(int fd, std::int64_t offset, std::int64_t end, std::size_t chunk)
    : fd_(fd), read_at_(offset), end_(end), consumed_(offset), chunk_(chunk ? chunk : chunk_bytes) {}

bool ChunkReader::next(std::string_view& lines) {
    // Drops the lines handed over last time, which ends the life of their views, and moves the
    // unfinished line to the front.
    buffer_.erase(0, handed_);
    handed_ = 0;
    while (read_at_ < end_) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(end_ - read_at_, static_cast<std::int64_t>(chunk_)));
        const std::size_t had = buffer_.size();
        buffer_.resize(had + want);
        ssize_t got;
        // pread() leaves the descriptor's own file position untouched; a read interrupted by a
        // signal is repeated.
        do got = ::pread(fd_, buffer_.data() + had, want, read_at_);
        while (got < 0 && errno == EINTR);
        // Zero means the file is shorter than end_. Either way read_at_ jumps to end_, so later
        // calls also return false.
        if (got <= 0) {
            buffer_.resize(had);
            read_at_ = end_;
            break;
        }
        buffer_.resize(had + static_cast<std::size_t>(got));
        read_at_ += got;
        // With "ab\ncd" in the buffer, three bytes are handed over and "cd" waits for the next
        // chunk. consumed_ grows by 3 only, so a new reader started there meets "cd" again.
        const std::size_t last = buffer_.rfind('\n');
        if (last == std::string::npos) continue;  // a line longer than a chunk: read on
        handed_ = last + 1;
        consumed_ += static_cast<std::int64_t>(handed_);
        lines = std::string_view(buffer_.data(), handed_);
        return true;
    }
    return false;
}

}  // namespace decode_log
