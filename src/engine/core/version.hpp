#pragma once
// This build's version, as --version and the messages that name it print it.
#include "platform/version.hpp"

inline constexpr const char* morlith_version = platform::version;
