/*
 * Turns the program's arguments and one WAV file into text lines, one for each decoded frame worth
 * printing. run() drives it: parse_arguments() fills the options, check_options() turns them into
 * a Period, and read_period_wav() uses that period's sample count to check and load the audio. The
 * decoder then calls back for each frame, and frame_line() formats it or returns an empty string.
 * Helpers report a problem by throwing through fail(), and run() turns the exception into one
 * error line and exit status 1.
 */
#include "js8/tovrek/shell.hpp"
#include "platform/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "engine/core/signal.hpp"
#include "js8/codec/interpretation.hpp"
#include "platform/version.hpp"

namespace tovrek {

namespace {

// Sixty seconds at 12000 samples per second, so the longest period (30 s, 360000 samples) fills
// half of it.
constexpr std::size_t buffer_samples = 720000;

// Each period length divides 60, which lets check_options() test a boundary from the seconds
// alone.
const SubmodeInfo submodes[] = {{"A", 0, 15, 1}, {"B", 1, 10, 2}, {"C", 2, 6, 4}, {"E", 4, 30, 8}};

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Throws at the end of the stream, so callers never compare a partly read id.
std::string read_chunk_id(std::istream& in) {
    char id[4];
    if (!in.read(id, 4)) fail("Truncated WAV chunk");
    return std::string(id, 4);
}

// Assembles the bytes in little-endian order, whatever the host's own order is.
std::uint32_t read_u16(std::istream& in) {
    unsigned char b[2];
    if (!in.read(reinterpret_cast<char*>(b), 2)) fail("Truncated WAV");
    return b[0] | (static_cast<std::uint32_t>(b[1]) << 8);
}

std::uint32_t read_u32(std::istream& in) {
    unsigned char b[4];
    if (!in.read(reinterpret_cast<char*>(b), 4)) fail("Truncated WAV");
    // The casts come before the shifts because a byte of 128 or more shifted by 24 would not fit a
    // signed int. Bytes E0 2E 00 00 give 0x2EE0, which is 12000.
    return b[0] | (static_cast<std::uint32_t>(b[1]) << 8) | (static_cast<std::uint32_t>(b[2]) << 16) |
           (static_cast<std::uint32_t>(b[3]) << 24);
}

// True for an empty text as well, so callers test the length themselves. Only ASCII digits count,
// independent of the locale.
bool all_digits(const std::string& text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::uint32_t parse_unsigned_arg(const std::string& text) {
    if (text.empty() || !all_digits(text)) fail("Expected an unsigned integer");
    std::uint64_t v = 0;
    for (char c : text) {
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after every digit, so v never exceeds 864009 and a very long number cannot
        // overflow. 86400 itself is accepted; tighter limits are left to the callers.
        if (v > 86400) fail("Integer out of range");
    }
    return static_cast<std::uint32_t>(v);
}

// Handles arguments from left to right. --help or --version ends the scan at once, so a bad
// argument after it goes unnoticed while one before it still throws. A repeated option keeps its
// last value.
Action parse_arguments(const std::vector<std::string>& args, Options& options) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help") return Action::help;
        if (a == "--version") return Action::version;
        if (a == "--mode" || a == "--utc" || a == "--high") {
            if (i + 1 >= args.size()) fail("Missing value for " + a);
            // Takes the next argument whatever it looks like: "--mode --help" stores "--help" as
            // the mode, which check_options() then refuses.
            const std::string& value = args[++i];
            if (a == "--mode") options.mode = value;
            else if (a == "--utc") options.utc = value;
            else options.high = parse_unsigned_arg(value);
            continue;
        }
        // Only one file name is accepted, and a name starting with a dash counts as an unknown
        // option.
        if (a.empty() || a[0] == '-' || !options.file.empty()) fail("Unexpected argument: " + a);
        options.file = a;
    }
    return Action::run;
}

// Everything is checked before the file is opened, because the expected sample count depends on
// the mode.
Period check_options(const Options& options) {
    const SubmodeInfo* submode = nullptr;
    for (const auto& s : submodes)
        if (options.mode == s.letter) submode = &s;
    if (!submode) fail("Mode must be A, B, C or E");
    if (options.file.empty() || options.utc.size() != 6 || !all_digits(options.utc) || options.high < 1 ||
        options.high > 5000)
        fail("Invalid filename, UTC or decode bandwidth; use --help");
    // The six-digit check above guarantees that these substrings exist and hold digits only.
    const std::uint32_t hours = parse_unsigned_arg(options.utc.substr(0, 2));
    const std::uint32_t minutes = parse_unsigned_arg(options.utc.substr(2, 2));
    const std::uint32_t seconds = parse_unsigned_arg(options.utc.substr(4, 2));
    if (hours > 23 || minutes > 59 || seconds > 59 || seconds % submode->period != 0)
        fail("UTC must be a selected mode's period boundary");
    Period p;
    p.submode = *submode;
    p.high = options.high;
    p.start_seconds = static_cast<int>(hours * 3600 + minutes * 60 + seconds);
    // Wraps at midnight: mode A at 235945 starts at second 86385 and ends at 86400, which becomes
    // 0.
    p.end_utc = (p.start_seconds + submode->period) % 86400;
    p.samples = static_cast<std::size_t>(submode->period) * 12000;
    return p;
}

std::vector<std::int16_t> read_period_wav(const std::string& path, std::size_t samples) {
    // Regular files only: a FIFO or a device would hold the decoder forever.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fail("Expected RIFF WAV");
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        fail("Expected RIFF WAV");
    }
    // A period's file is at most 2 MiB; one byte more shows a file that is too long.
    constexpr std::size_t longest = 2097152 + 8 + 1;
    // Asks for one byte more than the reported size, so a file that grew in the meantime fails the
    // length check below instead of being cut unnoticed.
    std::string bytes(std::min<std::size_t>(longest, std::size_t(st.st_size) + 1), '\0');
    std::size_t got = 0;
    // A read may deliver less than asked for, so it repeats until the buffer is full or the file
    // ends. A read error also ends the loop, and the checks below judge what arrived.
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += std::size_t(n);
    }
    ::close(fd);
    bytes.resize(got);
    std::istringstream in(bytes, std::ios::binary);
    if (read_chunk_id(in) != "RIFF") fail("Expected RIFF WAV");
    const std::uint32_t riff_size = read_u32(in);
    if (riff_size < 36 || riff_size > 2097152 || read_chunk_id(in) != "WAVE") fail("Invalid WAV header or size");
    in.seekg(0, std::ios::end);
    const auto length = static_cast<std::uint64_t>(in.tellg());
    const std::uint64_t file_end = static_cast<std::uint64_t>(riff_size) + 8;
    // The RIFF size leaves out its own 8-byte header. Demanding an exact match rejects both cut
    // files and files with trailing bytes.
    if (length != file_end) fail("WAV size does not match file");
    // The first chunk follows "RIFF", the size and "WAVE", 12 bytes in all.
    std::uint64_t offset = 12;
    bool format_seen = false;
    while (true) {
        if (offset >= file_end) fail("Missing WAV data");
        in.clear();
        in.seekg(static_cast<std::streamoff>(offset));
        const std::string id = read_chunk_id(in);
        const std::uint32_t size = read_u32(in);
        if (size > riff_size) fail("WAV chunk exceeds file");
        // Chunks are padded to an even length that their size field does not count: a size of 25
        // advances by 8 + 25 + 1 = 34. The sum is 64 bits wide, so it cannot wrap.
        const std::uint64_t next = offset + 8 + size + (size & 1);
        if (next > file_end) fail("WAV chunk exceeds file");
        // The fields are read in file order: PCM tag, channels, sample rate, bytes per second,
        // bytes per sample frame, bits. Extra bytes of a longer chunk are skipped by the seek to
        // next.
        if (id == "fmt ") {
            const char* wrong = "Expected 12 kHz mono PCM16 WAV";
            if (size < 16) fail(wrong);
            if (read_u16(in) != 1) fail(wrong);
            if (read_u16(in) != 1) fail(wrong);
            if (read_u32(in) != 12000) fail(wrong);
            if (read_u32(in) != 24000) fail(wrong);
            if (read_u16(in) != 2) fail(wrong);
            if (read_u16(in) != 16) fail(wrong);
            format_seen = true;
        } else if (id == "data") {
            // The format must come before the data. Mode A needs 180000 samples, so exactly 360000
            // bytes; chunks after the data are not looked at.
            if (!format_seen || size != 2 * samples) fail("WAV must contain exactly one selected mode's period");
            std::vector<unsigned char> bytes(size);
            if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) fail("Truncated WAV");
            std::vector<std::int16_t> out(samples);
            // Low byte first; the cast restores the sign, so FF FF becomes -1.
            for (std::size_t i = 0; i < samples; ++i)
                out[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
            return out;
        }
        offset = next;
    }
}

