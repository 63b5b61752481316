/*
 * Holds the engine's stop flag, ties a daemon's detaching and pid file to one object's lifetime,
 * and stops a running daemon through its pid file.
 */
#include "engine/app/run_control.hpp"

#include <iostream>
#include <stdexcept>

#include "platform/daemon.hpp"

std::atomic<int> interrupted{0};

static_assert(std::atomic<int>::is_always_lock_free, "the stop flag is written from a signal handler");

namespace {

// How long a launcher waits for its daemon to open the receiver, and --kill for its end.
constexpr std::chrono::seconds start_limit{120};
constexpr std::chrono::seconds stop_limit{60};

void announce(unsigned long pid) { std::cout << "morlith runs as a daemon (process " << pid << ")\n"; }

}  // namespace

// Defined here because the header only declares the platform types, and unique_ptr needs the
// complete type to delete it.
Daemon::Daemon() = default;
Daemon::~Daemon() {
    pid_file_.reset();  // gone before the service manager hears that we stop
    run_.reset();
}

void Daemon::start(const Options& options) {
    if (!options.daemon) return;
    // Detaching comes first so that the process that goes on running claims the pid file; if the
    // claim throws, run_ is already set and fail can pass the message on.
    run_ = platform::DaemonRun::detach(options.log_file, start_limit, announce);
    pid_file_ = std::make_unique<platform::PidFile>(options.pid_file);
}

void Daemon::ready() {
    // Without --daemon run_ stays null, so a run loop may call this either way.
    if (run_) run_->ready();
}

void Daemon::fail(const std::string& message) {
    if (run_) run_->fail(message);
}

int stop_daemon(const Options& options) {
    unsigned long pid = platform::daemon_of_pid_file(options.pid_file);
    if (!platform::stop_and_wait(pid, stop_limit))
        throw std::runtime_error("The morlith daemon (process " + std::to_string(pid) + ") did not stop within " +
                                 std::to_string(stop_limit.count()) + " s");
    std::cout << "Stopped the morlith daemon (process " << pid << ")\n";
    return 0;
}
