/*
 * Turns message text into 77 characters of '0' and '1' and back again. A table of bit layouts
 * drives both directions: the type code in the last bits selects an unpacker, which reads its
 * fields by layout name and joins words into 37 characters. Packing works by trial: a parsed form
 * becomes a candidate, is written, unpacked again and compared with the text, and the first form
 * that survives wins, with free text as the last resort. Both directions look hashed calls up in
 * the caller's CallTables, so results depend on the calls stored there; the entry points at the
 * end differ mainly in how they update those tables.
 */
#include "vorq/message/message77.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "vorq/message/grammar.hpp"
#include "vorq/message/text.hpp"

namespace vorq {
namespace {

constexpr int64_t k28 = (int64_t(1) << 28) - 1;

// Start positions count from 1, so bit 75 is string index 74. Full allows whatever fits the width,
// F narrows the range, and Fixed sets both limits to one value, which makes schema_read refuse
// other contents.
BitFieldSpec F(const char* n, int s, int w, int64_t lo, int64_t hi) { return {n, s, w, lo, hi, false}; }
BitFieldSpec Full(const char* n, int s, int w) { return {n, s, w, 0, (int64_t(1) << w) - 1, false}; }
BitFieldSpec Fixed(const char* n, int s, int w, int64_t v) { return {n, s, w, v, v, false}; }

// Decided by name, not by equal limits. A new constant field has to be named here, or schema_write
// will take one of the caller's values for it and shift those that follow.
bool is_fixed(const BitFieldSpec& f) {
  for (const char* n : {"n3", "i3", "j49", "j50", "selector", "pad"})
    if (std::strcmp(f.name, n) == 0) return true;
  return false;
}

// Leading blanks stay, which is why callers run left_adjust first where text may be
// right-justified.
std::string tr(std::string_view s) { return std::string(s.substr(0, trimmed_length(s))); }

// Empty parts are skipped without leaving a double blank, so callers can pass "" for an absent "R"
// or ending.
std::string join(std::initializer_list<std::string> parts) {
  std::string r;
  for (const std::string& p : parts) {
    const std::string t = tr(p);
    if (t.empty()) continue;
    if (!r.empty()) r += ' ';
    r += t;
  }
  return fixed(r, 37);
}

// Hashes a call to m bits and lists it for later remembering. A blank call, the unknown-hash
// marker or brackets that cannot be stripped give ok false and leave the list alone; test ok
// rather than the result, since 0 may also be a real hash. The hash is taken without brackets,
// while the list receives the text as passed.
int32_t hash_and_list_call(CallList& list, std::string_view call, int m, bool& ok) {
  ok = false;
  const std::string c = fixed(call, 13);
  if (c[0] == ' ' || tr(c) == kUnknownHashed) return 0;
  std::string s = c;
  if (!strip_call_brackets(s)) return 0;
  ok = true;
  const int32_t h = call_hash_of_text(s, m);
  append_call_list(list, c);
  return h;
}

}  // namespace

// One row per layout, and a row's fields fill the 77 bits: type 1 is 28+1+28+1+1+15+3. The three
// WSPR rows share type 0.6, so layouts are looked up by name. The order of the fields that are not
// fixed is the order of the value vectors used by packers and unpackers, so moving a field means
// changing both. Being a function static, the table is built on first use and pointers into it
// stay valid.
const std::vector<MessageTypeSchema>& schema_table() {
  static const std::vector<MessageTypeSchema> t = {
      {0, 0, "free text", {{"text_bits", 1, 71, 0, 0, true}, Fixed("n3", 72, 3, 0), Fixed("i3", 75, 3, 0)}},
      {0, 1, "dxpedition",
       {Full("n28a", 1, 28), Full("n28b", 29, 28), Full("n10", 57, 10), Full("n5", 67, 5), Fixed("n3", 72, 3, 1),
        Fixed("i3", 75, 3, 0)}},
      {0, 3, "field day low",
       {Full("n28a", 1, 28), Full("n28b", 29, 28), Full("ir", 57, 1), Full("intx", 58, 4), Full("nclass", 62, 3),
        Full("isec", 65, 7), Fixed("n3", 72, 3, 3), Fixed("i3", 75, 3, 0)}},
      {0, 4, "field day high",
       {Full("n28a", 1, 28), Full("n28b", 29, 28), Full("ir", 57, 1), Full("intx", 58, 4), Full("nclass", 62, 3),
        Full("isec", 65, 7), Fixed("n3", 72, 3, 4), Fixed("i3", 75, 3, 0)}},
      {0, 5, "telemetry",
       {Full("ntel1", 1, 23), Full("ntel2", 24, 24), Full("ntel3", 48, 24), Fixed("n3", 72, 3, 5),
        Fixed("i3", 75, 3, 0)}},
      {0, 6, "wspr type 1",
       {Full("n28", 1, 28), Full("igrid4", 29, 15), F("idbm", 44, 5, 0, 18), Fixed("j49", 49, 1, 0),
        Fixed("j50", 50, 1, 0), Fixed("pad", 51, 21, 0), Fixed("n3", 72, 3, 6), Fixed("i3", 75, 3, 0)}},
      {0, 6, "wspr type 2",
       {Full("n28", 1, 28), Full("npfx", 29, 16), F("idbm", 45, 5, 0, 18), Fixed("j50", 50, 1, 1),
        Fixed("pad", 51, 21, 0), Fixed("n3", 72, 3, 6), Fixed("i3", 75, 3, 0)}},
      {0, 6, "wspr type 3",
       {Full("n22", 1, 22), Full("igrid6", 23, 25), Fixed("selector", 48, 3, 2), Fixed("pad", 51, 21, 0),
        Fixed("n3", 72, 3, 6), Fixed("i3", 75, 3, 0)}},
      {1, 0, "type 1 standard",
       {Full("n28a", 1, 28), Full("ipa", 29, 1), Full("n28b", 30, 28), Full("ipb", 58, 1), Full("ir", 59, 1),
        Full("igrid4", 60, 15), Fixed("i3", 75, 3, 1)}},
      {2, 0, "type 2 portable",
       {Full("n28a", 1, 28), Full("ipa", 29, 1), Full("n28b", 30, 28), Full("ipb", 58, 1), Full("ir", 59, 1),
        Full("igrid4", 60, 15), Fixed("i3", 75, 3, 2)}},
      {3, 0, "type 3 rtty",
       {Full("itu", 1, 1), Full("n28a", 2, 28), Full("n28b", 30, 28), Full("ir", 58, 1), Full("irpt", 59, 3),
        Full("nexch", 62, 13), Fixed("i3", 75, 3, 3)}},
      {4, 0, "type 4 nonstandard",
       {Full("n12", 1, 12), Full("n58", 13, 58), Full("iflip", 71, 1), Full("nrpt", 72, 2), Full("icq", 74, 1),
        Fixed("i3", 75, 3, 4)}},
      {5, 0, "type 5 eu vhf",
       {Full("n12", 1, 12), Full("n22", 13, 22), Full("ir", 35, 1), Full("irpt", 36, 3), F("iserial", 39, 11, 1, 2047),
        F("igrid6", 50, 25, 0, 18662399), Fixed("i3", 75, 3, 5)}},
  };
  return t;
}

// A name that matches no row yields the first one, free text, so layout names must be spelled
// exactly as in the table.
const MessageTypeSchema& schema(const char* name) {
  for (const MessageTypeSchema& s : schema_table())
    if (std::strcmp(s.name, name) == 0) return s;
  return schema_table()[0];
}

// Writes the most significant bit first: 5 in a field of width 3 at start 72 puts "101" at indexes
// 71 to 73. The end test is against 78 because starts count from 1. The string must already hold
// 77 characters; a refused value leaves it unchanged.
bool field_write(Bits77& bits, const BitFieldSpec& f, int64_t v) {
  if (f.start < 1 || f.width < 1 || f.start + f.width > 78 || f.bit_string || v < f.min || v > f.max) return false;
  for (int i = 0; i < f.width; ++i) bits[size_t(f.start - 1 + i)] = char('0' + ((v >> (f.width - 1 - i)) & 1));
  return true;
}

// Takes values for the fields that are not fixed, in layout order. On false the bits may be partly
// filled and should be dropped.
bool schema_write(const MessageTypeSchema& s, const std::vector<int64_t>& values, Bits77& bits) {
  bits.assign(77, '0');
  size_t k = 0;
  for (const BitFieldSpec& f : s.fields) {
    // A list that is too short supplies -1, which lies below the minimum of the table's numeric
    // fields, so the write fails instead of sending a zero.
    const int64_t v = is_fixed(f) ? f.min : (k < values.size() ? values[k++] : -1);
    if (!field_write(bits, f, v)) return false;
  }
  return true;
}

namespace {
bool valid_bits(const Bits77& b) {
  if (b.size() != 77) return false;
  for (char c : b)
    if (c != '0' && c != '1') return false;
  return true;
}
bool read_field(const Bits77& b, const BitFieldSpec& f, int64_t& v) {
  v = 0;
  for (int i = 0; i < f.width; ++i) {
    const char c = b[size_t(f.start - 1 + i)];
    if (c != '0' && c != '1') return false;
    v = v * 2 + (c - '0');
  }
  return true;
}
}  // namespace

// Inverse of schema_write, giving values under the same indexes. A fixed field with other contents
// fails the read, which is how a wrong type or selector is noticed. Pass checked as true only for
// bits already known to be '0' or '1', as it skips the scan of the whole string.
bool schema_read(const MessageTypeSchema& s, const Bits77& bits, std::vector<int64_t>& values, bool checked) {
  values.clear();
  // Sized before the first test, so the vector has its full length even after a failure.
  for (const BitFieldSpec& f : s.fields)
    if (!is_fixed(f) && !f.bit_string) values.push_back(0);
  if (bits.size() != 77 || (!checked && !valid_bits(bits))) return false;
  size_t k = 0;
  for (const BitFieldSpec& f : s.fields) {
    if (f.bit_string) continue;
    int64_t v;
    if (!read_field(bits, f, v) || v < f.min || v > f.max) return false;
    if (!is_fixed(f)) values[k++] = v;
  }
  return true;
}

// Starting from 77 zeros leaves the last six bits at zero, which are the n3 and i3 of free text. A
// bad b71 leaves the zeros behind.
bool free_text_write(const std::string& b71, Bits77& bits) {
  bits.assign(77, '0');
  if (b71.size() != 71) return false;
  for (char c : b71)
    if (c != '0' && c != '1') return false;
  bits.replace(0, 71, b71);
  return true;
}

// The layout read covers just n3 and i3, because the text bits are a bit string that schema_read
// steps over; hence the separate digit test below. On failure b71 is 71 blanks.
bool free_text_read(const Bits77& bits, std::string& b71, bool checked) {
  b71.assign(71, ' ');
  std::vector<int64_t> none;
  if (!schema_read(schema("free text"), bits, none, checked)) return false;
  for (int i = 0; i < 71; ++i)
    if (bits[size_t(i)] != '0' && bits[size_t(i)] != '1') return false;
  b71 = bits.substr(0, 71);
  return true;
}

TypeCode read_type_code(const Bits77& bits) {
  TypeCode t;
  if (!valid_bits(bits)) return t;
  int64_t v;
  read_field(bits, Full("i3", 75, 3), v);
  t.i3 = int(v);
  // Bits 72 to 74 are a subtype only when i3 is 0. In other types they carry data, such as nrpt
  // and icq in type 4, so n3 is reported as 0.
  if (t.i3 == 0) {
    read_field(bits, Full("n3", 72, 3), v);
    t.n3 = int(v);
  } else {
    t.n3 = 0;
  }
  t.ok = true;
  return t;
}

// Tells the three WSPR layouts apart by bits 49 and 50, at indexes 48 and 49. Type 2 has bit 50
// set, type 3 has the selector 010 in bits 48 to 50, and type 1 has both clear. Bit 50 must be
// tested first, because in type 2 bit 49 belongs to the power field. Malformed bits give 0.
int wspr_kind(const Bits77& bits) {
  if (!valid_bits(bits)) return 0;
  if (bits[49] == '1') return 2;
  return bits[48] == '1' ? 3 : 1;
}

// Upper-cases, turns NUL into a blank, drops leading blanks and shrinks runs to one, so "  a   b"
// becomes "A B". The cut to 37 comes before the shrinking, so characters beyond it are lost even
// if room appears.
std::string normalise_message37(std::string_view text) {
  std::string out;
  const size_t n = std::min<size_t>(trimmed_length(text), 37);
  for (size_t i = 0; i < n; ++i) {
    char c = text[i] == '\0' ? ' ' : upper(text[i]);
    if (c == ' ') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  return fixed(out, 37);
}

// Splits text into at most 19 words of 13 characters, blank-padded. count goes on past 19 when
// there are more words, so loops over the arrays have to stop at the smaller of the two.
SplitMessage split_message_words(std::string_view text) {
  SplitMessage r;
  r.lengths.assign(19, 0);
  r.words.assign(19, std::string(13, ' '));
  std::string compact;
  int index = 0;
  bool prev_blank = true;
  const size_t n = trimmed_length(text);
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i] == '\0' ? ' ' : upper(text[i]);
    if (c == ' ') {
      if (prev_blank) continue;
      prev_blank = true;
      ++index;
    } else if (prev_blank) {
      prev_blank = false;
      ++r.count;
      index = 1;
    } else {
      ++index;
    }
    compact += c;
    if (r.count >= 1 && r.count <= 19) {
      r.lengths[size_t(r.count - 1)] = index;
      // Letters past the thirteenth are counted in the length but not stored.
      if (index <= 13 && c != ' ') r.words[size_t(r.count - 1)][size_t(index - 1)] = c;
    }
  }
  r.text = fixed(compact, std::max<size_t>(text.size(), 37));
  // The blank after a word was counted above, so lengths up to 13 are measured again from the
  // stored word.
  for (int k = 0; k < std::min(r.count, 19); ++k)
    if (r.lengths[size_t(k)] <= 13) r.lengths[size_t(k)] = int(trimmed_length(r.words[size_t(k)]));
  // Joins a CQ and its modifier into one word when a valid call follows: "CQ DX K1ABC" becomes
  // "CQ_DX" and "K1ABC", and count drops from 3 to 2. r.text keeps the blank, as it was filled
  // before.
  if (r.count > 2 && check_call(r.words[2]).ok && tr(r.words[0]) == "CQ" && is_cq_modifier(tr(r.words[1]))) {
    r.words[0] = fixed("CQ_" + r.words[1].substr(0, 10), 13);
    for (int k = 1; k < 18; ++k) r.words[size_t(k)] = r.words[size_t(k + 1)];
    r.words[18] = std::string(13, ' ');
    --r.count;
    for (int k = 0; k < std::min(r.count, 19); ++k) r.lengths[size_t(k)] = int(trimmed_length(r.words[size_t(k)]));
  }
  return r;
}

