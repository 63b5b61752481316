// The dictionary tables and codec: the entries and bands the format names, the code
// lengths of the (7,9)-dense code, every index round-tripping, and the worked examples.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "js8/codec/dictionary.hpp"
#include "js8/codec/varicode.hpp"

using namespace js8;

namespace {

std::string word(std::uint32_t i) { return std::string(dictionary_word(i)); }

// Joins the codewords with nothing between them, as one bit stream, so the decoder has to find
// each boundary itself.
std::string texts_of(const std::vector<DictionaryCodeword>& codewords) {
    BitVector all;
    for (const auto& c : codewords) all.insert(all.end(), c.bits.begin(), c.bits.end());
    return dictionary_decompress(all);
}

}  // namespace

TEST(Js8Dictionary, NamedEntriesAndBands) {
    const std::string singles = "ETAOINSHRDLCUMWFGYPB,.VK-+\"?!'X)(0J1Q=2:Z3549867_/&$%#@*><[]{}|;^`~ \\\n";
    ASSERT_EQ(singles.size(), 70u);
    for (std::uint32_t i = 0; i < 70; ++i) EXPECT_EQ(word(i), std::string(1, singles[i])) << i;
    EXPECT_EQ(word(72), "\x1a");
    EXPECT_EQ(word(76), "599");
    EXPECT_EQ(word(80), "569");
    EXPECT_EQ(word(81), "@ALLCALL");
    // The 32 entries from 10704 to 10735 lie inside the grid band and take the places of BO60 to
    // BO91, which is why the grids stop at BO59 and resume at BO92.
    EXPECT_EQ(word(10704), "\xa1");
    EXPECT_EQ(word(10705), "\xbf");
    EXPECT_EQ(word(10735), "\xde");
    EXPECT_EQ(word(10703), "BO59");
    EXPECT_EQ(word(10736), "BO92");
    EXPECT_EQ(word(10144), "AO00");
    EXPECT_EQ(word(28043), "RP99");
    EXPECT_EQ(word(6571), "HELLO");
    // Compares neighbours from 400 up to the pair 632 and 633, so this stretch is in strict byte
    // order.
    for (std::uint32_t i = 400; i + 1 < 634; ++i) EXPECT_LT(word(i), word(i + 1)) << i;

    // The grid band: 179 fields of squares 00..99 in alphabetical order.
    std::set<std::string> fields;
    std::string previous;
    for (std::uint32_t i = 10144; i < 28044; ++i) {
        if (i >= 10704 && i <= 10735) continue;
        const std::string g = word(i);
        ASSERT_EQ(g.size(), 4u);
        // The skipped entries still use up their places, so the square follows from the index on
        // both sides of the gap: 10736 - 10144 = 592 gives 92.
        ASSERT_EQ(std::stoi(g.substr(2)), static_cast<int>((i - 10144) % 100)) << g;
        ASSERT_LT(previous, g);
        previous = g;
        fields.insert(g.substr(0, 2));
    }
    EXPECT_EQ(fields.size(), 179u);
}

