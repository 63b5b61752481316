/*
 * Handles text byte by byte with fixed ASCII ranges instead of the ctype functions, and keeps no
 * state between calls.
 */
#include "engine/core/ascii.hpp"

std::string_view trim_blanks(std::string_view text, std::string_view blanks) {
    auto first = text.find_first_not_of(blanks);
    // For text of blanks alone, substr would throw on npos.
    if (first == std::string_view::npos) return {};
    // The result points into the caller's text, which must outlive it.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string ascii_upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::optional<bool> switch_word(std::string_view text) {
    std::string word = ascii_lower(std::string(text));
    if (word == "1" || word == "on" || word == "yes" || word == "true") return true;
    if (word == "0" || word == "off" || word == "no" || word == "false") return false;
    return std::nullopt;
}

std::string printable_ascii(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // As unsigned char, bytes from 0x80 up stay positive and index hex correctly.
    for (unsigned char c : text) {
        // The backslash becomes \x5C, so an escape cannot be confused with literal text.
        if (c >= 32 && c < 127 && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}