// Replaces a leading $DX or $DXCALL, in either case of letters, by the call: with W9XYZ, "$DX
// K1ABC 73" becomes "W9XYZ K1ABC 73". With a blank call, or another first word, the text comes
// back as it was, fitted to 37 characters.
std::string substitute_dx_placeholder(std::string_view text, std::string_view call) {
  const std::string t = left_adjust(fixed(text, 37));
  const size_t sp = t.find(' ');
  std::string first = t.substr(0, sp);
  for (char& c : first) c = upper(c);
  if ((first != "$DX" && first != "$DXCALL") || tr(call).empty()) return fixed(text, 37);
  return fixed(tr(call) + " " + tr(left_adjust(t.substr(sp == std::string::npos ? t.size() : sp + 1))), 37);
}

// Reads 13 characters as a base 42 number, right-justified so that the padding counts as leading
// zeros: "AB" is 11 * 42 + 12 = 474. The largest value needs 71 bits, hence the 128-bit integer. A
// character outside the alphabet is packed as a blank.
std::string text71_pack(std::string_view text13) {
  const std::string t = tr(fixed(text13, 13));
  const std::string r = std::string(13 - t.size(), ' ') + t;
  unsigned __int128 v = 0;
  for (char c : r) {
    const size_t d = kFreeTextAlphabet.find(c);
    v = v * 42 + (d == kFreeTextAlphabet.npos ? 0 : d);
  }
  std::string b(71, '0');
  for (int i = 70; i >= 0; --i) {
    b[size_t(i)] = char('0' + int(v & 1));
    v >>= 1;
  }
  return b;
}

