// Tables, primitives, checksums and call sign forms, anchored on the format's stated
// values and on the standard CRC check values.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "js8/codec/callsign.hpp"
#include "js8/codec/data_pack.hpp"
#include "js8/codec/tables.hpp"
#include "js8/codec/varicode.hpp"

using namespace js8;

// Both ends of each table are pinned. Command number -1 is a real entry, " CQ", while 40, past the
// end, gives an empty text instead of failing.
TEST(Js8Tables, ReverseLookupsGroupsAndHuffmanCode) {
    EXPECT_EQ(command_text(0), " SNR?");
    EXPECT_EQ(command_text(12), " QUERY MSGS");
    EXPECT_EQ(command_text(31), " ");
    EXPECT_EQ(command_text(-1), " CQ");
    EXPECT_EQ(command_text(40), "");
    EXPECT_EQ(directed_commands.size(), 38u);

    ASSERT_EQ(group_calls.size(), 54u);
    EXPECT_EQ(group_calls.at("<....>"), 262177561u);
    EXPECT_EQ(group_calls.at("@QRO"), 262177614u);
    // The set drops duplicates, so 54 distinct numbers between 262177561 and 262177614, a span of
    // exactly 54, prove that the groups fill their range with no gap and no shared number.
    std::set<std::uint32_t> numbers;
    for (const auto& [text, n] : group_calls) numbers.insert(n);
    EXPECT_EQ(*numbers.begin(), 262177561u);
    EXPECT_EQ(*numbers.rbegin(), 262177614u);
    EXPECT_EQ(numbers.size(), 54u);

    ASSERT_EQ(huffman_table.size(), 44u);
    // A Kraft sum of 1 means the code lengths use up the whole code space: no further codeword
    // could be added without breaking the prefix rule. The terms are powers of two, so the sum is
    // exact and can be compared with ==.
    double kraft = 0;
    for (const auto& [c, code] : huffman_table) kraft += std::ldexp(1.0, -static_cast<int>(code.size()));
    EXPECT_EQ(kraft, 1.0);
    EXPECT_EQ(frame_alphabet[62], '-');
    EXPECT_EQ(frame_alphabet[63], '+');
}

TEST(Js8Primitives, BitVectorsAndFrameCharacters) {
    EXPECT_EQ(bits_to_text(int_to_bits(5, 8)), "00000101");
    // The width is a minimum, not a cut: 300 needs nine bits and gets nine.
    EXPECT_EQ(int_to_bits(300, 8).size(), 9u);
    EXPECT_TRUE(int_to_bits(0, 0).empty());
    EXPECT_EQ(bits_to_text(int_to_bits(0, 3)), "000");

    // The fixed seed repeats the same 2000 pairs on every run. Twelve characters of six bits hold
    // 72 bits, the 64 of the value and the 8 of the remainder.
    std::mt19937_64 random(7);
    for (int i = 0; i < 2000; ++i) {
        const std::uint64_t v = random();
        const auto r = static_cast<std::uint8_t>(random());
        const std::string text = pack_72bits(v, r);
        ASSERT_EQ(text.size(), 12u);
        // find gives npos for a character outside the alphabet, which also fails this bound.
        for (char c : text) ASSERT_LT(frame_alphabet.find(c), 64u);
        const auto f = unpack_72bits(text);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->value, v);
        EXPECT_EQ(f->remainder, r);
    }
}

TEST(Js8Primitives, CharactersOutsideTheFrameAlphabetAreRefused) {
    // All but the last text are twelve bytes long, so only the alphabet check can refuse them; the
    // last has good characters but is one short. The accented letter counts as two bytes. Its
    // literal ends before the zeros because a hex escape would take them in as further digits.
    for (const std::string& bad : std::vector<std::string>{"00000000000/", "0000000000?0", ".00000000000", "0000 0000000",
                                                          std::string("00000\xc3\xa9") + "00000", std::string(11, '0')})
        EXPECT_FALSE(unpack_72bits(bad)) << bad;
    EXPECT_EQ(pack_16bits("a00"), 0);  // a character outside alphabet41
    EXPECT_EQ(pack_16bits("???"), 0);  // 40 x 1681 + 40 x 41 + 40 is above 16 bits
}

