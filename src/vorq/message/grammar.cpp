/*
 * Recognises single words and whole message forms, and converts their fields to and from numbers.
 * Text is first cut into upper-case words; the message parsers then test word count and order,
 * hand single words to the predicates and field parsers, and fill a form struct. Some forms also
 * carry matched, which can be set while ok stays false: the shape fits but a field does not.
 * Fields may be partly filled on failure, so ok has to be read first. Sections and states are
 * numbered from 1 by table position.
 */
#include "vorq/message/grammar.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "vorq/message/text.hpp"

namespace vorq {
namespace {

// The position, counted from 1, is the section number, so inserting or reordering entries changes
// the meaning of numbers already in use.
constexpr std::array<const char*, kSections> kSectionTable = {
    "AB", "AK", "AL", "AR", "AZ", "BC", "CO", "CT", "DE", "EB", "EMA", "ENY", "EPA", "EWA", "GA",
    "GH", "IA", "ID", "IL", "IN", "KS", "KY", "LA", "LAX", "NS", "MB", "MDC", "ME", "MI", "MN",
    "MO", "MS", "MT", "NC", "ND", "NE", "NFL", "NH", "NL", "NLI", "NM", "NNJ", "NNY", "TER", "NTX",
    "NV", "OH", "OK", "ONE", "ONN", "ONS", "OR", "ORG", "PAC", "PR", "QC", "RI", "SB", "SC", "SCV",
    "SD", "SDG", "SF", "SFL", "SJV", "SK", "SNJ", "STX", "SV", "TN", "UT", "VA", "VI", "VT", "WCF",
    "WI", "WMA", "WNY", "WPA", "WTX", "WV", "WWA", "WY", "DX", "PE", "NB"};

// Built once, on the first call. The 72 listed names are padded to three characters and take
// numbers 1 to 72; X01 to X99 follow as 73 to 171. The order fixes the numbers, as in the section
// table.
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

// Compares three characters against blank-padded names, so the caller passes padded text: "CO "
// gives section 7, while text shorter than three characters gives -1. Characters after the third
// are ignored.
int index_in(std::string_view text, int count, std::string (*name)(int)) {
  if (text.size() < 3) return -1;
  for (int n = 1; n <= count; ++n)
    if (text.substr(0, 3) == name(n)) return n;
  return -1;
}

}  // namespace

// Everything hangs on the last digit, which must be the second or third character with at most
// three letters after it. "K1ABC" has it at 2 with three letters following and passes; "K1ABCD"
// has four and fails. Only a three-character call may end in its digit, as "AB1" does.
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
  // With the digit in third place, the two characters before it need at least one letter: "4U1ABC"
  // passes and "441ABC" does not.
  if (area == 3 && !((is_upper(w[0]) && (is_upper(w[1]) || is_digit(w[1]))) || (is_digit(w[0]) && is_upper(w[1]))))
    return false;
  const int after = n - area;
  if (after > 3) return false;
  if (after == 0 && n != 3) return false;
  for (int i = area; i < n; ++i)
    if (!is_upper(w[i])) return false;
  return true;
}

// The length counts the brackets, so 3 to 11 characters stand inside them. The placeholder "<...>"
// passes as well, at the minimum of five.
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

