#pragma once
// The thread that finishes pictures (straightening, compression, the file) away from the
// analysis worker: finishing a full weather chart takes well over 100 ms.
#include <functional>

namespace sig {

// Runs `job` on the process-wide thread "picture-writer". When its queue (8 jobs) is full
// the job runs on the caller's thread instead, so no picture is ever dropped.
void finish_picture_later(std::function<void()> job);

}  // namespace sig
