/*
 * Builds an argument list around the fixed program path, hands it to the platform's child runner
 * and turns the captured run, or an exception from it, into a plain result the caller can test.
 */
#include "engine/report/curl_run.hpp"

#include <exception>

#include "platform/program.hpp"

const char* const system_curl_path = "/usr/bin/curl";

CurlResult run_curl(const std::vector<std::string>& arguments, double time_limit_seconds,
                    const std::atomic<bool>& stop, std::size_t output_limit, unsigned long long largest_file) {
    std::vector<std::string> argv;
    argv.reserve(arguments.size() + 1);
    argv.emplace_back(system_curl_path);
    // First, or curl reads the user's ~/.curlrc and may change what is sent.
    argv.emplace_back("-q");
    argv.insert(argv.end(), arguments.begin(), arguments.end());

    platform::Child::Options options;
    options.input = false;
    options.merge_errors = true;
    options.low_priority = false;
    options.largest_file = largest_file;

    CurlResult result;
    try {
        platform::CapturedRun run = platform::run_captured(argv, options, time_limit_seconds, &stop, output_limit);
        result.status = run.exit_code;
        // A failing exit status still counts as finished, so a caller has to look at status as
        // well to know whether the transfer worked.
        result.finished = !run.timed_out && !run.stopped;
        result.output = std::move(run.output);
    } catch (const std::exception&) {
        return CurlResult{};
    }
    return result;
}
