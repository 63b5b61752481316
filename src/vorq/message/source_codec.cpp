/*
 * Packs one typed item into a 34-character string of '0' and '1', and turns such a string back
 * into an item and its display text. Encoder and decoder share one layout: 30 payload bits with
 * the highest first, two type bits, a '0' and the last-frame mark. Type 2 also takes the low three
 * payload bits as a subtype. A shift changed in source_encode_frame therefore needs the matching
 * field range changed in source_decode_frame. Call items go through the global call tables, so
 * their result depends on shared state.
 */
#include "vorq/message/source_codec.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "vorq/message/calls.hpp"
#include "vorq/message/grammar.hpp"
#include "vorq/message/text.hpp"

namespace vorq {
namespace {

// The position is the index sent in a phrase frame, so reordering or inserting entries changes
// what existing frames mean.
constexpr std::array<const char*, kPhrases> kPhraseTable = {
    "AGN?", "CALL?",  "AGN CALL", "NR?", "AGN NR", "EXCH?", "STATE?", "SECTION?", "ZONE?",
    "GRID?", "RPRT?", "QSL TU",   "TU",  "QRZ?",   "QSO B4", "WAIT",  "NIL?",     "OK?"};
constexpr std::string_view kBase36 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Takes bits lo to hi of P, both included, with bit 0 the lowest. The mask needs a range under 32
// bits; the widest used is the 28-bit call.
uint32_t field(uint32_t P, int lo, int hi) { return (P >> lo) & ((1u << (hi - lo + 1)) - 1); }

// Two characters cover 0 to 1295 and three cover 1296 to 46655, so three-character text cannot
// start with '0': "0AB" would be 371 and is refused.
bool valid_short_text(int L, int value) {
  if (L != 2 && L != 3) return false;
  if (value < 0 || value >= (L == 2 ? 1296 : 46656)) return false;
  return L == 2 || value >= 1296;
}

std::string two_digits(int v) {
  char b[16];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

}  // namespace

std::string phrase_text(int index) { return index >= 0 && index < kPhrases ? kPhraseTable[size_t(index)] : ""; }

char char_of_code6(int code) { return code >= 0 && code < 64 ? kAlphabet64[size_t(code)] : ' '; }
int code6_of_char(char c) {
  const size_t p = kAlphabet64.find(c);
  return p == kAlphabet64.npos ? -1 : int(p);
}

// Expects 0 to 32399 and does not check it. The number is read as mixed digits of base 18, 18, 10
// and 10: 17622 gives 9, 14, 2, 2, which is "JO22".
std::string item_grid_text(int v) {
  return {char('A' + v / 1800), char('A' + (v / 100) % 18), char('0' + (v / 10) % 10), char('0' + v % 10)};
}

ValueOk item_grid_value(std::string_view text) {
  const std::string t = trim(fixed(text, 13));
  if (t.size() != 4 || t[0] < 'A' || t[0] > 'R' || t[1] < 'A' || t[1] > 'R' || !is_digit(t[2]) || !is_digit(t[3]))
    return {};
  return {(t[0] - 'A') * 1800 + (t[1] - 'A') * 100 + (t[2] - '0') * 10 + (t[3] - '0'), true};
}

// Fills L digits from the right and leaves the rest blank. 1331 with L 3 gives remainders 35, 0, 1
// and so "10Z"; a value too large for L loses its high digits.
std::string base36_text(int value, int L) {
  std::string r(13, ' ');
  for (int p = L; p >= 1; --p) {
    r[size_t(p - 1)] = kBase36[size_t(value % 36)];
    value /= 36;
  }
  return r;
}

// Reads exactly the first L characters and ignores what follows; shorter text, blanks and lower
// case fail.
ValueOk base36_value(std::string_view text, int L) {
  if (L != 2 && L != 3) return {};
  int v = 0;
  for (int i = 0; i < L; ++i) {
    const size_t d = i < int(text.size()) ? kBase36.find(text[size_t(i)]) : kBase36.npos;
    if (d == kBase36.npos) return {};
    v = v * 36 + int(d);
  }
  // Keeps three-character values out of the two-character range, the same limit that
  // valid_short_text puts on decoding.
  if (L == 3 && v <= 1295) return {};
  return {v, true};
}

// The form sets the least number of digits: 7 becomes "007" for form 0, "07" for 1, 2 and 5,
// "0007" for 6 and "7" otherwise. Larger values are printed in full.
std::string format_item_number(int form, int value) {
  char b[32];
  if (form == 0 && value <= 999) std::snprintf(b, sizeof b, "%03d", value);
  else if ((form == 1 || form == 2 || form == 5) && value <= 99) std::snprintf(b, sizeof b, "%02d", value);
  else if (form == 6) std::snprintf(b, sizeof b, "%04d", value);
  else std::snprintf(b, sizeof b, "%d", value);
  return fixed(b, 16);
}

std::string add_report_prefix(int flag, std::string_view text) {
  return fixed((flag == 1 ? std::string("599 ") : std::string()) + std::string(text), 80);
}

// The general limits match the frame, with three bits for the form and 17 for the value. Encoder,
// decoder and formatter share this check and so accept the same numbers.
bool valid_number_item(int form, int value) {
  if (form < 0 || form > 7 || value < 0 || value >= 131072) return false;
  if (form == 1) return value >= 1 && value <= 40;
  if (form == 2) return value >= 1 && value <= 90;
  if (form == 6) return value <= 9999;
  return true;
}

int64_t type2_word(int64_t value, int subtype) { return (value * 8 + subtype) * 4 + 2; }

// Accepts a call only if it survives a round trip through its 28-bit form unchanged. The text
// checks come first, so a slash, a blank inside, lower case or a leading Q never reaches the
// packing step.
bool valid_plain_call(std::string_view call_in) {
  const std::string call = fixed(call_in, 13);
  if (!check_call(call).ok) return false;
  const std::string t = trim(call);
  if (t.empty() || t.find('/') != t.npos || t[0] == 'Q') return false;
  for (char c : t)
    if (!is_upper(c) && !is_digit(c)) return false;
  const int32_t v = call28_pack_and_remember(global_call_tables(), call);
  const UnpackedCall u = call28_unpack(global_call_tables(), v);
  return u.ok && u.call == call;
}

// The item is built aside and copied in only at the end, so any failed check returns the defaults
// with ok false. Characters past the 34th are ignored.
DecodedFrame source_decode_frame(std::string_view f) {
  DecodedFrame r;
  if (f.size() < 34) return r;
  bool any = false;
  for (int i = 0; i < 34; ++i) {
    if (f[size_t(i)] != '0' && f[size_t(i)] != '1') return r;
    // The last two characters are left out of this test, so an all-zero word is refused whatever
    // the last-frame mark says.
    if (i < 32 && f[size_t(i)] == '1') any = true;
  }
  if (f[32] != '0' || !any) return r;
  uint32_t P = 0;
  for (int i = 0; i < 30; ++i) P = P * 2 + uint32_t(f[size_t(i)] - '0');
  const int T = (f[30] - '0') * 2 + (f[31] - '0');
  FrameItem it;
  if (T == 0 || T == 1) {
    const int fbits = int(field(P, 0, 1));
    // Type 1 carries only forms 4 and 5, so the low payload bits cannot be 2 or 3 there.
    if (T == 1 && fbits > 1) return r;
    const UnpackedCall u = call28_unpack(global_call_tables(), int32_t(field(P, 2, 29)));
    if (!u.ok || !valid_plain_call(u.call)) return r;
    it.kind = kCall;
    it.form = fbits + (T == 1 ? 4 : 0);
    it.text = u.call;
  } else if (T == 2) {
    const int S = int(field(P, 0, 2));
    switch (S) {
      case 0: {
        // Bits that no field uses must be zero, here and in the cases below, as the encoder leaves
        // them.
        if (field(P, 28, 28) || field(P, 3, 7)) return r;
        it.kind = kNumber;
        it.flag = int(field(P, 29, 29));
        it.form = int(field(P, 25, 27));
        it.value = int(field(P, 8, 24));
        if (!valid_number_item(it.form, it.value)) return r;
        break;
      }
      case 1: {
        if (field(P, 3, 7)) return r;
        it.kind = kShortText;
        it.flag = int(field(P, 29, 29));
        it.form = int(field(P, 25, 28));
        const int L = 2 + int(field(P, 24, 24));
        const int v = int(field(P, 8, 23));
        if (it.form > 4 || !valid_short_text(L, v)) return r;
        it.text = base36_text(v, L);
        break;
      }
      case 2: {
        if (field(P, 3, 3)) return r;
        it.kind = kExchange;
        it.form = int(field(P, 27, 29));
        if (it.form == 0) {
          it.value = int(field(P, 21, 26));
          const int L = 2 + int(field(P, 20, 20));
          const int v = int(field(P, 4, 19));
          if (it.value < 1 || it.value > 40 || !valid_short_text(L, v)) return r;
          it.text = base36_text(v, L);
        } else if (it.form == 1) {
          it.value = int(field(P, 21, 26));
          const int cls = int(field(P, 18, 20));
          it.value2 = int(field(P, 11, 17));
          if (it.value < 1 || it.value > 32 || cls > 5 || it.value2 < 1 || it.value2 > 86 || field(P, 4, 10)) return r;
          it.text = fixed(std::string(1, char('A' + cls)), 13);
        } else {
          return r;
        }
        break;
      }
      case 3: {
        if (field(P, 3, 3)) return r;
        it.kind = kSerialTime;
        it.flag = int(field(P, 29, 29));
        it.value = int(field(P, 15, 28));
        it.value2 = int(field(P, 4, 14));
        if (it.value2 > 1439) return r;
        break;
      }
      case 4: {
        const int sel = int(field(P, 26, 29));
        if (sel == 0) {
          it.kind = kPhrase;
          it.form = int(field(P, 19, 25));
          if (it.form > 17 || field(P, 3, 18)) return r;
        } else if (sel == 1) {
          it.kind = kGrid;
          it.flag = int(field(P, 25, 25));
          it.value = int(field(P, 10, 24));
          if (it.value > 32399 || field(P, 3, 9)) return r;
          it.text = fixed(item_grid_text(it.value), 13);
        } else {
          return r;
        }
        break;
      }
      default:
        return r;
    }
  } else {
    it.kind = kChars;
    std::string t;
    // Five six-bit codes fill all 30 payload bits, first character highest, so no spare bits
    // remain to check.
    for (int sh : {24, 18, 12, 6, 0}) t += char_of_code6(int(field(P, sh, sh + 5)));
    it.text = fixed(t, 13);
  }
  r.item = it;
  r.ok = true;
  r.last = f[33] == '1';
  return r;
}

Formatted source_format_item(const FrameItem& it) {
  const std::string call = fixed(it.text, 13), t = trim(it.text);
  std::string s;
  switch (it.kind) {
    case kCall:
      switch (it.form) {
        case 0: s = "CQ " + t + " CQ"; break;
        case 1: s = call; break;
        case 2: s = "TU " + t + " CQ"; break;
        case 3: s = t + " TU"; break;
        case 4: s = t + " AGN?"; break;
        case 5: s = "TU NOW " + call; break;
        default: return {};
      }
      break;
    case kNumber:
      if (it.flag < 0 || it.flag > 1 || !valid_number_item(it.form, it.value)) return {};
      return {add_report_prefix(it.flag, trim(format_item_number(it.form, it.value))), true};
    case kShortText:
      if (it.flag < 0 || it.flag > 1 || it.form < 0 || it.form > 4) return {};
      return {add_report_prefix(it.flag, t), true};
    case kExchange:
      if (it.form == 0) s = "599 " + two_digits(it.value) + " " + t;
      else if (it.form == 1 && it.value2 >= 1 && it.value2 <= kSections)
        s = std::to_string(it.value) + t.substr(0, 1) + " " + section_name(it.value2);
      else return {};
      break;
    case kSerialTime:
      if (it.flag < 0 || it.flag > 1 || it.value < 0 || it.value > 16383 || it.value2 < 0 || it.value2 > 1439)
        return {};
      // The minute count is split into hours and minutes: value 7 and minute 754 give "007 1234".
      return {add_report_prefix(it.flag, trim(format_item_number(0, it.value)) + " " + two_digits(it.value2 / 60) +
                                             two_digits(it.value2 % 60)),
              true};
    case kPhrase:
      if (it.form < 0 || it.form > 17) return {};
      s = phrase_text(it.form);
      break;
    case kGrid: return {add_report_prefix(it.flag, t.substr(0, 4)), true};
    case kChars: s = call.substr(0, 5); break;
    default: return {};
  }
  return {fixed(s, 80), true};
}

// Builds the word W as payload times four plus type, then writes it highest bit first. A field at
// payload bit n therefore sits at bit n + 2 of W, and the constants 2, 6, 10, 14 and 18 are
// subtype times four plus 2. W has 64 bits so that a flag at bit 31 does not overflow.
EncodedFrame source_encode_frame(const FrameItem& it, int last) {
  EncodedFrame r;
  int64_t W = -1;
  const std::string t = trim(it.text);
  const auto short_text = [&](int64_t& L, int64_t& v) {
    L = int64_t(t.size());
    if (L != 2 && L != 3) return false;
    const ValueOk b = base36_value(t, int(L));
    v = b.value;
    return b.ok;
  };
  switch (it.kind) {
    case kCall: {
      if (it.form < 0 || it.form > 5 || !valid_plain_call(it.text)) return r;
      const int32_t c28 = call28_pack_and_remember(global_call_tables(), it.text);
      if (call28_unpack(global_call_tables(), c28).call != fixed(it.text, 13)) return r;
      // Forms 0 to 3 use type 0 and forms 4 and 5 use type 1: form 5 adds 1 * 4 for the low
      // payload bits and 1 for the type.
      W = int64_t(c28) * 16 + (it.form % 4) * 4 + (it.form >= 4 ? 1 : 0);
      break;
    }
    case kNumber:
      if (it.flag < 0 || it.flag > 1 || !valid_number_item(it.form, it.value)) return r;
      // Flag 1, form 0 and value 7 give 2147483648 + 7168 + 2, read back from payload bits 29, 25
      // to 27 and 8 to 24.
      W = (int64_t(it.flag) << 31) + (int64_t(it.form) << 27) + (int64_t(it.value) << 10) + 2;
      break;
    case kShortText: {
      int64_t L, v;
      if (it.flag < 0 || it.flag > 1 || it.form < 0 || it.form > 4 || !short_text(L, v)) return r;
      W = (int64_t(it.flag) << 31) + (int64_t(it.form) << 27) + ((L - 2) << 26) + (v << 10) + 6;
      break;
    }
    case kExchange: {
      int64_t E;
      if (it.form == 0) {
        int64_t L, v;
        if (it.value < 1 || it.value > 40 || !short_text(L, v)) return r;
        E = (int64_t(it.value) << 17) + ((L - 2) << 16) + v;
        W = E * 64 + 10;
      } else if (it.form == 1) {
        if (it.value < 1 || it.value > 32 || it.value2 < 1 || it.value2 > 86 || t.size() != 1 || t[0] < 'A' ||
            t[0] > 'F')
          return r;
        E = (int64_t(it.value) << 17) + (int64_t(t[0] - 'A') << 14) + (int64_t(it.value2) << 7);
        W = E * 64 + (int64_t(1) << 29) + 10;
      } else {
        return r;
      }
      break;
    }
    case kSerialTime:
      if (it.flag < 0 || it.flag > 1 || it.value < 0 || it.value > 16383 || it.value2 < 0 || it.value2 > 1439)
        return r;
      W = (int64_t(it.flag) << 31) + (int64_t(it.value) << 17) + (int64_t(it.value2) << 6) + 14;
      break;
    case kPhrase:
      if (it.form < 0 || it.form > 17) return r;
      W = (int64_t(it.form) << 21) + 18;
      break;
    case kGrid: {
      const ValueOk g = item_grid_value(it.text);
      if (it.flag < 0 || it.flag > 1 || !g.ok) return r;
      // The bit at 28 is the selector that tells a grid from a phrase, since both use subtype 4.
      W = (int64_t(g.value) << 12) + (int64_t(it.flag) << 27) + (int64_t(1) << 28) + 18;
      break;
    }
    case kChars: {
      const std::string c = fixed(it.text, 13);
      W = 3;
      for (int i = 0; i < 5; ++i) {
        const int k = code6_of_char(c[size_t(i)]);
        if (k < 0) return r;
        W += int64_t(k) << (26 - 6 * i);
      }
      break;
    }
    default:
      return r;
  }
  std::string f;
  for (int b = 31; b >= 0; --b) f += char('0' + ((W >> b) & 1));
  f += '0';
  f += last ? '1' : '0';
  return {f, true};
}

// Encodes the whole list or nothing: one bad item blanks the frames already made and leaves count
// at 0. An empty list or one above 16 items fails too.
EncodedItems encode_items(const std::vector<FrameItem>& items, int mark_last) {
  EncodedItems r;
  const int n = int(items.size());
  r.frames.assign(size_t(std::max(n, 0)), std::string(34, ' '));
  if (n < 1 || n > 16) return r;
  for (int j = 0; j < n; ++j) {
    const EncodedFrame e = source_encode_frame(items[size_t(j)], (j == n - 1 && mark_last != 0) ? 1 : 0);
    if (!e.ok) {
      r.frames.assign(size_t(n), std::string(34, ' '));
      return r;
    }
    r.frames[size_t(j)] = e.frame;
  }
  r.count = n;
  r.ok = true;
  return r;
}

// The make functions fill in fields without checking them; a bad form, value or call is left for
// source_encode_frame to refuse.
FrameItem make_call_item(int form, std::string_view call) {
  FrameItem it;
  it.kind = kCall;
  it.form = form;
  it.text = fixed(call, 13);
  return it;
}
FrameItem make_number_item(int flag, int form, int value) {
  FrameItem it;
  it.kind = kNumber, it.flag = flag, it.form = form, it.value = value;
  return it;
}
FrameItem make_short_text_item(int flag, int cls, std::string_view text) {
  FrameItem it;
  it.kind = kShortText, it.flag = flag, it.form = cls, it.text = fixed(text, 13);
  return it;
}
FrameItem make_zone_text_item(int number, std::string_view text) {
  FrameItem it;
  it.kind = kExchange, it.form = 0, it.value = number, it.text = fixed(text, 13);
  return it;
}
FrameItem make_field_day_item(int count, std::string_view cls, int section) {
  FrameItem it;
  it.kind = kExchange, it.form = 1, it.value = count, it.value2 = section, it.text = fixed(cls, 13);
  return it;
}
FrameItem make_serial_time_item(int flag, int number, int minute) {
  FrameItem it;
  it.kind = kSerialTime, it.flag = flag, it.value = number, it.value2 = minute;
  return it;
}
FrameItem make_phrase_item(int index) {
  FrameItem it;
  it.kind = kPhrase, it.form = index;
  return it;
}
FrameItem make_grid_item(int flag, std::string_view grid) {
  FrameItem it;
  it.kind = kGrid, it.flag = flag, it.text = fixed(grid, 13);
  return it;
}
// Clamps the length to 0 to 5 and to the text given, so a negative or oversized length does not
// reach substr. Short text is filled with blanks, which have a code of their own.
FrameItem make_chars_item(std::string_view text, int length) {
  FrameItem it;
  it.kind = kChars;
  it.text = fixed(text.substr(0, size_t(std::clamp(length, 0, std::min(5, int(text.size()))))), 13);
  return it;
}

}  // namespace vorq
