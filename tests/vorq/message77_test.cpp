/*
 * Packs message texts into 77-bit strings and unpacks them again, then probes the schema table,
 * the word grammar and the tables of hashed calls. Bits77 is a string of '0' and '1' whose last
 * six places hold n3 and i3, which select the layout. Packing remembers calls in CallTables, and
 * unpacking turns a hash back into a call through such tables, so which tables a test passes, and
 * in what order, decides what it sees.
 */
#include <gtest/gtest.h>

#include "vorq/message/grammar.hpp"
#include "vorq/message/message77.hpp"
#include "vorq/message/text.hpp"

using namespace vorq;

namespace {

std::string unpack_text(CallTables& t, const Bits77& b, int* ok = nullptr) {
  UnpackContext c;
  c.tables = &t;
  const UnpackResult u = message77_unpack(b, c);
  if (ok) *ok = u.ok;
  return trim(u.text);
}

int64_t field(const Bits77& b, int start, int width) {
  int64_t v = 0;
  for (int i = 0; i < width; ++i) v = v * 2 + (b[size_t(start - 1 + i)] - '0');
  return v;
}

}  // namespace

TEST(Message77, EveryTypePacksAndUnpacksToItsText) {
  // One table serves all rows, because a hash does not hold the letters: <KH1/KH7Z> comes back in
  // full since packing stored it here first.
  CallTables t;
  PackOptions wspr3;
  wspr3.flags = 1;
  struct Case {
    const char* text;
    int i3, n3;
    const char* back;
    const PackOptions* opt = nullptr;
  };
  const Case cases[] = {
      {"HELLO WORLD", 0, 0, "HELLO WORLD"},
      {"K1ABC RR73; W9XYZ <KH1/KH7Z> -12", 0, 1, "K1ABC RR73; W9XYZ <KH1/KH7Z> -12"},
      {"K1ABC W9XYZ 6A WI", 0, 3, "K1ABC W9XYZ 6A WI"},
      {"K1ABC W9XYZ R 17B EMA", 0, 4, "K1ABC W9XYZ R 17B EMA"},
      {"123456789ABCDEF012", 0, 5, "123456789ABCDEF012"},
      {"K1ABC FN42 37", 0, 6, "K1ABC FN42 37"},
      {"PJ4/K1ABC 37", 0, 6, "PJ4/K1ABC 37"},
      {"K1ABC/7 37", 0, 6, "K1ABC/7 37"},
      {"<PJ4/K1ABC> FK52UD", 0, 6, "<PJ4/K1ABC> FK52UD", &wspr3},
      {"CQ K1ABC FN42", 1, 0, "CQ K1ABC FN42"},
      {"CQ DX K1ABC FN42", 1, 0, "CQ DX K1ABC FN42"},
      {"CQ 290 K1ABC FN42", 1, 0, "CQ 290 K1ABC FN42"},
      {"K1ABC W9XYZ R-07", 1, 0, "K1ABC W9XYZ R-07"},
      {"K1ABC W9XYZ +10", 1, 0, "K1ABC W9XYZ +10"},
      {"K1ABC/R W9XYZ -45", 1, 0, "K1ABC/R W9XYZ -45"},
      {"K1ABC W9XYZ RR73", 1, 0, "K1ABC W9XYZ RR73"},
      {"K1ABC W9XYZ R EN37", 1, 0, "K1ABC W9XYZ R EN37"},
      {"K1ABC/P W9XYZ RR73", 2, 0, "K1ABC/P W9XYZ RR73"},
      {"TU; K1ABC W9XYZ R 579 MA", 3, 0, "TU; K1ABC W9XYZ R 579 MA"},
      {"K1ABC W9XYZ 559 0013", 3, 0, "K1ABC W9XYZ 559 0013"},
      {"CQ PJ4/K1ABC", 4, 0, "CQ PJ4/K1ABC"},
      {"<W9XYZ> PJ4/K1ABC RRR", 4, 0, "<W9XYZ> PJ4/K1ABC RRR"},
      {"<K1ABC> <W9XYZ> R 570123 IO91NP", 5, 0, "<K1ABC> <W9XYZ> R 570123 IO91NP"},
  };
  for (const Case& c : cases) {
    const PackResult p = message77_pack(t, c.text, c.opt);
    ASSERT_EQ(p.ok, 1) << c.text << " reason " << p.reason;
    EXPECT_EQ(p.i3, c.i3) << c.text;
    EXPECT_EQ(p.n3, c.n3) << c.text;
    int ok = 0;
    EXPECT_EQ(unpack_text(t, p.bits, &ok), c.back) << c.text;
    EXPECT_EQ(ok, 1) << c.text;
  }
}

