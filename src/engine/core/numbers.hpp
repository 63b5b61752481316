#pragma once
// Numbers as the options and the channel specifications write them: decimal, read in the
// classic locale whatever the user's, with an optional k (x1000) or M (x1000000) suffix in
// either case.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The text without a trailing k, K, m or M, and the factor it stood for (1 without one).
std::pair<std::string_view, double> split_number_suffix(std::string_view text);

// The whole text as a decimal number (no hexadecimal, infinity or NaN) times `scale`, when
// the product is finite; no value otherwise.
std::optional<double> read_number(std::string_view text, double scale = 1);

// A number of a channel specification, suffix allowed: throws `missing` for empty text and
// `invalid` for anything else that is not such a number.
double specification_number(std::string_view text, const std::string& missing, const std::string& invalid);

// The number with all 17 significant digits in general notation (like "%.17g") in the classic
// locale, which reads back as the same value.
std::string exact_number_text(double value);

// Appends `value` with one decimal exactly as std::to_chars(..., chars_format::fixed, 1)
// writes it.
void append_tenths(std::string& out, float value);