// The dictionary's single bytes 0xA1..0xDE are Latin-1 letters: the line is UTF-8, so they
// are written as the characters they stand for, never as stray bytes.
std::string latin1_as_utf8(const std::string& text) {
    // Text that is already valid UTF-8 passes unchanged, so its multibyte characters are not
    // encoded twice.
    if (platform::valid_utf8(text)) return text;
    std::string out;
    out.reserve(text.size() + 8);
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            // A Latin-1 letter becomes two bytes: E9 gives C0 | 3 = C3, then 80 | 29 = A9 (hex).
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string frame_line(const DecodedFrame& f, int submode, const std::string& utc, const std::string& mode) {
    // An empty result means the frame prints nothing: it belongs to another submode, its quality
    // is below 0.17, or it is not 12 characters long.
    if (f.mode != submode || static_cast<double>(f.quality) < 0.17 || f.frame.size() != 12) return {};
    const js8::FrameInterpretation interpretation(f.frame, f.type, submode);
    std::string text = interpretation.message;
    // A tab separates the header from the text and a line feed ends the line, so neither may
    // survive inside the message.
    for (auto& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    text = latin1_as_utf8(text);
    // A message equal to the raw frame was not interpreted and is not worth a line.
    if (text.empty() || text == f.frame) return {};
    std::string from, extra;
    if (interpretation.is_heartbeat) {
        from = interpretation.compound;
        extra = interpretation.extra;
    } else if (interpretation.directed.size() > 2 && interpretation.directed.front() != "<....>") {
        from = interpretation.directed.front();
    }
    // Puts the sender in front unless the text already starts with it, so "X: HELLO" does not
    // become "X: X: HELLO".
    if (!from.empty() && text.rfind(from + ": ", 0) != 0) text = from + ": " + text;
    // The header is read token by token: a sender or grid the reader would refuse (a
    // blank inside, a group, no call sign shape) is left out rather than losing the line.
    const std::string from_field = valid_callsign(from) ? from : "-";
    const std::string extra_field = valid_grid(extra) ? extra : "-";
    char numbers[96];
    // Blanks at both ends separate these numbers from the UTC before them and the mode after them.
    std::snprintf(numbers, sizeof numbers, " %d %.3f %ld ", static_cast<int>(f.snr), static_cast<double>(f.dt),
                  std::lround(static_cast<double>(f.frequency)));
    return utc + numbers + mode + " " + std::to_string(f.type) + " " + f.frame + " " + from_field + " " + extra_field +
           "\t" + text + "\n";
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, DecodeFunction decode) {
    try {
        Options options;
        switch (parse_arguments(args, options)) {
            case Action::help:
                out << "tovrek [--mode A|B|C|E] [--utc HHMMSS] [--high HZ] FILE.wav\n"
                       "Decode one UTC-aligned 12 kHz PCM16 period. A=15s B=10s C=6s E=30s.\n"
                       "--utc is the WAV's UTC start. Readable per-frame text goes to stdout.\n"
                       "--help prints this text, --version the version.\n";
                return 0;
            case Action::version:
                out << "tovrek " << platform::version << "\n";
                return 0;
            case Action::run:
                break;
        }
        const Period period = check_options(options);
        const std::vector<std::int16_t> samples = read_period_wav(options.file, period.samples);
        std::vector<std::int16_t> buffer(buffer_samples, 0);
        // The audio goes to the end of the buffer with silence before it, so its last sample
        // matches end_utc. Mode A fills samples 540000 to 719999.
        std::copy(samples.begin(), samples.end(), buffer.end() - static_cast<std::ptrdiff_t>(samples.size()));
        decode(period.submode.mask, 0, static_cast<std::int32_t>(period.high), buffer, period.end_utc,
               [&](const DecodedFrame& f) { out << frame_line(f, period.submode.code, options.utc, options.mode); });
        out.flush();
        return 0;
    } catch (const std::exception& e) {
        // Flushed first, so lines of frames decoded before the failure are out before the error
        // message.
        out.flush();
        err << "tovrek: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace tovrek