// Three characters go into each 16 bits, so the 32-bit and 64-bit forms take six and twelve. 41
// cubed is 68921, more than 65536, so the highest triples have no packed form. Indices run from 0
// to 40, and 41 reads as "0".
TEST(Js8Primitives, ThreeCharacterForms) {
    EXPECT_EQ(unpack_16bits(pack_16bits("K1A")), "K1A");
    EXPECT_EQ(unpack_32bits(pack_32bits("ABC123")), "ABC123");
    EXPECT_EQ(unpack_64bits(pack_64bits("ABC123DEF456")), "ABC123DEF456");
    EXPECT_EQ(alphabet41_index("?"), 40);
    EXPECT_EQ(alphabet41_index("a"), -1);
    EXPECT_EQ(alphabet41_char(41), "0");
}

TEST(Js8Primitives, Callsigns) {
    // A group number gives the same text whatever the portable flag says; for an ordinary call
    // sign the flag adds /P to the text of the same number.
    EXPECT_EQ(unpack_callsign(262177562, false), "@ALLCALL");
    EXPECT_EQ(unpack_callsign(262177562, true), "@ALLCALL");
    EXPECT_EQ(unpack_callsign(262177561, false), "<....>");
    EXPECT_EQ(unpack_callsign(260246383, false), "Q1XYZ");  // Q and a digit stay
    EXPECT_EQ(unpack_callsign(260246383, true), "Q1XYZ/P");
    // This is the number that QA1XYZ packs to. A Q followed by a letter is unpacked as the prefix
    // 3X, so that call sign does not come back as it went in.
    EXPECT_EQ(unpack_callsign(186238303, false), "3XA1XYZ");  // Q and a letter
    bool portable = false;
    EXPECT_EQ(unpack_callsign(pack_callsign("3DA0AB", portable), false), "3DA0AB");
    EXPECT_EQ(unpack_alphanumeric50(pack_alphanumeric50("Q1XYZ")), "Q1XYZ");
    bool flag = false;
    // The text comes back padded with blanks to four characters, and the flag packed beside it
    // returns through the reference.
    EXPECT_EQ(unpack_alphanumeric22(pack_alphanumeric22("AB", true), flag), "AB  ");
    EXPECT_TRUE(flag);
}

TEST(Js8Primitives, Grids) {
    // Longitude counts down from the east in steps of 180 and latitude counts up: F and 4 make
    // column 54, so (179 - 54) x 180 = 22500, and N and 2 make row 132, giving 22632.
    EXPECT_EQ(pack_grid("FN42"), 22632);
    EXPECT_EQ(unpack_grid(22632), "FN42");
    EXPECT_EQ(unpack_grid(pack_grid("QF56")), "QF56");
    // A text that is no grid packs to 32767, above all the grid numbers, which end at 32399. When
    // unpacking, 32400 still reads as RA90, like 0, and 32401 gives an empty text.
    EXPECT_EQ(pack_grid(" FN4"), 32767);
    EXPECT_EQ(unpack_grid(32401), "");
    EXPECT_EQ(unpack_grid(0), "RA90");
    EXPECT_EQ(unpack_grid(32400), "RA90");
    EXPECT_EQ(unpack_grid(32399), "AR09");
    // All 324 fields are tried. The step of 7 visits 15 squares in each, enough to put every digit
    // in both places.
    for (char a = 'A'; a <= 'R'; ++a)
        for (char b = 'A'; b <= 'R'; ++b)
            for (int d = 0; d < 100; d += 7) {
                const std::string g = {a, b, static_cast<char>('0' + d / 10), static_cast<char>('0' + d % 10)};
                ASSERT_LT(pack_grid(g), 32400) << g;
                ASSERT_EQ(unpack_grid(pack_grid(g)), g);
            }
}

