#pragma once
// This build's version, as --version and the messages that name it print it.
inline constexpr const char* morlith_version = "0.95.12";
