#pragma once
// A log file of whole lines, such as a program's own log beside the engines' ALL.TXT. A
// line is written whole or not at all: one that does not fit (the disk is full, the file
// may not grow) waits, with those after it, for the next write or `retry`, so that the log
// holds no torn line and takes up again once there is room. Waiting lines are bounded; the
// oldest go first, and a line then says how many were lost. A file deleted or moved away
// is made again at its path.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

class LineLog {
public:
    LineLog() = default;
    ~LineLog();
    LineLog(const LineLog&) = delete;
    LineLog& operator=(const LineLog&) = delete;

    // Appends to `path` from now on (the owner's alone: 0600, also when it was there). A file that cannot be
    // opened now is tried again at each write. With a `limit`, a file that has reached that
    // many bytes becomes its one predecessor, `path` + ".old" (replacing the one before),
    // and the lines go on in a new file: the log never grows without bound.
    void open(const std::string& path, std::size_t limit = 0);
    // Writes what waits if it can, then lets go of the file; lines still waiting are lost.
    void close();
    bool is_open() const { return !path_.empty(); }
    // One line; its line feed is added.
    void write(std::string_view line);
    // Writes what waits, when there is room now.
    void retry();
    // Bytes of lines waiting.
    std::size_t waiting() const { return waiting_.size(); }

    // Waiting lines kept at most, in bytes.
    static constexpr std::size_t most_waiting = 1 << 20;

private:
    bool reopen();
    bool flush();
    void rotate_when_full();

    std::string path_;
    std::size_t limit_ = 0;
    int fd_ = -1;
    std::string waiting_;  // whole lines, each ended by its line feed
    std::size_t lost_ = 0; // lines that went for room
};

}  // namespace platform
