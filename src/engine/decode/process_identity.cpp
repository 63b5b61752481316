/*
 * Identifies a process by pid plus kernel start time, and looks the start time up again when asked
 * whether that process still lives.
 */
#include "engine/decode/process_identity.hpp"

#include <unistd.h>

#include "platform/process.hpp"

ProcessIdentity this_process() {
    // Filled once, on the first call; C++ makes this initialisation thread-safe.
    static const ProcessIdentity self = [] {
        ProcessIdentity who;
        who.pid = ::getpid();
        unsigned long long start = 0;
        platform::process_start(static_cast<unsigned long>(who.pid), start);
        who.start = static_cast<std::int64_t>(start);
        return who;
    }();
    return self;
}

bool process_alive(const ProcessIdentity& who) {
    unsigned long long start = 0;
    return who.pid > 0 && platform::process_start(static_cast<unsigned long>(who.pid), start) &&
           static_cast<std::int64_t>(start) == who.start;
}
