// Listener sessions in one process: admission and its refusals, the listener's
// messages, the time limits on a clock the test moves, and what the broker sends on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <ctime>

#include "platform/version.hpp"
#include "support/test_support.hpp"
#include "tests/vellix/service/fresh_settings.hpp"
#include "tests/vellix/service/recording_session.hpp"
#include "vellix/common/link.hpp"
#include "vellix/service/broker_link.hpp"
#include "vellix/service/sessions.hpp"
#include "vellix/service/settings.hpp"
#include "vellix/service/state.hpp"
#include "vellix/service/watcher.hpp"

namespace json = boost::json;

namespace {

using vellix_test::Recording;

struct Sessions : ::testing::Test {
    testing_support::TempDir dir;
    double now = 1000;
    void SetUp() override {
        vellix_test::fresh_settings(dir);
        vellix_test::service().clock.set([this] { return now; });
        vellix_test::service().sessions.reset();
    }
    void TearDown() override {
        vellix_test::service().clock.set(nullptr);
        vellix_test::service().sessions.reset();
    }
    void set(const char* document) {
        vellix_test::service().settings.change([&](vellix::ServiceSettings s) {
            vellix::merge(s, json::parse(document).as_object());
            return s;
        });
    }
    std::shared_ptr<Recording> join(const std::string& address, bool local = false) {
        auto s = std::make_shared<Recording>(address, local);
        s->opened();
        return s;
    }
};

TEST_F(Sessions, AdmissionRefusesInOrderAndClosesTheRefused) {
    set(R"({"listeners":{"max":1}})");
    auto first = join("192.0.2.1");
    EXPECT_EQ(first->number, 1);
    EXPECT_EQ(first->of_kind("hello").size(), 1u);
    EXPECT_EQ(first->of_kind("hello")[0].at("software"), vellix::software_text().c_str());
    first->handle(R"({"t":"tune","f":7074000,"mode":"USB","bw":2800})");  // a listener's place is taken when it tunes
    auto second = join("192.0.2.2");
    ASSERT_EQ(second->of_kind("refused").size(), 1u);
    EXPECT_EQ(second->of_kind("refused")[0].at("why"), "full");
    EXPECT_EQ(second->of_kind("refused")[0].at("text"), "All 1 listener places are taken. Try again in a little while.");
    EXPECT_TRUE(second->ended);
    EXPECT_EQ(second->number, 0);
}

// Each receiver of the broker takes so many listeners; admission stops there, below the
// settings' limit, and says the true number.
TEST_F(Sessions, AdmissionStopsAtTheReceiversPlaces) {
    set(R"({"listeners":{"max":10}})");
    auto station = [](const char* receivers) {
        vellix_test::service().broker.frame(vellix::frame_text, std::string(R"({"t":"station","receivers":)") + receivers + "}", false);
    };
    station(R"([{"lo":7e6,"hi":7.3e6,"places":1},{"lo":14e6,"hi":14.3e6,"places":1}])");
    auto a = join("192.0.2.1"), b = join("192.0.2.2");
    a->handle(R"({"t":"tune","f":7074000,"mode":"USB","bw":2800})");
    b->handle(R"({"t":"tune","f":7074000,"mode":"USB","bw":2800})");
    auto c = join("192.0.2.3");
    EXPECT_EQ(b->number, 2);
    ASSERT_EQ(c->of_kind("refused").size(), 1u);
    EXPECT_EQ(c->of_kind("refused")[0].at("text"), "All 2 listener places are taken. Try again in a little while.");
    station(R"([{"lo":7e6,"hi":7.3e6,"places":0}])");
    auto d = join("192.0.2.4");
    ASSERT_EQ(d->of_kind("refused").size(), 1u);
    EXPECT_EQ(d->of_kind("refused")[0].at("why"), "full");
    EXPECT_EQ(d->of_kind("refused")[0].at("text"),
              "The station's receivers have no room for listeners right now. Try again in a little while.");
    // A broker that does not say (or no broker): the settings' limit alone.
    station(R"([{"lo":7e6,"hi":7.3e6}])");
    EXPECT_GT(join("192.0.2.5")->number, 0);
    station("[]");
}

// A place is held by a listener who tuned, and only by one: a session that has not tuned
// holds none, and five seconds after the station's receivers were there to tune to it is
// closed. While the station has no receivers nobody can tune, and nobody is closed for it.
TEST_F(Sessions, OnlyATunedListenerHoldsAPlace) {
    set(R"({"listeners":{"max":2,"idle_minutes":60}})");
    auto station = [](const char* receivers) {
        vellix_test::service().broker.frame(vellix::frame_text, std::string(R"({"t":"station","receivers":)") + receivers + "}", false);
    };
    const std::string tune = R"({"t":"tune","f":7074000,"mode":"USB","bw":2800})";
    const char* untuned = "Stopped: this page did not tune to the station in time. Reload the page to listen again.";
    const char* all_taken = "All 2 listener places are taken. Try again in a little while.";
    auto waiting = join("192.0.2.1");  // no receivers yet: nobody can tune
    now += 30;
    vellix::watch_round(vellix_test::service());
    EXPECT_FALSE(waiting->ended);
    station(R"([{"lo":7e6,"hi":7.3e6}])");
    // Sessions that never tune take no place: however many, a listener still gets one.
    std::vector<std::shared_ptr<Recording>> silent;
    for (int i = 0; i < 4; ++i) silent.push_back(join("198.51.100." + std::to_string(i + 1)));
    auto first = join("192.0.2.2");
    ASSERT_GT(first->number, 0);
    first->handle(tune);
    EXPECT_TRUE(first->of_kind("refused").empty());
    auto second = join("192.0.2.3");
    second->handle(tune);
    EXPECT_TRUE(second->of_kind("refused").empty());
    // Both places held by listeners: a newcomer is told at once, and one that waited
    // untuned is told when it tunes.
    auto third = join("192.0.2.4");
    ASSERT_EQ(third->of_kind("refused").size(), 1u);
    EXPECT_EQ(third->of_kind("refused")[0].at("text"), all_taken);
    silent[0]->handle(tune);
    EXPECT_TRUE(silent[0]->ended);
    ASSERT_EQ(silent[0]->of_kind("refused").size(), 1u);
    EXPECT_EQ(silent[0]->of_kind("refused")[0].at("why"), "full");
    EXPECT_EQ(silent[0]->of_kind("refused")[0].at("text"), all_taken);
    // Those that never tune are closed by the watcher; the listeners stay.
    now += 5;
    vellix::watch_round(vellix_test::service());
    for (const auto& s : {waiting, silent[1], silent[2], silent[3]}) {
        EXPECT_TRUE(s->ended);
        EXPECT_EQ(s->of_kind("refused").at(0).at("text"), untuned);
    }
    EXPECT_FALSE(first->ended);
    EXPECT_FALSE(second->ended);
    station("[]");
}

// Without a broker to apply them, the listener's requests are kept, and it is told so: its
// tune and whether it listens, as a broker will have them.
TEST_F(Sessions, RequestsWithoutABrokerAreAnsweredWithWhatIsKnown) {
    auto s = join("192.0.2.1");
    s->handle(R"({"t":"listen","on":true,"codec":"opus"})");
    EXPECT_TRUE(s->of_kind("state").empty());  // nothing tuned yet, nothing to say
    s->handle(R"({"t":"tune","f":7074000,"mode":"USB","bw":2800})");
    ASSERT_EQ(s->of_kind("state").size(), 1u);
    EXPECT_EQ(json::serialize(s->of_kind("state")[0]),
              R"({"t":"state","f":7.074E6,"mode":"USB","bw":2.8E3,"low":0E0,"listening":true,"rate":12000})");
}

TEST_F(Sessions, OneSlash64CountsAsOneAddress) {
    auto a = join("2001:db8:1:2::a");
    auto b = join("2001:db8:1:2:ffff::b");
    auto c = join("2001:db8:1:2::c");
    ASSERT_EQ(c->of_kind("refused").size(), 1u);
    EXPECT_EQ(c->of_kind("refused")[0].at("text"), "This address is already listening 2 times.");
    EXPECT_TRUE(join("2001:db8:1:3::a")->of_kind("refused").empty());
}

TEST_F(Sessions, SharingOffLetsOnlyTheStationsOwnPageInAndBansHoldEverywhere) {
    set(R"({"sharing":false,"access":{"banned":["127.0.0.0/8"]}})");
    EXPECT_EQ(join("192.0.2.1")->of_kind("refused").at(0).at("why"), "off");
    EXPECT_EQ(join("127.0.0.1", true)->of_kind("refused").at(0).at("why"), "banned");
    set(R"({"access":{"banned":[]}})");
    EXPECT_TRUE(join("127.0.0.1", true)->of_kind("refused").empty());
}

TEST_F(Sessions, NumbersWrapAfter60000AndSkipThoseInUse) {
    auto one = join("192.0.2.1");
    EXPECT_EQ(one->number, 1);
    vellix_test::service().sessions.number_from(60000);
    EXPECT_EQ(join("192.0.2.2")->number, 60000);
    EXPECT_EQ(join("192.0.2.3")->number, 2);  // 1 is still listening
}

// Joins and departures in a burst are told to every listener together: each one's last
// "station" message holds the count after the burst, and a joiner's "hello" counts it in.
TEST_F(Sessions, EveryListenerEndsWithTheCountAfterABurst) {
    set(R"({"listeners":{"max":40,"per_address":40}})");
    auto last_count = [](const std::shared_ptr<Recording>& s) {
        auto told = s->of_kind("station");
        return told.empty() ? -1 : static_cast<int>(told.back().at("listeners").to_number<std::uint64_t>());
    };
    std::vector<std::shared_ptr<Recording>> in;
    for (int i = 0; i < 30; ++i) {
        in.push_back(join("192.0.2." + std::to_string(i + 1)));
        EXPECT_EQ(in.back()->of_kind("hello").at(0).at("listeners").to_number<std::uint64_t>(), static_cast<std::uint64_t>(i + 1));
    }
    EXPECT_TRUE(testing_support::eventually([&] {
        return std::all_of(in.begin(), in.end(), [&](const auto& s) { return last_count(s) == 30; });
    }));
    for (int i = 0; i < 20; ++i) in[i]->gone_now();
    EXPECT_TRUE(testing_support::eventually([&] {
        return std::all_of(in.begin() + 20, in.end(), [&](const auto& s) { return last_count(s) == 10; });
    }));
}

TEST_F(Sessions, RequestsAreCheckedClampedAndKept) {
    auto s = join("192.0.2.1");
    s->handle(R"({"t":"tune","f":500,"mode":"USB","bw":300000})");
    EXPECT_EQ(json::serialize(s->tune), R"({"t":"tune","f":1E3,"mode":"USB","bw":2.5E5,"low":0E0,"l":1})");
    s->handle(R"({"t":"tune","f":7000000,"mode":"USB"})");  // no bw: dropped
    EXPECT_EQ(s->tune.at("f").as_double(), 1000);
    s->handle(R"({"t":"tune","f":7000000,"mode":"FM","bw":10000})");
    ASSERT_EQ(s->of_kind("refused").size(), 1u);
    EXPECT_EQ(s->of_kind("refused")[0].at("text"), "FM is not available on this station.");
    s->handle(R"({"t":"listen","codec":"mp3"})");
    EXPECT_EQ(json::serialize(s->listen), R"({"t":"listen","on":false,"codec":"pcm","l":1})");
    s->handle(R"({"t":"view","lo":7e6,"hi":7.2e6,"bins":100.7,"rate":50})");
    EXPECT_EQ(s->view.at("bins").as_double(), 100);
    EXPECT_EQ(s->view.at("rate").as_double(), 20);
    std::string padded = R"({"t":"tune","f":2000,"mode":"USB","bw":3000,"x":")" + std::string(560, 'x') + "\"}";
    ASSERT_GT(padded.size(), 600u);
    s->handle(padded);
    EXPECT_EQ(s->tune.at("f").as_double(), 1000);  // too long: dropped
}