TEST(Message77, StandardFieldValues) {
  CallTables t;
  PackResult p = message77_pack(t, "CQ K1ABC FN42");
  EXPECT_EQ(field(p.bits, 1, 28), 2);
  EXPECT_EQ(field(p.bits, 60, 15), grid4_value("FN42").value);
  p = message77_pack(t, "K1ABC W9XYZ R-07");
  EXPECT_EQ(field(p.bits, 59, 1), 1);
  p = message77_pack(t, "K1ABC W9XYZ -50");
  // Reports from -50 to -31 are stored shifted up by 101: -50 becomes 51, plus 35 makes 86, on top
  // of the 180 * 180 = 32400 grid values.
  EXPECT_EQ(field(p.bits, 60, 15), 32486);
  EXPECT_EQ(message77_pack(t, "K1ABC/R W9XYZ/P RR73").i3, -1);  // mixed suffixes: no type fits
  EXPECT_NE(message77_pack(t, "CQ K1ABC R FN42").i3, 1);
}

TEST(Message77, HashedCallsAndUnknownHashes) {
  CallTables t;
  const PackResult p = message77_pack(t, "PJ4/K1ABC <W9XYZ>");
  ASSERT_EQ(p.ok, 1);
  EXPECT_EQ(p.i3, 4);
  EXPECT_EQ(field(p.bits, 71, 1), 1);  // iflip
  // Nothing was stored in these tables, so the hashed call shows as <...> while the one sent in
  // letters is still readable.
  CallTables fresh;
  EXPECT_EQ(unpack_text(fresh, p.bits), "PJ4/K1ABC <...>");
  EXPECT_EQ(unpack_text(t, p.bits), "PJ4/K1ABC <W9XYZ>");  // remembered by the pack
  EXPECT_EQ(message77_pack(t, "PJ4/K1ABC W9XYZ").i3, -1);  // no structured type, too long for free text
}

TEST(Message77, FreeTextTelemetryAndFailureReasons) {
  CallTables t;
  EXPECT_EQ(message77_pack(t, "ABCDEFGHIJ 12").ok, 1);
  PackResult p = message77_pack(t, "ABCDEFGHIJ 123");
  EXPECT_EQ(p.ok, 0);
  EXPECT_EQ(p.reason, 3);
  EXPECT_EQ(p.i3, -1);
  p = message77_pack(t, "HI #1");
  EXPECT_EQ(p.reason, 4);
  PackOptions opt;
  opt.flags = 2;
  // At 16 characters this is too long for free text as well, yet with flags 2 the reason is 5
  // rather than 3.
  EXPECT_EQ(message77_pack(t, "ABCDEFGH/X 12345", &opt).reason, 5);
  // Six hex digits would fit free text too, but telemetry wins, and it returns upper case filled
  // to 18 digits.
  p = message77_pack(t, "abc123");
  EXPECT_EQ(p.n3, 5);
  EXPECT_EQ(unpack_text(t, p.bits), "000000000000ABC123");
  EXPECT_EQ(text71_unpack(text71_pack("             ")), std::string(13, ' '));
  // A blank is digit 0 of the base-42 number, so 13 blanks give 71 zero bits.
  EXPECT_EQ(text71_pack("             "), std::string(71, '0'));
}

