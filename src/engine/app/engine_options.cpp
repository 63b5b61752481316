/*
 * Joins the core option parser to the backend table, which is copied into a fresh rule list on
 * every parse.
 */
#include "engine/app/engine_options.hpp"

#include "engine/app/radio_factory.hpp"

BackendRulesList backend_rules() {
    BackendRulesList rules;
    for (const auto& b : backends()) rules.push_back(b);
    return rules;
}

Options parse_options(int argc, const char* const* argv) { return parse_options(argc, argv, backend_rules()); }

Options parse_options(const std::vector<std::string>& arguments) { return parse_options(arguments, backend_rules()); }
