#pragma once
// How a new process becomes the program it was started for. Internal to the child-process
// layer: run in a forked copy of the parent, or in the small launcher program that the
// parent starts without copying itself.
#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::launch {

// How far below its parent a low-priority child runs (the parent's nice value plus this, at most 19).
inline constexpr int below_normal_steps = 5;

// Everything here is used between fork and exec: async-signal-safe only.
struct Plan {
    const char* path = nullptr;
    char* const* argv = nullptr;
    const char* directory = nullptr;
    int in = -1, out = -1, err = -1;
    int report = -1;  // write end of the exec-failure pipe
    bool die_with_parent = true;
    bool low_priority = false;
    unsigned long long largest_file = 0;
    pid_t parent = 0;
};

// Becomes the program (a process group of its own, the three streams, priority, file-size
// bound, working folder), or the supervisor that starts it when it must die with `parent`.
// An exec failure's errno goes to `report`.
[[noreturn]] void become(const Plan& plan);

// The launcher program's name, found beside the running program.
inline constexpr const char* launcher_name = "morlith-launch";

// The launcher's arguments after its own name: parent pid, flags ("s" supervised, "l" low
// priority), largest file, working folder ("" for none), program path, program argv.
// Its descriptors 0-2 are the program's streams and 3 the report pipe.
inline constexpr int launcher_report_fd = 3;

// The launcher's argv for `plan`, ending in null; it points into `plan` and `numbers`.
std::vector<char*> launcher_arguments(const Plan& plan, std::string (&numbers)[3]);

// Reads the launcher's arguments into `plan` (pointing into argv); false when malformed.
bool read_launcher_arguments(int argc, char** argv, Plan& plan);

}  // namespace platform::launch