TEST(Message77, UnpackRefusals) {
  CallTables t;
  int ok = 1;
  Bits77 b(77, '0');
  b[10] = 'x';
  EXPECT_EQ(unpack_text(t, b, &ok), "failed unpack");
  EXPECT_EQ(ok, 0);
  b.assign(77, '0');
  b.replace(71, 3, "010");  // i3 0, n3 2
  EXPECT_EQ(unpack_text(t, b, &ok), "");
  EXPECT_EQ(ok, 0);
  ASSERT_TRUE(schema_write(schema("type 1 standard"), {2, 0, 6257896 + 1000, 0, 0, 32400}, b));
  unpack_text(t, b, &ok);
  EXPECT_EQ(ok, 0);
  // schema_write takes both values, as the field is wider than the codes with a meaning; unpacking
  // has to refuse them.
  for (int64_t nexch : {8000, 8172}) {
    ASSERT_TRUE(schema_write(schema("type 3 rtty"), {0, 6257896 + 1000, 6257896 + 2000, 0, 3, nexch}, b));
    EXPECT_EQ(unpack_text(t, b, &ok), "");
    EXPECT_EQ(ok, 0);
  }
  for (int64_t isec : {0, 87}) {
    ASSERT_TRUE(schema_write(schema("field day low"), {6257896 + 1000, 6257896 + 2000, 0, 1, 1, isec}, b));
    unpack_text(t, b, &ok);
    EXPECT_EQ(ok, 0);
  }
}

TEST(Message77Schema, RangesAndTypes) {
  Bits77 b;
  EXPECT_FALSE(schema_write(schema("type 5 eu vhf"), {0, 0, 0, 0, 0, 0}, b));
  EXPECT_TRUE(schema_write(schema("type 5 eu vhf"), {0, 0, 0, 0, 2047, 0}, b));
  // 18662400 is 18 * 18 * 10 * 10 * 24 * 24, one past the highest six-character locator. The
  // serial before it must be at least 1, which is why the all-zero message above fails.
  EXPECT_FALSE(schema_write(schema("type 5 eu vhf"), {0, 0, 0, 0, 1, 18662400}, b));
  EXPECT_FALSE(schema_write(schema("wspr type 1"), {0, 0, 19}, b));
  EXPECT_TRUE(schema_write(schema("wspr type 1"), {0, 0, 18}, b));
  ASSERT_TRUE(schema_write(schema("type 1 standard"), {1, 0, 2, 0, 0, 100}, b));
  std::vector<int64_t> v;
  EXPECT_FALSE(schema_read(schema("type 2 portable"), b, v));
  b[0] = 'x';
  EXPECT_FALSE(schema_read(schema("type 1 standard"), b, v));
  b[0] = '0';
  b.replace(74, 3, "011");
  b.replace(71, 3, "111");
  // n3 counts only when i3 is 0; for other types its three places belong to the message, so 111 is
  // read as 0.
  EXPECT_EQ(read_type_code(b).n3, 0);
  EXPECT_EQ(read_type_code(b).i3, 3);
  for (const MessageTypeSchema& s : schema_table()) {  // fields tile 1..77
    int next = 1;
    for (const BitFieldSpec& f : s.fields) {
      EXPECT_EQ(f.start, next) << s.name << " " << f.name;
      next += f.width;
    }
    EXPECT_EQ(next, 78) << s.name;
  }
}

