#pragma once
// The shell of the web SDR's service program and broker: a run under the service
// manager (a systemd unit of Type=notify, started with "--service") or in a console,
// the status reports to the service manager, one orderly wait for a stop, the log file
// and the single-instance guard.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace platform::os {

// Status of the service, as reported to the service manager.
constexpr std::uint32_t service_stopped = 1;
constexpr std::uint32_t service_stop_pending = 3;
constexpr std::uint32_t service_running = 4;

// Controls the service manager sends (a stop arrives as SIGTERM).
constexpr std::uint32_t control_stop = 1;
constexpr std::uint32_t control_interrogate = 4;
constexpr std::uint32_t control_shutdown = 5;
constexpr std::uint32_t control_preshutdown = 15;

constexpr std::uint32_t error_call_not_implemented = 120;
constexpr std::uint32_t error_service_specific = 1066;

namespace service {

// True while the program runs as the service (set by run before the body starts).
extern std::atomic<bool> running;

// The process-wide stop: set by signals and the service manager's stop, never cleared.
// Safe to call from a signal handler.
void set_stop();
bool stop_is_set();
// Readable once the stop is set; for poll loops.
int stop_fd();

// Sends the status to the service manager and writes it to standard error. The
// checkpoint counter (first value 1) counts pending states; running and stopped carry
// checkpoint 0. False when there is no service manager to report to (a console run).
bool report(std::uint32_t state, std::uint32_t exit_code, std::uint32_t wait_hint_ms);

}  // namespace service

// The service manager's control handler: a stop (or shutdown) reports stop pending
// with a wait hint of 5000 ms and sets the stop. Returns 0, or 120 for other controls.
std::uint32_t control(std::uint32_t code);

// SIGINT and SIGTERM set the stop (under the service, through the control handler
// once its thread runs).
void install_stop_signals();

using Body = int (*)(int argc, char** argv);
// The installer's verbs, handed in by the program (they live above this layer): an
// exit code of 0 or more ends the program, -1 when argv[1] is none of them.
using Setup = int (*)(int argc, char** argv);

// For programs built without the installer: refuses the verbs, -1 for anything else.
int no_setup(int argc, char** argv);

// The program's shell: the setup verbs first, then the body, directly or, when
// "--service" is among the arguments (every such argument is taken out), as the
// service. Without a service manager (no NOTIFY_SOCKET) "--service" gives 1 and the
// body does not run.
int run(int argc, char** argv, Body body, Setup setup = no_setup);

// Moves standard error to the log file (`name` in /var/lib/Vellix/logs under the
// service, in the user's Vellix folder otherwise) when the process has no standard
// error or runs as the service; a log over 4 MiB is first renamed with ".1". Never throws.
void prepare(const std::string& log_name);

// Takes an exclusive lock on the file for the life of the process; false when another
// process holds it, or (with a line on standard error) when the file cannot be opened.
bool claim_single_instance(const std::string& lock_file);

// Blocks until a stop is asked (SIGINT, SIGTERM, the service manager's stop, or a stop
// request of the process layer for this process), runs the handler once on this
// thread, and returns. Under the service it reports stop pending, then stopped.
void wait_for_stop(const std::function<void()>& stopping);

}  // namespace platform::os
