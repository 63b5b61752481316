#pragma once
#include <string>

namespace platform {

// Names the calling thread for debuggers and `top -H` (its first 15 bytes); never fails.
void name_this_thread(const std::string& name);

}  // namespace platform