TEST(Js8Primitives, NumbersCommandsAndTexts) {
    EXPECT_EQ(format_snr(60), "+60");
    EXPECT_EQ(format_snr(61), "");
    EXPECT_EQ(format_snr(-60), "-60");
    EXPECT_EQ(format_snr(5), "+05");
    EXPECT_EQ(format_snr(0), "+00");
    EXPECT_EQ(format_snr(-5), "-05");
    struct Case {
        const char* text;
        int value;
        bool ok;
    };
    // The value is offset by 31 after limiting: -45 is held at -30 and gives 1, 40 is held at 31
    // and gives 62. Text after the digits is ignored. Without a usable number the result is 31,
    // the code for zero, but an empty text gives 0; only the flag tells failure from a real value.
    for (const Case c : {Case{"-45", 1, true}, Case{"40", 62, true}, Case{"abc", 31, false}, Case{"", 0, false},
                         Case{" +7xyz", 38, true}, Case{"99999999999", 31, false}}) {
        bool ok = true;
        EXPECT_EQ(pack_number(c.text, ok), c.value) << c.text;
        EXPECT_EQ(ok, c.ok) << c.text;
    }
    bool packed = false;
    // The top bit marks a number, the next bit tells command 29 from 25, and the low six bits hold
    // the number: 70 keeps only 70 - 64 = 6, so 128 + 6 = 134, while 29 with 5 gives 128 + 64 + 5
    // = 197.
    EXPECT_EQ(pack_command(25, 70, packed), 134);
    EXPECT_TRUE(packed);
    EXPECT_EQ(pack_command(29, 5, packed), 197);
    // Command 9 carries no number, so it is returned unchanged and the flag left true by the calls
    // above must be cleared.
    EXPECT_EQ(pack_command(9, 0, packed), 9);
    EXPECT_FALSE(packed);
    std::uint8_t number = 0;
    EXPECT_EQ(unpack_command(197, number), 29);
    EXPECT_EQ(number, 5);
    EXPECT_TRUE(is_command_buffered(" SNR"));
    EXPECT_FALSE(is_command_buffered("?"));
    EXPECT_TRUE(is_command_buffered(">"));
    EXPECT_TRUE(is_snr_command(" HEARTBEAT SNR"));
    EXPECT_EQ(command_checksum_size(" MSG"), 16);
    EXPECT_EQ(command_checksum_size(" GRID"), 0);
    // Only the start of the text is compared, so CQX passes too.
    EXPECT_TRUE(starts_with_cq("CQX"));
    EXPECT_TRUE(starts_with_heartbeat("HB"));
    EXPECT_EQ(cq_text(8), "");
    EXPECT_FALSE(is_group_allowed("@APRSIS"));
    EXPECT_TRUE(is_group_allowed("@HB"));
    EXPECT_EQ(format_power(37), "5W");
    // 5 dBm is about 3.2 mW by the formula; the answer of 5 shows that the text is taken from
    // fixed power steps.
    EXPECT_EQ(format_power(5), "5mW");
    EXPECT_EQ(format_power(30), "1W");
    bool ok = false;
    EXPECT_EQ(power_mw_to_dbm("5000", ok), 37);
    EXPECT_EQ(trim_whitespace("\t a b \r\n"), "a b");
    // The two trims differ: trim_whitespace stops at a vertical tab, while trim_left removes
    // vertical tabs and form feeds.
    EXPECT_EQ(trim_whitespace("\v a"), "\v a");
    EXPECT_EQ(trim_left("\v\f a "), "a ");
    EXPECT_EQ(check_submode(8), 8u);
    try {
        check_submode(3);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unexpected JS8 submode 3");
    }
}

