#pragma once
// Small helpers of the service and the broker: the one log call, whole-file reading and
// private writing, strict JSON and the minutes text of listener messages.
#include <boost/json.hpp>

#include <string>
#include <string_view>

namespace vellix {

// One line on standard error (the log), whole lines never interleaved.
void say(const std::string& text);
// From now on each line begins with the time it was written (the service's log, which
// outside peers' floods must not make unreadable).
void log_times();
// With VELLIX_TIMING naming a file: "<what> <listener> <monotonic seconds>" appended to it,
// to see where a listener's wait goes; nothing otherwise.
void timing(const char* what, long listener);
// The whole file; throws "cannot read <path>".
std::string read_file(const std::string& path);
// Writes through "<path>.new", created with mode 0600 (never readable by others, not even
// while it is written), and a rename over the path; throws "cannot write <path>", removes
// the ".new" and leaves an older file untouched when writing fails.
void write_private_file(const std::string& path, std::string_view text);
// Strict JSON: no comments or trailing commas, nesting at most 32; throws on faults.
boost::json::value parse_strict(std::string_view text);
// "1 minute", "10 minutes": m rounded up.
std::string minutes(double m);

}  // namespace vellix