std::string text71_unpack(std::string_view bits71) {
  unsigned __int128 v = 0;
  for (char c : bits71.substr(0, 71)) v = v * 2 + (c == '1');
  std::string t(13, ' ');
  // The last character is the lowest digit, so the text fills from the right and short texts keep
  // leading blanks for the caller to remove.
  for (int i = 12; i >= 0; --i) {
    t[size_t(i)] = kFreeTextAlphabet[size_t(v % 42)];
    v /= 42;
  }
  return t;
}

// Invalid input gives a default PackResult, with no type or bits filled in.
PackResult make_pack_result(int i3, int n3, const Bits77& bits, bool valid) {
  PackResult r;
  if (!valid) return r;
  r.ok = 1;
  r.reason = 1;
  r.i3 = i3;
  r.n3 = n3;
  r.bits = bits;
  return r;
}

// Takes at most the first 13 characters and does not test them; callers check the alphabet
// beforehand, since text71_pack would blank out foreign characters.
PackResult make_free_text_result(std::string_view text) {
  Bits77 b;
  const bool ok = free_text_write(text71_pack(text.substr(0, std::min<size_t>(13, text.size()))), b);
  return make_pack_result(0, 0, b, ok);
}

PackResult pack_free_text(std::string_view text37) {
  const std::string t = normalise_message37(text37);
  if (fits_free_text(t)) return make_free_text_result(t);
  PackResult r;
  // 3 means is_free_text accepts the text although it does not fit; 4 means it does not accept it.
  r.reason = is_free_text(t) ? 3 : 4;
  return r;
}

// Accepts 1 to 18 hex digits, pads them with zeros on the left and cuts them into three groups of
// six: "1F" gives 0, 0 and 31.
PackResult pack_telemetry_text(std::string_view text37) {
  const std::string t = tr(left_adjust(fixed(text37, 37)));
  if (t.empty() || t.size() > 18) return {};
  std::string h;
  for (char c : t) {
    const char u = upper(c);
    if (!is_digit(u) && !(u >= 'A' && u <= 'F')) return {};
    h += u;
  }
  h = std::string(18 - h.size(), '0') + h;
  const int64_t g[3] = {std::stoll(h.substr(0, 6), nullptr, 16), std::stoll(h.substr(6, 6), nullptr, 16),
                        std::stoll(h.substr(12, 6), nullptr, 16)};
  Bits77 b;
  // The first group has 23 bits, not 24, so an 18-digit text starting with 8 or higher is refused
  // here.
  const bool ok = schema_write(schema("telemetry"), {g[0], g[1], g[2]}, b);
  return make_pack_result(0, 5, b, ok);
}

