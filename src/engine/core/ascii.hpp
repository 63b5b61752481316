#pragma once
// ASCII text helpers for options, configuration files and channel specifications: only
// A-Z, a-z and the given blanks count, whatever the user's locale.
#include <optional>
#include <string>
#include <string_view>

// The text without leading and trailing blanks.
std::string_view trim_blanks(std::string_view text, std::string_view blanks = " \t\r\n");
// A-Z folded to a-z, or a-z to A-Z; every other byte stays.
std::string ascii_lower(std::string text);
std::string ascii_upper(std::string text);
// A switch word in any case: 1, on, yes, true or 0, off, no, false; nothing otherwise.
std::optional<bool> switch_word(std::string_view text);
// The text for a message: printable ASCII kept, every other byte as \xHH.
std::string printable_ascii(std::string_view text);
