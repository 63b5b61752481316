/*
 * Formats decodes as lines of the shared log, appends them under a lock that also holds off other
 * processes, and reads such lines back. A record is built with a bare line feed, and the append
 * alone turns that into CR LF. The reader undoes the writer's layout, so the field order, the
 * words of the JS8 trailer and the "-" for an empty value must change on both sides together.
 */
#include "engine/decode/all_txt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "engine/decode_log/decode_log.hpp"
#include "engine/report/reception.hpp"
#include "engine/decode/slots.hpp"
#include "engine/history/activity_history.hpp"
#include "platform/owned_file.hpp"

namespace {

// One below the largest off_t, so the locked byte stays clear of the log's data; a lock may lie
// past the end of a file.
constexpr off_t lock_byte = 0x7FFFFFFFFFFFFFFE;

std::runtime_error system_failure(const char* what, int error) {
    return std::runtime_error(std::string(what) + ": " + std::strerror(error));
}

// The lock belongs to the open file description: two separate opens exclude each other even within
// one process, while threads sharing one descriptor do not. The empty braces also zero l_pid,
// which these lock commands require. A signal during the wait only repeats the call; any other
// failure returns false with errno set.
bool set_lock(int fd, short type, bool wait) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = lock_byte;
    lock.l_len = 1;
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return true;
        if (errno != EINTR) return false;
    }
}

}  // namespace

std::string all_txt_record(double period_start, double dial_hz, const Decode& d, DigitalMode mode) {
    std::ostringstream out;
    // The classic locale keeps the decimal point a point and the digits ungrouped, whatever the
    // program's global locale is.
    out.imbue(std::locale::classic());
    out << utc_stamp(static_cast<std::int64_t>(period_start), "%y%m%d_%H%M%S") << ' ';
    // A width holds for the next value only: 14074000 Hz becomes 14.074, padded on the left to
    // nine characters.
    out << std::fixed << std::setprecision(3) << std::setw(9) << dial_hz / 1000000.0;
    out << " Rx " << digital_mode_name(mode) << ' ';
    out << std::setw(6) << d.snr << ' ';
    out << std::setprecision(1) << std::setw(4) << d.dt << ' ';
    out << std::setw(4) << d.audio_hz << ' ' << d.message;
    if (mode == DigitalMode::WSPR) out << " [drift=" << d.drift << ']';
    if (js8_family(mode) && !d.frame.empty())
        out << " [frame=" << d.frame << " flags=" << d.flags << " sender=" << (d.sender.empty() ? "-" : d.sender)
            << " grid=" << (d.grid.empty() ? "-" : d.grid) << ']';
    out << '\n';
    return out.str();
}

std::optional<AllTxtEntry> parse_all_txt_line(std::string_view text) {
    decode_log::Fields f;
    if (!decode_log::split(text, f) || f.direction != "Rx") return std::nullopt;
    const std::optional<DigitalMode> mode = digital_mode_named(f.mode);
    if (!mode) return std::nullopt;
    const auto start = decode_log::stamp_seconds(f.stamp);
    double mhz = 0;
    Decode d;
    if (!start || !decode_log::to_double(f.dial, mhz) || !decode_log::to_int(f.snr, d.snr) ||
        !decode_log::to_double(f.dt, d.dt) || !decode_log::to_int(f.audio, d.audio_hz))
        return std::nullopt;
    const std::string_view rest = f.message;
    d.message = std::string(rest);
    if (js8_family(*mode)) {
        // The trailer's four words in their order; any other trailer leaves no sender.
        const std::size_t open = rest.rfind(" [frame=");
        if (open != std::string_view::npos && rest.back() == ']') {
            std::string_view words = rest.substr(open + 2, rest.size() - open - 3);
            // The fifth slot lets a trailer with too many words end with n at 5 and fail the test
            // below, instead of passing on its first four.
            std::string_view w[5];
            std::size_t n = 0;
            decode_log::for_each_word(words, [&](std::string_view word) {
                w[n++] = word;
                return n < 5;
            });
            if (n == 4 && w[0].starts_with("frame=") && w[1].starts_with("flags=") && w[2].starts_with("sender=") &&
                w[3].starts_with("grid=")) {
                d.sender = std::string(w[2].substr(7));
                d.grid = std::string(w[3].substr(5));
                if (d.sender == "-") d.sender.clear();
                if (d.grid == "-") d.grid.clear();
            }
        }
    }
    AllTxtEntry entry;
    entry.start = static_cast<double>(*start);
    entry.dial = mhz * 1000000.0;
    entry.mode = *mode;
    if (auto r = digital_reception(d, entry.dial, entry.start, *mode)) entry.call = r->sender;
    return entry;
}

int open_all_txt(const std::string& path) {
    // Read as well as write: the appender looks at the last byte for a torn line.
    return platform::open_owned(path, O_RDWR | O_APPEND | O_CREAT, 0644);
}

void append_all_txt(int fd, std::string_view lines) {
    if (lines.empty()) return;
    std::string bytes;
    // Room for one added CR per line, enough without regrowth when lines average 32 bytes or more.
    bytes.reserve(lines.size() + lines.size() / 32);
    for (char c : lines) {
        if (c == '\n') bytes.push_back('\r');
        bytes.push_back(c);
    }
    if (!set_lock(fd, F_WRLCK, true)) throw system_failure("Lock ALL.TXT", errno);
    int error = platform::append_whole_lines(fd, bytes, "\r\n");
    // The error is a returned value, not errno, so unlocking first cannot overwrite it. Without
    // that unlock the lock would last as long as the descriptor and keep the other receivers
    // waiting.
    if (error != 0) {
        set_lock(fd, F_UNLCK, false);
        throw system_failure("Append ALL.TXT", error);
    }
    if (!set_lock(fd, F_UNLCK, false)) throw system_failure("Unlock ALL.TXT", errno);
}