TEST_F(Sessions, TheFortyFirstMessageInASecondIsDropped) {
    auto s = join("192.0.2.1");
    now = 2000.1;
    for (int i = 1; i <= 41; ++i)
        s->handle(R"({"t":"tune","f":)" + std::to_string(1000000 + i) + R"(,"mode":"USB","bw":3000})");
    EXPECT_EQ(s->tune.at("f").as_double(), 1000040);
    now = 2001.0;
    s->handle(R"({"t":"tune","f":1000041,"mode":"USB","bw":3000})");
    EXPECT_EQ(s->tune.at("f").as_double(), 1000041);
}

TEST_F(Sessions, SessionTimeNoticeEndAndCooldown) {
    auto s = join("192.0.2.7");
    now += 59 * 60 + 1;
    s->handle(R"({"t":"here"})");
    vellix::watch_round(vellix_test::service());
    ASSERT_EQ(s->of_kind("notice").size(), 1u);
    EXPECT_EQ(s->of_kind("notice")[0].at("text"), "One minute left of your 60-minute session.");
    now += 60;
    s->handle(R"({"t":"here"})");
    vellix::watch_round(vellix_test::service());
    ASSERT_EQ(s->of_kind("refused").size(), 1u);
    EXPECT_EQ(s->of_kind("refused")[0].at("text"),
              "Your 60-minute session has ended. You can listen again in 10 minutes.");
    EXPECT_TRUE(s->ended);
    auto again = join("192.0.2.7");
    EXPECT_EQ(again->of_kind("refused").at(0).at("text"),
              "Your session time is used up. You can listen again in 10 minutes.");
    now += 600.5;
    vellix::watch_round(vellix_test::service());  // the cooldown has passed and is pruned
    EXPECT_TRUE(join("192.0.2.7")->of_kind("refused").empty());
}