// Copies the station's own call, the DX call and their hashes, but keeps a pointer to the tables
// themselves. Later changes to the tables affect hash lookups and not these copies, and the tables
// must outlive the context.
UnpackContext snapshot_call_tables(CallTables& t, int received) {
  UnpackContext c;
  c.received = received;
  c.call_check = c.strict = 1;
  c.own_valid = t.own_set;
  c.dx_valid = t.dx_set;
  c.own_call = fixed(t.hashed_own_call, 13);
  c.dx_call = fixed(t.hashed_dx_call, 13);
  c.own_h10 = t.own_h10;
  c.own_h12 = t.own_h12;
  c.own_h22 = t.own_h22;
  c.dx_h10 = t.dx_h10;
  c.tables = &t;
  return c;
}

// Compares the typed text a with the unpacked text b, word by word. same says that the words
// agree, counting a call that came back in brackets as equal; fit says that the full text stays
// within 37 characters. Unequal word counts give neither.
TextCompare compare_texts(std::string_view a, std::string_view b, const CallList& calls) {
  TextCompare r;
  const Words wa = split_words(a, 19, 37), wb = split_words(b, 19, 37);
  if (!wa.good || !wb.good || wa.words.size() != wb.words.size()) return r;
  r.same = r.fit = true;
  // Each word adds its length and one blank; starting at -1 cancels the blank the first word does
  // not have.
  int running = -1;
  for (size_t i = 0; i < wa.words.size(); ++i) {
    const std::string &x = wa.words[i], &y = wb.words[i];
    if (x == y || y == "<" + x + ">") {
      running += int(y.size()) + 1;
    } else if (y == kUnknownHashed) {
      // The tables do not know this hash yet, so the typed call must be among those the candidate
      // listed. Its length is counted with the brackets it will get: 2 more, and 1 for the blank.
      std::string bare = x;
      if (bare.size() >= 2 && bare.front() == '<' && bare.back() == '>') bare = bare.substr(1, bare.size() - 2);
      bool found = false;
      for (const std::string& c : calls.calls) found = found || tr(c) == bare;
      if (!found) return {};
      if (bare.size() > 11) r.fit = false;
      running += int(bare.size()) + 3;
    } else {
      r.same = false;
      running += int(y.size()) + 1;
    }
  }
  if (running > 37) r.fit = false;
  return r;
}

namespace {

// One form being tried. Its calls are kept apart from the tables, so a form that fails leaves no
// calls behind.
struct Candidate {
  const MessageTypeSchema* s = nullptr;
  std::vector<int64_t> values;
  CallList calls;
};

// Length of a call as the text will hold it: nonstandard calls sent as hashes come back bracketed.
bool hashed_length(const std::string& call, int& len) {
  len = int(call.size());
  if (is_standard_call(call) || is_hashed_word(call)) return true;
  // Eleven characters is the longest call accepted; beyond that the form is given up. A
  // nonstandard call of nine counts as 11 with its brackets.
  if (len > 11) return false;
  len += 2;
  return true;
}

bool pack_call(const std::string& call, bool allow, CallList& list, int64_t& v) {
  const PackedField p = call28_pack_field(call, allow, list);
  v = p.value;
  return p.ok && v >= 0;
}

// Dereferences c.tables, so a context must have tables set before messages with calls are
// unpacked.
UnpackedCall unpack28(const UnpackContext& c, int64_t v) {
  return call28_unpack(*c.tables, int32_t(v), c.call_check == 1);
}

std::string hashed_own(const UnpackContext& c) { return std::string("<").append(tr(c.own_call)).append(">"); }

}  // namespace

namespace {

// One message being unpacked: its bits, the caller's context, the result so far and the
// fields of the type's layout as last read.
struct Unpacking {
  const Bits77& bits;
  const UnpackContext& c;
  UnpackResult& r;
  // Overwritten by the next read; the indexes follow the layout's fields without the fixed ones.
  std::vector<int64_t> v;

