#pragma once
#include <string>
#include <string_view>

namespace platform {

bool valid_utf8(std::string_view text);

// The text with every invalid UTF-8 sequence and every control character (C0, DEL, C1)
// replaced by U+FFFD, one replacement per byte of an invalid sequence.
std::string printable_utf8(std::string_view text);

// The number with `decimals` digits after a point, whatever the locale ("14.074000").
std::string fixed(double value, int decimals);
// Hertz as megahertz with `decimals` digits after the point ("14.074000").
std::string mhz_text(double hertz, int decimals = 6);
// Hertz as megahertz to the kilohertz, without trailing zeros, in at most six digits ("14.074").
std::string short_mhz_text(double hertz);

}  // namespace platform
