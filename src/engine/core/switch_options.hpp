#pragma once
// The options that set one switch of Options: "--X on|off", or the pair "--X" and "--no-X".
// The option parser and the help text both read this table, so a switch's name, its value
// form and its help line are written once.
#include <string>
#include <vector>

#include "engine/core/options.hpp"

struct SwitchOption {
    enum Form { on_off, pair };
    // What giving the option (its on|off form, or a pair's --X) tells the parser's later checks.
    enum Note { nothing, decoder_option, agc, rx888_option };

    const char* name;  // --X
    bool Options::*field;
    Form form;
    Note note;
    const char* help;      // its help line; nullptr: not in the help text
    const char* help_off;  // a pair's own help line for --no-X; nullptr: one line "--X, --no-X"
};

const std::vector<SwitchOption>& switch_options();

// The switch `option` (--X, or --no-X of a pair) sets; nullptr for any other option.
const SwitchOption* switch_option(const std::string& option);
