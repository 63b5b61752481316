#include "engine/core/modes.hpp"

#include <array>
#include <stdexcept>
#include <string>

namespace {

constexpr std::array<const char*, 7> digital_names = {"FT8",      "FT4",       "JS8",     "JS8-FAST",
                                                      "JS8-TURBO", "JS8-SLOW", "WSPR"};

std::string_view trim(std::string_view text) {
    const char* blanks = " \t\r\n";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

}  // namespace

const char* digital_mode_name(DigitalMode mode) {
    auto i = static_cast<std::int32_t>(mode);
    return i >= 0 && i < static_cast<std::int32_t>(digital_names.size()) ? digital_names[i] : "unknown";
}

const char* modulation_name(Modulation modulation) {
    switch (modulation) {
        case Modulation::USB: return "USB";
        case Modulation::LSB: return "LSB";
        case Modulation::FM: return "FM";
        default: return "AM";
    }
}

DigitalMode digital_mode(std::string_view text) {
    std::string upper(trim(text));
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (std::size_t i = 0; i < digital_names.size(); ++i)
        if (upper == digital_names[i]) return static_cast<DigitalMode>(i);
    throw std::runtime_error("Digital mode must be FT8, FT4, JS8, JS8-FAST, JS8-TURBO, JS8-SLOW or WSPR: " + upper);
}
