#pragma once
// Stop requests between processes. Each process has one stop event, named after its
// pid and start time, so a later process that reuses the pid has another name. A
// request is a file in the requester's private runtime folder; only the same user
// can therefore stop a process. The event stays set while any request is open.
#include <chrono>
#include <memory>
#include <string>

namespace platform {

// "Morlith-stop-<pid>-<start time as 16 lower-case hex digits>"; empty when the
// process does not exist.
std::string stop_event_name(unsigned long pid);

// Sets the target's stop event; the returned handle keeps it set until
// close_stop_request. Null when the target is gone or nothing could be requested.
void* request_stop(unsigned long pid);
void close_stop_request(void* request);

// The waiting side: this process's own stop event. A request made before it was
// created counts at once; once set it stays set.
class StopEvent {
public:
    StopEvent();
    ~StopEvent();
    StopEvent(const StopEvent&) = delete;
    StopEvent& operator=(const StopEvent&) = delete;

    bool is_set();
    // Waits up to `limit` (negative: no limit); true when set.
    bool wait(std::chrono::milliseconds limit);
    // Readable when something may have changed; for poll loops (-1 when unavailable).
    int fd() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
