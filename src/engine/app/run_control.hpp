#pragma once
// What every run loop shares with the engine's entry: the stop flag and the daemon notifier.
#include <atomic>
#include <memory>
#include <string>

#include "engine/core/options.hpp"

namespace platform {
class DaemonRun;
class PidFile;
}  // namespace platform

// The one engine stop flag: 0 while running, set to 1 by any stop source, never cleared.
// Lock-free, so a signal handler may store into it.
extern std::atomic<int> interrupted;

// Readiness notifier of a run. With --daemon the engine runs on under the service
// manager or detached from its console, holding its pid file and writing its log file.
class Daemon {
public:
    Daemon();
    ~Daemon();
    // With --daemon: detaches (the launching process ends here once the daemon is
    // ready) and claims the pid file. Call before any thread starts.
    void start(const Options& options);
    void ready();
    void fail(const std::string& message);

private:
    std::unique_ptr<platform::DaemonRun> run_;
    std::unique_ptr<platform::PidFile> pid_file_;
};

// The --kill action: stops the daemon named by the pid file and waits for its end;
// returns the exit code, throws when the pid file names no daemon of this user.
int stop_daemon(const Options& options);