TEST_F(Sessions, TheStationsOwnPageHasNoSessionLimit) {
    auto s = join("127.0.0.1", true);
    now += 3 * 3600;
    s->handle(R"({"t":"here"})");
    vellix::watch_round(vellix_test::service());
    EXPECT_TRUE(s->of_kind("notice").empty());
    EXPECT_FALSE(s->ended);
}

TEST_F(Sessions, AnIdleListenerIsAskedThenStopped) {
    set(R"({"listeners":{"idle_minutes":1,"session_minutes":0}})");
    auto s = join("192.0.2.1");
    now += 61;
    vellix::watch_round(vellix_test::service());
    ASSERT_EQ(s->of_kind("ask").size(), 1u);
    EXPECT_EQ(json::serialize(s->of_kind("ask")[0]), R"({"t":"ask","seconds":60})");
    now += 61;
    vellix::watch_round(vellix_test::service());
    EXPECT_EQ(s->of_kind("refused").at(0).at("why"), "idle");
    EXPECT_EQ(s->of_kind("refused").at(0).at("text"),
              "Stopped: nobody answered “Still listening?”. Reload the page to listen again.");
    // Its place is not taken again at once: the cooldown of a session whose time ran out.
    EXPECT_EQ(join("192.0.2.1")->of_kind("refused").at(0).at("text"),
              "Your session time is used up. You can listen again in 10 minutes.");
    EXPECT_TRUE(join("192.0.2.2")->of_kind("refused").empty());
}

