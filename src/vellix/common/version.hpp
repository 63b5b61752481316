#pragma once
// The versions the web SDR's programs report and show to listeners: the station's one version.
#include "platform/version.hpp"

namespace vellix {

inline constexpr const char* version = platform::version;
inline constexpr const char* spotter_version = platform::version;

}  // namespace vellix