TEST(Js8Dictionary, TableCountsAndGroups) {
    std::set<std::string> texts;
    std::size_t one_byte = 0, longest = 0;
    std::set<unsigned char> first_bytes;
    for (std::uint32_t i = 0; i < dictionary_size; ++i) {
        const std::string w = word(i);
        ASSERT_FALSE(w.empty()) << i;
        // insert reports false for a text seen before. Texts must be unique, or a lookup could
        // return another index than the one encoded.
        ASSERT_TRUE(texts.insert(w).second) << "twice: " << w;
        if (w.size() == 1) ++one_byte;
        longest = std::max(longest, w.size());
        first_bytes.insert(static_cast<unsigned char>(w[0]));
        // Only the blank entry holds a blank: a blank splits words before lookup.
        if (i != 67) { ASSERT_EQ(w.find(' '), std::string::npos) << w; }
    }
    // With 103 distinct one-byte entries and 103 different first bytes, the two sets are the same:
    // every byte that starts an entry is also an entry alone, so a word can always fall back to
    // its first character.
    EXPECT_EQ(one_byte, 103u);
    EXPECT_EQ(first_bytes.size(), 103u);
    EXPECT_EQ(longest, 26u);

    const auto groups = dictionary_groups();
    ASSERT_EQ(groups.size(), 103u);
    std::size_t single_groups = 0, listed = 0, largest = 0;
    unsigned char largest_byte = 0;
    std::map<unsigned char, std::vector<std::string>> members;
    for (const auto& g : groups) {
        if (g.count == 1) {
            ++single_groups;
            // A group's first is a position in the sorted list, not a dictionary index;
            // dictionary_list_word turns one into the other.
            EXPECT_EQ(word(dictionary_list_word(g.first)), std::string(1, static_cast<char>(g.byte)));
        }
        if (g.count > largest) largest = g.count, largest_byte = g.byte;
        listed += g.count;
        for (std::uint32_t k = 0; k < g.count; ++k) {
            const std::string w = word(dictionary_list_word(g.first + k));
            ASSERT_EQ(static_cast<unsigned char>(w[0]), g.byte);
            // Descending byte order puts every entry before its prefixes.
            if (k) { ASSERT_GT(members[g.byte].back(), w); }
            members[g.byte].push_back(w);
        }
    }
    EXPECT_EQ(single_groups, 62u);
    EXPECT_EQ(largest, 19054u);
    EXPECT_EQ(largest_byte, 'S');
    EXPECT_EQ(listed, dictionary_size - 1);  // @ALLCALL is in no group
    EXPECT_EQ(members['@'], (std::vector<std::string>{"@"}));
    // Byte order, not length, decides: 5W leads because W is above the digits, and 50W comes
    // before 500MW for the same reason. Each text still precedes its own prefixes, so the first
    // match in a group is the longest.
    EXPECT_EQ(members['5'], (std::vector<std::string>{"5W", "599", "59", "589", "579", "569", "559", "55", "50W",
                                                      "500MW", "500", "50", "5"}));
    std::vector<std::string> hyphen;
    for (int n = 24; n >= 10; --n) hyphen.push_back("-" + std::to_string(n));
    hyphen.push_back("-");
    EXPECT_EQ(members['-'], hyphen);
}

// Each 4-bit digit is a stopper from 0 to 6 or a continuer from 7 to 15, and one blank-follows bit
// ends the codeword. One digit covers 7 entries, two cover 7 x 9 = 63, three cover 567, and so on,
// which sets the band edges. HELLO is 6571 - 5740 = 831 = 118 x 7 + 5: stopper 5, and 118 in base
// 9 is 0141, written with 7 added to each digit.
TEST(Js8Dictionary, CodewordLengthsByBand) {
    const std::pair<std::uint32_t, std::size_t> cases[] = {
        {0, 5},     {6, 5},      {7, 9},      {69, 9},      {70, 13},     {636, 13},
        {637, 17},  {5739, 17},  {5740, 21},  {51666, 21},  {51667, 25},  {262143, 25}};
    for (const auto& [index, bits] : cases) EXPECT_EQ(dictionary_codeword(index, false, 4, 7, 9).size(), bits) << index;
    // HELLO: continuers 7 8 11 8, stopper 5, blank-follows bit set.
    EXPECT_EQ(bits_to_text(dictionary_codeword(6571, true, 4, 7, 9)), "0111" "1000" "1011" "1000" "0101" "1");
}

// Decoding is checked for every index, the reverse search for every 101st. The search works on
// text alone, so it must lead back to the same index.
TEST(Js8Dictionary, EveryIndexRoundTrips) {
    for (std::uint32_t i = 0; i < dictionary_size; ++i) {
        ASSERT_EQ(dictionary_decompress(dictionary_codeword(i, false, 4, 7, 9)), word(i)) << i;
        if (i % 101 == 0 && i != 81) {
            bool found = false;
            ASSERT_EQ(dictionary_find(word(i), found), i) << word(i);
            ASSERT_TRUE(found);
        }
    }
    std::uint32_t index = 0;
    EXPECT_TRUE(dictionary_exists("HELLO", index));
    EXPECT_EQ(index, 6571u);
    EXPECT_FALSE(dictionary_exists("THE", index));  // T is found, but only T
}