TEST(Js8Checksums, StandardCheckValuesAndTheirTexts) {
    EXPECT_EQ(crc16_kermit("123456789"), 0x2189);       // CRC-16/KERMIT check value
    EXPECT_EQ(crc32_bzip2("123456789"), 0xFC891918u);   // CRC-32/BZIP2 check value
    EXPECT_EQ(checksum16("abc"), "DM6");
    EXPECT_EQ(checksum32("abc"), "FCXSMH");
    // The check value 0x2189 is 8585 = 5 x 1681 + 4 x 41 + 16, and digit 16 is G. The 32-bit text
    // is built the same way from its two halves, high half first.
    EXPECT_EQ(checksum16("123456789"), "54G");
    EXPECT_EQ(checksum32("123456789"), ".IX3XS");
    EXPECT_TRUE(checksum16_valid("DM6", "abc"));
    // The comparison is exact, so callers must cut the checksum to its three characters first.
    EXPECT_FALSE(checksum16_valid("DM6 ", "abc"));
    EXPECT_EQ(escape_non_ascii("a\xe9"), "a\\U00e9");
}

TEST(Js8Callsigns, PackedForms) {
    struct Case {
        const char* text;
        std::uint32_t number;
        bool portable;
    };
    // Lower case is accepted, and /p moves into the flag without changing the number. A text that
    // is too short or too long gives 0.
    for (const Case c : {Case{"q1xyz/p", 260246383, true}, Case{"QA1XYZ", 186238303, false},
                         Case{"QQ1XY", 189387584, false}, Case{"Q1X", 260246438, false}, Case{"Q", 0, false},
                         Case{"Q1XYZAB", 0, false}, Case{"@ALLCALL", 262177562, false}}) {
        bool portable = false;
        EXPECT_EQ(pack_callsign(c.text, portable), c.number) << c.text;
        EXPECT_EQ(portable, c.portable) << c.text;
    }
    EXPECT_EQ(pack_alphanumeric50("Q1XYZ"), 453031026291756ULL);
    EXPECT_EQ(unpack_alphanumeric50(pack_alphanumeric50("QQ3/Q1XYZ")), "QQ3/Q1XYZ");
    EXPECT_EQ(unpack_alphanumeric50(pack_alphanumeric50("Q1XYZ/MM")), "Q1XYZ/MM");
    // An eleven-character form can lose its last character without any report.
    EXPECT_EQ(unpack_alphanumeric50(pack_alphanumeric50("QH6/Q1XYZ/P")), "QH6/Q1XYZ/");
    // Four base 38 digits are shifted up by one and the flag takes the low bit. FN42 is 15, 23, 4,
    // 2, or 856446, doubled to 1712892. AB is padded with blanks, digit 36, and its set flag makes
    // the number odd.
    EXPECT_EQ(pack_alphanumeric22("FN42", false), 1712892u);
    EXPECT_EQ(pack_alphanumeric22("AB", true), 1132017u);
}

TEST(Js8Callsigns, TestsAndScanners) {
    // Starting from true shows that the call clears the flag for a plain call sign.
    bool compound = true;
    EXPECT_TRUE(is_valid_callsign("<....>", &compound));
    EXPECT_FALSE(compound);
    EXPECT_TRUE(is_valid_callsign("Q1XYZ", &compound));
    EXPECT_FALSE(compound);
    EXPECT_TRUE(is_valid_callsign("QQ3/Q1XYZ", &compound));
    EXPECT_TRUE(compound);
    EXPECT_FALSE(is_valid_callsign("HELLO"));
    EXPECT_FALSE(is_valid_callsign("Q1"));
    EXPECT_TRUE(is_compound_callsign("@ALLCALL"));
    EXPECT_FALSE(is_compound_callsign("<....>"));
    EXPECT_FALSE(is_compound_callsign("Q1XYZ"));
    EXPECT_EQ(find_callsigns("HELLO Q1XYZ DE QQ3/Q1XYZ FN42 RR73"), (std::vector<std::string>{"Q1XYZ", "QQ3/Q1XYZ"}));
    // RR73 has the shape of a grid but is left out.
    EXPECT_EQ(find_grids("AT FN42 RR73"), (std::vector<std::string>{"FN42"}));
    EXPECT_EQ(unescape_non_ascii("U+0041"), "A");
    EXPECT_EQ(unescape_non_ascii("x\\u00e9y"), "x\xe9y");
    // A code above one byte is removed, since the result holds single bytes: E9 becomes one byte,
    // not a UTF-8 pair.
    EXPECT_EQ(unescape_non_ascii("aU+2014b"), "ab");
}