  // Passes checked as true because read_type_code has already scanned the bits.
  bool read(const char* name) { return schema_read(schema(name), bits, v, true); }
};

// Each type's text: false where the bits hold no message of that type.

bool unpack_free_text(Unpacking& u, std::string& text) {
  std::string b71;
  if (!free_text_read(u.bits, b71, true)) return false;
  text = tr(left_adjust(text71_unpack(b71)));
  // Clearing ok while returning true keeps the text and type for the caller to see, whereas
  // returning false makes message77_unpack blank the text. The other unpackers make the same
  // distinction.
  if (text.empty()) u.r.ok = 0;
  return true;
}

bool unpack_dxpedition(Unpacking& u, std::string& text) {
  const UnpackContext& c = u.c;
  if (!u.read("dxpedition")) return false;
  const std::vector<int64_t>& v = u.v;
  const UnpackedCall a = unpack28(c, v[0]), b = unpack28(c, v[1]);
  if (!a.ok || !b.ok || v[0] < 3 || v[1] < 3) u.r.ok = 0;
  std::string h = lookup_hash10(*c.tables, int32_t(v[2]));
  // Ten bits give just 1024 hashes, so the table may hold another call with the same one. The hash
  // names the sender: a match with the current DX call wins in a received message, and a match
  // with the own call in one being sent.
  if (c.received && c.dx_valid && trimmed_length(c.dx_call) >= 3 && v[2] == c.dx_h10) h = "<" + tr(c.dx_call) + ">";
  if (!c.received && c.own_valid && v[2] == c.own_h10) h = hashed_own(c);
  // The five bits cover -30 to 32 in steps of two; 10 gives -10.
  text = join({a.call, "RR73;", b.call, h, report_text(int(2 * v[3] - 30))});
  return true;
}

bool unpack_field_day(Unpacking& u, int n3, std::string& text) {
  if (!u.read(n3 == 3 ? "field day low" : "field day high")) return false;
  const std::vector<int64_t>& v = u.v;
  const UnpackedCall a = unpack28(u.c, v[0]), b = unpack28(u.c, v[1]);
  if (!a.ok || !b.ok || v[0] < 3 || v[1] < 3) u.r.ok = 0;
  int64_t sec = v[5];
  // Seven bits can hold up to 127 but there are 86 sections. Section 1 stands in so that a text
  // can be built, and ok is cleared.
  if (sec < 1 || sec > 86) {
    u.r.ok = 0;
    sec = 1;
  }
  // The two layouts split the count: 2 with class 0 reads "3A" in the low one and "19A" in the
  // high one.
  const std::string cnt = std::to_string(v[3] + (n3 == 3 ? 1 : 17)) + char('A' + v[4]);
  text = join({a.call, b.call, v[2] ? "R" : "", cnt, section_name(int(sec))});
  return true;
}

bool unpack_telemetry(Unpacking& u, std::string& text) {
  if (!u.read("telemetry")) return false;
  char b[32];
  std::snprintf(b, sizeof b, "%06llX%06llX%06llX", (unsigned long long)u.v[0], (unsigned long long)u.v[1],
                (unsigned long long)u.v[2]);
  text = b;
  return true;
}

bool unpack_wspr(Unpacking& u, std::string& text) {
  const UnpackContext& c = u.c;
  UnpackResult& r = u.r;
  const std::vector<int64_t>& v = u.v;
  const int kind = wspr_kind(u.bits);
  bool ok = false;
  if (kind == 1) {
    if (!u.read("wspr type 1")) return false;
    const UnpackedCall a = unpack28(c, v[0]);
    const std::string g = grid4_text(v[1], ok);
    if (!a.ok || !ok) r.ok = 0;
    // The code steps through 0, 3, 7, 10 and so on by rounding ten thirds of it, up to 60 for 18.
    text = join({a.call, g, std::to_string(std::lround(double(v[2]) * 10.0 / 3.0))});
    append_call_list(r.list_a, a.call);
  } else if (kind == 2) {
    if (!u.read("wspr type 2")) return false;
    const UnpackedCall a = unpack28(c, v[0]);
    const Pfx p = pfx_text(v[1]);
    if (!p.ok) return false;
    if (!a.ok) r.ok = 0;
    const std::string call = fixed(p.prefix ? p.text + "/" + tr(a.call) : tr(a.call) + "/" + p.text, 13);
    text = join({call, std::to_string(std::lround(double(v[2]) * 10.0 / 3.0))});
    append_call_list(r.list_a, call);
  } else if (kind == 3) {
    if (!u.read("wspr type 3")) return false;
    // Adding the base moves the 22-bit hash into the hashed range of 28-bit calls, so the same
    // decoder can look it up.
    const UnpackedCall a = call28_unpack(*c.tables, int32_t(v[0] + kHashedCallBase), c.call_check == 1);
    const std::string g = wspr_grid_text(v[1], ok);
    if (!a.ok || !ok) r.ok = 0;
    text = join({a.call, g});
  } else {
    return false;
  }
  return true;
}

// What follows the two calls of a standard message: a grid, nothing, RRR/RR73/73 or a report.
std::string standard_ending(Unpacking& u, const std::string& c1, const std::string& c2) {
  UnpackResult& r = u.r;
  const std::vector<int64_t>& v = u.v;
  const int64_t g = v[5];
  const bool cq = starts_with(c1, "CQ ");
  if (g <= 32400) {
    bool ok = false;
    const std::string grid = grid4_text(g, ok);
    if (!ok) r.ok = 0;
    if (cq && v[4]) r.ok = 0;
    // The strict check refuses a grid without "R" sent to a bracketed call by a station with /R,
    // except for RR73, which is spelled like a grid.
    if (u.c.strict == 1 && v[4] == 0 && starts_with(c1, "<") && grid != "RR73") {
      const CallToken t = parse_call_token(c2, false);
      if (t.suffix == 1) r.ok = 0;
    }
    return join({c1, c2, v[4] ? "R" : "", grid});
  }
  if (g == 32401) return join({c1, c2});
  // From here on the ending is an acknowledgement or a report, which a CQ cannot carry.
  if (cq) r.ok = 0;
  if (g <= 32404) return join({c1, c2, g == 32402 ? "RRR" : g == 32403 ? "RR73" : "73"});
  // Reports from -30 to 50 run upwards from 32405, and -50 to -31 follow from 32486. So 32425
  // gives -10, while 32486 gives 51, which wraps to -50.
  int rep = int(g - 32435);
  if (rep > 50) rep -= 101;
  return join({c1, c2, (v[4] ? "R" : "") + report_text(rep)});
}

// Types 1 and 2: two calls, each with its /R or /P, and their ending.
bool unpack_standard(Unpacking& u, int i3, std::string& text) {
  const UnpackContext& c = u.c;
  UnpackResult& r = u.r;
  if (!u.read(i3 == 1 ? "type 1 standard" : "type 2 portable")) return false;
  const std::vector<int64_t>& v = u.v;
  std::string c1, c2;
  const int64_t h = v[0] - kHashedCallBase;
  // A received hash equal to the own one is shown as the own call without asking the tables, where
  // another call might hold that hash.
  if (c.received && c.own_valid && v[0] >= kHashedCallBase && v[0] < kStandardCallBase && h == c.own_h22) {
    c1 = hashed_own(c);
  } else {
    const UnpackedCall a = unpack28(c, v[0]);
    if (!a.ok) r.ok = 0;
    c1 = tr(a.call);
  }
  const UnpackedCall b = unpack28(c, v[2]);
  if (!b.ok) r.ok = 0;
  c2 = tr(b.call);
  if (starts_with(c1, "CQ_")) c1[2] = ' ';
  const char* sfx = i3 == 1 ? "/R" : "/P";
  // A bracketed call gets no suffix, so the flag bit does not show in its text.
  if (v[1] && c1.find('<') == std::string::npos && c1.size() >= 3) c1 += sfx;
  if (v[3] && c2.find('<') == std::string::npos && c2.size() >= 3) c2 += sfx;
  append_call_list(r.list_b, c1);
  append_call_list(r.list_b, c2);
  // The first call goes to list_a only under call_check, the second in either case; list_b takes
  // both.
  if (c.call_check == 1) append_call_list(r.list_a, c1);
  append_call_list(r.list_a, c2);
  text = standard_ending(u, c1, c2);
  return true;
}

bool unpack_rtty(Unpacking& u, std::string& text) {
  if (!u.read("type 3 rtty")) return false;
  const std::vector<int64_t>& v = u.v;
  const UnpackedCall a = unpack28(u.c, v[1]), b = unpack28(u.c, v[2]);
  if (!a.ok || !b.ok) u.r.ok = 0;
  std::string ex;
  if (v[5] >= 8001 && v[5] <= 8171) ex = tr(state_name(int(v[5] - 8000)));
  else if (v[5] >= 1 && v[5] <= 7999) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04d", int(v[5]));
    ex = buf;
  } else {
    // 0, 8000 and values above 8171 stand for neither a serial number nor a state.
    return false;
  }
  const std::string c1 = tr(a.call), c2 = tr(b.call);
  for (const std::string& x : {c1, c2})
    if (!x.empty() && x[0] == '<' && x.find('>') == std::string::npos) return false;
  // Six covers the report and the three blanks around it, "R" adds 2 and "TU;" adds 4. Longer
  // texts are refused, as they could not be shown whole.
  if (int(c1.size() + c2.size() + ex.size()) + 6 + (v[3] ? 2 : 0) + (v[0] ? 4 : 0) > 37) return false;
  text = join({v[0] ? "TU;" : "", c1, c2, v[3] ? "R" : "", rst_text(int(v[4])), ex});
  return true;
}

