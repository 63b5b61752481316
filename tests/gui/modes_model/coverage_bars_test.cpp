// The coverage lanes: bars per run of adjacent bands, and pinning by dragging across a lane.
#include <gtest/gtest.h>

#include "gui/modes_model/coverage_bars.hpp"

using namespace modes;

TEST(CoverageBars, RunsOfAdjacentBands) {
    auto runs = coverage_runs({{"A", "1", "RSPdx", {"20", "80"}},
                               {"B", "2", "RSP1", {"20", "30", "40"}},
                               {"C", "3", "RSP2", {"11", "nope"}}});
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[0].bands, std::vector<std::string>{"80"});
    EXPECT_EQ(runs[1].bands, std::vector<std::string>{"20"});
    EXPECT_EQ(runs[2].bands, (std::vector<std::string>{"40", "30", "20"}));
    EXPECT_EQ(runs[2].first, TableModel::column_of("40"));
    EXPECT_EQ(runs[2].last, TableModel::column_of("20"));
    EXPECT_EQ(runs[3].first, -1);
    EXPECT_EQ(runs[3].row, 2u);
}

TEST(CoverageBars, DragPinsAndAllBandsUnpins) {
    TableModel model;
    for (const char* band : {"80", "40", "30", "20"}) model.set_covered(band, true);
    model.set_covered("60", false);
    BarDrag drag;
    drag.press(model, "A", 0, TableModel::column_of("80"));
    EXPECT_TRUE(drag.adding);
    drag.motion(TableModel::column_of("30"));
    auto out = drag.release(model, TableModel::column_of("30"));
    EXPECT_EQ(out.changed, (std::vector<std::string>{"80", "40", "30"}));
    EXPECT_EQ(model.assignment("80"), "A");
    EXPECT_EQ(model.assignment("60"), "");
    EXPECT_EQ(out.message, "");
    // Starting on a pinned band takes the receiver off the swept bands it has.
    drag.press(model, "A", 0, TableModel::column_of("30"));
    EXPECT_FALSE(drag.adding);
    out = drag.release(model, TableModel::column_of("20"));
    EXPECT_EQ(out.changed, std::vector<std::string>{"30"});
    // Only unticked bands swept: the first is named.
    drag.press(model, "B", 1, TableModel::column_of("60"));
    out = drag.release(model, TableModel::column_of("60"));
    EXPECT_TRUE(out.changed.empty());
    EXPECT_EQ(out.message, "60m is not ticked. Tick it first, then drag the receiver onto it.");
    // A click in the All bands column hands the receiver back to automatic placement.
    model.assign("20", "B,A");
    drag.press(model, "A", 0, -1);
    out = drag.release(model, 5);
    EXPECT_EQ(out.changed, (std::vector<std::string>{"80", "40", "20"}));
    EXPECT_EQ(model.assignment("80"), "");
    EXPECT_EQ(model.assignment("20"), "B");
    drag.press(model, "A", 0, -1);
    EXPECT_TRUE(drag.release(model, -1).changed.empty());
    // A press outside every column starts nothing.
    drag.press(model, "A", 0, -2);
    EXPECT_FALSE(drag.dragging);
}
