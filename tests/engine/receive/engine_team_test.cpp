/*
 * Checks how the engine's thread team sizes itself and shares out work. Load reaches a team
 * through account(), which adds up computing time and elapsed time until a window is full, then
 * may resize the team and return one log line; an empty string means no change. The rules for
 * growing and shrinking are checked on TeamSizer alone and again through account(), so both sets
 * of expected numbers have to move together.
 */
#include "engine/receive/engine_team.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using receive_detail::Span;
using receive_detail::spans;

namespace {

// Reads /proc, so it needs Linux. A thread that ends between the listing and the open leaves an
// empty name in the set, which matches none of the names looked for.
std::set<std::string> thread_names() {
    std::set<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        std::getline(in, name);
        names.insert(name);
    }
    return names;
}

// Feeds windows of two signal seconds at the given load.
std::string feed(EngineTeam& team, double load, int windows = 1) {
    // Holds only the last window's line, so a message from an earlier window of the same call is
    // dropped.
    std::string line;
    for (int i = 0; i < windows; ++i) line = team.account(2 * load, 2, "Receive engine");
    return line;
}

}  // namespace

TEST(TeamSizer, GrowsAtOnceAndShrinksAfterQuietTime) {
    struct Case {
        unsigned min, max, current;
        double load;
        bool waiting;
        unsigned next;
    };
    for (const Case& c : std::vector<Case>{
             {1, 8, 2, 0.80, false, 3},   // grow by one while small
             {1, 8, 6, 0.80, false, 8},   // grow by half, limited to max
             {1, 8, 4, 0.50, true, 6},    // input waiting and some load
             {1, 8, 4, 0.30, true, 4},    // waiting but little load
             {4, 8, 4, 0.10, false, 4},   // never below min
             {2, 4, 4, 0.90, false, 4},   // at max
             {2, 4, 4, 0.10, true, 4},    // at max, waiting: no shrink
             {2, 8, 4, 0.40, false, 4},   // 4 x 0.40 / 3 >= 0.45: busy enough
         }) {
        TeamSizer sizer;
        sizer.min = c.min;
        sizer.max = c.max;
        EXPECT_EQ(c.next, sizer.next(c.current, c.load, c.waiting, 2)) << c.current << " load " << c.load;
    }
    TeamSizer sizer;
    sizer.min = 2;
    sizer.max = 8;
    // Three threads would carry 4 x 0.30 / 3 = 0.40, under 0.45, so each window counts as quiet;
    // 14 windows of 2 s make 28 s.
    for (int i = 0; i < 14; ++i) ASSERT_EQ(4u, sizer.next(4, 0.30, false, 2)) << i;
    EXPECT_EQ(3u, sizer.next(4, 0.30, false, 2));  // the 30th quiet second
    EXPECT_EQ(0.0, sizer.quiet_seconds);
    // A busy window in between starts the quiet count again.
    for (int i = 0; i < 14; ++i) sizer.next(4, 0.30, false, 2);
    sizer.next(4, 0.60, false, 2);
    EXPECT_EQ(4u, sizer.next(4, 0.30, false, 2));
}

TEST(EngineTeam, AccountsWindowsAndReportsEveryResize) {
    EngineTeam team("test");
    team.set_limits(2, 8);
    team.set(4);
    EXPECT_EQ("", feed(team, 0.9)) << "a fixed team never resizes";
    team.set_automatic(true);
    EXPECT_EQ("", feed(team, 0.99)) << "the first window is discarded";
    EXPECT_EQ(4u, team.size());
    // These 1.5 s and the 0.5 s of the next call fill one window of 2 s, with 0.5 + 0.5 = 1 s of
    // computing: the 50% in the message.
    EXPECT_EQ("", team.account(0.5, 1.5, "Receive engine")) << "below two seconds";
    team.flag_waiting();
    EXPECT_EQ("Receive engine: falling behind (samples waiting; computing took 50% of real time); now 6 CPU threads, was 4",
              team.account(0.5, 0.5, "Receive engine"));
    EXPECT_EQ(6u, team.size());
    team.set(4);
    EXPECT_EQ("", feed(team, 0.30, 14));
    EXPECT_EQ("Receive engine: lots of headroom (computing took 30% of real time); now 3 CPU threads, was 4",
              feed(team, 0.30));
    EXPECT_EQ(3u, team.size());
    EXPECT_EQ("Receive engine: falling behind (computing took 83% of real time); now 4 CPU threads, was 3",
              feed(team, 0.83));
}

