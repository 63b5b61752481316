#pragma once
// Reading the decode log ALL.TXT fast: its lines split in place into their fields, the
// time stamp turned into UTC seconds, and the file read in large chunks of whole lines.
// Nothing here allocates per line, so the desktop program's statistics, the engine and the
// web SDR can all read the log through it.
//
// A line: "yymmdd_hhmmss" (13 characters), then six tokens separated by runs of spaces
// (dial MHz, direction, mode, SNR, time offset, audio Hz), then the message.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace decode_log {

// UTC seconds of "yymmdd_hhmmss" (20yy); none unless the text is exactly such a stamp of
// a real moment from 1970 on (no 30 February, no second 60).
std::optional<std::int64_t> stamp_seconds(std::string_view stamp);

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(int year, unsigned month, unsigned day);

// The fields of one line (without its line feed), each a view into the line.
struct Fields {
    std::string_view stamp;      // the first 13 characters
    std::string_view dial;       // MHz
    std::string_view direction;  // "Rx" for a decode
    std::string_view mode;
    std::string_view snr;
    std::string_view dt;
    std::string_view audio;
    std::string_view message;  // after the spaces that follow the sixth token, trailing CR and spaces removed
};

// False when the line is shorter than a stamp, has no '_' as its 7th character, or has
// fewer than six tokens after the stamp. Only spaces separate tokens.
bool split(std::string_view line, Fields& out);

// The whole text as a number; false when anything is left over or nothing was read.
bool to_double(std::string_view text, double& out);
bool to_int(std::string_view text, int& out);

// The decode time of lines in time order, with the last date's midnight kept: a line of
// the same day costs a few comparisons. No value for a line without a valid stamp.
class StampClock {
public:
    std::optional<double> time_of(std::string_view line);
    void forget() { midnight_ = -1; }

private:
    char date_[6] = {};
    double midnight_ = -1;
};

// Reads a file from an offset a chunk at a time and hands over whole lines only; a last
// line without its line feed stays unread. Not thread-safe; one reader per file read.
class ChunkReader {
public:
    static constexpr std::size_t chunk_bytes = 262144;

    // Reads [offset, end) of the open descriptor fd (the caller keeps it open), `chunk`
    // bytes at a time.
    ChunkReader(int fd, std::int64_t offset, std::int64_t end, std::size_t chunk = chunk_bytes);
    // The complete lines of the next chunk (each ends in '\n'); false at the end, on a read
    // error, or when no line feed came before the end. `consumed` tells how far the file
    // has been taken: the offset after the last line handed over.
    bool next(std::string_view& lines);
    std::int64_t consumed() const { return consumed_; }

private:
    int fd_;
    std::int64_t read_at_;
    std::int64_t end_;
    std::int64_t consumed_;
    std::size_t chunk_;
    std::string buffer_;     // the pending part line, then the chunk read after it
    std::size_t handed_ = 0;  // bytes of buffer_ handed over by the last next()
};

// Calls each(line) for every complete line (without its '\n') of a block of lines.
template <typename Each>
void for_each_line(std::string_view lines, Each&& each) {
    const char* p = lines.data();
    const char* end = p + lines.size();
    while (p < end) {
        const void* nl = std::char_traits<char>::find(p, static_cast<std::size_t>(end - p), '\n');
        const char* stop = nl ? static_cast<const char*>(nl) : end;
        each(std::string_view(p, static_cast<std::size_t>(stop - p)));
        p = stop + 1;
    }
}

// Calls each(word) for every run of non-spaces of a text, as a message's words; stops early
// when each returns false.
template <typename Each>
void for_each_word(std::string_view text, Each&& each) {
    for (std::size_t at = text.find_first_not_of(' '); at != std::string_view::npos;
         at = text.find_first_not_of(' ', at)) {
        const std::size_t stop = std::min(text.find(' ', at), text.size());
        if (!each(text.substr(at, stop - at))) return;
        at = stop;
    }
}

}  // namespace decode_log