// Only the listener answers the question: a page that merely changed size asks the same
// span again, and a page setting up its direct connection talks on its own.
TEST_F(Sessions, OnlyTheListenersOwnActAnswersTheQuestion) {
    set(R"({"listeners":{"idle_minutes":1,"session_minutes":0}})");
    const std::string view = R"({"t":"view","lo":7000000,"hi":7200000,"bins":800,"rate":10})";
    struct Case {
        const char* what;
        std::string message;  // sent after the question
        bool stopped;
    } cases[] = {
        {"the display resized", R"({"t":"view","lo":7000000,"hi":7200000,"bins":400,"rate":10})", true},
        {"connection set-up", R"({"t":"rtc","candidate":"x","mid":"0"})", true},
        {"the page moved its view by itself", R"({"t":"view","lo":7100000,"hi":7300000,"bins":400,"rate":10,"by":"page"})",
         true},
        {"the page tuned by itself", R"({"t":"tune","f":7074000,"mode":"USB","bw":2800,"by":"page"})", true},
        {"the view moved", R"({"t":"view","lo":7100000,"hi":7300000,"bins":400,"rate":10})", false},
        {"the answer", R"({"t":"here"})", false},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = join("192.0.2." + std::to_string(++number));
        s->handle(view);
        now += 61;
        vellix::watch_round(vellix_test::service());
        ASSERT_EQ(s->of_kind("ask").size(), 1u);
        now += 1;
        s->handle(c.message);
        now += 60;
        vellix::watch_round(vellix_test::service());
        EXPECT_EQ(s->ended, c.stopped);
        if (c.stopped) {
            EXPECT_EQ(s->of_kind("refused").at(0).at("why"), "idle");
        }
        s->end();
    }
}