TEST(EngineTeam, SizeIsCappedAndNamesItsWorkers) {
    EngineTeam team("receive");
    team.set(40);
    EXPECT_EQ(16u, team.size());
    // Workers name themselves once they run, so the names may lag the start a little.
    EXPECT_TRUE(testing_support::eventually([] {
        auto names = thread_names();
        return names.count("receive-1") && names.count("receive-15");
    }));
    team.set(1);
    EXPECT_EQ(1u, team.size());
    team.set(3);
    // Zero still leaves a size of 1, and at that size no thread named receive-1 remains.
    team.set(0);
    EXPECT_EQ(1u, team.size());
    EXPECT_TRUE(testing_support::eventually([] { return !thread_names().count("receive-1"); }));
}

TEST(EngineTeam, RunsEveryItemOnceAndRethrowsTheFirstFailure) {
    EngineTeam team("test");
    team.set(4);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::atomic<int>> hits(37);
        team.run(hits.size(), [&](unsigned long long i) { hits[i].fetch_add(1); });
        for (auto& h : hits) ASSERT_EQ(1, h.load()) << "round " << round;
    }
    std::atomic<int> ran{0};
    try {
        team.run(50, [&](unsigned long long i) {
            ran.fetch_add(1);
            if (i == 3 || i == 30) throw std::runtime_error("item " + std::to_string(i));
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(std::string(e.what()) == "item 3" || std::string(e.what()) == "item 30") << e.what();
    }
    // A throwing item doesn't stop the others: run() gets through all 50 before it rethrows. Items
    // 3 and 30 race, so either message is accepted above, but only one arrives.
    EXPECT_EQ(50, ran.load());
    // The team keeps working after a failure.
    std::atomic<int> after{0};
    team.run(10, [&](unsigned long long) { after.fetch_add(1); });
    EXPECT_EQ(10, after.load());
}

TEST(EngineTeam, LimitsFollowProcessorsAndRate) {
    struct Case {
        unsigned g;
        double rate;
        unsigned min, max;
    };
    // At 64.8e6 the limits for g = 8 and 24 are a quarter and a half of g; for g = 1 they stay at
    // 2, and for g = 64 at 129.6e6 they stop at 8 and 16.
    for (const Case& c : std::vector<Case>{{1, 64.8e6, 2, 2},
                                           {1, 2e6, 1, 1},
                                           {2, 2e6, 1, 1},
                                           {8, 2e6, 1, 2},
                                           {32, 2e6, 1, 4},
                                           {2, 16e6, 2, 2},
                                           {8, 64.8e6, 2, 4},
                                           {24, 64.8e6, 6, 12},
                                           {64, 129.6e6, 8, 16}}) {
        TeamLimits limits = team_limits(c.g, c.rate);
        EXPECT_EQ(c.min, limits.min) << c.g << " " << c.rate;
        EXPECT_EQ(c.max, limits.max) << c.g << " " << c.rate;
    }
}

TEST(EngineTeam, SpansAreWholeChunksOfSixteen) {
    auto pairs = [](const std::vector<Span>& s) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        for (auto& x : s) out.emplace_back(x.start, x.count);
        return out;
    };
    using P = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    // An even share is 100 / 4 = 25, cut down to 16, so there are more spans than threads and the
    // last takes the remaining 4. A share under 16 is raised to 16, as with 20 / 4 = 5; no items
    // give one empty span, and 0 threads count as 1.
    EXPECT_EQ((P{{0, 16}, {16, 16}, {32, 16}, {48, 16}, {64, 16}, {80, 16}, {96, 4}}), pairs(spans(100, 4)));
    EXPECT_EQ((P{{0, 16}, {16, 4}}), pairs(spans(20, 4)));
    EXPECT_EQ((P{{0, 0}}), pairs(spans(0, 4)));
    EXPECT_EQ((P{{0, 1}}), pairs(spans(1, 4)));
    EXPECT_EQ((P{{0, 256}, {256, 256}, {512, 256}, {768, 256}}), pairs(spans(1024, 4)));
    EXPECT_EQ((P{{0, 96}, {96, 4}}), pairs(spans(100, 0)));
}
