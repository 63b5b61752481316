#pragma once
// A one-line note of how the last run of the desktop program died, appended to crash.txt in
// the state folder by the signal and terminate handlers, shown at the next start and then
// moved aside to crash-previous.txt so each crash is reported once.
#include <functional>
#include <string>

namespace crash_note {

// Opens the state folder for the handlers and installs them (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE and std::terminate). Call once, early; the state folder is made (owner-only) when
// missing, the crash file only by a crash.
void install();
// Appends "<UTC time> <note>" as one line; safe inside a signal handler once installed.
void write(const char* note);
// Shows the notes of crash.txt through `show` (at most 20 lines, the first asking for a
// diagnostic-mode session) and moves the file to crash-previous.txt.
void report(const std::function<void(const std::string&)>& show);

}  // namespace crash_note
