#pragma once
// A process named so that a reused pid is never taken for it: the pid and the start time
// the kernel gives it (clock ticks after boot).
#include <cstdint>

struct ProcessIdentity {
    std::int64_t pid = 0;
    std::int64_t start = 0;
};

ProcessIdentity this_process();

// True while that very process exists (a zombie counts as ended).
bool process_alive(const ProcessIdentity& who);
