#pragma once
// The engine's key = value configuration files and their merge into the argument list.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using ConfigValues = std::map<std::string, std::string>;

// Reads one file. `profile_keys` also admits the desktop profile keys ("gui-format",
// "receiver.*", "band.*"). "/dev/null" is empty without touching the file system.
// Errors read "<path>:<line>: <message>" for line faults.
ConfigValues read_config(const std::string& path, bool profile_keys);
ConfigValues configuration_values(const std::string& path, bool profile_keys);

// The UTF-8 byte-order mark some editors put at the start of a file.
inline constexpr const char* utf8_byte_order_mark = "\xEF\xBB\xBF";

// One line as written: nothing for a blank or comment line, else its key and its value with
// the quotes taken off. Throws the bare message of a line that does not read.
std::optional<std::pair<std::string, std::string>> split_config_line(std::string_view line);
// Whether the reader takes the key (`profile_keys` as for read_config).
bool admitted_config_key(const std::string& key, bool profile_keys);
// The value as the reader keeps it: an on/off key's word as "true" or "false"; throws the
// bare message for another word.
std::string stored_config_value(const std::string& key, const std::string& value);

// The system file, then the user file.
std::vector<std::string> default_config_files();

// The argument list for the option parser: the program name, the arguments made from the
// configuration files, then the command line without "--config" and its value.
std::vector<std::string> configured_arguments(int argc, const char* const* argv);
