#pragma once
// The shared decode log ALL.TXT: one line per decode, appended by every receiver of the
// machine under one lock, read back by the desktop program and the callsign check.
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/modes.hpp"
#include "engine/decode/decode.hpp"

// The log line of one decode, ending in a line feed (stored as CR LF by the append).
std::string all_txt_record(double period_start, double dial_hz, const Decode& d, DigitalMode mode);

struct AllTxtEntry {
    double start = 0;  // UTC period start
    double dial = 0;   // Hz
    DigitalMode mode = DigitalMode::FT8;
    std::string call;  // sender, empty when none can be read
};

// One line without its line end (a trailing CR is ignored), split by the decode log's one
// reader; no value unless it is a decode line of this format.
std::optional<AllTxtEntry> parse_all_txt_line(std::string_view line);

// Opens the log for appending: created 0644, close-on-exec, never through a symbolic link; a
// file that is not regular (a FIFO, a device) is refused with EINVAL. -1 with errno.
int open_all_txt(const std::string& path);

// Appends complete lines, each LF stored as CR LF, while holding the machine-wide lock
// (an open-file-description lock on one byte far beyond the data). A failed write is cut
// back so the log never keeps a torn line. Throws "Lock ALL.TXT: ...", "Append ALL.TXT:
// ..." or "Unlock ALL.TXT: ..." with the system's text. Callers serialise their own threads.
void append_all_txt(int fd, std::string_view lines);
