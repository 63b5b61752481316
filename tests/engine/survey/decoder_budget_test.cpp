// The shared RTTY decoder budget: the planned limit, fair shares between scanners, who
// owes a unit back, slot reuse, and the adaptive planning step's pacing.
#include <gtest/gtest.h>

#include "engine/survey/decoder_budget.hpp"
#include "support/stderr_capture.hpp"
#include "support/test_support.hpp"

namespace {

using sig::DecoderBudget;

TEST(DecoderBudget, NextLimitFollowsRoomWithBoundedSteps) {
    struct Case {
        int limit, used;
        double cost, busy;
        unsigned threads;
        int want;
    } cases[] = {
        {8, 5, 0.02, 1.0, 4, 12},    // room 105: grows by 4
        {20, 5, 0.02, 1.0, 4, 30},   // grows by half
        {40, 5, 0.5, 2.9, 4, 8},     // room 5: cut to the floor at once
        {40, 5, 0.0, 2.9, 4, 40},    // no cost known: unchanged
        {200, 100, 0.0001, 0, 64, 256},  // room far above the ceiling
        {30, 10, 0.1, 1.0, 4, 30},   // room 30: stays
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecoderBudget::next_limit(c.limit, c.used, c.cost, c.busy, c.threads), c.want)
            << c.limit << " " << c.used << " " << c.cost;
}

TEST(DecoderBudget, StartingLimitFollowsTheMachine) {
    EXPECT_EQ(DecoderBudget::starting_limit(0), 8);
    EXPECT_EQ(DecoderBudget::starting_limit(4), 8);
    EXPECT_EQ(DecoderBudget::starting_limit(16), 16);
    EXPECT_EQ(DecoderBudget::starting_limit(128), 64);
    EXPECT_TRUE(DecoderBudget::shared().adaptive());
}

TEST(DecoderBudget, AStarvingScannerGetsAUnitBack) {
    DecoderBudget budget(8, false);
    const int a = budget.join(), b = budget.join();
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(budget.take(a, 100));
    EXPECT_FALSE(budget.owes(a, 100));  // nobody wants yet
    EXPECT_FALSE(budget.take(b, 100));  // full: b now wants for 2 s
    EXPECT_TRUE(budget.owes(a, 100.5));
    EXPECT_FALSE(budget.owes(b, 100.5));
    budget.give(a);
    EXPECT_EQ(budget.used(), 7);
    // With room left, a (at 7, above its share of 4) is refused while b starves.
    EXPECT_FALSE(budget.take(a, 101));
    EXPECT_TRUE(budget.take(b, 101));
    EXPECT_EQ(budget.held(b), 1);
    // The want lapses after 2 s.
    EXPECT_FALSE(budget.owes(a, 103));
}

TEST(DecoderBudget, OnlyTheLargestLowestHolderOwesAfterACut) {
    DecoderBudget budget(40, true);
    const int a = budget.join(), b = budget.join(), c = budget.join();
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(budget.take(a, 1));
        ASSERT_TRUE(budget.take(b, 1));
    }
    ASSERT_TRUE(budget.take(c, 1));
    EXPECT_FALSE(budget.owes(a, 1));  // under the limit
    testing_support::TempDir dir;
    StderrCapture err(dir / "err");
    budget.resize_at(0, 0, 4);
    budget.account(3, 60);             // a decoder takes 5 % of a core
    budget.resize_at(40, 160, 4);      // all 4 threads busy: room 1, cut to 8
    ASSERT_EQ(budget.limit(), 8);
    // a and b hold 10 each: the lower index owes, on every call, wanted or not.
    EXPECT_TRUE(budget.owes(a, 2));
    EXPECT_TRUE(budget.owes(a, 3));
    EXPECT_FALSE(budget.owes(b, 2));
    EXPECT_FALSE(budget.owes(c, 2));
    budget.give(a);
    EXPECT_FALSE(budget.owes(a, 4));
    EXPECT_TRUE(budget.owes(b, 4));
}

TEST(DecoderBudget, LeaveReturnsUnitsAndSlotsAreReused) {
    DecoderBudget budget(8, false);
    const int a = budget.join(), b = budget.join();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(budget.take(a, 1));
    budget.leave(a);
    EXPECT_EQ(budget.used(), 0);
    EXPECT_EQ(budget.join(), a);
    EXPECT_EQ(budget.held(a), 0);
    EXPECT_FALSE(budget.take(7, 1));
    EXPECT_EQ(budget.held(-1), 0);
    budget.leave(42);
    EXPECT_EQ(b, 1);
}

TEST(DecoderBudget, PlanningWaitsForThirtySecondsAndAMinuteOfAudio) {
    DecoderBudget budget(40, true);
    const int a = budget.join();
    ASSERT_TRUE(budget.take(a, 1));
    testing_support::TempDir dir;
    StderrCapture err(dir / "err");
    budget.resize_at(0, 0, 4);    // first call: only samples
    budget.account(6, 30);
    budget.resize_at(20, 5, 4);   // under 30 s
    EXPECT_EQ(budget.limit(), 40);
    budget.resize_at(40, 10, 4);  // 30 decoder-seconds: no cost yet
    EXPECT_EQ(budget.limit(), 40);
    budget.account(6, 30);        // 60 decoder-seconds at 0.2 of a core each
    budget.resize_at(80, 102, 4); // 2.3 threads busy: room floor(0.7/0.2) + 1 = 4 -> 8
    EXPECT_EQ(budget.limit(), 8);
    EXPECT_NE(err.text().find("Band scanners: RTTY decoder budget 40 -> 8 (1 running; analysis pool 2.3 of 4 threads "
                              "busy; a decoder about 20.00 % of a core)"),
              std::string::npos)
        << err.text();
}

}  // namespace
