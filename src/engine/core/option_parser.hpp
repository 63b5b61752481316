#pragma once
// The engine's option parser: configuration files and command line into one Options record.
#include <cstddef>
#include <string>
#include <vector>

#include "engine/core/backend_rules.hpp"
#include "engine/core/options.hpp"

// Reads the merged configuration-file and command-line arguments (program name first),
// derives the decoder channels, plans the capture and validates the record against the
// rules of the receiver backends there are. Throws the user's sentence (CaptureFitError
// for channels that do not fit the capture).
Options parse_options(int argc, const char* const* argv, const BackendRulesList& backends);
Options parse_options(const std::vector<std::string>& arguments, const BackendRulesList& backends);

// Why the engine refuses `value` for the configuration key `key` whatever the other keys
// say (a number or word it does not read, a value outside the key's own range, a backend it
// does not have), or "" when it takes it or only the other keys can tell.
std::string refused_value(const std::string& key, const std::string& value, const BackendRulesList& backends);

// The decoder worker count chosen when --workers is not given.
int default_workers(std::size_t channels, unsigned processors);
