#pragma once
// Stopping a started process: its stop event, its closed input, and five seconds later the
// end of its whole process group.
#include <gio/gio.h>

#include <functional>
#include <string>
#include <vector>

// Asks the process to stop; `slot` keeps the stop request (none: it is closed at once).
void ask_to_stop(GSubprocess* process, std::function<void()> on_forced, void** slot);
// Ends the process and its group at once; false when it had already ended (been reaped).
bool force_exit(GSubprocess* process);
// Starts a program with the given pipes as the leader of a new process group, its pipe
// ends private to this process; throws the system's message.
GSubprocess* start_group(const std::vector<std::string>& arguments, GSubprocessFlags flags);