TEST_F(Sessions, ABanEndsSessionsAlreadyIn) {
    auto s = join("192.0.2.9");
    set(R"({"access":{"banned":["192.0.2.0/24"]}})");
    vellix::watch_round(vellix_test::service());
    EXPECT_EQ(s->of_kind("refused").at(0).at("why"), "banned");
    EXPECT_TRUE(s->ended);
}

// The station message is made on a thread of its own while the owner may save settings:
// it must read one version of them throughout.
TEST_F(Sessions, TheStationMessageReadsSettingsThatChangeMeanwhile) {
    std::atomic<bool> saved{false};
    std::jthread saver([&] {
        for (int i = 0; i < 400; ++i)
            set(i % 2 ? R"({"content":{"modes":["USB","LSB","CW","AM","FM","FM-W"]}})" : R"({"content":{"modes":["AM"]}})");
        saved = true;
    });
    while (!saved) {
        auto modes = vellix::modes_offered(vellix_test::service());
        ASSERT_FALSE(modes.empty());
        for (const auto& m : modes) ASSERT_LE(m.size(), 4u);
    }
}

TEST_F(Sessions, BrokerSpotsAreCheckedKeptAndGivenToNewListenersInThrees) {
    auto early = join("192.0.2.1");
    auto t = static_cast<std::int64_t>(std::time(nullptr));
    json::array spots;
    for (int i = 0; i < 400; ++i) spots.push_back(json::array{7074000.4 + i * 1e6, std::string("K").append(std::to_string(i)), "FT8", -10, t});
    spots.push_back(json::array{999.9, "K1ABC", "FT8", 0, t});  // too low
    vellix_test::service().broker.frame(vellix::frame_text, json::serialize(json::object{{"t", "spots"}, {"spots", spots}}), false);
    EXPECT_TRUE(early->of_kind("spots").empty());  // 401 spots: the whole message is ignored
    spots.pop_back();
    vellix_test::service().broker.frame(vellix::frame_text, json::serialize(json::object{{"t", "spots"}, {"spots", spots}}), false);
    json::array more;
    for (int i = 400; i < 650; ++i) more.push_back(json::array{7074000 + i * 1e6, std::string("K").append(std::to_string(i)), "FT8", 61 - (i % 2) * 2, t});
    vellix_test::service().broker.frame(vellix::frame_text, json::serialize(json::object{{"t", "spots"}, {"spots", more}}), false);
    ASSERT_EQ(early->of_kind("spots").size(), 2u);
    EXPECT_EQ(early->of_kind("spots")[0].at("spots").as_array().size(), 400u);
    EXPECT_EQ(early->of_kind("spots")[0].at("spots").at(0).at(0).as_double(), 7074000);
    EXPECT_EQ(early->of_kind("spots")[1].at("spots").as_array().size(), 125u);  // SNR 61 dropped
    auto late = join("192.0.2.2");
    auto batches = late->of_kind("spots");
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].at("spots").as_array().size(), 300u);
    EXPECT_EQ(batches[1].at("spots").as_array().size(), 225u);
}

