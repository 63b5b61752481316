#pragma once
// HTTP through the system's own curl program, run as a child under a time limit, a stop
// flag and a cap on what it may print.
#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

struct CurlResult {
    bool finished = false;  // curl ended by itself (not killed at the limit, not stopped)
    int status = -1;        // curl's exit status; -1 when there is none
    std::string output;     // standard output and standard error, as written
};

// The system curl, never looked up on the search path.
extern const char* const system_curl_path;

// Runs curl with the arguments (without the program name). Never throws: a curl that
// cannot be started, or that prints more than the limit, gives the default result.
// `largest_file` (when not 0) bounds every file curl writes, also a body of unknown length.
CurlResult run_curl(const std::vector<std::string>& arguments, double time_limit_seconds,
                    const std::atomic<bool>& stop, std::size_t output_limit, unsigned long long largest_file = 0);
