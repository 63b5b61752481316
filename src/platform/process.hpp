#pragma once
// Facts about a process of this machine, from /proc.

namespace platform {

// Start time of a live process in clock ticks since boot; false for a missing or
// already-ended (zombie) process. With the pid it names that process for good: a pid
// reused later has another start time.
bool process_start(unsigned long pid, unsigned long long& start);

}  // namespace platform
