// Fixed-width blank-padded text fields, as the codec layers keep them.
#pragma once

#include <string>
#include <string_view>

namespace vorq {

// `s` cut or blank-padded to `n` characters.
inline std::string fixed(std::string_view s, size_t n) {
  std::string r(s.substr(0, std::min(s.size(), n)));
  r.resize(n, ' ');
  return r;
}
// Length without trailing blanks.
inline size_t trimmed_length(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return n;
}
inline std::string trim(std::string_view s) { return std::string(s.substr(0, trimmed_length(s))); }
inline std::string left_adjust(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return fixed(s.substr(i), s.size());
}
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool is_letter(char c) { return is_upper(c) || (c >= 'a' && c <= 'z'); }
inline char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }
inline bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace vorq
