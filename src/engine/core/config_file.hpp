#pragma once
// The engine's key = value configuration files and their merge into the argument list.
#include <map>
#include <string>
#include <vector>

using ConfigValues = std::map<std::string, std::string>;

// Reads one file. `profile_keys` also admits the desktop profile keys ("gui-format",
// "receiver.*", "band.*"). "/dev/null" is empty without touching the file system.
// Errors read "<path>:<line>: <message>" for line faults.
ConfigValues read_config(const std::string& path, bool profile_keys);
ConfigValues configuration_values(const std::string& path, bool profile_keys);

// The system file, then the user file.
std::vector<std::string> default_config_files();

// The argument list for the option parser: the program name, the arguments made from the
// configuration files, then the command line without "--config" and its value.
std::vector<std::string> configured_arguments(int argc, const char* const* argv);
