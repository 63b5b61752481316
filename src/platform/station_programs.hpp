#pragma once
// Where the station's programs find each other: the receiver service helper that the
// per-user receiver units run, and the engine program the helper starts. A program finds
// its siblings relative to its own folder, installed (<prefix>/bin beside the helpers'
// <prefix>/libexec/morlith) or in the build folder (all programs in one folder).
#include <filesystem>

namespace platform {

// The receiver service helper: <prefix>/libexec/morlith/morlith-service for the running
// program's <prefix>/bin, else the helper beside the running program (a build folder). When
// neither exists, the installed form, so that a message can name where it belongs.
std::filesystem::path receiver_helper();

// The engine program: beside the running program, else in <prefix>/bin (the helper runs
// from <prefix>/libexec/morlith). When neither exists, the one beside the running program.
std::filesystem::path engine_program();

}  // namespace platform
