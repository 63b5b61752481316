/*
 * Checks how call text becomes numbers and comes back: hashing, validation, 28-bit packing, the
 * lookup tables and the word-classification helpers. Packing turns a padded 13-character field
 * into a token, a hash or a standard-call value, and unpacking needs a CallTables to turn hashes
 * back into text. Each test builds its own tables, so no state passes between tests and order
 * matters only within one.
 */
#include <gtest/gtest.h>

#include "vorq/message/calls.hpp"
#include "vorq/message/grammar.hpp"
#include "vorq/message/text.hpp"

using namespace vorq;

TEST(CallHash, StatedHashesOfAbc) {
  // The letters count as 11, 12 and 13 in base 38, and the eight further factors of 38 pad the
  // text with zero digits to eleven places.
  const int64_t N = ((11LL * 38 + 12) * 38 + 13) * 38 * 38 * 38 * 38 * 38 * 38 * 38 * 38;
  EXPECT_EQ(N, 71099444840825088LL);
  // The shorter hashes are the leading bits of the longest: 3759149 >> 12 is 917 and 3759149 >> 10
  // is 3671.
  EXPECT_EQ(call_hash_of_text("ABC", 10), 917);
  EXPECT_EQ(call_hash_of_text("ABC", 12), 3671);
  EXPECT_EQ(call_hash_of_text("ABC", 22), 3759149);
  // For N >= 0 the limb form equals the top bits of the 64-bit product.
  for (int64_t n : {0LL, 1LL, 123456789LL, 71099444840825088LL, 240000000000000000LL}) {
    // Unsigned arithmetic is required, since larger n overflow 64 bits and the hash relies on the
    // product wrapping modulo 2^64.
    const uint64_t prod = uint64_t(n) * 47055833459ULL;
    EXPECT_EQ(call_hash_bits(n, 22), int32_t(prod >> 42)) << n;
    EXPECT_EQ(call_hash_bits(n, 10), int32_t(prod >> 54)) << n;
  }
}

TEST(CheckCall, AcceptsAndRejects) {
  for (const char* ok : {"K1ABC", "W1AW", "AB1CDE", "9A1AA", "2E0ABC", "PA/K1ABC", "K1ABC/P", "QU1RK", "G4X"})
    EXPECT_TRUE(check_call(ok).ok) << ok;
  for (const char* bad : {"QA1BC", "K1ABC/PPPPPPP", "K1.AB", "K1+AB", "K-1AB", "K1AB?", "KA1ABCD", "K1ABCD", "ABC"})
    EXPECT_FALSE(check_call(bad).ok) << bad;
  // The base is the part that looks like a full call, on either side of the slash, blank-padded to
  // six characters.
  EXPECT_EQ(check_call("PA/K1ABC").base, "K1ABC ");
  EXPECT_EQ(check_call("VE3ABC/7").base, "VE3ABC");
}

TEST(Call28, TokensDirectedCqAndStandardCalls) {
  CallList list;
  const auto pack = [&](const char* c) {
    // Packing may rewrite its argument, so each call gets a fresh copy.
    std::string s = fixed(c, 13);
    return call28_pack(list, s);
  };
  EXPECT_EQ(pack("DE"), 0);
  EXPECT_EQ(pack("QRZ"), 1);
  EXPECT_EQ(pack("CQ"), 2);
  EXPECT_EQ(pack("CQ_000"), 3);
  EXPECT_EQ(pack("CQ_999"), 1002);
  // Letter suffixes start above the numeric ones, which end at 1002; five letters no longer fit
  // and fall through to a hash.
  EXPECT_EQ(pack("CQ_A"), 1004);
  CallTables t;
  EXPECT_EQ(trim(call28_unpack(t, 1004).call), "CQ_A");
  EXPECT_EQ(trim(call28_unpack(t, 3).call), "CQ_000");
  EXPECT_GE(pack("CQ_ABCDE"), kHashedCallBase);
  // Without the closing bracket the result is the bare base, as if the hash were zero.
  EXPECT_EQ(pack("<K1ABC"), kHashedCallBase);
  std::string field = fixed("<K1ABC>", 13);
  EXPECT_EQ(call28_pack(list, field), kHashedCallBase + call_hash_of_text("K1ABC", 22));
  EXPECT_EQ(field, fixed("K1ABC", 13));
  for (const char* c : {"K1ABC", "W9XYZ", "AB1CD", "9A1AA", "G4X", "VK2ABC"}) {
    const int32_t v = pack(c);
    EXPECT_GE(v, kStandardCallBase) << c;
    const UnpackedCall u = call28_unpack(t, v);
    EXPECT_TRUE(u.ok);
    EXPECT_EQ(u.call, fixed(c, 13));
  }
  // A standard-call value spelling a Q call is refused.
  const int32_t q = kStandardCallBase + ((((27 * 36 + 11) * 10 + 1) * 27 + 1) * 27 + 2) * 27 + 3;
  EXPECT_EQ(call28_unpack(t, q).call, fixed("QU1RK", 13));
  // The text alone can't signal refusal, because QU1RK itself passes check_call; callers must test
  // ok.
  EXPECT_FALSE(call28_unpack(t, q).ok);
}

