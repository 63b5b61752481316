/*
 * Checks the gain reductions that rf_gain_reductions gives for a receiver model, a frequency in
 * hertz and an antenna name. One test walks rows that lie mostly at band edges and compares the
 * number of states. The other compares list contents, because the position in a list is the state
 * number and so the order matters. Only plain values go in, so no radio is needed and the tests
 * can run in any order.
 */
#include "engine/radio/sdrplay/rf_gain.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using launcher::rf_gain_reductions;
using Steps = std::vector<std::int32_t>;

struct Case {
    std::string model;
    // A double, so that rows can hold NaN and infinity, which must give no table, like frequencies
    // outside 1000 to 2000000000.
    double hz;
    std::string antenna;
    std::size_t states;  // 0: no table
};

TEST(RfGainReductions, NumberOfStatesByModelBandAndAntenna) {
    const Case cases[] = {
        {"RSP1A", 59999999, "", 7},
        {"RSP1A", 60000000, "", 10},
        {"RSP1B", 49999999, "", 7},
        {"RSP1B", 50000000, "", 10},
        {"RSP1A", 420000000, "", 10},   // lower limit belongs to the upper band
        {"RSP1A", 1000000000, "", 9},
        {"RSPduo", 144000000, "HiZ", 0},
        {"RSPduo", 144000000, "A", 10},
        {"RSPduo", 7000000, "HiZ", 5},
        {"RSP2", 144000000, "HiZ", 0},
        {"RSP2", 144000000, "B", 9},
        {"RSP2", 500000000, "A", 6},
        {"RSPdx", 1999999, "", 0},
        {"RSPdx", 2000000, "HiZ", 19},  // the antenna does not matter on the RSPdx
        {"RSPdxR2", 7100000, "", 19},
        {"RSPdx", 14000000, "", 20},
        {"RSPdx", 50000000, "", 25},
        {"RSPdx", 144000000, "", 27},
        {"RSPdx", 300000000, "", 28},
        {"RSPdx", 430000000, "", 21},
        {"RSPdx", 1296000000, "", 19},
        {"RSP1", 14000000, "HiZ", 4},
        {"", 14000000, "", 0},
        {"rsp1a", 14000000, "", 0},     // names are matched exactly
        {"RSP1A", 999, "", 0},
        {"RSP1A", 1000, "", 7},
        {"RSP1A", 2000000000, "", 9},
        {"RSP1A", 2000000001, "", 0},
        {"RSP1A", std::numeric_limits<double>::quiet_NaN(), "", 0},
        {"RSP1A", std::numeric_limits<double>::infinity(), "", 0},
    };
    for (const auto& c : cases) {
        auto steps = rf_gain_reductions(c.model, c.hz, c.antenna);
        SCOPED_TRACE(c.model + " " + std::to_string(c.hz) + " " + c.antenna);
        // A row with 0 must get no value at all; an empty list would fail here as well.
        if (c.states == 0) {
            EXPECT_FALSE(steps.has_value());
        } else {
            // Stops at a missing table, because the next two checks reach through the optional.
            ASSERT_TRUE(steps.has_value());
            EXPECT_EQ(steps->size(), c.states);
            EXPECT_EQ(steps->front(), 0);
        }
    }
}

TEST(RfGainReductions, ListsAreInStateOrderNotSorted) {
    EXPECT_EQ(rf_gain_reductions("RSP2", 7000000, "HiZ"), (Steps{0, 6, 12, 18, 37}));
    // State 1 reduces by 24 and state 2 by only 19, so a higher state is not always a larger
    // reduction.
    EXPECT_EQ(rf_gain_reductions("RSP1", 14000000, ""), (Steps{0, 24, 19, 43}));
    EXPECT_EQ(rf_gain_reductions("RSP1", 500000000, ""), (Steps{0, 7, 19, 26}));
    EXPECT_EQ(rf_gain_reductions("RSP1", 1500000000, ""), (Steps{0, 5, 19, 24}));
    // States 3 and 4 both reduce by 15. Dropping the duplicate would move 34 from state 5 to state
    // 4.
    EXPECT_EQ(rf_gain_reductions("RSP2", 1500000000, "A"), (Steps{0, 5, 21, 15, 15, 34}));
    EXPECT_EQ(rf_gain_reductions("RSP1A", 7000000, ""), (Steps{0, 6, 12, 18, 37, 42, 61}));
    EXPECT_EQ(rf_gain_reductions("RSPdx", 55000000, "")->back(), 80);
    EXPECT_EQ(rf_gain_reductions("RSPdx", 300000000, "")->at(6), 18);
}

}  // namespace