TEST(Js8Dictionary, WorkedExamples) {
    const auto hello = dictionary_compress("HELLO WORLD");
    ASSERT_EQ(hello.size(), 2u);
    EXPECT_EQ(hello[0].bits.size(), 21u);
    // The count is of input characters used, including the blank folded into the last bit: HELLO
    // and its blank make 6. A caller can add up these counts to know how much of the text has been
    // sent.
    EXPECT_EQ(hello[0].characters, 6u);
    EXPECT_EQ(hello[1].bits.size(), 17u);
    EXPECT_EQ(hello[1].characters, 5u);
    EXPECT_EQ(texts_of(hello), "HELLO WORLD");

    const auto now = dictionary_compress("NOW");
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].bits.size(), 13u);
    const auto snr = dictionary_compress("SNR -12");
    ASSERT_EQ(snr.size(), 2u);
    EXPECT_EQ(snr[0].characters, 4u);
    EXPECT_EQ(snr[1].characters, 3u);
    EXPECT_EQ(texts_of(snr), "SNR -12");
}

TEST(Js8Dictionary, EdgeCases) {
    EXPECT_TRUE(dictionary_compress("").empty());
    EXPECT_EQ(dictionary_decompress({}), "");
    const auto a = dictionary_compress("A ");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].characters, 2u);
    EXPECT_EQ(texts_of(a), "A ");
    const auto blank_a = dictionary_compress(" A");
    // A blank with no word before it has no codeword to carry it, so it is sent as the blank
    // entry, 67, with its own last bit clear.
    ASSERT_EQ(blank_a.size(), 2u);
    EXPECT_EQ(blank_a[0].bits, dictionary_codeword(67, false, 4, 7, 9));
    const auto the_end = dictionary_compress("THE  END");
    // THE is not an entry, so it is spelled T, H, E. The first blank goes into E's last bit, the
    // second becomes an entry of its own, and END is the fifth codeword.
    ASSERT_EQ(the_end.size(), 5u);
    EXPECT_EQ(the_end[2].bits, dictionary_codeword(0, true, 4, 7, 9));   // E, blank follows
    EXPECT_EQ(the_end[3].bits, dictionary_codeword(67, false, 4, 7, 9));  // the empty word
    EXPECT_EQ(texts_of(the_end), "THE  END");
    // Characters without an entry are dropped: the lower-case word disappears and a single blank
    // remains.
    EXPECT_EQ(texts_of(dictionary_compress("ABC def GHI")), "ABC GHI");
    const auto allcall = dictionary_compress("@ALLCALL");
    // The search cannot reach entry 81, so the text is sent in three pieces, although a codeword
    // for 81 still decodes.
    ASSERT_EQ(allcall.size(), 3u);
    EXPECT_EQ(texts_of(allcall), "@ALLCALL");
    EXPECT_EQ(dictionary_decompress(dictionary_codeword(81, false, 4, 7, 9)), "@ALLCALL");
    // Three bits are less than one digit, so they give no word.
    EXPECT_EQ(dictionary_decompress(BitVector{true, false, true}), "");
    // A stopper at the very end without its blank-follows bit still gives its word.
    EXPECT_EQ(dictionary_decompress(int_to_bits(1, 4)), "T");
    // Eight continuers and a stopper: an index past the table, nothing read beyond.
    BitVector eight;
    // Digit 7 is the lowest continuer, so this is the smallest nine-digit index: 7 x (9^8 - 1) / 8
    // = 37665880, far past the table.
    for (int k = 0; k < 8; ++k) eight = append_bits(eight, int_to_bits(7, 4));
    eight = append_bits(eight, int_to_bits(0, 5));
    // The good codeword in front keeps its word and its blank; only the index past the table adds
    // nothing.
    EXPECT_EQ(dictionary_decompress(append_bits(dictionary_codeword(1, true, 4, 7, 9), eight)), "T ");
}

// Every text is new, so each lookup could add to the cache, and the loop runs 500 past the limit.
// Each one is found because K alone is an entry. Checking the size after every call shows that the
// limit also holds while the cache is turning over, not just at the end.
TEST(Js8Dictionary, LookupCacheStaysBounded) {
    for (std::size_t i = 0; i < dictionary_cache_limit + 500; ++i) {
        bool found = false;
        dictionary_lookup(std::string("K").append(std::to_string(i)), found);
        ASSERT_TRUE(found);
        ASSERT_LE(dictionary_cache_size(), dictionary_cache_limit);
    }
}
