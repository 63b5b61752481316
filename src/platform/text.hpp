#pragma once
#include <string>
#include <string_view>

namespace platform {

bool valid_utf8(std::string_view text);

// The text with every invalid UTF-8 sequence and every control character (C0, DEL, C1)
// replaced by U+FFFD, one replacement per byte of an invalid sequence.
std::string printable_utf8(std::string_view text);

}  // namespace platform
