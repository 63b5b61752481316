// Word classes and tables of the 77-bit message format that the call and frame codecs use.
#pragma once

#include <string>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vorq {

// Word tests work on the trimmed word.
bool is_standard_call(std::string_view word);
bool is_hashed_word(std::string_view word);
bool is_cq_modifier(std::string_view word);

// Tables numbered from 1; names are three characters, blank-padded.
std::string section_name(int n);
int section_index(std::string_view text);  // first three characters; -1 when none
std::string state_name(int n);
// Inverse of state_name: a state number n is sent in the RTTY exchange field as 8000 + n, so
// renumbering the table would change what packed messages mean.
int state_index(std::string_view text);
inline constexpr int kSections = 86;
inline constexpr int kStates = 171;

}  // namespace vorq

namespace vorq {

// 38 characters with the blank first. 38 to the 11th power is below 2 to the 58th, so eleven of
// them fit a 58-bit field.
inline constexpr std::string_view kCallAlphabet = " 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ/";
// The index of a character is its base 42 digit in text71_pack and text71_unpack, blank being 0.
// Reordering, adding or dropping one would change the meaning of bits already packed.
inline constexpr std::string_view kFreeTextAlphabet = " 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ+-./?";

struct Words {
  std::vector<std::string> words;
  // message77_pack tries the structured forms only when this is set for its split; otherwise just
  // telemetry and free text remain.
  bool good = false;
};
// Words of the text up to its last non-blank; good when within both limits.
Words split_words(std::string_view text, int word_limit, int length_limit);

bool is_contest_call(std::string_view word);
bool is_grid(std::string_view word, bool allow4);
bool is_grid4(std::string_view word);
bool is_plausible_call(std::string_view word);
bool fits_free_text(std::string_view text);
bool is_free_text(std::string_view text);
bool is_standard_call_not_q(std::string_view word);
bool is_call_chars(std::string_view word);

struct CallToken {
  std::string call;  // 13 characters
  // When this is nonzero, call still ends in the two suffix characters; message77_pack cuts them
  // off and sends a flag bit in their place.
  int suffix = 0;    // 1 "/R", 2 "/P"
  bool hashed = false, special = false;
  bool ok = false;
};
CallToken parse_call_token(std::string_view word, bool first);

struct IntOk {
  int64_t value = 0;
  bool ok = false;
};
IntOk parse_dx_report(std::string_view w);   // gives n5
IntOk parse_serial(std::string_view w);
IntOk parse_rst(std::string_view w);         // gives irpt
IntOk parse_dbm(std::string_view w);         // gives idbm
IntOk parse_standard_report(std::string_view w);  // gives the report
struct FdExchange {
  // A count of 1 to 16 goes into the low layout and 17 to 32 into the high one; cls 0 stands for
  // the letter A.
  int count = 0, cls = 0;
  bool ok = false;
};
FdExchange parse_fd_exchange(std::string_view w);
struct EuExchange {
  int irpt = 0, serial = 0;
  bool ok = false;
};
EuExchange parse_eu_exchange(std::string_view w);

// Form records.
struct StandardForm {
  CallToken a, b;
  // igrid4 holds a grid up to 32400, and above that the no-ending, RRR, RR73, 73 and report codes
  // that standard_ending takes apart.
  int ir = 0, igrid4 = 0, i3 = 1;
  bool ok = false;
};
StandardForm parse_standard(std::string_view text);
struct DxpeditionForm {
  std::string call1, call2, hashed;
  // Steps of two from -30, so 10 means a report of -10.
  int n5 = 0;
  bool ok = false, matched = false;
};
DxpeditionForm parse_dxpedition(std::string_view text);
struct FieldDayForm {
  std::string call1, call2;
  int ir = 0, count = 0, cls = 0, section = 0;
  bool ok = false, matched = false;
};
FieldDayForm parse_field_day(std::string_view text);
struct WsprForm {
  // 1 uses call and grid, 2 uses base, npfx and idbm, and the remaining kind uses call and grid
  // with a 22-bit hash.
  int kind = 0;
  std::string call, base, grid;
  int idbm = 0, npfx = 0;
  bool ok = false, matched = false;
};
WsprForm parse_wspr(std::string_view text);
struct RttyForm {
  // nexch is a serial number from 1 to 7999, or 8000 plus a state number.
  int itu = 0, ir = 0, irpt = 0, nexch = 0;
  std::string call1, call2;
  bool ok = false, matched = false;
};
RttyForm parse_rtty(std::string_view text);
struct NonstandardForm {
  std::string hashed, call;
  // With icq set there is no second station, so the packer hashes call instead of hashed.
  int icq = 0, iflip = 0, nrpt = 0;
  bool ok = false;
};
NonstandardForm parse_nonstandard(std::string_view text);
struct EuVhfForm {
  std::string call1, call2, grid;
  int ir = 0, irpt = 0, serial = 0;
  bool ok = false, matched = false;
};
EuVhfForm parse_eu_vhf(std::string_view text);

// Value coders; texts are trimmed.
IntOk grid4_value(std::string_view g);
std::string grid4_text(int64_t v, bool& ok);
IntOk grid6_value(std::string_view g);
std::string grid6_text(int64_t v, bool& ok);
IntOk wspr_grid_value(std::string_view g);
std::string wspr_grid_text(int64_t v, bool& ok);
IntOk pfx_code(std::string_view word, int slash_place, int length);
struct Pfx {
  std::string text;
  // True when the text goes before the slash, false when it follows the call.
  bool prefix = false, ok = false;
};
Pfx pfx_text(int64_t code);
int64_t n58_value(std::string_view call11);
std::string n58_text(int64_t v);
int report_code(int report);
int report_from_code(int code);
std::string report_text(int report);
std::string rst_text(int irpt);
std::string exchange_text(int irpt, int serial);
int token_code(std::string_view w);

}  // namespace vorq
