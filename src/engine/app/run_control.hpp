#pragma once
// What every run loop shares with the engine's entry: the stop flag and the daemon notifier.
#include <atomic>
#include <string>

#include "engine/core/options.hpp"

// The one engine stop flag: 0 while running, set to 1 by any stop source, never cleared.
// Lock-free, so a signal handler may store into it.
extern std::atomic<int> interrupted;

// Readiness notifier of a run. Detached daemons are refused on this platform.
class Daemon {
public:
    // Throws the --daemon refusal when options.daemon is set.
    void start(const Options& options);
    void ready() {}
    void fail(const std::string&) {}
};

// The --kill action; always refused on this platform.
[[noreturn]] void stop_daemon(const Options& options);
