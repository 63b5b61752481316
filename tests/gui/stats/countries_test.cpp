// The country table of a handmade cty.dat read through the path given.
#include <gtest/gtest.h>

#include "gui/stats/model/countries.hpp"
#include "support/test_support.hpp"

using namespace testing_support;

namespace {

// Each country is a header of colon-ended fields (name, CQ zone, ITU zone, continent, latitude,
// longitude, time offset, main prefix), then its prefixes up to the semicolon. Longitude counts
// west as positive, so Germany has -10.00. A leading = marks one whole call, not a prefix; (5) and
// [8] override the zones for that entry.
const char* const cty_text =
    "United States:            05:  08:  NA:   37.53:    91.67:     5.0:  K:\n"
    "    AA,K,N,W,=W1AW(5)[8];\n"
    "Canada:                   05:  09:  NA:   44.35:    78.75:     5.0:  VE:\n"
    "    VA,VE,VO1(5)[9];\n"
    "England:                  14:  27:  EU:   52.77:     1.47:     0.0:  G:\n"
    "    2E,G,M;\n"
    "Germany:                  14:  28:  EU:   51.00:   -10.00:    -1.0:  DL:\n"
    "    DA,DB,DC,DD,DE,DF,DG,DH,DJ,DK,DL,DM,DN,DO,DP,DQ,DR;\n"
    "Japan:                    25:  45:  AS:   36.40:  -138.38:    -9.0:  JA:\n"
    "    JA,=XX9JAPAN;\n";

}  // namespace

TEST(Countries, CallsFindTheirCountry) {
    TempDir dir;
    write_file(dir / "cty.dat", cty_text);
    stats::Countries table;
    ASSERT_TRUE(table.load((dir / "cty.dat").string()));
    struct Case {
        const char* call;
        const char* country;  // empty: none
        const char* continent;
    } cases[] = {
        {"K1ABC", "United States", "NA"},   {"W1AW", "United States", "NA"},
        {"VE3XYZ", "Canada", "NA"},         {"G4ABC/P", "England", "EU"},
        {"DL1ABC/5", "Germany", "EU"},      {"DL/K1ABC", "Germany", "EU"},
        {"XX9JAPAN", "Japan", "AS"},        {"ZZ9ZZ", "", ""},
        {"", "", ""},
    };
    // The rows cover the ways to a country: K1ABC by prefix, XX9JAPAN by its whole-call entry
    // alone, as no prefix here begins it. A suffix as in G4ABC/P or DL1ABC/5 keeps the country,
    // while DL/K1ABC goes by the prefix before the slash, Germany and not the United States.
    for (const auto& c : cases) {
        auto found = table.find(c.call);
        // An unknown or empty call must give no result at all, and the row ends here because the
        // checks below dereference it.
        if (!*c.country) {
            EXPECT_FALSE(found) << c.call;
            continue;
        }
        ASSERT_TRUE(found) << c.call;
        EXPECT_EQ(found->name, c.country) << c.call;
        EXPECT_EQ(found->continent, c.continent) << c.call;
    }
}

TEST(Countries, MissingOrEmptyFileLeavesNoTable) {
    TempDir dir;
    write_file(dir / "empty.dat", "");
    stats::Countries table;
    // A good table is loaded first, so the missing path has something to clear: a failed load must
    // not leave the old countries answering. The lambda writes the file before load gets its path.
    ASSERT_TRUE(table.load([&] {
        write_file(dir / "cty.dat", cty_text);
        return (dir / "cty.dat").string();
    }()));
    for (auto path : {(dir / "missing.dat").string(), (dir / "empty.dat").string()}) {
        EXPECT_FALSE(table.load(path)) << path;
        EXPECT_TRUE(table.empty());
        EXPECT_FALSE(table.find("K1ABC"));
    }
}
