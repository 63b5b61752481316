#pragma once
// The small process that stands between a program and the one that started it, so that
// everything the program starts ends with it. Internal to the child-process layer.
#include <sys/types.h>

namespace platform::supervisor {

// Runs in a freshly forked process and never returns. It becomes a subreaper, forks
// `start_program(argument, supervisor pid)` (which execs the program in a process group
// of its own), writes the program's pid (or -errno when the fork fails) to `report` and
// closes every descriptor it holds. It then waits:
// - the program ended: its process group and every process handed to the supervisor are
//   killed, and the supervisor exits with the program's code (128 + signal when a signal
//   ended it);
// - SIGTERM (our kill, or the parent-death signal when `parent` ends): the same ending,
//   then the supervisor kills itself with SIGKILL.
// Only async-signal-safe calls are made: the forking process may have other threads.
[[noreturn]] void run(pid_t parent, int report, void (*start_program)(const void* argument, pid_t supervisor),
                      const void* argument);

}  // namespace platform::supervisor
