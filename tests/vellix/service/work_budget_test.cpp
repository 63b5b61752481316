// What an outside peer may make the public port do, on a clock of the test's own: every
// kind of work is charged to the address group and to the networks above it, so that a
// flood spread over the groups of one /56, one /48 or one /24 gets a few groups' budget,
// one group's flood never uses up another's, and a newcomer's page load gets in whatever
// recorded hellos others send.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vellix/service/folded_log.hpp"
#include "vellix/service/work_budget.hpp"

namespace {

using vellix::Budget;
using vellix::Budgets;
using vellix::Rate;
using vellix::Work;
using vellix::WorkBudget;

// Groups of one kind of spread, as address_group names them.
struct Spread {
    const char* what;
    std::vector<std::string> groups;
};

std::string hex(int n) {
    char text[8];
    std::snprintf(text, sizeof text, "%x", n);
    return text;
}

std::vector<Spread> spreads() {
    std::vector<Spread> all{{"one group", {"2001:db8:1:100::/64"}},
                            {"the /64s of one /56", {}},
                            {"300 /64s across one /48", {}},
                            {"300 IPv4 addresses across three /24s", {}},
                            {"300 IPv4 addresses, each in its own /24", {}}};
    for (int i = 0; i < 256; ++i) all[1].groups.push_back("2001:db8:2:" + hex(0x300 + i) + "::/64");
    for (int i = 0; i < 300; ++i) all[2].groups.push_back("2001:db8:3:" + hex(i * 217) + "::/64");
    for (int i = 0; i < 300; ++i)
        all[3].groups.push_back("198.51." + std::to_string(100 + i % 3) + "." +
                                std::to_string(i / 3 + 1));
    for (int i = 0; i < 300; ++i)
        all[4].groups.push_back("10." + std::to_string(i / 200) + "." + std::to_string(i % 200) +
                                ".9");
    return all;
}

// The most a spread may do in `seconds` from full buckets: each group's, held to what each
// network above them allows.
double most_for(const Budget& b, const Spread& s, double seconds) {
    auto within = [seconds](const Rate& r) { return r.burst + r.per_second * seconds; };
    std::map<std::string, double> networks, sites;
    for (const auto& g : s.groups) {
        auto above = vellix::networks_of(g);
        networks[above.at(1)] += within(b.group);
        if (above.size() > 2) sites[above.at(2)];
    }
    double most = 0;
    for (auto& [network, sum] : networks) {
        sum = std::min(sum, within(b.network));
        auto above = vellix::networks_of(network.substr(0, network.find('/')) + "/64");
        if (above.size() > 2)
            sites[above.at(2)] += sum;
        else
            most += sum;
    }
    for (const auto& [site, sum] : sites) most += std::min(sum, within(b.site));
    return most;
}

TEST(WorkBudget, NetworksAboveAGroupAreItsSlash24OrItsSlash56AndSlash48) {
    EXPECT_EQ(vellix::networks_of("192.0.2.7"),
              (std::vector<std::string>{"192.0.2.7", "192.0.2.0/24"}));
    EXPECT_EQ(vellix::networks_of("2001:db8:1:2ff::/64"),
              (std::vector<std::string>{"2001:db8:1:2ff::/64", "2001:db8:1:200::/56",
                                        "2001:db8:1::/48"}));
    EXPECT_EQ(vellix::networks_of("0.0.0.0"), (std::vector<std::string>{"0.0.0.0", "0.0.0.0/24"}));
    EXPECT_EQ(vellix::networks_of("not an address"), (std::vector<std::string>{"not an address"}));
}

// Every kind of work, from every spread, as fast as it is asked for over ten seconds: what
// is taken stays within the group's budget and that of every network its groups share,
// while a group of another network still gets its whole burst.
TEST(WorkBudget, EveryKindOfWorkIsHeldToTheBudgetOfEachLevel) {
    const Budgets table;
    const Work kinds[] = {Work::connection,  Work::handshake,       Work::standing,
                          Work::tls_message, Work::websocket_bytes, Work::websocket_message,
                          Work::peer,        Work::log_line};
    for (Work kind : kinds)
        for (const auto& s : spreads()) {
            SCOPED_TRACE(std::string(s.what) + ", work " + std::to_string(static_cast<int>(kind)));
            WorkBudget budget(table);
            const double start = 100, seconds = 10, step = 0.01;
            double taken = 0;
            std::size_t next = 0;
            for (double t = start; t <= start + seconds; t += step)
                for (int ask = 0; ask < 20; ++ask)
                    taken += budget.take(kind, s.groups[next++ % s.groups.size()], t);
            EXPECT_LE(taken, most_for(table.of(kind), s, seconds));
            EXPECT_GE(taken, std::min(most_for(table.of(kind), s, 0), 20.0 * seconds / step));
            int other = 0;
            while (other < 100000 && budget.take(kind, "203.0.113.5", start + seconds)) ++other;
            EXPECT_EQ(other, static_cast<int>(table.of(kind).group.burst));
        }
}

// Work already done is charged whatever is left, and its connection waits until every level
// is out of debt: the wait grows with what the spread asked for, and is never longer than a
// burst takes to fill.
TEST(WorkBudget, ChargedWorkMakesItsConnectionWaitUntilEveryLevelIsOutOfDebt) {
    Budgets table;
    table.websocket_bytes = vellix::spread({100, 200}, 4, 8);
    for (const auto& s : spreads()) {
        SCOPED_TRACE(s.what);
        WorkBudget budget(table);
        double wait = 0;
        for (int i = 0; i < 2000; ++i)
            wait = budget.charge(Work::websocket_bytes,
                                 s.groups[static_cast<std::size_t>(i) % s.groups.size()], 100, 50);
        const Rate& group = table.websocket_bytes.group;  // each level's burst lasts as long
        EXPECT_GT(wait, 0);
        EXPECT_LE(wait, group.burst / group.per_second + 1e-9);
        EXPECT_EQ(budget.charge(Work::websocket_bytes, "203.0.113.9", 10, 50), 0);
    }
}

// A page load: six handshakes at once, each finished; true when all six were let in.
bool page_load(WorkBudget& budget, const std::string& group, double now) {
    int in = 0;
    for (int i = 0; i < 6; ++i)
        if (budget.handshake(group, now)) {
            budget.handshake_finished(group, now);
            ++in;
        }
    return in == 6;
}

// Recorded hellos that never finish, round-robin over a spread at `rate` a second for 20 s,
// with a visitor's page load every second from the tenth on, from one of two addresses in
// turn: how many of the ten loads got in.
int newcomers_in(const std::vector<std::string>& groups, double rate) {
    WorkBudget budget;
    const double start = 1000;
    int in = 0;
    std::size_t next = 0;
    for (int tick = 0; tick < static_cast<int>(20 * rate); ++tick) {
        double now = start + tick / rate;
        budget.handshake(groups[next++ % groups.size()], now);
        if (tick % static_cast<int>(rate) == 0 && tick >= 10 * rate)
            in += page_load(budget, "192.0.2." + std::to_string(tick / static_cast<int>(rate) % 2),
                            now);
    }
    return in;
}

// A group's standing follows its tries, refused ones too, and what it finished: hellos that
// are all refused, or all served and never finished, lose it, while a visitor whose
// handshakes finish keeps it and is let in past them, from whatever spread and at whatever
// rate they come.
TEST(WorkBudget, RecordedHellosFromAnySpreadLeaveAVisitorsPageLoadIn) {
    for (const auto& s : spreads())
        for (double rate : {240.0, 1000.0, 5000.0}) {
            SCOPED_TRACE(std::string(s.what) + " at " + std::to_string(rate) + " a second");
            EXPECT_EQ(newcomers_in(s.groups, rate), 10);
        }
    // However many groups the hellos are spread over.
    for (int groups : {20, 50, 100, 150, 200, 300}) {
        std::vector<std::string> spread;
        for (int i = 0; i < groups; ++i) spread.push_back("172.16." + std::to_string(i) + ".1");
        SCOPED_TRACE(std::to_string(groups) + " groups");
        EXPECT_EQ(newcomers_in(spread, 1000), 10);
    }
}

// Handshakes of everyone together stay within their total however many groups share it,
// and those of groups that lost their standing within their smaller share of it.
TEST(WorkBudget, HandshakesOfEveryoneTogetherStayWithinTheirTotal) {
    const Budgets table;
    const double start = 50, seconds = 10;
    auto within = [&](const Rate& r) { return r.burst + r.per_second * seconds; };
    for (bool finished : {true, false}) {
        SCOPED_TRACE(finished ? "handshakes that finish" : "hellos that never finish");
        WorkBudget budget(table);
        int started = 0;
        for (int step = 0; step < 300; ++step)
            for (int g = 0; g < 60; ++g) {
                std::string group = "198.51." + std::to_string(g) + ".1";
                double now = start + step * seconds / 300;
                if (!budget.handshake(group, now)) continue;
                ++started;
                if (finished) budget.handshake_finished(group, now);
            }
        EXPECT_LE(started, within(table.all_handshakes));
        if (!finished) {  // a page load's worth from each group, then their share
            EXPECT_LE(started, 60 * 7 + within(table.handshakes_without_standing));
        }
    }
}

// A group whose connection broke the rules waits as long as its whole burst takes to fill
// again, while others come in as before.
TEST(WorkBudget, AGroupThatBrokeTheRulesWaitsBeforeItMayConnectAgain) {
    WorkBudget budget;
    const Rate& rate = budget.table().connections.group;
    double now = 10;
    const double wait = rate.burst / rate.per_second;
    ASSERT_TRUE(budget.connection("192.0.2.9", now));
    budget.broke_rules("192.0.2.9", now);
    EXPECT_TRUE(budget.connection("192.0.2.7", now + 0.5 * wait));
    EXPECT_FALSE(budget.connection("192.0.2.9", now + 0.9 * wait));
    EXPECT_TRUE(budget.connection("192.0.2.9", now + 1.01 * wait));
}

// A flood from ever new addresses leaves behind only the groups and networks whose buckets
// are not full again.
TEST(WorkBudget, GroupsAreForgottenOnceTheirBucketsAreFullAgain) {
    WorkBudget budget;
    for (int i = 0; i < 5000; ++i)
        budget.connection("2001:db8:" + hex(i) + "::/64", 100 + i * 1e-4);
    EXPECT_GT(budget.remembered(), 4000u);
    budget.connection("192.0.2.2", 200);  // long after the flood: its buckets are full again
    EXPECT_EQ(budget.remembered(), 2u);
}

// The table the budget is made with is the one it keeps to.
TEST(WorkBudget, TheTableItIsMadeWithSetsEveryBudget) {
    Budgets table;
    table.connections = vellix::spread({1, 3});
    WorkBudget budget(table);
    int in = 0;
    while (in < 100 && budget.connection("192.0.2.1", 5)) ++in;
    EXPECT_EQ(in, 3);
}

// Log lines about outside peers past their budget are counted instead, and told once their
// minute is over in one line for each of the first networks and one for the rest, with
// every line counted, from whatever spread they come.
TEST(FoldedLog, LinesPastTheirBudgetAreCountedAndToldOnceAMinute) {
    for (const auto& s : spreads()) {
        SCOPED_TRACE(s.what);
        WorkBudget budget;
        vellix::FoldedLog log(budget);
        const double start = 100, seconds = 10;
        long written = 0, asked = 0;
        std::size_t next = 0;
        for (double t = start; t < start + seconds; t += 0.01, ++asked)
            written += !log.line(s.groups[next++ % s.groups.size()], "listener 7 left", t).empty();
        const Rate& all = budget.table().all_log_lines;
        EXPECT_LE(written, std::min(most_for(budget.table().log_lines, s, seconds),
                                    all.burst + all.per_second * seconds));
        EXPECT_TRUE(log.due(start + seconds).empty());  // its minute is not over
        auto told = log.due(start + 61);
        EXPECT_LE(told.size(), vellix::FoldedLog::told_networks + 1);
        long counted = 0;
        for (const auto& line : told) counted += std::stol(line);
        EXPECT_EQ(counted, asked - written);
        EXPECT_NE(told.at(0).find("listener 7 left"), std::string::npos) << told.at(0);
        EXPECT_TRUE(log.due(start + 200).empty());
    }
}

}  // namespace
