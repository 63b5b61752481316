// The public port's pool on its own: the counts per address group and in total, and which
// holder gives way to a newcomer when the pool is full.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "support/test_support.hpp"
#include "vellix/service/slot_table.hpp"

namespace {

using P = vellix::Progress;

TEST(SlotTable, ConnectionSlotsPerGroupAndInTotal) {
    vellix::SlotTable table;
    std::vector<std::shared_ptr<vellix::Slot>> held;
    for (int i = 0; i < vellix::connections_per_group; ++i) held.push_back(table.take("198.51.100.1"));
    EXPECT_FALSE(table.take("198.51.100.1"));
    held.pop_back();
    EXPECT_TRUE(table.take("198.51.100.1"));  // returned with its last holder
    held.clear();
    EXPECT_EQ(table.in_use("198.51.100.1"), 0);
    for (int i = 0; i < vellix::connections_total; ++i) held.push_back(table.take(std::string("g").append(std::to_string(i / 20))));
    EXPECT_FALSE(table.take("fresh"));
    EXPECT_EQ(table.in_use("fresh"), 0);  // a refused group leaves no entry behind
}

struct Holder {
    const char* group;
    P progress;
    double seconds = 0;  // how long it has been at that step
};

struct Case {
    const char* what;
    std::vector<Holder> holders;                // oldest first, numbered from 0
    std::vector<std::pair<int, P>> told;        // steps told again afterwards, in order
    std::vector<const char*> newcomers;         // each makes room and takes the place (numbered on);
                                                // none: room for anyone until nobody gives way
    std::vector<int> dropped;                   // who gave way, in order
};

// Which holders a full pool lets go, in order, for newcomers: those lingering at their step
// first, then the least advanced step; of one step a group with more than a browser's connections at it, or one whose
// holders have been giving way, then the one longest at that step; a listener who has
// tuned never; a newcomer never its own address's holders.
TEST(SlotTable, TheLeastAdvancedHolderGivesWayFirst) {
    // More than a browser's connections of "b" give way to "x"; then "b" asks for room.
    std::vector<const char*> crowd_back(vellix::browser_connections + 1, "x");
    crowd_back.insert(crowd_back.end(), {"b", "c"});
    const Case cases[] = {
        {"by step", {{"a", P::served}, {"b", P::asking}, {"c", P::listening}, {"d", P::arriving}, {"e", P::leaving}},
         {}, {}, {4, 3, 1, 0}},
        {"one per address, a visitor's six the newest",
         {{"a", P::arriving}, {"b", P::arriving}, {"v", P::arriving}, {"v", P::arriving}, {"v", P::arriving},
          {"v", P::arriving}, {"v", P::arriving}, {"v", P::arriving}},
         {}, {}, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"a crowd of one address, all of it, before the oldest of others",
         {{"v", P::arriving}, {"x", P::arriving}, {"x", P::arriving}, {"x", P::arriving}, {"x", P::arriving},
          {"x", P::arriving}, {"x", P::arriving}, {"x", P::arriving}},
         {}, {}, {1, 2, 3, 4, 5, 6, 7, 0}},
        {"served keep-alives after every arrival, whatever their address",
         {{"v", P::served}, {"v", P::served}, {"v", P::served}, {"a", P::arriving}, {"b", P::asking}},
         {}, {}, {3, 4, 0, 1, 2}},
        {"told again, a step counts as the latest: the least recently used keep-alive first",
         {{"a", P::served}, {"b", P::served}}, {{0, P::served}}, {"n"}, {1}},
        {"a group whose holders have been giving way before an older holder of its step",
         {{"a", P::arriving}, {"v", P::arriving}, {"a", P::arriving}}, {}, {"n", "n"}, {0, 2}},
        {"a browser's connections make room by others, never by each other",
         {{"a", P::served}, {"b", P::served}, {"c", P::served}, {"d", P::served}}, {}, {"v", "v", "v", "v", "v"},
         {0, 1, 2, 3}},
        {"an address more of whose holders gave way than a browser's connections makes no room straight back; "
         "another still does",
         {{"a", P::served}, {"b", P::arriving}, {"b", P::arriving}, {"b", P::arriving}, {"b", P::arriving},
          {"b", P::arriving}, {"b", P::arriving}, {"b", P::arriving}, {"c", P::served}},
         {}, crowd_back, {1, 2, 3, 4, 5, 6, 7, 9}},
        {"a WebSocket untuned for seconds before a head milliseconds on its way",
         {{"a", P::asking, 3}, {"v", P::arriving, 0.01}}, {}, {"n"}, {0}},
        {"on their way, the one longest at its step: a head milliseconds old after a WebSocket that has had its hello",
         {{"a", P::asking, 0.1}, {"v", P::arriving, 0.001}, {"b", P::served, 0.05}}, {}, {"n", "n"}, {0, 2}},
        {"every step's lingerers before anyone moving, by step; a listener never",
         {{"a", P::served, 5}, {"b", P::asking, 3}, {"c", P::arriving, 0.5}, {"d", P::listening, 10}, {"e", P::arriving, 4}},
         {}, {}, {4, 1, 0, 2}},
        {"a crowd that comes back at once takes the lingerers' places, not the visitor's",
         {{"x", P::asking, 4}, {"y", P::asking, 3}, {"z", P::asking, 3}, {"v", P::arriving, 0.05}},
         {}, {"x", "y"}, {1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const double start = 1000;
        double now = start;
        vellix::SlotTable table([&now] { return now; });
        std::vector<std::shared_ptr<vellix::Slot>> slots;
        std::vector<int> dropped;
        auto take = [&](const char* group, P progress, double seconds = 0) {
            now = start - seconds;
            slots.push_back(table.take(group));
            ASSERT_TRUE(slots.back());
            slots.back()->reached(progress);
            now = start;
            int n = static_cast<int>(slots.size()) - 1;
            slots.back()->holder([&dropped, n] { dropped.push_back(n); });
        };
        for (const auto& h : c.holders) take(h.group, h.progress, h.seconds);
        for (const auto& [n, progress] : c.told) slots[static_cast<std::size_t>(n)]->reached(progress);
        if (c.newcomers.empty())
            while (table.make_room()) {
            }
        for (const char* group : c.newcomers)
            if (table.make_room(group)) take(group, P::arriving);
        EXPECT_EQ(dropped, c.dropped);
    }
}

// A connection whose slot was taken on its way to the network loop, where its holder begins,
// is not let go to make room: there is nothing to drop yet. Once begun, it is.
TEST(SlotTable, AHolderNotYetBegunIsNotLetGo) {
    vellix::SlotTable table;
    std::vector<int> dropped;
    auto on_its_way = table.take("a");
    auto begun = table.take("b");
    begun->holder([&] { dropped.push_back(1); });
    EXPECT_TRUE(table.make_room("c"));
    EXPECT_FALSE(table.make_room("c"));
    on_its_way->holder([&] { dropped.push_back(0); });
    EXPECT_TRUE(table.make_room("c"));
    EXPECT_EQ(dropped, (std::vector<int>{1, 0}));
}

// The pool says once that a crowd has gone (most of what it held, and more than a handful),
// and not for a page's connections coming and going.
TEST(SlotTable, SaysOnceThatACrowdHasGone) {
    struct Step {
        int held;      // connections held now
        bool emptied;  // what the pool says then
    };
    const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
        {"a crowd comes and goes", {{200, false}, {40, true}, {0, false}}},
        {"it goes bit by bit", {{200, false}, {120, false}, {50, true}, {50, false}}},
        {"a browser's connections", {{6, false}, {0, false}, {50, false}, {0, false}}},
        {"a crowd again after the first", {{300, false}, {0, true}, {100, false}, {10, true}}},
    };
    for (const auto& [what, steps] : cases) {
        SCOPED_TRACE(what);
        vellix::SlotTable table;
        std::vector<std::shared_ptr<vellix::Slot>> held;
        for (const auto& step : steps) {
            while (static_cast<int>(held.size()) < step.held) held.push_back(table.take(std::string("g").append(std::to_string(held.size() / 20))));
            held.resize(static_cast<std::size_t>(step.held));
            EXPECT_EQ(table.emptied(), step.emptied) << step.held;
        }
    }
}

// A client that takes nothing of what it was sent gives way before anyone still on its way,
// listeners included; one that reads is not taken for it.
TEST(SlotTable, AClientThatTakesNothingGivesWayFirst) {
    auto pair = [](int receive_buffer) {
        int listening = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        ::bind(listening, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listening, 1);
        ::getsockname(listening, reinterpret_cast<sockaddr*>(&a), &size);
        int client = ::socket(AF_INET, SOCK_STREAM, 0);
        ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int server = ::accept(listening, nullptr, nullptr);
        ::close(listening);
        return std::pair{server, client};
    };
    auto [server, client] = pair(2048);
    std::string bytes(1 << 20, 'x');
    ASSERT_EQ(::fcntl(server, F_SETFL, O_NONBLOCK), 0);
    ASSERT_GT(::send(server, bytes.data(), bytes.size(), MSG_NOSIGNAL), 0);
    EXPECT_TRUE(testing_support::eventually([&] { return vellix::takes_nothing(server); }));
    auto [reading_server, reader] = pair(0);
    ASSERT_EQ(::send(reading_server, "hello", 5, MSG_NOSIGNAL), 5);
    EXPECT_FALSE(vellix::takes_nothing(reading_server));

    vellix::SlotTable table;
    std::vector<int> dropped;
    auto arriving = table.take("a", false, -1);
    auto reads = table.take("b", false, reading_server);
    auto stalled = table.take("c", false, server);
    reads->reached(P::asking);
    stalled->reached(P::listening);
    arriving->holder([&] { dropped.push_back(0); });
    reads->holder([&] { dropped.push_back(1); });
    stalled->holder([&] { dropped.push_back(2); });
    while (table.make_room()) {
    }
    EXPECT_EQ(dropped, (std::vector<int>{2, 0, 1}));
    for (int fd : {server, client, reading_server, reader}) ::close(fd);
}

}  // namespace