namespace vorq {
namespace {

bool all_digits(std::string_view w) {
  if (w.empty()) return false;
  for (char c : w)
    if (!is_digit(c)) return false;
  return true;
}
bool in_set(char c, std::string_view set) { return set.find(c) != set.npos; }
std::string tr(std::string_view w) { return std::string(w.substr(0, trimmed_length(w))); }
int count_of(std::string_view w, char c) { return int(std::count(w.begin(), w.end(), c)); }

}  // namespace

// The loop runs one step past the text and reads a blank there, which flushes the last word. Words
// are returned even when a limit is exceeded, so callers must test good. Empty text gives no
// words.
Words split_words(std::string_view text, int word_limit, int length_limit) {
  Words r;
  std::string cur;
  const size_t n = trimmed_length(text);
  for (size_t i = 0; i <= n; ++i) {
    char c = i < n ? text[i] : ' ';
    if (c == '\0') c = ' ';
    c = upper(c);
    if (c == ' ') {
      if (!cur.empty()) r.words.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  r.good = int(r.words.size()) <= word_limit;
  for (const std::string& w : r.words) r.good = r.good && int(w.size()) <= length_limit;
  return r;
}

bool is_call_chars(std::string_view w) {
  w = w.substr(0, trimmed_length(w));
  if (w.empty() || w.size() > 11) return false;
  for (char c : w)
    if (!in_set(c, kCallAlphabet)) return false;
  return true;
}

// The standard test runs first and guarantees at least three characters, so reading w[0] is valid.
bool is_standard_call_not_q(std::string_view w) { return is_standard_call(w) && !w.empty() && w[0] != 'Q'; }

// Besides standard calls this takes a word with exactly one inner slash, whatever stands on either
// side: "K1ABC/7" passes, while a longer word without a slash such as "K1ABCD" does not.
bool is_contest_call(std::string_view w) {
  w = w.substr(0, trimmed_length(w));
  if (w.size() < 3 || w.size() > 13 || is_hashed_word(w)) return false;
  for (char c : w)
    if (!is_upper(c) && !is_digit(c) && c != '/') return false;
  if (is_standard_call_not_q(w)) return true;
  return count_of(w, '/') == 1 && w.front() != '/' && w.back() != '/';
}

bool is_grid4(std::string_view w) {
  w = w.substr(0, trimmed_length(w));
  return w.size() == 4 && w[0] >= 'A' && w[0] <= 'R' && w[1] >= 'A' && w[1] <= 'R' && is_digit(w[2]) && is_digit(w[3]);
}

bool is_grid(std::string_view w, bool allow4) {
  w = w.substr(0, trimmed_length(w));
  if (w.size() == 4) return allow4 && is_grid4(w);
  return w.size() == 6 && is_grid4(w.substr(0, 4)) && w[4] >= 'A' && w[4] <= 'X' && w[5] >= 'A' && w[5] <= 'X';
}

bool is_plausible_call(std::string_view w) {
  w = w.substr(0, trimmed_length(w));
  if (is_hashed_word(w)) return true;
  if (!is_call_chars(w) || (w.size() >= 2 && is_digit(w[0]) && is_digit(w[1]))) return false;
  // Words of exactly 11 characters get extra tests. A final digit is refused without a slash or
  // with one at index 2 to 4: "PJ4/K1ABC12" fails, whereas "K1ABCDEFG/7", with its slash at index
  // 9, passes.
  if (w.size() == 11) {
    if (w.find(' ') != w.npos || w[0] == '/' || w[1] == '/' || w[10] == '/') return false;
    if (w[9] == '/' && !(w[10] == 'P' || is_digit(w[10]))) return false;
    const size_t s = w.find('/');
    if ((s == w.npos || (s >= 2 && s <= 4)) && is_digit(w[10])) return false;
  }
  return true;
}

bool is_free_text(std::string_view t) {
  t = t.substr(0, trimmed_length(t));
  for (char c : t)
    if (!in_set(c, kFreeTextAlphabet)) return false;
  return true;
}
bool fits_free_text(std::string_view t) { return trimmed_length(t) <= 13 && is_free_text(t); }

// CQ, DE, QRZ and the joined "CQ_" forms count only in first place. The call field is filled even
// when ok stays false. Suffix is 1 for /R, 2 for /P and 0 for none.
CallToken parse_call_token(std::string_view w_in, bool first) {
  const std::string w = tr(w_in);
  CallToken t;
  t.call = fixed(w, 13);
  if (w.empty() || w.size() > 13) return t;
  if (first) {
    if (w == "CQ") {
      t.special = t.ok = true;
      return t;
    }
    if (w == "DE" || w == "QRZ") {
      t.ok = true;
      return t;
    }
    if (starts_with(w, "CQ_") && w.size() >= 4 && w.size() <= 7 && is_cq_modifier(w.substr(3))) {
      t.special = t.ok = true;
      return t;
    }
  }
  if (is_hashed_word(w)) {
    t.hashed = t.ok = true;
    return t;
  }
  // Refusing a leading slash here also means that a word with a slash has at least two characters,
  // so w.size() - 2 below cannot wrap around.
  if (w.find('>') != w.npos || w[0] == '/') return t;
  std::string base = w;
  const size_t s = w.find('/');
  if (s != w.npos) {
    // The first slash must be the second-to-last character, which rules out prefixes, longer
    // suffixes and a second slash.
    if (s != w.size() - 2 || (w.back() != 'R' && w.back() != 'P')) return t;
    t.suffix = w.back() == 'R' ? 1 : 2;
    base = w.substr(0, s);
  }
  t.ok = is_standard_call_not_q(base);
  return t;
}

namespace {
// A sign and two digits.
IntOk signed_report(std::string_view w) {
  if (w.size() != 3 || (w[0] != '+' && w[0] != '-') || !is_digit(w[1]) || !is_digit(w[2])) return {};
  const int v = (w[1] - '0') * 10 + (w[2] - '0');
  return {w[0] == '-' ? -v : v, true};
}
// Number of the table entry that equals the word exactly, 0 when none.
int exact_entry(std::string_view word, int count, std::string (*name)(int)) {
  for (int k = 1; k <= count; ++k)
    if (tr(name(k)) == word) return k;
  return 0;
}
}  // namespace

// The value is passed on even when it is out of range; only ok tells whether it may be used.
IntOk parse_standard_report(std::string_view w) {
  const IntOk r = signed_report(w);
  return {r.value, r.ok && r.value >= -50 && r.value <= 50};
}

// Even reports from -30 to +32 map to 0 to 31: "-08" gives (-8 + 30) / 2 = 11. Odd values are
// refused because halving would lose them.
IntOk parse_dx_report(std::string_view w) {
  const IntOk r = signed_report(w);
  if (!r.ok || r.value % 2 || r.value < -30 || r.value > 32) return {};
  return {(r.value + 30) / 2, true};
}

// Exactly four digits, leading zeros included. The ceiling of 7999 keeps serials apart from the
// states, which parse_rtty stores as 8000 plus their number.
IntOk parse_serial(std::string_view w) {
  if (w.size() != 4 || !all_digits(w)) return {};
  const int v = std::stoi(std::string(w));
  return {v, v >= 1 && v <= 7999};
}

IntOk parse_rst(std::string_view w) {
  if (w.size() != 3 || w[0] != '5' || w[1] < '2' || w[1] > '9' || w[2] != '9') return {};
  return {w[1] - '2', true};
}

IntOk parse_dbm(std::string_view w) {
  if (!all_digits(w) || w.size() > 2 || (w.size() == 2 && w[0] == '0')) return {};
  const int p = std::stoi(std::string(w));
  if (p > 60) return {};
  const int idbm = int(std::lround(0.3 * p));
  // Converts back to check that nothing was lost in rounding: 37 gives 11 and returns to 37, but
  // 36 also gives 11 and is therefore refused.
  if (int(std::lround(idbm * 10.0 / 3.0)) != p) return {};
  return {idbm, true};
}

// The count must be 1 to 32 and the class letter A to F, stored as 0 to 5: "16F" gives count 16
// and class 5.
FdExchange parse_fd_exchange(std::string_view w) {
  if (w.size() < 2) return {};
  const std::string_view d = w.substr(0, w.size() - 1);
  if (!all_digits(d) || (d.size() > 2 && d[0] == '0') || d.size() > 3) return {};
  const int n = std::stoi(std::string(d));
  const char c = w.back();
  if (n < 1 || n > 32 || c < 'A' || c > 'F') return {};
  return {n, c - 'A', true};
}

EuExchange parse_eu_exchange(std::string_view w) {
  if (w.size() != 6 || !all_digits(w)) return {};
  const int v = std::stoi(std::string(w));
  // The outer bounds alone would let 533000 through; the serial test below refuses it, since 3000
  // exceeds 2047. "590123" gives report 7 and serial 123, which exchange_text puts together again.
  if (v < 520001 || v > 592047) return {};
  const int serial = v % 10000;
  if (serial < 1 || serial > 2047) return {};
  return {v / 10000 - 52, serial, true};
}

// Mixed radix 18, 18, 10, 10, giving 0 to 32399. "FN42" is 5 * 1800 + 13 * 100 + 42 = 10342.
// parse_standard uses the numbers above this range for reports and closing words.
IntOk grid4_value(std::string_view g) {
  if (!is_grid4(g)) return {};
  return {(g[0] - 'A') * 1800 + (g[1] - 'A') * 100 + (g[2] - '0') * 10 + (g[3] - '0'), true};
}

std::string grid4_text(int64_t v, bool& ok) {
  ok = v >= 0 && v < 32400;
  if (!ok) return "";
  return {char('A' + v / 1800), char('A' + (v / 100) % 18), char('0' + (v / 10) % 10), char('0' + v % 10)};
}

IntOk grid6_value(std::string_view g) {
  if (!is_grid(g, false)) return {};
  const int64_t v = ((((int64_t(g[0] - 'A') * 18 + (g[1] - 'A')) * 10 + (g[2] - '0')) * 10 + (g[3] - '0')) * 24 +
                     (g[4] - 'A')) * 24 + (g[5] - 'A');
  return {v, true};
}

// The divisors are the place values of grid6_value: 24, 576, 5760, 57600 and 1036800. The upper
// limit is 32400 * 576 - 1.
std::string grid6_text(int64_t v, bool& ok) {
  ok = v >= 0 && v <= 18662399;
  if (!ok) return "";
  const int s2 = int(v % 24), s1 = int(v / 24 % 24), d2 = int(v / 576 % 10), d1 = int(v / 5760 % 10),
            l2 = int(v / 57600 % 18), l1 = int(v / 1036800);
  return {char('A' + l1), char('A' + l2), char('0' + d1), char('0' + d2), char('A' + s1), char('A' + s2)};
}

// The last two letters are digits in base 25, not 24, so the spare value 24 in both marks a
// four-character grid. "FN42" becomes 10342 * 625 + 24 * 25 + 24 = 6464374.
IntOk wspr_grid_value(std::string_view g) {
  g = g.substr(0, trimmed_length(g));
  int s1 = 24, s2 = 24;
  if (g.size() == 6 && is_grid(g, false)) {
    s1 = g[4] - 'A';
    s2 = g[5] - 'A';
  } else if (!is_grid4(g)) {
    return {};
  }
  const IntOk v4 = grid4_value(g.substr(0, 4));
  return {v4.value * 625 + s1 * 25 + s2, true};
}

std::string wspr_grid_text(int64_t v, bool& ok) {
  ok = false;
  if (v < 0) return "";
  const int s2 = int(v % 25), s1 = int(v / 25 % 25);
  const int64_t g = v / 625;
  if (s1 > 24 || s2 > 24 || g >= 32400) return "";
  std::string t = grid4_text(g, ok);
  if (!ok) return "";
  if (s1 == 24 && s2 == 24) return t;
  // A single 24 has no text form, so ok, which grid4_text has just set, must be cleared again.
  if (s1 == 24 || s2 == 24) {
    ok = false;
    return "";
  }
  return t + char('A' + s1) + char('A' + s2);
}

// slash is the position counted from 1; up to 4 means a prefix of at most three characters, read
// in base 36. "PJ4/K1ABC" gives 25 * 1296 + 19 * 36 + 4 = 33088. Suffixes start at 46656, so
// "K1ABC/P" gives 46656 + 25 = 46681.
IntOk pfx_code(std::string_view word, int slash, int length) {
  static constexpr std::string_view a36 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const auto idx = [&](char c) { return int(a36.find(c)) + 1; };  // 0 when absent
  const std::string w = tr(word);
  if (slash <= 4) {
    const std::string p = w.substr(0, size_t(slash - 1));
    if (length - slash < 3 || p.empty() || p.size() > 3) return {};
    int64_t v = 0;
    for (char c : p) {
      if (!idx(c)) return {};
      v = v * 36 + (idx(c) - 1);
    }
    return {v, true};
  }
  const std::string s = w.substr(size_t(slash));
  if (s.empty() || s.size() > 3) return {};
  for (char c : s)
    if (!idx(c)) return {};
  if (s.size() == 1) return {46655 + idx(s[0]), true};
  if (s.size() == 2) return {46656 + (idx(s[0]) - 1) * 36 + (idx(s[1]) - 1), true};
  // The last of three suffix characters has only ten values in the code, so it must be a digit.
  if (!is_digit(s[2])) return {};
  return {46656 + (idx(s[0]) - 1) * 360 + (idx(s[1]) - 1) * 10 + (idx(s[2]) - 1), true};
}

Pfx pfx_text(int64_t code) {
  static constexpr std::string_view a36 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  Pfx r;
  if (code < 0) return r;
  if (code < 46656) {
    const int c[3] = {int(code / 1296), int(code / 36 % 36), int(code % 36)};
    // Leading zeros are dropped, since the code does not record how long the prefix was. "0A" and
    // "A" both have code 10, and both come back as "A".
    int from = c[0] ? 0 : (c[1] ? 1 : 2);
    for (int i = from; i < 3; ++i) r.text += a36[size_t(c[i])];
    r.prefix = r.ok = true;
    return r;
  }
  // The ranges are tested from the shortest suffix up: one character to 46691, two to 47951, three
  // to 59615. Overlapping codes thus read as the shorter form: "123" is encoded as 47039 and
  // returns as "AN".
  const int64_t k = code - 46656;
  if (code <= 46691) r.text = std::string(1, a36[size_t(k)]);
  else if (code <= 47951) r.text = {a36[size_t(k / 36)], a36[size_t(k % 36)]};
  else if (code <= 59615) r.text = {a36[size_t(k / 360)], a36[size_t(k / 10 % 36)], a36[size_t(k % 10)]};
  else return r;
  r.ok = true;
  return r;
}

// Right-aligns the call in 11 places and reads it in base 38, cutting anything longer. The largest
// result, 38^11 - 1, is below 2^58. A character outside the alphabet counts as 0, so check the
// call first.
int64_t n58_value(std::string_view call) {
  const std::string c = tr(call);
  const std::string r = std::string(11 - std::min<size_t>(11, c.size()), ' ') + c.substr(0, 11);
  int64_t v = 0;
  for (char ch : r) {
    const size_t d = kCallAlphabet.find(ch);
    v = v * 38 + (d == kCallAlphabet.npos ? 0 : int64_t(d));
  }
  return v;
}

// Expects 0 to 38^11 - 1. The result has 11 characters, including any fill on the left.
std::string n58_text(int64_t v) {
  std::string r(11, ' ');
  for (int i = 10; i >= 0; --i) {
    r[size_t(i)] = kCallAlphabet[size_t(v % 38)];
    v /= 38;
  }
  return r;
}

// Reports from -30 to 50 become 5 to 85, and -50 to -31 wrap round to 86 to 105. This leaves
// offsets 1 to 4 free for the empty field and the closing words in parse_standard.
int report_code(int r) {
  if (r < -50 || r > 50) return -1;
  return r < -30 ? r + 136 : r + 35;
}
int report_from_code(int code) {
  // A result above 50 reveals the wrapped range: code 100 gives 65, so the report is 100 - 136 =
  // -36.
  const int r = code - 35;
  return r > 50 ? code - 136 : r;
}
std::string report_text(int r) {
  char b[16];
  std::snprintf(b, sizeof b, "%c%02d", r >= 0 ? '+' : '-', std::abs(r));
  return b;
}
std::string rst_text(int irpt) {
    std::string text(1, '5');
    text += std::to_string(irpt + 2);
    text += '9';
    return text;
}
std::string exchange_text(int irpt, int serial) {
  char b[16];
  std::snprintf(b, sizeof b, "%02d%04d", irpt + 52, serial);
  return b;
}
int token_code(std::string_view w) {
  if (w == "RRR") return 1;
  if (w == "RR73") return 2;
  if (w == "73") return 3;
  return 0;
}

// Expects five words, as in "K1ABC RR73; W9XYZ <KH7Z> -08", where n5 becomes 11. The second word
// alone decides matched; bad calls or a bad report clear only ok.
DxpeditionForm parse_dxpedition(std::string_view text) {
  DxpeditionForm f;
  const Words s = split_words(text, 5, 37);
  if (!s.good || s.words.size() != 5 || s.words[1] != "RR73;") return f;
  f.matched = true;
  const auto& w = s.words;
  f.call1 = w[0];
  f.call2 = w[2];
  f.hashed = w[3];
  const IntOk r = parse_dx_report(w[4]);
  f.n5 = int(r.value);
  f.ok = is_contest_call(w[0]) && is_contest_call(w[2]) && is_hashed_word(w[3]) && r.ok;
  return f;
}

FieldDayForm parse_field_day(std::string_view text) {
  FieldDayForm f;
  const Words s = split_words(text, 5, 37);
  const size_t n = s.words.size();
  if (!s.good || n < 4 || n > 5) return f;
  const auto& w = s.words;
  // A known section as the last word is what marks the text as this form. Later failures leave
  // matched set with ok false.
  f.section = exact_entry(w.back(), kSections, section_name);
  if (!f.section) return f;
  f.matched = true;
  f.call1 = w[0];
  f.call2 = w[1];
  if (n == 5) {
    if (w[2] != "R") return f;
    f.ir = 1;
  }
  const FdExchange e = parse_fd_exchange(w[n - 2]);
  f.count = e.count;
  f.cls = e.cls;
  f.ok = is_contest_call(w[0]) && is_contest_call(w[1]) && e.ok;
  return f;
}

WsprForm parse_wspr(std::string_view text) {
  WsprForm f;
  const Words s = split_words(text, 3, 37);
  const auto& w = s.words;
  if (!s.good || w.size() < 2 || w.size() > 3) return f;
  if (w.size() == 3) {
    if (!is_grid4(w[1])) return f;
    if (!all_digits(w[2])) return f;
    f.matched = true;
    const IntOk d = parse_dbm(w[2]);
    f.kind = 1;
    f.call = w[0];
    f.grid = w[1];
    f.idbm = int(d.value);
    f.ok = d.ok && is_standard_call_not_q(w[0]);
    return f;
  }
  const std::string& a = w[0];
  // A second word of at most two characters can be a power but not a grid, which keeps a bracketed
  // call with a slash out of this branch.
  if (a.size() >= 5 && a.size() <= 10 && w[1].size() <= 2 && count_of(a, '/') == 1 && a.front() != '/' &&
      a.back() != '/') {
    if (all_digits(w[1])) f.matched = true;
    const int slash = int(a.find('/')) + 1;
    std::string base, part;
    if (slash <= 4) {
      part = a.substr(0, size_t(slash - 1));
      base = a.substr(size_t(slash));
      if (part.size() > 3 || base.size() < 3) return f;
    } else {
      base = a.substr(0, size_t(slash - 1));
      part = a.substr(size_t(slash));
      if (part.size() > 3) return f;
    }
    const IntOk d = parse_dbm(w[1]);
    const IntOk code = pfx_code(a, slash, int(a.size()));
    if (!is_standard_call_not_q(base) || !d.ok || !code.ok) return f;
    const Pfx back = pfx_text(code.value);
    // Different parts can share a code, so the part must survive the trip back. "0A" returns as
    // "A" and is refused rather than sent as another prefix.
    if (!back.ok || back.text != part || back.prefix != (slash <= 4)) return f;
    f.kind = 2;
    f.call = a;
    f.base = base;
    f.idbm = int(d.value);
    f.npfx = int(code.value);
    f.ok = true;
    return f;
  }
  if (a.size() >= 5 && a.size() <= 12 && (a.size() < 11 || w[1].size() <= 6) && is_hashed_word(a) &&
      is_grid(w[1], true)) {
    f.kind = 3;
    f.call = a;
    f.grid = w[1];
    f.ok = true;
  }
  return f;
}

StandardForm parse_standard(std::string_view text) {
  StandardForm f;
  const Words s = split_words(text, 5, 37);
  const auto& w = s.words;
  if (!s.good || w.size() < 2) return f;
  std::string first = w[0], second = w[1];
  size_t rest = 2;
  // The modifier is joined to CQ so that parse_call_token sees one word: "CQ DX K1ABC FN42" gives
  // "CQ_DX" and "K1ABC". In "CQ K1ABC FN42" the second word mixes letters and digits, so it stays
  // the call.
  if (w[0] == "CQ" && w.size() >= 3 && is_cq_modifier(w[1])) {
    first = "CQ_" + w[1];
    second = w[2];
    rest = 3;
  }
  f.a = parse_call_token(first, true);
  f.b = parse_call_token(second, false);
  if (!f.a.ok || !f.b.ok) return f;
  const bool a_slash = first.find('/') != std::string::npos, b_slash = second.find('/') != std::string::npos;
  if (f.a.hashed && (f.b.suffix || b_slash)) return f;
  if (f.b.hashed && (f.a.suffix || a_slash || f.a.special)) return f;
  // One i3 value covers both calls, 2 for /P and 1 otherwise, so /R and /P cannot appear together.
  if ((f.a.suffix == 1 && f.b.suffix == 2) || (f.a.suffix == 2 && f.b.suffix == 1)) return f;
  f.i3 = (f.a.suffix == 2 || f.b.suffix == 2) ? 2 : 1;
  const size_t left = w.size() - rest;
  if (left == 0) {
    f.igrid4 = 32401;
  } else if (left == 1) {
    const std::string& x = w[rest];
    // Closing words must be tested before grids, because "RR73" also has the shape of a grid. Here
    // it gives 32401 + 2 = 32403; after CQ, where closing words are not allowed, it is read as
    // grid 32373.
    if (!f.a.special && token_code(x)) {
      f.igrid4 = 32401 + token_code(x);
    } else if (is_grid4(x)) {
      f.igrid4 = int(grid4_value(x).value);
    } else if (!f.a.special && parse_standard_report(x).ok) {
      f.igrid4 = 32400 + report_code(int(parse_standard_report(x).value));
    } else if (!f.a.special && x.size() == 4 && x[0] == 'R' && parse_standard_report(x.substr(1)).ok) {
      f.ir = 1;
      f.igrid4 = 32400 + report_code(int(parse_standard_report(x.substr(1)).value));
    } else {
      return f;
    }
  } else if (left == 2) {
    if (f.a.special || w[rest] != "R" || !is_grid4(w[rest + 1])) return f;
    f.ir = 1;
    f.igrid4 = int(grid4_value(w[rest + 1]).value);
  } else {
    return f;
  }
  f.a.call = fixed(first, 13);
  f.b.call = fixed(second, 13);
  f.ok = true;
  return f;
}

RttyForm parse_rtty(std::string_view text) {
  RttyForm f;
  const Words s = split_words(text, 6, 37);
  auto w = s.words;
  if (!s.good || w.size() < 4 || w.size() > 6) return f;
  size_t i = 0;
  if (w[0] == "TU;") {
    f.itu = 1;
    ++i;
  }
  // At least four words must remain, so that w[i] still exists after the two calls are taken.
  if (w.size() - i < 4) return f;
  f.call1 = w[i];
  f.call2 = w[i + 1];
  i += 2;
  if (w[i] == "R") {
    f.ir = 1;
    ++i;
  }
  if (w.size() - i != 2) return f;
  const std::string& rst = w[i];
  // matched accepts any middle digit, while parse_rst needs 2 to 9, so "519" is matched but not
  // ok.
  if (rst.size() == 3 && rst[0] == '5' && is_digit(rst[1]) && rst[2] == '9') f.matched = true;
  const IntOk r = parse_rst(rst);
  if (!r.ok || !is_contest_call(f.call1) || !is_contest_call(f.call2)) return f;
  f.irpt = int(r.value);
  const std::string& ex = w[i + 1];
  const IntOk serial = parse_serial(ex);
  if (serial.ok) {
    f.nexch = int(serial.value);
  } else {
    const int st = exact_entry(ex, kStates, state_name);
    if (!st) return f;
    // In "K1ABC W9XYZ 579 MA" the state is number 21, so nexch is 8021 and cannot be confused with
    // a serial.
    f.nexch = 8000 + st;
  }
  f.ok = true;
  return f;
}

NonstandardForm parse_nonstandard(std::string_view text) {
  NonstandardForm f;
  const Words s = split_words(text, 3, 37);
  const auto& w = s.words;
  if (!s.good || w.size() < 2 || w.size() > 3) return f;
  // A call that starts with Q counts as nonstandard even if its shape is standard, the counterpart
  // of is_standard_call_not_q.
  const auto nonstd = [](const std::string& c, size_t min_len) {
    return !is_hashed_word(c) && c.size() >= min_len && is_call_chars(c) && (!is_standard_call(c) || c[0] == 'Q');
  };
  if (w[0] == "CQ" && w.size() == 2) {
    if (!nonstd(w[1], 5)) return f;
    f.icq = 1;
    f.call = w[1];
    f.ok = true;
    return f;
  }
  const bool h0 = is_hashed_word(w[0]), h1 = is_hashed_word(w[1]);
  // Exactly one of the two calls must be in brackets; iflip is 1 when it is the second.
  if (h0 == h1) return f;
  f.hashed = h0 ? w[0] : w[1];
  f.call = h0 ? w[1] : w[0];
  if (!nonstd(f.call, 1)) return f;
  f.iflip = h0 ? 0 : 1;
  if (w.size() == 3) {
    f.nrpt = token_code(w[2]);
    if (!f.nrpt) return f;
  }
  f.ok = true;
  return f;
}

// Two bracketed calls decide matched. In "<PA3XYZ> <G4ABC/P> R 590003 IO91NP" ir is 1, irpt 7 and
// serial 3; the grid needs all six characters.
EuVhfForm parse_eu_vhf(std::string_view text) {
  EuVhfForm f;
  const Words s = split_words(text, 5, 37);
  const auto& w = s.words;
  const size_t n = w.size();
  if (!s.good || n < 4 || n > 5) return f;
  if (!is_hashed_word(w[0]) || !is_hashed_word(w[1])) return f;
  f.matched = true;
  f.call1 = w[0];
  f.call2 = w[1];
  if (n == 5) {
    if (w[2] != "R") return f;
    f.ir = 1;
  }
  const EuExchange e = parse_eu_exchange(w[n - 2]);
  if (!e.ok || !is_grid(w[n - 1], false)) return f;
  f.irpt = e.irpt;
  f.serial = e.serial;
  f.grid = w[n - 1];
  f.ok = true;
  return f;
}

}  // namespace vorq
