#pragma once
// The value options whose value must lie in a range: "--X VALUE". The option parser and the
// help text both read this table, so an option's range is written once, for its help line
// and for the sentence that refuses a value outside it.
#include <string>
#include <utility>
#include <vector>

struct ValueOption {
    // How the value is read: a number, a number with a k/M/G suffix, an integer 0..255 (any
    // other is refused as such before the range), or a whole number.
    enum Reading { number, suffixed, small_integer, whole };

    const char* name;     // --X
    const char* value;    // the help line's name of the value: HZ, N, DB, SECONDS
    double low, high;     // the range, both ends allowed
    Reading reading;
    const char* subject;  // what the refusal names; nullptr: the option
    const char* unit;     // after the range in the refusal, with its blank; "" for none
    const char* help;     // its help line; "{}" stands for the range
};

const std::vector<ValueOption>& value_options();

// The entry of `option`; nullptr for any other option.
const ValueOption* value_option(const std::string& option);

// The range as the help line and the refusal write it: "48k..64M", "0.5..30".
std::string range_text(const ValueOption& option);

// The help line's two columns: "--X VALUE" and its text.
std::pair<std::string, std::string> value_help_line(const ValueOption& option);
