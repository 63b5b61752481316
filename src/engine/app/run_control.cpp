#include "engine/app/run_control.hpp"

#include <stdexcept>

std::atomic<int> interrupted{0};

static_assert(std::atomic<int>::is_always_lock_free, "the stop flag is written from a signal handler");

void Daemon::start(const Options& options) {
    if (options.daemon)
        throw std::runtime_error(
            "--daemon is not supported on Windows; run morlith from the launcher or a console window");
}

void stop_daemon(const Options&) {
    throw std::runtime_error(
        "--kill is not supported on Windows; stop the receiver from the launcher, or press Ctrl-C in its console");
}
