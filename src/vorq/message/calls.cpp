/*
 * Converts callsigns to and from 28-bit numbers and keeps the tables that turn a received hash
 * back into a call. Packing gives a call a reserved token, a positional code or, failing both, a
 * 22-bit hash; unpacking undoes the first two by arithmetic and the third by looking in the tables
 * that remember_call fills. Calls can also be staged by slot: set_context_own_calls empties the
 * slot counts, stage_call fills the slots, and commit_context_calls moves them into the hash
 * tables and the recent list. Table entries are blank-padded to 13 characters, and a blank first
 * character marks an empty one.
 */
#include "vorq/message/calls.hpp"

#include <cstdio>

#include "vorq/message/grammar.hpp"
#include "vorq/message/text.hpp"

namespace vorq {
namespace {

constexpr std::string_view kHashSet = " 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ/";
// A character's index in these sets is its digit in the packed number, with radices 37, 36, 10,
// 27, 27 and 27, so packing and unpacking agree only while the order stays the same.
constexpr std::string_view kPos1 = " 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kPos2 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kPos3 = "0123456789";
constexpr std::string_view kPos456 = " ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const std::string kBlank13(13, ' ');

bool contains_any(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != s.npos; }

// The call after the bracket rule of the tables: "<" removed, everything from ">" blanked.
std::string strip_for_tables(std::string_view call) {
  std::string c = fixed(call, 13);
  if (c[0] == '<') {
    c = fixed(c.substr(1), 13);
    const size_t gt = c.find('>');
    if (gt != c.npos)
      for (size_t i = gt; i < 13; ++i) c[i] = ' ';
  }
  return c;
}

// Also catches the placeholder that a failed lookup returns, which would otherwise be stored as if
// it were a call.
bool ignorable(std::string_view call) {
  const std::string c = fixed(call, 13);
  return c[0] == ' ' || trim(c) == kUnknownHashed;
}

std::string bracketed(const std::string& call) { return fixed(std::string("<").append(trim(call)).append(">"), 13); }

}  // namespace

CallCheck check_call(std::string_view call_in) {
  const std::string call = fixed(call_in, 13);
  CallCheck r{call.substr(0, 6), true};
  const int n = int(trimmed_length(call));
  const std::string t = call.substr(0, size_t(n));
  const bool has_slash = t.find('/') != t.npos;
  if (n > 11 || contains_any(t, ".+-?") || (n > 6 && !has_slash)) return {r.base, false};
  const int s = has_slash ? int(t.find('/')) + 1 : 0;
  if (std::max(s - 1, n - s) > 6) return {r.base, false};
  // s is the 1-based place of the slash. The longer side becomes the base, and a tie goes to the
  // side after it: in PJ4/K1ABC, s = 4 and n = 9, so 5 characters against 3 select K1ABC.
  if (s >= 2 && s <= n - 1) r.base = fixed(n - s >= s - 1 ? t.substr(size_t(s)) : t.substr(0, size_t(s - 1)), 6);
  const std::string& b = r.base;
  int area;
  // area is the 1-based place of the digit that ends the prefix: 2 in K1ABC, 3 in 3D2AB. One to
  // three letters must follow it.
  if (is_upper(b[0])) {
    if (b[0] == 'Q' && !starts_with(b, "QU1RK")) return {b, false};
    if (is_digit(b[1]) && is_digit(b[2])) area = 3;
    else if (is_digit(b[1])) area = 2;
    else if (is_digit(b[2])) area = 3;
    else return {b, false};
  } else {
    if (!is_upper(b[1]) || !is_digit(b[2])) return {b, false};
    area = 3;
  }
  const int bl = int(trimmed_length(b));
  const int after = bl - area;
  if (after < 1 || after > 3) return {b, false};
  for (int i = area; i < bl; ++i)
    if (!is_upper(b[size_t(i)])) return {b, false};
  return r;
}

bool plain_call_shape(std::string_view call) {
  const std::string c = trim(fixed(call, 13));
  const int L = int(c.size());
  if (L < 3 || c[0] == 'Q') return false;
  int area = 0;
  // Searches from the end, so the last digit counts as the area digit, and a digit in the suffix
  // moves it too far right to pass.
  for (int i = L; i >= 1; --i)
    if (is_digit(c[size_t(i - 1)])) {
      area = i;
      break;
    }
  if (area == 2) {
    if (!is_letter(c[0])) return false;
  } else if (area == 3) {
    const bool ok0 = is_letter(c[0]) || is_digit(c[0]), ok1 = is_letter(c[1]) || is_digit(c[1]);
    if (!ok0 || !ok1 || !(is_letter(c[0]) || is_letter(c[1]))) return false;
  } else {
    return false;
  }
  const int after = L - area;
  if (after < 1 || after > 3) return false;
  for (int i = area; i < L; ++i)
    if (!is_letter(c[size_t(i)])) return false;
  return true;
}

int32_t call_hash_bits(int64_t N, int m) {
  const int64_t x0 = N % 65536, x1 = (N / 65536) % 65536, x2 = (N / 4294967296LL) % 65536,
                x3 = N / 281474976710656LL;
  // Multiplies N by a constant in 16-bit pieces, so that no product overflows; 2419, 62655 and 10
  // are the constant's base-65536 digits, lowest first. S2 and S3 yield bits 32 to 47 and 48 to 63
  // of the product, and the hash is its top m bits out of 64. For m = 22 that is hi * 64 + lo /
  // 1024, for m = 10 it is hi / 64.
  const int64_t S2 = 62655 * x1 + 2419 * x2 + 10 * x0 + ((62655 * x0 + 2419 * x1 + (2419 * x0) / 65536) / 65536);
  const int64_t S3 = 62655 * x2 + 2419 * x3 + 10 * x1 + S2 / 65536;
  const int64_t hi = S3 % 65536, lo = S2 % 65536;
  if (m > 16) return int32_t(hi * (int64_t(1) << (m - 16)) + lo / (int64_t(1) << (32 - m)));
  return int32_t(hi / (int64_t(1) << (16 - m)));
}

int32_t call_hash_of_text(std::string_view call, int m) {
  const std::string c = fixed(call, 11);
  int64_t N = 0;
  for (char ch : c) {
    const size_t d = kHashSet.find(ch);
    // Eleven base-38 digits stay below 2.4e17 and fit in 64 bits. A character outside the set
    // counts as -1, which can turn the hash negative; remember_call therefore tests the range
    // before using it as an index.
    N = N * 38 + (d == kHashSet.npos ? -1 : int64_t(d));
  }
  return call_hash_bits(N, m);
}

bool strip_call_brackets(std::string& call) {
  call = fixed(call, 13);
  if (call[0] == '<') {
    if (!is_hashed_word(call)) return false;
    call = strip_for_tables(call);
  }
  return trimmed_length(call) >= 3;
}

void append_call_list(CallList& list, std::string_view call_in) {
  if (ignorable(call_in)) return;
  std::string c(call_in);
  if (!strip_call_brackets(c)) return;
  // Calls beyond the 32nd are dropped silently.
  if (list.calls.size() < 32) list.calls.push_back(c);
}

CallTables::CallTables() {
  by10.fill(kBlank13);
  by12.fill(kBlank13);
  hash22.fill(-1);
  call22.fill(kBlank13);
  recent.fill(kBlank13);
  own_call = dx_call = last_own_call = last_dx_call = hashed_own_call = hashed_dx_call = kBlank13;
  stage_a.fill(kBlank13);
  stage_b.fill(kBlank13);
}

CallTables& global_call_tables() {
  static CallTables t;
  return t;
}

RememberedHashes remember_call(CallTables& t, std::string_view call_in) {
  RememberedHashes h;
  if (ignorable(call_in)) return h;
  const std::string c = strip_for_tables(call_in);
  if (trimmed_length(c) < 3) return h;
  h.h10 = call_hash_of_text(c, 10);
  h.h12 = call_hash_of_text(c, 12);
  h.h22 = call_hash_of_text(c, 22);
  const bool own = c == fixed(t.own_call, 13);
  // The own call is kept out of the two short-hash tables but still enters the 22-bit list below.
  // In the short tables a newer call replaces an older one with the same hash.
  if (h.h10 >= 0 && h.h10 <= 1023 && !own) t.by10[size_t(h.h10)] = c;
  if (h.h12 >= 0 && h.h12 <= 4095 && !own) t.by12[size_t(h.h12)] = c;
  bool listed = false;
  for (int i = 0; i < 1000; ++i)
    if (t.hash22[size_t(i)] == h.h22) {
      t.call22[size_t(i)] = c;
      listed = true;
    }
  // A hash already listed keeps its place and only has its text replaced; a new one goes to the
  // front and pushes the entry at index 999 out.
  if (!listed) {
    for (int i = 999; i > 0; --i) {
      t.hash22[size_t(i)] = t.hash22[size_t(i - 1)];
      t.call22[size_t(i)] = t.call22[size_t(i - 1)];
    }
    t.hash22[0] = h.h22;
    t.call22[0] = c;
    t.count22 = std::min(1000, t.count22 + 1);
  }
  return h;
}

std::string lookup_hash22(const CallTables& t, int32_t h) {
  for (int i = 0; i < t.count22; ++i)
    if (t.hash22[size_t(i)] == h) return bracketed(t.call22[size_t(i)]);
  return fixed(kUnknownHashed, 13);
}
std::string lookup_hash12(const CallTables& t, int32_t h) {
  // The unsigned cast sends negative hashes to the placeholder along with those that are too
  // large.
  if (uint32_t(h) > 4095 || t.by12[size_t(h)][0] == ' ') return fixed(kUnknownHashed, 13);
  return bracketed(t.by12[size_t(h)]);
}
std::string lookup_hash10(const CallTables& t, int32_t h) {
  if (uint32_t(h) > 1023 || t.by10[size_t(h)][0] == ' ') return fixed(kUnknownHashed, 13);
  return bracketed(t.by10[size_t(h)]);
}

int32_t call28_pack(CallList& list, std::string& call) {
  call = fixed(call, 13);
  std::string B;
  // These prefixes do not fit the six-place layout and are rewritten: 3DA0XY becomes 3D0XY, and
  // 3XY1T becomes QY1T.
  if (starts_with(call, "3DA0")) B = "3D0" + call.substr(4, 3);
  else if (starts_with(call, "3X") && is_upper(call[2])) B = std::string("Q").append(call, 2, 4).append(" ");
  if (starts_with(call, "DE ")) return 0;
  if (starts_with(call, "QRZ ")) return 1;
  if (starts_with(call, "CQ ")) return 2;
  if (starts_with(call, "CQ_")) {
    const std::string sfx = trim(call.substr(3));
    if (is_cq_modifier(sfx)) {
      if (is_digit(sfx[0])) return 3 + std::stoi(sfx);
      // Digits take 3 to 1002, so CQ_123 gives 126. Letters are right-aligned in four base-27
      // places from 1003 up: CQ_DX gives 1003 + 4 * 27 + 24 = 1135. The padding relies on
      // is_cq_modifier admitting no more than four characters.
      const std::string r = std::string(4 - sfx.size(), ' ') + sfx;
      int32_t v = 0;
      for (char c : r) v = v * 27 + (c == ' ' ? 0 : c - 'A' + 1);
      return 1003 + v;
    }
  }
  bool hashed = false;
  if (call[0] == '<') {
    if (!is_hashed_word(call)) return kHashedCallBase;
    append_call_list(list, call);
    call = strip_for_tables(call);
    hashed = true;
  } else {
    const std::string t = trim(call);
    if (is_standard_call(t)) {
      int area = 0;
      for (int i = int(t.size()); i >= 2; --i)
        if (is_digit(t[size_t(i - 1)])) {
          area = i;
          break;
        }
      // The leading blank moves the area digit to the third place, where kPos3 expects it. K1ABC
      // becomes " K1ABC" with digits 0, 20, 1, 1, 2, 3, which pack to 3957069 above
      // kStandardCallBase.
      if (area == 2) B = std::string(" ").append(call, 0, 5);
      else if (area == 3) B = call.substr(0, 6);
    }
    append_call_list(list, call);
    if (B.size() == 6) {
      const size_t i1 = kPos1.find(B[0]), i2 = kPos2.find(B[1]), i3 = kPos3.find(B[2]),
                   i4 = kPos456.find(B[3]), i5 = kPos456.find(B[4]), i6 = kPos456.find(B[5]);
      if (i1 != B.npos && i2 != B.npos && i3 != B.npos && i4 != B.npos && i5 != B.npos && i6 != B.npos)
        return int32_t(kStandardCallBase + ((((int64_t(i1) * 36 + int64_t(i2)) * 10 + int64_t(i3)) * 27 +
                                              int64_t(i4)) * 27 + int64_t(i5)) * 27 + int64_t(i6));
    }
  }
  (void)hashed;
  // Bracketed calls and those that do not fit the layout end here. The hash can be unpacked only
  // by a table that already holds the call.
  const int32_t v = kHashedCallBase + call_hash_of_text(call, 22);
  return v & ((1 << 28) - 1);
}

PackedField call28_pack_field(std::string_view call_in, bool allow, CallList& list) {
  std::string call = fixed(call_in, 13);
  if (starts_with(call, "DE ") || starts_with(call, "QRZ ") || starts_with(call, "CQ ") || starts_with(call, "CQ_")) {
    // The trial runs on a copy because a malformed CQ_ word falls through to hashing and would be
    // added to the caller's list. call is then restored, since call28_pack rewrites its argument.
    CallList scratch = list;
    const int32_t v = call28_pack(scratch, call);
    if (v < kHashedCallBase) return {v, true};
    call = fixed(call_in, 13);
  }
  if (is_hashed_word(call) || is_standard_call(trim(call)) || allow) return {call28_pack(list, call), true};
  return {-1, false};
}

int32_t call28_pack_and_remember(CallTables& t, std::string_view call_in) {
  CallList list;
  std::string call = fixed(call_in, 13);
  const int32_t v = call28_pack(list, call);
  // Stores the calls that packing collected, so that their hashes can be looked up afterwards.
  for (const std::string& c : list.calls) remember_call(t, c);
  return v;
}

UnpackedCall call28_unpack(const CallTables& t, int32_t value, bool reject_two_digits) {
  UnpackedCall r{fixed("", 13), true};
  if (value < kHashedCallBase) {
    if (value == 0) r.call = fixed("DE", 13);
    else if (value == 1) r.call = fixed("QRZ", 13);
    else if (value == 2) r.call = fixed("CQ", 13);
    else if (value >= 3 && value <= 1002) {
      char b[16];
      std::snprintf(b, sizeof b, "CQ_%03d", value - 3);
      r.call = fixed(b, 13);
    } else if (value >= 1003 && value <= 532443) {
      const int m = value - 1003;
      const int l[4] = {m / 19683, (m % 19683) / 729, (m % 729) / 27, m % 27};
      std::string s;
      for (int x : l)
        if (x) s += char('A' + x - 1);
      r.call = fixed("CQ_" + s, 13);
    } else {
      r.call = lookup_hash22(t, value - kHashedCallBase);
    }
  } else if (value < kStandardCallBase) {
    r.call = lookup_hash22(t, value - kHashedCallBase);
  } else {
    const int32_t m = value - kStandardCallBase;
    const int32_t i1 = m / 7085880, rr = m % 7085880;
    const int32_t i2 = rr / 196830, i3 = (rr % 196830) / 19683, i4 = (rr % 19683) / 729, i5 = (rr % 729) / 27,
                  i6 = rr % 27;
    // Only the first digit can run past its set, as the others are bounded by the remainders.
    // Combinations that are in range but not shaped like a call fail plain_call_shape.
    if (i1 >= 37) return {fixed(kQuirk, 13), false};
    std::string s{kPos1[size_t(i1)], kPos2[size_t(i2)], kPos3[size_t(i3)], kPos456[size_t(i4)],
                  kPos456[size_t(i5)], kPos456[size_t(i6)]};
    r.call = left_adjust(fixed(s, 13));
    if (!plain_call_shape(r.call)) return {fixed(kQuirk, 13), false};
  }
  // Applies to every branch above; looked-up calls begin with a bracket, so the two-digit test
  // does not touch them.
  const size_t n = trimmed_length(r.call);
  if (r.call.substr(0, n).find(' ') != std::string::npos ||
      (reject_two_digits && is_digit(r.call[0]) && is_digit(r.call[1])))
    return {fixed(kQuirk, 13), false};
  return r;
}

void stage_call(CallTables& t, std::string_view call, int slot, bool list_b) {
  if (slot < 1 || slot > 24 || ignorable(call)) return;
  const std::string c = strip_for_tables(call);
  if (trimmed_length(c) < 3) return;
  auto& counts = list_b ? t.count_b : t.count_a;
  auto& list = list_b ? t.stage_b : t.stage_a;
  // The slots share one array, slot k owning the places from kSlotOffsets[k - 1] up to
  // kSlotOffsets[k]. A call for a full slot is dropped.
  const int p = counts[size_t(slot - 1)] + kSlotOffsets[size_t(slot - 1)];
  if (p < kSlotOffsets[size_t(slot)]) {
    ++counts[size_t(slot - 1)];
    list[size_t(p)] = c;
  }
}

void add_recent_call(CallTables& t, std::string_view call_in) {
  const std::string c = fixed(call_in, 13);
  // The tenth place is not compared because the shift below overwrites it: a call found there
  // moves to the front without leaving a duplicate. A call in the first nine keeps its place.
  for (int i = 0; i < 9; ++i)
    if (t.recent[size_t(i)] == c) return;
  for (int i = 9; i > 0; --i) t.recent[size_t(i)] = t.recent[size_t(i - 1)];
  t.recent[0] = c;
}

void commit_recent_calls(CallTables& t, int n) {
  for (int s = 1; s <= std::min(n, 24); ++s)
    for (int k = 0; k < t.count_b[size_t(s - 1)]; ++k)
      add_recent_call(t, t.stage_b[size_t(kSlotOffsets[size_t(s - 1)] + k)]);
}

void update_own_calls(CallTables& t) {
  t.own_call = fixed(t.own_call, 13);
  t.dx_call = fixed(t.dx_call, 13);
  // The hashes are recomputed only when the call has changed. A call shorter than three characters
  // counts as unset and resets them to -1.
  if (t.own_call != t.last_own_call) {
    if (trimmed_length(t.own_call) >= 3) {
      t.own_set = 1;
      t.hashed_own_call = t.last_own_call = t.own_call;
      t.own_h10 = call_hash_of_text(t.own_call, 10);
      t.own_h12 = call_hash_of_text(t.own_call, 12);
      t.own_h22 = call_hash_of_text(t.own_call, 22);
      remember_call(t, t.own_call);
    } else {
      t.own_set = 0;
      t.hashed_own_call = t.last_own_call = kBlank13;
      t.own_h10 = t.own_h12 = t.own_h22 = -1;
    }
  }
  if (t.own_set) t.hashed_own_call = t.own_call;
  if (t.dx_call != t.last_dx_call) {
    if (trimmed_length(t.dx_call) < 3) {
      t.dx_set = 0;
      t.hashed_dx_call = t.last_dx_call = kBlank13;
      t.dx_h10 = -1;
    } else {
      t.dx_set = 1;
      t.hashed_dx_call = t.last_dx_call = t.dx_call;
      t.dx_h10 = call_hash_of_text(t.dx_call, 10);
      // The call is only staged here, unlike the own call, and reaches the tables with the next
      // commit.
      stage_call(t, t.dx_call, 1);
    }
  }
  if (t.dx_set) t.hashed_dx_call = t.dx_call;
}

void ensure_context_tables(CallTableContext& c) {
  if (!c.tables) c.tables = std::make_unique<CallTables>();
}

void reset_context(CallTableContext& c) {
  ensure_context_tables(c);
  *c.tables = CallTables{};
  c.tables->own_h10 = c.tables->own_h12 = c.tables->own_h22 = c.tables->dx_h10 = -1;
}

void set_context_own_calls(CallTableContext& c, std::string_view own, std::string_view dx) {
  ensure_context_tables(c);
  CallTables& t = *c.tables;
  // Must come before update_own_calls, which may stage the new dx call in slot 1; clearing
  // afterwards would discard it.
  t.count_a.fill(0);
  t.count_b.fill(0);
  t.own_call = fixed(own, 13);
  t.dx_call = fixed(dx, 13);
  update_own_calls(t);
}

void commit_context_calls(CallTableContext& c, int n) {
  ensure_context_tables(c);
  CallTables& t = *c.tables;
  // List A feeds the hash tables and list B the recent calls. The counts are left as they are, so
  // the slots stay filled until set_context_own_calls or a reset.
  for (int s = 1; s <= std::min(n, 24); ++s)
    for (int k = 0; k < t.count_a[size_t(s - 1)]; ++k) remember_call(t, t.stage_a[size_t(kSlotOffsets[size_t(s - 1)] + k)]);
  commit_recent_calls(t, n);
}

}  // namespace vorq