TEST_F(Sessions, BrokerMessagesReachTheirListener) {
    auto s = join("192.0.2.1");
    vellix_test::service().broker.frame(vellix::frame_text, R"({"t":"state","f":7e6,"mode":"USB","l":1})", false);
    EXPECT_EQ(json::serialize(s->of_kind("state").at(0)), R"({"t":"state","f":7E6,"mode":"USB"})");
    auto row = vellix::data_frame(vellix::data_row, 1, "abc");
    vellix_test::service().broker.frame(vellix::frame_data, row->substr(5), false);
    auto audio = vellix::data_frame(vellix::data_opus, 1, "xyz");
    vellix_test::service().broker.frame(vellix::frame_data, audio->substr(5), false);
    vellix_test::service().broker.frame(vellix::frame_data, vellix::data_frame(vellix::data_row, 2, "gone")->substr(5), false);
    std::lock_guard hold(s->lock);
    auto& last = s->got.back();
    auto& before = s->got[s->got.size() - 2];
    EXPECT_EQ(before.data, "\x02" "abc");
    EXPECT_TRUE(before.binary && before.droppable);
    EXPECT_EQ(last.data, "\x03" "xyz");
    EXPECT_TRUE(last.binary && !last.droppable);
}

// A peer that is made and does nothing.
struct QuietPeer : vellix::peer::Peer {
    void offer(const std::string&) override {}
    void add_candidate(const std::string&, const std::string&) override {}
    bool send(const std::string&, bool, bool) override { return true; }
    void close() override {}
};

// Listeners that tune, offer a direct connection and leave, again and again at once, from
// every spread of addresses: peers are made no faster than the budgets of their group, of
// the networks above it and of everyone together allow.
TEST_F(Sessions, PeersAreMadeNoFasterThanTheirBudgetsAllow) {
    set(R"({"listeners":{"max":40,"per_address":40}})");
    vellix_test::service().broker.frame(vellix::frame_text, R"({"t":"station","receivers":[{"lo":7e6,"hi":7.3e6}]})", false);
    auto& service = vellix_test::service();
    const vellix::Budget& b = service.budget.table().peers;
    const vellix::Rate& total = service.budget.table().all_peers;
    const double seconds = 10;
    auto within = [&](const vellix::Rate& r) { return r.burst + r.per_second * seconds; };
    auto hex = [](int n) {
        char text[8];
        std::snprintf(text, sizeof text, "%x", n);
        return std::string(text);
    };
    struct Case {
        const char* what;
        std::function<std::string(int)> address;
        double most;
    } cases[] = {
        {"one address", [](int) { return std::string("192.0.2.77"); }, within(b.group)},
        {"the /64s of one /56", [&](int i) { return "2001:db8:56:" + hex(i % 256) + "::1"; }, within(b.network)},
        {"300 /64s across one /48", [&](int i) { return "2001:db8:48:" + hex(i % 300 * 217) + "::1"; }, within(b.site)},
        {"300 addresses of three /24s",
         [](int i) { return "198.51." + std::to_string(100 + i % 3) + "." + std::to_string(i % 300 / 3 + 1); },
         3 * within(b.network)},
        {"300 addresses, each of its own /24", [](int i) { return "10.9." + std::to_string(i % 300) + ".1"; }, within(total)},
    };
    std::atomic<int> made{0};
    auto maker = service.make_peer;
    service.make_peer = [&](const std::vector<std::string>&, const std::string&, vellix::peer::Callbacks) {
        ++made;
        return std::make_shared<QuietPeer>();
    };
    double start = 5000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        made = 0;
        for (int step = 0; step < 1000; ++step) {
            now = start + step * seconds / 1000;
            auto s = join(c.address(step));
            s->handle(R"({"t":"tune","f":7074000,"mode":"USB","bw":2800})");
            s->handle(R"({"t":"rtc","type":"offer","sdp":"v=0"})");
            s->gone_now();
        }
        EXPECT_GT(made, 0);
        EXPECT_LE(made, std::min(c.most, within(total)));
        start += 1000;  // every budget full again
    }
    service.make_peer = maker;
    vellix_test::service().broker.frame(vellix::frame_text, R"({"t":"station","receivers":[]})", false);
}

}  // namespace
