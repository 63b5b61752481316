#pragma once
// The texts the engine prints for --help, --version and --list-frequencies.
#include <string>
#include <vector>

#include "engine/core/modes.hpp"

// The usage text of --help (and of a run without arguments).
const std::string& usage();
// "morlith version <version> - <notice>\n".
std::string version_banner();
// The preset dial list of each mode, in the given order.
std::string frequency_list(const std::vector<DigitalMode>& modes);
