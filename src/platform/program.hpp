#pragma once
// Program lookup and captured runs of short-lived programs.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/child.hpp"

namespace platform {

// Folder of the running executable; empty when it cannot be read.
std::filesystem::path program_directory();

// Full path of an executable file: a name with a folder part names only that file;
// a bare name is looked up in the program folder, then this copy's bin folder (for a
// helper in libexec/morlith), then PATH. Never the current folder.
// Empty when none is found. Throws filesystem_error for a name that is not UTF-8.
std::filesystem::path find_program(const std::string& name);

struct CapturedRun {
    int exit_code = -1;
    std::string output;
    bool timed_out = false;
    bool stopped = false;
    double start_seconds = 0;
};

// Runs a program to its end and returns all it printed. The run is ended at the
// time limit (timed_out) or when *stop becomes true (stopped). Output over the cap throws.
CapturedRun run_captured(const std::vector<std::string>& argv, const Child::Options& options,
                         double time_limit_seconds, const std::atomic<bool>* stop,
                         std::uint64_t output_cap);

}  // namespace platform