// Whether a nonstandard message's text is one a station would send (the strict check).
bool plausible_nonstandard(const std::string& text, int64_t iflip, int64_t nrpt, int64_t icq) {
  const Words w = split_words(text, 3, 37);
  const NonstandardForm f = parse_nonstandard(text);
  // The text must parse again as a nonstandard form, with a plausible second word and, unless it
  // is a CQ, a plausible first word.
  if (!(f.ok && w.words.size() >= 2 && is_plausible_call(w.words[1]) &&
        (starts_with(text, "CQ ") || is_plausible_call(w.words[0]))))
    return false;
  const std::string second = w.words[1];
  // A second word of ten or more characters may not begin or end with a slash.
  const auto length_rule = [&] {
    return second.size() < 10 || (second.front() != '/' && second.back() != '/' && second.find(' ') == std::string::npos);
  };
  const size_t p = text.find("/P ");
  // From here the order of tests matters: an acknowledgement is accepted at once, then a short
  // portable call near the start is judged, and then a text ending in a bracketed call is refused.
  if (icq == 0 && nrpt != 0) return true;
  if (icq == 0 && nrpt == 0 && p != std::string::npos && p < 7) return iflip == 1 || length_rule();
  if (tr(text).back() == '>') return false;
  return (iflip || icq || nrpt) ? true : length_rule();
}

bool unpack_nonstandard(Unpacking& u, std::string& text) {
  const UnpackContext& c = u.c;
  UnpackResult& r = u.r;
  if (!u.read("type 4 nonstandard")) return false;
  const std::vector<int64_t>& v = u.v;
  const std::string call = tr(left_adjust(n58_text(v[1])));
  std::string h = tr(lookup_hash12(*c.tables, int32_t(v[0])));
  const int64_t iflip = v[2], nrpt = v[3], icq = v[4];
  // Twelve bits clash easily, so the own call is put in only if the table has no entry or the
  // sender is the current DX station.
  if (iflip == 0 && c.received && c.own_valid &&
      ((h == kUnknownHashed && v[0] == c.own_h12) || (c.dx_valid && call == tr(c.dx_call) && v[0] == c.own_h12)))
    h = hashed_own(c);
  if (iflip == 1 && !c.received && c.own_valid && v[0] == c.own_h12) h = hashed_own(c);
  const char* tok = nrpt == 1 ? "RRR" : nrpt == 2 ? "RR73" : nrpt == 3 ? "73" : "";
  // A CQ shows just the full call; the hash and nrpt are left out. Otherwise iflip 0 puts the
  // hashed call first and iflip 1 the full one.
  if (icq) text = join({"CQ", call});
  else if (iflip == 0) text = join({h, call, tok});
  else text = join({call, h, tok});
  append_call_list(r.list_b, call);
  if (iflip == 0 || c.call_check == 1) append_call_list(r.list_a, call);
  if (c.strict == 1 && !plausible_nonstandard(text, iflip, nrpt, icq)) r.ok = 0;
  return true;
}

bool unpack_eu_vhf(Unpacking& u, std::string& text) {
  const UnpackContext& c = u.c;
  if (!u.read("type 5 eu vhf")) return false;
  const std::vector<int64_t>& v = u.v;
  std::string c1 = tr(lookup_hash12(*c.tables, int32_t(v[0])));
  // Unlike in the other types, the own call takes precedence here whether or not the message was
  // received.
  if (c.own_valid && v[0] == c.own_h12) c1 = hashed_own(c);
  const std::string c2 = tr(lookup_hash22(*c.tables, int32_t(v[1])));
  bool ok = false;
  const std::string g = grid6_text(v[5], ok);
  if (!ok) u.r.ok = 0;
  text = join({c1, c2, v[2] ? "R" : "", exchange_text(int(v[3]), int(v[4])), g});
  return true;
}

// Combinations without a layout, n3 of 2 or 7 and i3 of 6 or 7, return false.
bool unpack_by_type(Unpacking& u, const TypeCode& tc, std::string& text) {
  if (tc.i3 == 0) {
    switch (tc.n3) {
      case 0: return unpack_free_text(u, text);
      case 1: return unpack_dxpedition(u, text);
      case 3:
      case 4: return unpack_field_day(u, tc.n3, text);
      case 5: return unpack_telemetry(u, text);
      case 6: return unpack_wspr(u, text);
      default: return false;
    }
  }
  switch (tc.i3) {
    case 1:
    case 2: return unpack_standard(u, tc.i3, text);
    case 3: return unpack_rtty(u, text);
    case 4: return unpack_nonstandard(u, text);
    case 5: return unpack_eu_vhf(u, text);
    default: return false;
  }
}

}  // namespace

