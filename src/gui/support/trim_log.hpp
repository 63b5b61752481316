#pragma once
// Keeping the station's line logs (ALL.TXT, gui.log, the signal journal) to their recent
// days: the time stamp at the start of a line, and the removal of a file's old head in
// place, under the same locks the engines append under.
#include <cstdint>
#include <string>

namespace launcher {

// Seconds since 1970 (UTC) of the stamp that starts the line [begin, end): the short
// "yymmdd_hhmmss" form of ALL.TXT or the long "YYYY-MM-DD hh:mm:ssZ" form, also after the
// opening of a journal record; 0 when the line carries none.
double log_line_time(const char* begin, const char* end);

// Removes every line before the first dated line at or after `limit`; the bytes removed,
// 0 when nothing was, the file is missing, or anything failed (the file then unchanged).
// Blocks while an engine appends; never call it on the main loop.
std::int64_t trim_log(const std::string& path, double limit);

}  // namespace launcher