TEST(CallTables, HashLookupsAfterRemembering) {
  CallTables t;
  const int32_t h = call_hash_of_text("K1ABC", 22);
  UnpackedCall u = call28_unpack(t, kHashedCallBase + h);
  // An unknown hash still unpacks successfully, with a placeholder as its text.
  EXPECT_TRUE(u.ok);
  EXPECT_EQ(trim(u.call), "<...>");
  remember_call(t, "K1ABC");
  EXPECT_EQ(trim(call28_unpack(t, kHashedCallBase + h).call), "<K1ABC>");
  EXPECT_EQ(trim(lookup_hash10(t, call_hash_of_text("K1ABC", 10))), "<K1ABC>");
  // 5000 exceeds the 12-bit maximum of 4095, and the lookup must still return the placeholder.
  EXPECT_EQ(trim(lookup_hash12(t, 5000)), "<...>");
  t.own_call = fixed("W1AW", 13);
  update_own_calls(t);
  // The own call is registered for the 22-bit lookup only, unlike a remembered call.
  EXPECT_EQ(trim(lookup_hash10(t, call_hash_of_text("W1AW", 10))), "<...>");
  EXPECT_EQ(trim(lookup_hash22(t, call_hash_of_text("W1AW", 22))), "<W1AW>");
}

TEST(CallTables, ListKeepsTheThousandNewest) {
  CallTables t;
  // All 1001 calls differ, so the limit is reached by distinct entries, not repeats.
  for (int i = 0; i < 1001; ++i) remember_call(t, std::string("K")
                                                      .append(std::to_string(i % 10))
                                                      .append(1, char('A' + i / 260))
                                                      .append(1, char('A' + (i / 10) % 26))
                                                      .append("Z"));
  EXPECT_EQ(t.count22, 1000);
}

TEST(CallTables, StagingSlotsAndRecentCalls) {
  CallTables t;
  for (int i = 0; i < 205; ++i) stage_call(t, "K1A" + std::string(1, char('A' + i % 26)), 1);
  EXPECT_EQ(t.count_a[0], 200);
  // Slots are numbered from 1, and identical calls each take a place until the slot's cap.
  for (int i = 0; i < 12; ++i) stage_call(t, "K1ABC", 24);
  EXPECT_EQ(t.count_a[23], 10);
  for (int i = 0; i < 10; ++i) add_recent_call(t, std::string("K").append(std::to_string(i)).append("AA"));
  EXPECT_EQ(trim(t.recent[9]), "K0AA");
  // Re-adding the oldest entry moves it to the front and shifts the others down.
  add_recent_call(t, "K0AA");
  EXPECT_EQ(trim(t.recent[0]), "K0AA");
  EXPECT_EQ(trim(t.recent[1]), "K9AA");
}

TEST(Grammar, SectionTableAndCallClasses) {
  EXPECT_EQ(section_name(25), "NS ");
  EXPECT_EQ(section_name(84), "DX ");
  EXPECT_EQ(section_name(86), "NB ");
  EXPECT_EQ(section_index("EMA"), 11);
  EXPECT_EQ(state_index("NWT"), 59);
  EXPECT_EQ(state_index("X99"), 171);
  EXPECT_TRUE(is_standard_call("KA1"));
  EXPECT_TRUE(is_standard_call("K1ABC"));
  EXPECT_FALSE(is_standard_call("K1ABCD"));
  EXPECT_TRUE(is_cq_modifier("DX"));
  EXPECT_FALSE(is_cq_modifier("ABCDE"));
  EXPECT_TRUE(is_hashed_word("<K1A>"));
  EXPECT_FALSE(is_hashed_word("<K<1>"));
}