// Unpacks one message with the caller's context. Malformed bits give the text "failed unpack"; a
// well-formed string that holds no message gives a blank text with ok 0 but with its type filled
// in. ok can also be 0 beside a readable text, so callers must test ok and not the text.
UnpackResult message77_unpack(const Bits77& bits, const UnpackContext& c) {
  UnpackResult r;
  const TypeCode tc = read_type_code(bits);
  if (!tc.ok) {
    r.text = fixed("failed unpack", 37);
    return r;
  }
  r.i3 = tc.i3;
  r.n3 = tc.n3;
  r.ok = 1;
  Unpacking u{bits, c, r, {}};
  std::string text;
  if (!unpack_by_type(u, tc, text)) {
    r.ok = 0;
    r.text = std::string(37, ' ');
    return r;
  }
  r.text = fixed(text, 37);
  // A CQ with a hashed call is marked as not ok, for whichever type produced it.
  if (starts_with(r.text, "CQ <")) r.ok = 0;
  return r;
}

// Each lambda parses the text as one form and hands a candidate to attempt; the first success sets
// best and ends the search. The tables are not written by the lambdas themselves, and the
// candidate's calls are remembered at the end.
PackResult message77_pack(CallTables& tables, std::string_view text_in, const PackOptions* opt) {
  std::string t = fixed(text_in, 37);
  if (opt && opt->substitute == 1) t = substitute_dx_placeholder(t, opt->substitute_call);
  const Words split = split_words(t, 19, 13);
  // Counted with wide limits because the split above may stop at its own.
  const int nwords = int(split_words(t, 1000, 1000).words.size());
  UnpackContext check;
  check.tables = &tables;
  PackResult best;
  const auto attempt = [&](const Candidate& cand) {
    Bits77 b;
    if (!cand.s || !schema_write(*cand.s, cand.values, b)) return false;
    // The round trip is the real test of a form: bits that read back as another type, or as
    // different words, are rejected however well the text parsed.
    const UnpackResult u = message77_unpack(b, check);
    if (!u.ok || u.i3 != cand.s->i3 || u.n3 != cand.s->n3) return false;
    const TextCompare cmp = compare_texts(t, u.text, cand.calls);
    if (!cmp.same || !cmp.fit) return false;
    best = make_pack_result(cand.s->i3, cand.s->n3, b, true);
    best.calls = cand.calls;
    return true;
  };
  const auto dxpedition = [&] {
    const DxpeditionForm f = parse_dxpedition(t);
    if (!f.ok) return false;
    int l1, l2;
    // The reply takes 12 characters besides the three calls: "RR73;", a three-character report and
    // four blanks. A sum of 34 here is therefore a text of 38.
    if (!hashed_length(f.call1, l1) || !hashed_length(f.call2, l2) || l1 + l2 + int(f.hashed.size()) + 8 >= 34)
      return false;
    Candidate c{&schema("dxpedition"), {}, {}};
    int64_t a, b;
    bool ok;
    if (!pack_call(f.call1, true, c.calls, a) || !pack_call(f.call2, true, c.calls, b)) return false;
    const int32_t h = hash_and_list_call(c.calls, f.hashed, 10, ok);
    if (!ok) return false;
    c.values = {a, b, h, f.n5};
    return attempt(c);
  };
  const auto field_day = [&] {
    const FieldDayForm f = parse_field_day(t);
    if (!f.ok) return false;
    int l1, l2;
    if (!hashed_length(f.call1, l1) || !hashed_length(f.call2, l2)) return false;
    if (int(tr(section_name(f.section)).size()) + (f.count >= 10 ? 1 : 0) + l1 + l2 + 5 + (f.ir ? 2 : 0) >= 38)
      return false;
    // Mirrors unpack_field_day: 16 is sent as 15 in the low layout, 17 as 0 in the high one.
    const bool low = f.count <= 16;
    Candidate c{&schema(low ? "field day low" : "field day high"), {}, {}};
    int64_t a, b;
    if (!pack_call(f.call1, true, c.calls, a) || !pack_call(f.call2, true, c.calls, b)) return false;
    c.values = {a, b, f.ir, low ? f.count - 1 : f.count - 17, f.cls, f.section};
    return attempt(c);
  };
  // Skips the round trip, because telemetry comes back as 18 digits with leading zeros and would
  // not match a shorter text.
  const auto telemetry = [&] {
    const PackResult p = pack_telemetry_text(t);
    if (p.ok) best = p;
    return p.ok == 1;
  };
  const auto wspr = [&] {
    const WsprForm f = parse_wspr(t);
    if (!f.ok) return false;
    Candidate c;
    int64_t n;
    if (f.kind == 1) {
      c.s = &schema("wspr type 1");
      if (!pack_call(f.call, false, c.calls, n)) return false;
      c.values = {n, grid4_value(f.grid).value, f.idbm};
    } else if (f.kind == 2) {
      c.s = &schema("wspr type 2");
      if (f.base.size() > 6 || !pack_call(f.base, false, c.calls, n)) return false;
      c.values = {n, f.npfx, f.idbm};
    } else {
      // The hashed WSPR form has to be asked for through bit 0 of the flags.
      if (!opt || !(opt->flags & 1)) return false;
      c.s = &schema("wspr type 3");
      bool ok;
      const int32_t h = hash_and_list_call(c.calls, f.call, 22, ok);
      const IntOk g = wspr_grid_value(f.grid);
      if (!ok || !g.ok) return false;
      c.values = {h, g.value};
    }
    return attempt(c);
  };
  const auto standard = [&] {
    const StandardForm f = parse_standard(t);
    if (!f.ok) return false;
    Candidate c{&schema(f.i3 == 1 ? "type 1 standard" : "type 2 portable"), {}, {}};
    std::string a = tr(f.a.call), b = tr(f.b.call);
    // The suffix travels as a flag bit and the type number tells /R from /P, so "W9XYZ/R" is
    // packed as W9XYZ with the flag set.
    if (f.a.suffix) a = a.substr(0, a.size() - 2);
    if (f.b.suffix) b = b.substr(0, b.size() - 2);
    int64_t na, nb;
    if (!pack_call(a, false, c.calls, na) || !pack_call(b, false, c.calls, nb)) return false;
    c.values = {na, f.a.suffix ? 1 : 0, nb, f.b.suffix ? 1 : 0, f.ir, f.igrid4};
    return attempt(c);
  };
  const auto rtty = [&] {
    const RttyForm f = parse_rtty(t);
    if (!f.ok) return false;
    int l1, l2;
    if (!hashed_length(f.call1, l1) || !hashed_length(f.call2, l2)) return false;
    // Serial numbers print as four digits, states with the length of their name; the sum below
    // applies the same 37-character limit as unpack_rtty.
    const int ex = f.nexch > 8000 ? int(tr(state_name(f.nexch - 8000)).size()) : 4;
    if (l1 + l2 + ex + 6 + (f.ir ? 2 : 0) + (f.itu ? 4 : 0) >= 38) return false;
    Candidate c{&schema("type 3 rtty"), {}, {}};
    int64_t a, b;
    if (!pack_call(f.call1, true, c.calls, a) || !pack_call(f.call2, true, c.calls, b)) return false;
    c.values = {f.itu, a, b, f.ir, f.irpt, f.nexch};
    return attempt(c);
  };
  const auto nonstandard = [&] {
    const NonstandardForm f = parse_nonstandard(t);
    if (!f.ok) return false;
    Candidate c{&schema("type 4 nonstandard"), {}, {}};
    bool ok;
    // A CQ has no other station to hash, and a blank call would be refused, so the n12 field gets
    // the hash of the caller itself.
    const int32_t h = hash_and_list_call(c.calls, f.icq ? f.call : f.hashed, 12, ok);
    if (!ok) return false;
    c.values = {h, n58_value(f.call), f.iflip, f.nrpt, f.icq};
    return attempt(c);
  };
  const auto eu_vhf = [&] {
    const EuVhfForm f = parse_eu_vhf(t);
    if (!f.ok) return false;
    Candidate c{&schema("type 5 eu vhf"), {}, {}};
    bool ok1, ok2;
    const int32_t h12 = hash_and_list_call(c.calls, f.call1, 12, ok1);
    const int32_t h22 = hash_and_list_call(c.calls, f.call2, 22, ok2);
    if (!ok1 || !ok2) return false;
    c.values = {h12, h22, f.ir, f.irpt, f.serial, grid6_value(f.grid).value};
    return attempt(c);
  };
  // Keeps texts that open with these words out of the first three forms. "DE" alone would
  // otherwise pass as two hex digits, since t is padded with blanks.
  const bool token_start = starts_with(t, "CQ ") || starts_with(t, "DE ") || starts_with(t, "QRZ ");
  bool done = false;
  if (split.good) {
    // The order decides between forms that accept the same text. A lone word of hex digits such as
    // CAFE becomes telemetry before free text is considered.
    if (!token_start) done = dxpedition() || field_day() || (nwords < 2 && telemetry());
    done = done || wspr() || standard() || rtty() || nonstandard() || eu_vhf();
  } else if (!token_start) {
    // A word over 13 characters rules out the other forms, but telemetry may have up to 18 digits.
    done = telemetry();
  }
  if (!done) {
    best = pack_free_text(t);
    if (!best.ok && opt && opt->flags != 0) {
      const Words w = split_words(normalise_message37(t), 1000, 1000);
      // Reason 5 marks a failed two-word text whose word lengths are 5 to 12 and up to 6.
      // pack_message_or_text does not cut such a text down to free text.
      if (w.words.size() == 2 && w.words[0].size() >= 5 && w.words[0].size() <= 12 && w.words[1].size() <= 6)
        best.reason = 5;
    }
  }
  // Done last, so that a failed message leaves no calls in the tables. Without options the calls
  // are remembered; with them, remember must be 1.
  if (best.ok && (!opt || opt->remember == 1))
    for (const std::string& call : best.calls.calls) remember_call(tables, call);
  return best;
}

