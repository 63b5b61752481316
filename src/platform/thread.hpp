#pragma once
namespace platform {

// Names the calling thread for debuggers and `top -H` (cut to 15 bytes).
void set_thread_name(const char* name);

}  // namespace platform
