#pragma once
// The desktop program's child processes (engines, listings, journal followers): started
// with three pipes as the leaders of their own process groups, and stopped by their stop
// event, their closed input, and five seconds later the end of the whole group.
#include <gio/gio.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// A started engine. Made by posix_spawn, which shares this process's memory until the
// exec instead of copying its map, so starting engines never stalls the window.
struct Process {
    pid_t pid = 0;
    bool reaped = false;          // its end has been collected: the pid is no longer its
    int status = 0;               // wait status once reaped
    int pipes[3] = {-1, -1, -1};  // our ends of its input, output and error, until taken
    GOutputStream* input = nullptr;
    ~Process();
};
using ProcessPtr = std::shared_ptr<Process>;

// Starts argv[0] (a path) with the rest as arguments; throws the system's message.
ProcessPtr spawn_process(const std::vector<std::string>& arguments);
// The same on a worker thread; `done` on the main loop while `alive` holds, else the
// process is ended.
void spawn_process_async(std::vector<std::string> arguments, std::weak_ptr<int> alive,
                         std::function<void(ProcessPtr, const std::string&)> done);
// Asks the process to stop; `slot` keeps the stop request (none: it is kept until the
// forced end is due).
void ask_to_stop(ProcessPtr process, std::function<void()> on_forced, void** slot);
// Ends the process and its group at once; false when it had already ended.
bool force_exit(Process& process);