PackResult pack_message(CallTableContext& c, std::string_view text, const PackOptions* options) {
  ensure_context_tables(c);
  return message77_pack(*c.tables, text, options);
}

PackResult pack_message_global(std::string_view text, const PackOptions* options) {
  return message77_pack(global_call_tables(), text, options);
}

// As message77_pack, but a text no form takes is cut to its first 13 characters: "HELLO WORLD
// AGAIN" goes out as "HELLO WORLD A". If those are blank or outside the alphabet, the first
// failure is returned.
PackResult pack_message_or_text(CallTables& tables, std::string_view text, const PackOptions* options) {
  PackResult r = message77_pack(tables, text, options);
  if (r.ok || r.reason == 5 || r.reason == 6) return r;
  // The placeholder is replaced again because message77_pack worked on its own copy of the text.
  std::string t = fixed(text, 37);
  if (options && options->substitute == 1) t = substitute_dx_placeholder(t, options->substitute_call);
  t = normalise_message37(t);
  if (trimmed_length(t) == 0 || !is_free_text(t.substr(0, 13))) return r;
  return make_free_text_result(t.substr(0, 13));
}

// Unpacks against the tables' current state and then stages the calls found under rem.slot instead
// of remembering them directly. A message that is not ok stages nothing.
UnpackResult unpack_message(CallTables& tables, const Bits77& bits, int received, const RememberOptions& rem) {
  const UnpackResult u = message77_unpack(bits, snapshot_call_tables(tables, received));
  if (u.ok) {
    if (rem.flag_a)
      for (const std::string& c : u.list_a.calls) stage_call(tables, c, rem.slot, false);
    if (rem.flag_b)
      for (const std::string& c : u.list_b.calls) stage_call(tables, c, rem.slot, true);
  }
  return u;
}

// Here the caller's context decides the checks, and calls go straight into its tables: list_a
// through remember_call, list_b through add_recent_call.
UnpackResult unpack_and_remember(const Bits77& bits, const UnpackContext& context, const RememberOptions& rem) {
  const UnpackResult u = message77_unpack(bits, context);
  if (u.ok && context.tables) {
    CallTables& t = *context.tables;
    if (rem.flag_a)
      for (const std::string& c : u.list_a.calls) remember_call(t, c);
    if (rem.flag_b)
      for (const std::string& c : u.list_b.calls) add_recent_call(t, c);
  }
  return u;
}

UnpackResult unpack_with_context_calls(CallTables& tables, const Bits77& bits, int received) {
  // Must come before the snapshot, which copies the own call and its hashes.
  update_own_calls(tables);
  UnpackContext c = snapshot_call_tables(tables, received);
  // Turns off the strict rules and the call check, so messages that unpack_message marks as not ok
  // may pass here.
  c.call_check = c.strict = 0;
  return message77_unpack(bits, c);
}

}  // namespace vorq
