#pragma once
// The engine's options: the option parser checking them against the backend table.
#include <string>
#include <vector>

#include "engine/core/option_parser.hpp"

// The parser's rules of every backend in the table.
BackendRulesList backend_rules();

Options parse_options(int argc, const char* const* argv);
Options parse_options(const std::vector<std::string>& arguments);
