/*
 * Feeds small country files to cty::Database::parse and load, then checks which entity, zone and
 * continent a call resolves to and which sentence a bad file gives. parsed() hands back a database
 * and parse_error() the message; both pass on the least number of entities to accept, so the six
 * of the shared fixture are enough. The order of the fixture's records matters, since a later
 * record takes over a prefix of an earlier one and one test looks an entity up by its position.
 * The overlong prefixes are also measured by the memory their parse takes.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "engine/callsign/cty.hpp"
#include "platform/product_folders.hpp"
#include "support/test_support.hpp"

using namespace testing_support;

namespace {

// A hand-made country file: a few entities with overrides, exact calls and one prefix
// listed twice (the later record must win).
const char* const fixture =
    "Canada:                   05:  09:  NA:   44.35:    78.75:     5.0:  VE:\n"
    "    VE,VA3(4)[4],VE3,=VE3EXACT(2)[3]{EU};\n"
    "Hawaii:                   31:  61:  OC:   21.12:   157.48:    10.0:  KH6:\n"
    "    KH6,KH7;\n"
    "Fiji:                     32:  56:  OC:  -17.78:  -177.92:   -12.0:  3D2:\n"
    "    3D2;\n"
    "Fed. Rep. of Germany:     14:  28:  EU:   51.00:   -10.00:    -1.0:  DL:\n"
    "    DA,DL,dk,=DL0XX/P;\n"
    "United States:            05:  08:  NA:   37.53:    91.67:     5.0:  K:\n"
    "    K,W,N,K7(3)[6],W7(3)[6];\n"
    "Test Late:                10:  10:  SA:    0.00:     0.00:     0.0:  *KH7:\n"
    "    KH7;\n";

// A failed parse is reported through EXPECT and gives an empty database, so the caller carries on
// to its own checks and no null result is dereferenced.
cty::Database parsed(const std::string& text) {
    std::string error;
    auto db = cty::Database::parse(text, &error, 1);
    EXPECT_TRUE(db) << error;
    return db ? std::move(*db) : cty::Database{};
}

std::string parse_error(const std::string& text, unsigned long long min = 1) {
    std::string error;
    EXPECT_FALSE(cty::Database::parse(text, &error, min));
    return error;
}

}  // namespace

TEST(CtyDatabase, ResolvesPortableFormsExactEntriesAndLaterRecords) {
    cty::Database db = parsed(fixture);
    struct Case {
        const char* call;
        const char* entity;  // empty: no entity
        int cq;
        bool mobile;
    };
    // W1ABC/7 is looked up as W7ABC, which finds W7(3) and so zone 3, while W1ABC/P falls to W and
    // the entity's own zone 5. The zone thus shows which entry matched where the country alone
    // would not.
    const Case cases[] = {
        {"VE3ABC", "Canada", 5, false},
        {"VA3ABC", "Canada", 4, false},                // prefix override
        {"VE3EXACT", "Canada", 2, false},              // exact entry with its overrides
        {"VE3EXACTX", "Canada", 5, false},             // an exact call is no prefix
        {"W1ABC/P", "United States", 5, false},
        {"W1ABC/QRP", "United States", 5, false},
        {"W1ABC/M/P", "United States", 5, false},
        {"W1ABC/MM", "United States", 5, true},
        {"W1ABC/AM", "United States", 5, true},
        {"DL0XX/P", "Fed. Rep. of Germany", 14, false}, // exact at the whole-call step
        {"W1ABC/7", "United States", 3, false},        // call area through W7
        {"VE3/W1ABC", "Canada", 5, false},
        {"W1ABC/VE3", "Canada", 5, false},
        {"W1ABC/KH6", "Hawaii", 31, false},
        {"DL/W1ABC", "Fed. Rep. of Germany", 14, false},
        {"DK1ABC", "Fed. Rep. of Germany", 14, false}, // lower-case entry stored upper
        {"KH7ABC", "Test Late", 10, false},            // the later record wins
        {"XX/W1ABC", "", 0, false},                    // unknown prefix, not a stem
        {"Q/W1ABC", "United States", 5, false},        // one-character prefix part
        {"3D/W1ABC", "United States", 5, false},       // a stem of 3D2
        {"W1ABC/QRQ", "United States", 5, false},      // unlisted short suffix ignored
        {"W1ABC/12", "", 0, false},
        {"W1ABC/QRQQQ", "", 0, false},
        {"w1abc", "", 0, false},
        {"", "", 0, false},
        {"ZZ9ZZ", "", 0, false},
    };
    for (const auto& c : cases) {
        cty::Result r = db.resolve(c.call);
        // The result of an unresolved call holds a null entity, so the checks below, which read
        // through it, are skipped.
        if (*c.entity == 0) {
            EXPECT_EQ(r.entity, nullptr) << c.call;
            EXPECT_FALSE(r.mobile) << c.call;
            continue;
        }
        ASSERT_NE(r.entity, nullptr) << c.call;
        EXPECT_EQ(r.entity->name, c.entity) << c.call;
        EXPECT_EQ(r.cq_zone, c.cq) << c.call;
        EXPECT_EQ(r.mobile, c.mobile) << c.call;
    }
    // VE3EXACT carries {EU}, which replaces Canada's NA for this one call.
    EXPECT_EQ(db.resolve("VE3EXACT").continent, "EU");
    // Entity 5 is Test Late, the sixth record. The star before its primary prefix clears dxcc and
    // is not kept as part of the prefix.
    EXPECT_FALSE(db.entities[5]->dxcc);
    EXPECT_EQ(db.entities[5]->prefix, "KH7");
}

TEST(CtyDatabase, LengthLimitOfACall) {
    std::string long_call = "W1" + std::string(30, 'A');  // 32 characters
    // Both calls are listed as exact entries and both begin with the fixture's prefix W, so the
    // null entity for the one of 33 characters comes from its length.
    cty::Database db = parsed(std::string(fixture) + "Long: 01: 01: EU: 0: 0: 0: LL:\n =" + long_call + ",=" +
                              long_call + "B;\n");
    EXPECT_NE(db.resolve(long_call).entity, nullptr);
    EXPECT_EQ(db.resolve(long_call + "B").entity, nullptr);
}

TEST(CtyDatabase, ReportsEveryErrorWithItsLine) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"\n\nBad header: 1: 2: EU:\n K;\n", "line 3: not a cty.dat entity header"},
        {"A: 1: 2: EU: 0: 0: 0: K: extra\n K;\n", "line 1: not a cty.dat entity header"},
        {": 1: 2: EU: 0: 0: 0: K:\n K;\n", "line 1: not a cty.dat entity header"},
        {"A: 41: 2: EU: 0: 0: 0: K:\n K;\n", "line 1: bad zones or continent for A"},
        {"A: 1: 91: EU: 0: 0: 0: K:\n K;\n", "line 1: bad zones or continent for A"},
        {"A: 1: 2: EUR: 0: 0: 0: K:\n K;\n", "line 1: bad zones or continent for A"},
        {"A: 1: 2: EU: 0: 0: 0: K:\n K;\nB: 1: 2: EU: 0: 0: 0: W:\n W,\n N\n", "line 4: alias list for B has no ';'"},
        {"A: 1: 2: EU: 0: 0: 0: K:", "line 2: alias list for A has no ';'"},
        {"A: 1: 2: EU: 0: 0: 0: K:\n K,\n =K1(5;\n", "line 3: unterminated modifier in K1(5"},
        {"A: 1: 2: EU: 0: 0: 0: K:\n K(5)X;\n", "line 2: unterminated modifier in K(5)X"},
        {"A: 1: 2: EU: 0: 0: 0: K:\n K,\n\n K_1;\n", "line 4: bad prefix K_1"},
        {"", "only 0 entities (expected at least 1)"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
    EXPECT_EQ(parse_error(fixture, 300), "only 6 entities (expected at least 300)");
}

TEST(CtyDatabase, AcceptsCrLfModifierOnlyEntriesAndAnEmptyFileWhenAllowed) {
    std::string crlf;
    for (const char* p = fixture; *p; ++p) {
        if (*p == '\n') crlf += '\r';
        crlf += *p;
    }
    cty::Database db = parsed(crlf);
    EXPECT_EQ(db.resolve("VA3ABC").cq_zone, 4);
    // An entry of modifiers alone and the empty one after the last comma add no prefix, which
    // leaves K as the one stored.
    cty::Database modifiers = parsed("A: 1: 2: EU: 0: 0: 0: K:\n K,(5)[6],;\n");
    EXPECT_EQ(modifiers.prefixes.size(), 1u);
    std::string error;
    auto empty = cty::Database::parse("", &error, 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->resolve("W1ABC").entity, nullptr);
}

TEST(CtyDatabase, LoadHoldsTheSizeLimit) {
    TempDir dir;
    std::string text = std::string(fixture);
    // Trailing spaces pad the text to exactly max_file_bytes, the largest size accepted; over.dat
    // has one byte more.
    text += std::string(cty::max_file_bytes - text.size(), ' ');
    {
        std::ofstream(dir / "exact.dat", std::ios::binary) << text;
        std::ofstream(dir / "over.dat", std::ios::binary) << text << ' ';
    }
    std::string error;
    EXPECT_TRUE(cty::Database::load((dir / "exact.dat").string(), &error, 1)) << error;
    EXPECT_FALSE(cty::Database::load((dir / "over.dat").string(), &error, 1));
    EXPECT_EQ(error, (dir / "over.dat").string() + " is too large for a country file");
    EXPECT_FALSE(cty::Database::load((dir / "none.dat").string(), &error, 1));
    EXPECT_EQ(error, "cannot open " + (dir / "none.dat").string());
}

TEST(CtyDatabase, CallAreaAndFileLocations) {
    EXPECT_EQ(cty::with_call_area("W1ABC", '7'), "W7ABC");
    // DL has no digit to replace, so it comes back unchanged.
    EXPECT_EQ(cty::with_call_area("DL", '3'), "DL");
    ScopedEnv state("LOCALAPPDATA", std::string("/tmp/morlith-cty-test"));
    auto files = cty::default_files();
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[0], (platform::spotter_state_folder() / "cty.dat").string());
    EXPECT_EQ(files[1], (platform::spotter_data_folder() / "cty.dat").string());
    // Debian's copy comes last: ours, when installed, is preferred.
    EXPECT_EQ(files[3], platform::system_country_file().string());
}

namespace {

// The most memory the process has held so far, in bytes.
std::size_t peak_memory() {
    // VmHWM is given in kB and is a high-water mark that does not fall when memory is freed. Two
    // readings therefore differ by how far the code between them raised the peak, not by what it
    // still holds.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

}  // namespace

// Prefixes longer than any call cost nothing: one of 60,000 characters (which made the
// stems take gigabytes) and a file full of 40-character ones are read in little memory,
// and the real prefixes around them keep working, stems included.
TEST(CtyDatabase, OverlongPrefixesCostLittle) {
    std::string text = fixture;
    // Keeping each leading part of a 60,000-character prefix as its own string would take about
    // 60,000 * 60,000 / 2 = 1.8 billion bytes.
    text += "Long One: 10: 10: SA: 0: 0: 0: QQ:\n    QQ," + std::string(60000, 'Q') + ";\n";
    text += "Many Long: 10: 10: SA: 0: 0: 0: XX:\n    XX";
    // 32 times X and a six-digit number make 38 characters, and the number keeps the 20,000
    // prefixes distinct.
    for (int i = 0; i < 20000; ++i) text += "," + std::string(32, 'X') + std::to_string(100000 + i);
    text += ";\n";
    const std::size_t before = peak_memory();
    cty::Database db = parsed(text);
    EXPECT_LT(peak_memory() - before, std::size_t{100} << 20);
    EXPECT_EQ(db.resolve("QQ1ABC").entity->name, "Long One");
    EXPECT_EQ(db.resolve("XX1A").entity->name, "Many Long");
    // The long entries do not count here: the 3 comes from prefixes such as VA3 and KH6.
    EXPECT_EQ(db.longest_prefix, 3u);
    // "VA" leads to VA3 and is no prefix itself; "VA3" is one; "VB" leads to none.
    EXPECT_TRUE(db.is_stem("VA"));
    EXPECT_FALSE(db.is_stem("VA3"));
    EXPECT_FALSE(db.is_stem("VB"));
    // A stop request ends the parse.
    std::atomic<bool> stop{true};
    std::string error;
    // The flag is set before the parse begins, so the text that was accepted above now gives no
    // database.
    EXPECT_FALSE(cty::Database::parse(text, &error, 1, &stop));
    EXPECT_EQ(error, "stopped");
}
