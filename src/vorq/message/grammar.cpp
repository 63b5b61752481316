#include "vorq/message/grammar.hpp"

#include <array>
#include <cstdio>
#include <vector>

#include "vorq/message/text.hpp"

namespace vorq {
namespace {

constexpr std::array<const char*, kSections> kSectionTable = {
    "AB", "AK", "AL", "AR", "AZ", "BC", "CO", "CT", "DE", "EB", "EMA", "ENY", "EPA", "EWA", "GA",
    "GH", "IA", "ID", "IL", "IN", "KS", "KY", "LA", "LAX", "NS", "MB", "MDC", "ME", "MI", "MN",
    "MO", "MS", "MT", "NC", "ND", "NE", "NFL", "NH", "NL", "NLI", "NM", "NNJ", "NNY", "TER", "NTX",
    "NV", "OH", "OK", "ONE", "ONN", "ONS", "OR", "ORG", "PAC", "PR", "QC", "RI", "SB", "SC", "SCV",
    "SD", "SDG", "SF", "SFL", "SJV", "SK", "SNJ", "STX", "SV", "TN", "UT", "VA", "VI", "VT", "WCF",
    "WI", "WMA", "WNY", "WPA", "WTX", "WV", "WWA", "WY", "DX", "PE", "NB"};

const std::vector<std::string>& state_table() {
  static const std::vector<std::string> t = [] {
    std::vector<std::string> v;
    for (const char* s :
         {"AL", "AK", "AZ", "AR", "CA", "CO", "CT", "DE", "FL", "GA", "HI", "ID", "IL", "IN", "IA", "KS",
          "KY", "LA", "ME", "MD", "MA", "MI", "MN", "MS", "MO", "MT", "NE", "NV", "NH", "NJ", "NM", "NY",
          "NC", "ND", "OH", "OK", "OR", "PA", "RI", "SC", "SD", "TN", "TX", "UT", "VT", "VA", "WA", "WV",
          "WI", "WY", "NB", "NS", "QC", "ON", "MB", "SK", "AB", "BC", "NWT", "NF", "LB", "NU", "YT", "PEI",
          "DC", "DR", "FR", "GD", "GR", "OV", "ZH", "ZL"})
      v.push_back(fixed(s, 3));
    for (int i = 1; i <= 99; ++i) {
      char b[8];
      std::snprintf(b, sizeof b, "X%02d", i);
      v.push_back(b);
    }
    return v;
  }();
  return t;
}

int index_in(std::string_view text, int count, std::string (*name)(int)) {
  if (text.size() < 3) return -1;
  for (int n = 1; n <= count; ++n)
    if (text.substr(0, 3) == name(n)) return n;
  return -1;
}

}  // namespace

bool is_standard_call(std::string_view w) {
  w = w.substr(0, trimmed_length(w));
  const int n = int(w.size());
  if (n < 3 || n > 6) return false;
  for (char c : w)
    if (!is_upper(c) && !is_digit(c)) return false;
  int area = -1;  // 1-based place of the last digit
  for (int i = n; i >= 1; --i)
    if (is_digit(w[i - 1])) {
      area = i;
      break;
    }
  if (area < 0) return false;
  if (n > 3 && area == n) return false;
  if (n == 3 && area != n && area != 2) return false;
  if (area != 2 && area != 3) return false;
  if (area == 2 && !is_upper(w[0])) return false;
  if (area == 3 && !((is_upper(w[0]) && (is_upper(w[1]) || is_digit(w[1]))) || (is_digit(w[0]) && is_upper(w[1]))))
    return false;
  const int after = n - area;
  if (after > 3) return false;
  if (after == 0 && n != 3) return false;
  for (int i = area; i < n; ++i)
    if (!is_upper(w[i])) return false;
  return true;
}

bool is_hashed_word(std::string_view w) {
  w = w.substr(0, trimmed_length(w));
  if (w.size() < 5 || w.size() > 13 || w.front() != '<' || w.back() != '>') return false;
  for (size_t i = 1; i + 1 < w.size(); ++i)
    if (w[i] == '<' || w[i] == '>') return false;
  return true;
}

bool is_cq_modifier(std::string_view w) {
  w = w.substr(0, trimmed_length(w));
  if (w.size() == 3 && is_digit(w[0]) && is_digit(w[1]) && is_digit(w[2])) return true;
  if (w.empty() || w.size() > 4) return false;
  for (char c : w)
    if (!is_upper(c)) return false;
  return true;
}

std::string section_name(int n) { return n >= 1 && n <= kSections ? fixed(kSectionTable[n - 1], 3) : "   "; }
std::string state_name(int n) { return n >= 1 && n <= kStates ? state_table()[n - 1] : "   "; }
int section_index(std::string_view text) { return index_in(text, kSections, section_name); }
int state_index(std::string_view text) { return index_in(text, kStates, state_name); }

}  // namespace vorq
