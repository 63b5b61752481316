// What one address group may start on the public port each second, on a clock of the
// test's own: page loads fit, floods get a trickle, one group's flood never uses up
// another's, and the handshakes of everyone together stay within their total.
#include <gtest/gtest.h>

#include <string>

#include "vellix/service/arrivals.hpp"

namespace {

using vellix::ArrivalBudget;

// How many in a row the budget lets `group` start at `now`, trying up to `most`.
template <class Start>
int allowed_in_a_row(Start start, const std::string& group, double now, int most = 1000) {
    int n = 0;
    while (n < most && start(group, now)) ++n;
    return n;
}

TEST(ArrivalBudget, EachGroupHasItsBurstThenItsRate) {
    struct Case {
        const char* what;
        bool (ArrivalBudget::*start)(const std::string&, double);
        ArrivalBudget::Rate rate;
    } cases[] = {
        {"connections", &ArrivalBudget::connection, ArrivalBudget::connections},
        {"handshakes", &ArrivalBudget::handshake, ArrivalBudget::handshakes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ArrivalBudget budget;
        auto start = [&](const std::string& group, double now) { return (budget.*c.start)(group, now); };
        EXPECT_EQ(allowed_in_a_row(start, "192.0.2.1", 100), static_cast<int>(c.rate.burst));
        // Another address is not held back by the first one's flood.
        EXPECT_EQ(allowed_in_a_row(start, "192.0.2.2", 100), static_cast<int>(c.rate.burst));
        // One second later the flooder has one second's worth again, and no more.
        EXPECT_EQ(allowed_in_a_row(start, "192.0.2.1", 101), static_cast<int>(c.rate.per_second));
        // A quiet while fills it up to its burst, never beyond.
        EXPECT_EQ(allowed_in_a_row(start, "192.0.2.1", 1000), static_cast<int>(c.rate.burst));
        // A clock that steps back gives nothing away.
        EXPECT_FALSE(start("192.0.2.1", 900));
    }
}

// Many groups, each within its own rate but together past the total: once the total runs
// low, those that started more than a page load's handshakes lately wait, and a newcomer's
// page load still gets in; nobody gets more than the total.
TEST(ArrivalBudget, HandshakesOfEveryoneTogetherStayWithinTheirTotal) {
    ArrivalBudget budget;
    const auto& all = ArrivalBudget::all_handshakes;
    const int groups = 60, per_second = 3;  // 180 a second asked for, each group under its own rate
    static_assert(per_second < ArrivalBudget::handshakes.per_second);
    const int steps = 10 * per_second;
    const double start = 50, now = start + (steps - 1.0) / per_second;  // the crowd's last step
    int started = 0;
    for (int step = 0; step < steps; ++step)
        for (int g = 0; g < groups; ++g)
            started += budget.handshake("198.51.100." + std::to_string(g), start + step / double(per_second));
    EXPECT_LE(started, all.burst + all.per_second * (now - start));
    int newcomer = 0;
    for (int i = 0; i < ArrivalBudget::page_loads.burst; ++i) newcomer += budget.handshake("203.0.113.1", now);
    EXPECT_EQ(newcomer, static_cast<int>(ArrivalBudget::page_loads.burst));
    EXPECT_FALSE(budget.handshake("198.51.100.1", now));  // one of the crowd, with budget of its own left
    // Newcomers take what is left of the total, and then nobody gets in until it fills again.
    int more = 0;
    while (budget.handshake("203.0.113." + std::to_string(more + 2), now)) ++more;
    EXPECT_GT(more, 0);
    EXPECT_FALSE(budget.handshake("203.0.113.250", now));
    EXPECT_TRUE(budget.handshake("203.0.113.250", now + 1));
}

// A group whose connection broke the rules waits as long as its whole burst takes to fill
// again, while others come in as before.
TEST(ArrivalBudget, AGroupThatBrokeTheRulesWaitsBeforeItMayConnectAgain) {
    ArrivalBudget budget;
    const auto& rate = ArrivalBudget::connections;
    double now = 10;
    const double wait = rate.burst / rate.per_second;
    ASSERT_TRUE(budget.connection("192.0.2.9", now));
    budget.broke_rules("192.0.2.9", now);
    EXPECT_TRUE(budget.connection("192.0.2.7", now + 0.5 * wait));
    EXPECT_FALSE(budget.connection("192.0.2.9", now + 0.9 * wait));
    EXPECT_TRUE(budget.connection("192.0.2.9", now + 1.01 * wait));
}

// A flood from ever new addresses (each IPv6 /64 is a group) leaves behind only the groups
// whose buckets are not full again.
TEST(ArrivalBudget, GroupsAreForgottenOnceTheirBucketsAreFullAgain) {
    ArrivalBudget budget;
    for (int i = 0; i < 5000; ++i) budget.connection("2001:db8:" + std::to_string(i) + "::/64", 100 + i * 1e-4);
    EXPECT_GT(budget.remembered(), 4000u);
    budget.handshake("2001:db8:ffff::/64", 200);  // started long after the flood: the flood's groups are full again
    EXPECT_EQ(budget.remembered(), 1u);
    budget.broke_rules("192.0.2.1", 200);
    budget.connection("192.0.2.2", 201.5);
    // The handshaker's buckets are full again; the group that broke the rules is still waiting.
    EXPECT_EQ(budget.remembered(), 2u);
}

}  // namespace
