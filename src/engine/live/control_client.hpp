#pragma once
// The client side of the control socket: one request, the whole answer.
#include <string>

// Sends `request` to the control socket at `path` and returns the answer as the engine
// wrote it ("OK..." or "ERROR ..."). Throws "Invalid audio control timeout" (outside 1..30000
// ms), "Invalid audio request length" (outside 1..4096 bytes), "Audio control path is too
// long", "Audio receiver control is unavailable", "Audio request failed", "Audio request
// timed out", "Audio control disconnected" or "Audio reply is too long" (over 16384 bytes).
std::string audio_request(const std::string& path, const std::string& request, int timeout_ms);
