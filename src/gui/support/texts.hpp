#pragma once
// Texts and folders the desktop program's areas share: its local folder, clock stamps and
// the numbers of its notes.
#include <string>

namespace support_gui {

// The desktop program's own folder of logs and reports: its state folder.
std::string local_folder();
// The current time, in UTC or local time, in a g_date_time_format form.
std::string time_text(bool utc, const char* format);
// The local time as "%H:%M:%S".
std::string clock_now();
// The "%Y-%m-%d %H:%M:%SZ " stamp of the program's own log lines, for now.
std::string utc_log_stamp();
// `x` with `decimals` decimals, trailing zeros (and a trailing point) dropped.
std::string trimmed_number(double x, int decimals);
// A width in Hz as "2.5 MHz" or "500 kHz".
std::string span_text(double hz);
// A sample rate as "2.048 MS/s" or "500 kS/s".
std::string rate_text(double rate);
// A number with its sign ("+0.50", "-1.25"); a value that rounds to zero is "+0.00".
std::string signed_number(double value, int decimals);

}  // namespace support_gui
