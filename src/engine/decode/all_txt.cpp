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

#include "engine/report/reception.hpp"
#include "engine/decode/slots.hpp"
#include "engine/history/activity_history.hpp"
#include "platform/owned_file.hpp"

namespace {

constexpr off_t lock_byte = 0x7FFFFFFFFFFFFFFE;

std::runtime_error system_failure(const char* what, int error) {
    return std::runtime_error(std::string(what) + ": " + std::strerror(error));
}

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
    out.imbue(std::locale::classic());
    out << utc_stamp(static_cast<std::int64_t>(period_start), "%y%m%d_%H%M%S") << ' ';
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
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    std::istringstream in{std::string(text)};
    in.imbue(std::locale::classic());
    std::string stamp, direction, mode_word;
    double mhz = 0, dt = 0;
    int snr = 0, audio = 0;
    if (!(in >> stamp >> mhz >> direction >> mode_word >> snr >> dt >> audio) || direction != "Rx") return std::nullopt;
    static const DigitalMode modes[] = {DigitalMode::FT8,      DigitalMode::FT4,       DigitalMode::JS8,
                                        DigitalMode::JS8_FAST, DigitalMode::JS8_TURBO, DigitalMode::JS8_SLOW,
                                        DigitalMode::WSPR};
    std::optional<DigitalMode> mode;
    for (DigitalMode m : modes)
        if (mode_word == digital_mode_name(m)) mode = m;
    if (!mode) return std::nullopt;
    auto start = launcher::decode_timestamp(stamp);
    if (!start) return std::nullopt;

    std::string rest;
    std::getline(in, rest);
    std::size_t first = rest.find_first_not_of(' ');
    rest = first == std::string::npos ? std::string() : rest.substr(first);
    Decode d;
    d.snr = snr;
    d.audio_hz = audio;
    d.dt = dt;
    d.message = rest;
    if (js8_family(*mode)) {
        std::size_t open = rest.rfind(" [frame=");
        if (open != std::string::npos && !rest.empty() && rest.back() == ']') {
            std::istringstream words(rest.substr(open + 2, rest.size() - open - 3));
            std::vector<std::string> w;
            for (std::string word; words >> word;) w.push_back(word);
            if (w.size() == 4 && w[0].rfind("frame=", 0) == 0 && w[1].rfind("flags=", 0) == 0 &&
                w[2].rfind("sender=", 0) == 0 && w[3].rfind("grid=", 0) == 0) {
                d.sender = w[2].substr(7);
                d.grid = w[3].substr(5);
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
    bytes.reserve(lines.size() + lines.size() / 32);
    for (char c : lines) {
        if (c == '\n') bytes.push_back('\r');
        bytes.push_back(c);
    }
    if (!set_lock(fd, F_WRLCK, true)) throw system_failure("Lock ALL.TXT", errno);
    int error = platform::append_whole_lines(fd, bytes, "\r\n");
    if (error != 0) {
        set_lock(fd, F_UNLCK, false);
        throw system_failure("Append ALL.TXT", error);
    }
    if (!set_lock(fd, F_UNLCK, false)) throw system_failure("Unlock ALL.TXT", errno);
}
