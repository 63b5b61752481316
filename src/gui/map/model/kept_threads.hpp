#pragma once
// Threads kept for the map's jobs off the owner's thread. A thread started afresh for each
// job waited some milliseconds before it first ran, idle machine or busy; a kept one, woken,
// runs at once. Two sets: one at the window's priority, for what a step's repaint waits for,
// and one below it, for what no repaint waits for; threads a job starts take its priority.
#include <cstddef>
#include <functional>

namespace live_map {

// Runs `work` on a kept thread, below the window's priority when `below`.
void run_kept(std::function<void()> work, bool below);
// Kept threads waiting for a job.
std::size_t kept_waiting(bool below);

}  // namespace live_map
