#pragma once
// The versions the web SDR's programs report and show to listeners.

namespace vellix {

inline constexpr const char* version = "0.28.2";
inline constexpr const char* spotter_version = "0.95.12";

}  // namespace vellix
