/*
 * Holds the table of ranged options and turns its rows into text. The lookup and both formatters
 * work from the same rows, so a bound changed in the table shows up in the help line without a
 * second edit. The table is built on the first call and never changes afterwards, so a pointer
 * handed out by the lookup stays valid.
 */
#include "engine/core/value_options.hpp"

#include <cmath>
#include <sstream>

const std::vector<ValueOption>& value_options() {
    using V = ValueOption;
    // Bounds are plain values without a suffix. Only the range is filled into a help text; the
    // defaults are typed there by hand.
    static const std::vector<ValueOption> table{
        {"--survey-bandwidth", "HZ", 48000, 64000000, V::suffixed, nullptr, " Hz",
         "Rate of the survey's stream, {} (default 1.5M)"},
        {"--survey-max-decoders", "N", 1, 255, V::small_integer, nullptr, "",
         "Most decoders the survey runs at once, {} (default 16)"},
        {"--survey-min-snr", "DB", 0, 60, V::number, nullptr, " dB",
         "Detection threshold over the local floor, {} (default 6)"},
        {"--history-days", "N", 1, 365, V::whole, "History retention", " days", "Days of history kept, {} (default 7)"},
        {"--buffer-seconds", "SECONDS", 0.5, 30, V::number, nullptr, "", "Sample queue length, {} (default 8)"},
        {"--rx888-recovery", "SECONDS", 0, 600, V::number, nullptr, " seconds",
         "Wait for a stalled RX-888, {} (default 130; 0 stops)"},
        {"--rx888-return-wait", "SECONDS", 0, 30, V::number, nullptr, " seconds",
         "With --list-devices: wait {} s for a just-stopped RX-888"},
    };
    return table;
}

namespace {

std::string end_text(double value, bool suffixed) {
    std::ostringstream text;
    // A suffix is used only for an exact multiple, so no digits are lost: 64000000 gives 64M,
    // 48000 gives 48k, and 1500000 would give 1500k.
    if (suffixed && value >= 1e6 && std::fmod(value, 1e6) == 0) text << value / 1e6 << 'M';
    else if (suffixed && value >= 1e3 && std::fmod(value, 1e3) == 0) text << value / 1e3 << 'k';
    else text << value;
    return text.str();
}

}  // namespace

const ValueOption* value_option(const std::string& option) {
    for (const auto& v : value_options())
        if (option == v.name) return &v;
    return nullptr;
}

std::string range_text(const ValueOption& option) {
    const bool suffixed = option.reading == ValueOption::suffixed;
    return end_text(option.low, suffixed) + ".." + end_text(option.high, suffixed);
}

std::pair<std::string, std::string> value_help_line(const ValueOption& option) {
    std::string help = option.help;
    // Only the first "{}" is replaced; a text without one passes unchanged.
    if (auto at = help.find("{}"); at != std::string::npos) help.replace(at, 2, range_text(option));
    return {std::string(option.name) + " " + option.value, help};
}