TEST(Message77Grammar, WordFormsAndValues) {
  EXPECT_TRUE(parse_standard("CQ DX K1ABC FN42").ok);
  EXPECT_FALSE(parse_standard("CQ 29 K1ABC FN42").ok);
  EXPECT_TRUE(parse_standard("DE K1ABC").ok);
  EXPECT_FALSE(parse_standard("K1ABC DE").ok);
  EXPECT_TRUE(is_standard_call("KA1"));
  EXPECT_EQ(parse_call_token("K1ABC/R", false).suffix, 1);
  EXPECT_FALSE(parse_call_token("K1/ABC/R", false).ok);
  // Power must end in 0, 3 or 7, without a leading zero, from 0 to 60.
  EXPECT_FALSE(parse_dbm("5").ok);
  EXPECT_TRUE(parse_dbm("7").ok);
  EXPECT_TRUE(parse_dbm("60").ok);
  EXPECT_FALSE(parse_dbm("07").ok);
  // One to 32 transmitters and a class from A to F are accepted, so 0A, 33A and 3G fall just
  // outside.
  EXPECT_FALSE(parse_fd_exchange("0A").ok);
  EXPECT_FALSE(parse_fd_exchange("33A").ok);
  EXPECT_FALSE(parse_fd_exchange("3G").ok);
  EXPECT_TRUE(parse_fd_exchange("32F").ok);
  EXPECT_FALSE(parse_rtty("K1ABC W9XYZ 579 0000").ok);
  EXPECT_FALSE(parse_rtty("K1ABC W9XYZ 579 NW").ok);
  EXPECT_TRUE(parse_rtty("K1ABC W9XYZ 579 NWT").ok);
  // The first two digits are the report, 52 to 59, and the last four the serial, 1 to 2047.
  EXPECT_FALSE(parse_eu_exchange("520000").ok);
  EXPECT_FALSE(parse_eu_exchange("600001").ok);
  EXPECT_TRUE(parse_eu_exchange("592047").ok);
  EXPECT_FALSE(parse_standard_report("+51").ok);
  EXPECT_FALSE(parse_wspr("K1ABC/0A 37").ok);  // comes back as a one-character suffix
  SplitMessage s = split_message_words("CQ DX K1ABC");
  // The modifier is joined to CQ with an underscore and counts as one word; DXABC has five
  // letters, one too many for a modifier, so it stays apart.
  EXPECT_EQ(s.count, 2);
  EXPECT_EQ(trim(s.words[0]), "CQ_DX");
  EXPECT_EQ(split_message_words("CQ DXABC K1ABC").count, 3);
  EXPECT_EQ(trim(substitute_dx_placeholder("$dx K1ABC FN42", "W9XYZ")), "W9XYZ K1ABC FN42");
  EXPECT_EQ(trim(substitute_dx_placeholder("$DXC K1ABC", "W9XYZ")), "$DXC K1ABC");
}

TEST(Message77, OwnCallShownForItsHashAndContextTables) {
  CallTableContext ctx;
  reset_context(ctx);
  set_context_own_calls(ctx, "PJ4/K1ABC", "W9XYZ");
  PackResult p = pack_message(ctx, "<PJ4/K1ABC> W9XYZ RR73");
  ASSERT_EQ(p.ok, 1);
  EXPECT_EQ(p.i3, 1);
  CallTables other;
  // These tables have seen no traffic; the hashed call is shown because it is the own call.
  // update_own_calls runs after the assignment to bring the stored hashes in step.
  other.own_call = fixed("PJ4/K1ABC", 13);
  update_own_calls(other);
  UnpackContext c = snapshot_call_tables(other, 1);
  EXPECT_EQ(trim(message77_unpack(p.bits, c).text), "<PJ4/K1ABC> W9XYZ RR73");
  stage_call(*ctx.tables, "K2AA", 2);
  commit_context_calls(ctx, 2);
  EXPECT_EQ(trim(lookup_hash22(*ctx.tables, call_hash_of_text("K2AA", 22))), "<K2AA>");
  // Free text fall-back of the first 13 characters.
  CallTables t;
  p = pack_message_or_text(t, "THIS IS A LONG TEXT");
  EXPECT_EQ(p.ok, 1);
  EXPECT_EQ(unpack_text(t, p.bits), "THIS IS A LON");
  const UnpackResult u = unpack_message(t, message77_pack(t, "K1ABC W9XYZ FN42").bits, 1, {});
  EXPECT_EQ(u.ok, 1);
  EXPECT_EQ(t.count_b[0], 2);
}
