// The listener's WebRTC peer in one process: a listener connection of our rtc layer offers
// "vellix", "rows" and a third channel to a real session; the session answers over its own
// carrier, goes direct, carries frames on the right channel within the channels' buffer limits
// and falls back to its carrier.
// Remote candidates are limited and filtered by the listener's address, and a peer that
// does not connect in time is closed; a closed peer gives back what it held.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "rtc/rtc.hpp"
#include "support/test_support.hpp"
#include "tests/vellix/service/fresh_settings.hpp"
#include "tests/vellix/service/recording_session.hpp"
#include "vellix/service/rtc_peer.hpp"
#include "vellix/service/sessions.hpp"
#include "vellix/service/settings.hpp"
#include "vellix/service/settings_api.hpp"
#include "vellix/service/state.hpp"
#include "vellix/service/watcher.hpp"

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

using vellix_test::Recording;

template <typename Predicate>
bool eventually(Predicate done, std::chrono::seconds limit = 30s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

std::vector<std::string> keys(const json::object& o) {
    std::vector<std::string> k;
    for (const auto& e : o) k.emplace_back(e.key());
    return k;
}

// The listener's side: its own connection on 127.0.0.1 with the page's three channels.
// What it sends the station goes through `to_station`; what it receives is kept.
struct Listener {
    std::mutex lock;
    std::unique_ptr<rtc::PeerConnection> pc;
    std::map<std::string, std::shared_ptr<rtc::DataChannel>> channels;
    std::map<std::string, std::vector<rtc::message_variant>> got;
    std::map<std::string, bool> closed;
    std::shared_future<void> gate;  // when set, the listener's thread waits here before each message
    std::function<bool()> handled_while;  // when set, a message is kept only while it says true

    explicit Listener(std::function<void(json::object)> to_station) {
        rtc::Configuration config;
        config.bindAddress = "127.0.0.1";
        config.allowLoopback = true;
        pc = std::make_unique<rtc::PeerConnection>(config);
        pc->onLocalDescription([to_station](rtc::Description d) {
            to_station({{"t", "rtc"}, {"type", d.typeString()}, {"sdp", d.generateSdp()}});
        });
        pc->onLocalCandidate([to_station](rtc::Candidate c) {
            to_station({{"t", "rtc"}, {"candidate", c.candidate()}, {"mid", c.mid()}});
        });
        for (const char* label : {"vellix", "rows", "other"}) {
            auto c = pc->createDataChannel(label);
            std::string l = label;
            c->onMessage([this, l](rtc::message_variant m) {
                std::shared_future<void> wait;
                {
                    std::lock_guard hold(lock);
                    wait = gate;
                }
                if (wait.valid()) wait.wait();
                std::lock_guard hold(lock);
                if (!handled_while || handled_while()) got[l].push_back(std::move(m));
            });
            c->onClosed([this, l] {
                std::lock_guard hold(lock);
                closed[l] = true;
            });
            channels[l] = c;
        }
    }
    ~Listener() { pc->close(); }
    // The station's answer and its loopback candidates (the only ones a loopback test may use).
    void from_station(const json::object& m) {
        if (m.contains("sdp")) {
            pc->setRemoteDescription(rtc::Description(std::string(m.at("sdp").as_string()), std::string(m.at("type").as_string())));
        } else {
            std::string c(m.at("candidate").as_string());
            if (c.find(" 127.0.0.1 ") != std::string::npos) pc->addRemoteCandidate(rtc::Candidate(c, std::string(m.at("mid").as_string())));
        }
    }
    std::size_t count(const std::string& label) {
        std::lock_guard hold(lock);
        return got[label].size();
    }
    // Messages on `label` whose first byte is `kind`.
    std::size_t count(const std::string& label, char kind) {
        std::lock_guard hold(lock);
        std::size_t n = 0;
        for (const auto& m : got[label])
            if (const auto* b = std::get_if<rtc::binary>(&m); b && !b->empty() && (*b)[0] == std::byte(kind)) ++n;
        return n;
    }
    bool is_closed(const std::string& label) {
        std::lock_guard hold(lock);
        return closed[label];
    }
};

// The "rtc" offer message of a listener connection that is never answered.
std::string unanswered_offer() {
    std::promise<std::string> made;
    auto text = made.get_future();
    std::once_flag once;
    Listener source([&](const json::object& m) {
        if (m.contains("sdp")) std::call_once(once, [&] { made.set_value(json::serialize(m)); });
    });
    source.pc->setLocalDescription();
    return text.wait_for(30s) == std::future_status::ready ? text.get() : std::string();
}

// Holds the listener's thread before each message it gets until released (or destroyed):
// the station's channel then fills as a slow page's does.
struct Stall {
    explicit Stall(Listener& l) {
        std::lock_guard hold(l.lock);
        l.gate = release_.get_future().share();
    }
    ~Stall() { release(); }
    void release() {
        if (!released_) release_.set_value();
        released_ = true;
    }

private:
    std::promise<void> release_;
    bool released_ = false;
};

void change_settings(const char* document) {
    vellix_test::service().settings.change([&](vellix::ServiceSettings s) {
        vellix::merge(s, json::parse(document).as_object());
        return s;
    });
}

void settings_request(const std::string& target, const std::string& body) {
    vellix::Request r{boost::beast::http::verb::post, target, 11};
    r.body() = body;
    r.prepare_payload();
    vellix::settings_reply(vellix_test::service(), r);
}

struct Peers : ::testing::Test {
    testing_support::TempDir dir;
    void SetUp() override {
        vellix_test::fresh_settings(dir);
        // No STUN server: host candidates only, and nothing leaves the machine.
        vellix_test::service().settings.change([](vellix::ServiceSettings s) {
            vellix::merge(s, json::parse(R"({"network":{"ice":[]}})").as_object());
            return s;
        });
        vellix_test::service().sessions.reset();
    }
    void TearDown() override {
        vellix_test::service().clock.set(nullptr);
        vellix_test::service().sessions.reset();
    }
    static constexpr const char* tune = R"({"t":"tune","f":14074000,"mode":"USB","bw":2800})";
    // An admitted listener who has tuned, and so holds a place (without one it gets no peer).
    std::shared_ptr<Recording> join(const std::string& address, bool tuned = true) {
        auto s = std::make_shared<Recording>(address);
        s->opened();
        if (tuned) s->handle(tune);
        return s;
    }
    static std::shared_ptr<vellix::peer::RtcPeer> peer_of(Recording& s) {
        std::lock_guard hold(s.peer_lock);
        return std::dynamic_pointer_cast<vellix::peer::RtcPeer>(s.peer);
    }
    // Hands the station's "rtc" messages from `seen` on to the listener; returns the new count.
    static std::size_t relay(Recording& s, Listener& l, std::size_t seen) {
        auto rtc = s.of_kind("rtc");
        for (; seen < rtc.size(); ++seen) l.from_station(rtc[seen]);
        return seen;
    }

    // The listener offers and trickles through the session until the session is direct.
    static bool go_direct(Recording& s, Listener& listener) {
        listener.pc->setLocalDescription();
        std::size_t relayed = 0;
        return eventually([&] {
            relayed = relay(s, listener, relayed);
            return s.path() == "direct";
        });
    }
};

TEST_F(Peers, TheSessionAnswersGoesDirectCarriesFramesAndFallsBack) {
    auto s = join("127.0.1.5");
    Listener listener([s](const json::object& m) { s->handle(json::serialize(m)); });
    ASSERT_TRUE(go_direct(*s, listener)) << "the peer did not open";
    EXPECT_TRUE(eventually([&] { return listener.is_closed("other"); }));  // a third label is closed at once

    // The answer once, then one message per local candidate, all host candidates.
    auto rtc = s->of_kind("rtc");
    int answers = 0;
    for (const auto& m : rtc) {
        if (m.contains("sdp")) {
            ++answers;
            EXPECT_EQ(keys(m), (std::vector<std::string>{"t", "type", "sdp"}));
            EXPECT_EQ(m.at("type"), "answer");
        } else {
            EXPECT_EQ(keys(m), (std::vector<std::string>{"t", "candidate", "mid"}));
            EXPECT_NE(std::string(m.at("candidate").as_string()).find(" typ host"), std::string::npos) << m;
        }
    }
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(rtc.front().at("type"), "answer");
    EXPECT_GT(rtc.size(), 1u);

    // Text and audio on "vellix", rows on "rows"; none of it over the carrier.
    const std::size_t carried = s->got.size();
    s->send(R"({"t":"notice","text":"x"})", false, false);
    s->send(std::string("\x01" "audio", 6), true, false);
    s->send(std::string("\x02" "row", 4), true, true);
    ASSERT_TRUE(eventually([&] { return listener.count("vellix") == 2 && listener.count("rows") == 1; }));
    {
        std::lock_guard hold(listener.lock);
        EXPECT_EQ(std::get<std::string>(listener.got["vellix"][0]), R"({"t":"notice","text":"x"})");
        EXPECT_EQ(std::get<rtc::binary>(listener.got["vellix"][1]).size(), 6u);
    }
    EXPECT_EQ(s->got.size(), carried);

    // The listener's requests on "vellix" are handled like those on the WebSocket.
    listener.channels["vellix"]->send(std::string(R"({"t":"view","lo":14000000,"hi":14010000,"bins":512,"rate":5})"));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard hold(s->saved_lock);
        return s->view.contains("bins");
    }));

    // "rows" closing alone keeps the session direct; rows then go over "vellix".
    listener.channels["rows"]->close();
    ASSERT_TRUE(eventually([&] { return listener.is_closed("rows"); }));
    // The station learns of the close a moment after the listener does; rows sent before
    // that still go to "rows" and are lost, so send until one arrives.
    EXPECT_TRUE(eventually([&] {
        if (listener.count("vellix") >= 3) return true;
        s->send(std::string("\x02" "row", 4), true, true);
        std::this_thread::sleep_for(40ms);
        return listener.count("vellix") >= 3;
    }));
    EXPECT_EQ(s->path(), "direct");

    // "vellix" closing sends the session back to its carrier.
    listener.channels["vellix"]->close();
    ASSERT_TRUE(eventually([&] { return s->path() == "port"; }));
    s->send(R"({"t":"notice","text":"y"})", false, false);
    EXPECT_EQ(s->of_kind("notice").size(), 1u);
    EXPECT_TRUE(s->went_direct.load());
}

TEST_F(Peers, ACongestedChannelDropsRowsFirstThenEverythingAndNothingGoesToTheCarrier) {
    auto s = join("127.0.1.5");
    Listener listener([s](const json::object& m) { s->handle(json::serialize(m)); });
    ASSERT_TRUE(go_direct(*s, listener)) << "the peer did not open";
    // The session goes direct on its first channel; the rows' may open a moment later.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard hold(listener.lock);
        return listener.channels["rows"]->isOpen() && listener.channels["vellix"]->isOpen();
    }));
    std::promise<void> release;
    {
        std::lock_guard hold(listener.lock);
        listener.gate = release.get_future().share();
    }
    struct Release {
        std::promise<void>& p;
        ~Release() { p.set_value(); }
    };
    std::size_t carried = 0;
    {
        Release on_exit{release};
        // The listener reads nothing now: the SCTP buffers fill, then the channels' own queues.
        const std::string row = '\x02' + std::string(20000, 'r'), audio = '\x01' + std::string(20000, 'a');
        carried = s->got.size();
        for (int i = 0; i < 130; ++i) s->send(row, true, true);     // 2.6 MB of rows
        for (int i = 0; i < 200; ++i) s->send(audio, true, false);  // 4 MB of audio
    }
    EXPECT_EQ(s->got.size(), carried);  // dropped frames do not go over the WebSocket either
    // Once drained, a marker on each channel arrives after everything queued before it.
    ASSERT_TRUE(eventually([&] {
        s->send(std::string("\x03" "end", 4), true, false);
        s->send(std::string("\x04" "end", 4), true, true);
        return listener.count("vellix", '\x03') > 0 && listener.count("rows", '\x04') > 0;
    }, 60s));
    const std::size_t rows = listener.count("rows", '\x02'), audio = listener.count("vellix", '\x01');
    EXPECT_GT(rows, 0u);
    EXPECT_LT(rows, 130u);    // rows stopped at 200,000 buffered bytes
    EXPECT_GE(audio, 100u);   // audio queued up to 2,000,000 bytes
    EXPECT_LT(audio, 200u);   // and dropped above
}

TEST_F(Peers, OpenedOnceWhenVellixOpensAndClosedOnceWhenItIsLost) {
    std::mutex lock;
    std::vector<json::object> signals;
    std::atomic<int> opened{0}, closed{0};
    vellix::peer::Callbacks callbacks;
    callbacks.signal = [&](const json::object& o) {
        std::lock_guard hold(lock);
        signals.push_back(o);
    };
    callbacks.opened = [&] { ++opened; };
    callbacks.closed = [&] { ++closed; };
    auto peer = vellix::peer::make_rtc({}, "127.0.0.1", callbacks);
    Listener listener([&](const json::object& m) {
        if (m.contains("sdp")) peer->offer(std::string(m.at("sdp").as_string()));
        else peer->add_candidate(std::string(m.at("candidate").as_string()), std::string(m.at("mid").as_string()));
    });
    EXPECT_FALSE(peer->send("early", false, false));  // nothing open yet: the carrier takes it
    listener.pc->setLocalDescription();
    std::size_t seen = 0;
    ASSERT_TRUE(eventually([&] {
        std::lock_guard hold(lock);
        for (; seen < signals.size(); ++seen) listener.from_station(signals[seen]);
        return opened.load() == 1 && listener.is_closed("other");
    }));
    listener.channels["rows"]->close();
    ASSERT_TRUE(eventually([&] { return listener.is_closed("rows"); }));
    EXPECT_TRUE(peer->send("still", false, false));
    listener.channels["vellix"]->close();
    ASSERT_TRUE(eventually([&] { return closed.load() == 1; }));
    listener.pc->close();  // the connection going as well reports nothing more
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(opened.load(), 1);
    EXPECT_EQ(closed.load(), 1);
    EXPECT_FALSE(peer->send("late", false, false));
    peer->close();
}

TEST_F(Peers, RemoteCandidatesAreLimitedAndFilteredByTheListenersAddress) {
    double now = 1000;
    vellix_test::service().clock.set([&] { return now; });
    const std::string offer = unanswered_offer();
    ASSERT_FALSE(offer.empty());

    const std::vector<std::string> refused = {
        "candidate:1 1 udp 2122260223 169.254.10.20 50000 typ host",
        "candidate:2 1 udp 2122260223 224.0.0.251 5353 typ host",
        "candidate:3 1 udp 2122260223 3c2a8f0e-1111-4222-8333-944455556666.local 50001 typ host",
        "candidate:4 1 udp 2122260223 0.0.0.0 50002 typ host",
        "candidate:5 1 tcp 2122260223 127.0.0.1 9 typ host tcptype active",
    };
    struct Case {
        const char* address;
        std::size_t taken;
    };
    for (const Case c : {Case{"127.0.1.5", 32}, Case{"192.0.2.7", 0}}) {
        SCOPED_TRACE(c.address);
        auto s = join(c.address);
        std::vector<std::string> messages = {offer};
        for (const auto& r : refused) messages.push_back(json::serialize(json::object{{"t", "rtc"}, {"candidate", r}, {"mid", "0"}}));
        for (int i = 0; i < 40; ++i)
            messages.push_back(json::serialize(json::object{
                {"t", "rtc"}, {"candidate", "candidate:9" + std::to_string(i) + " 1 udp 2122260223 127.0.0.1 " + std::to_string(40000 + i) + " typ host"},
                {"mid", "0"}}));
        for (std::size_t i = 0; i < messages.size(); ++i) {
            if (i % 20 == 0) now += 1;  // within the listener's message rate
            s->handle(messages[i]);
        }
        auto peer = peer_of(*s);
        ASSERT_TRUE(peer);
        // The layer takes candidates on its own thread.
        eventually([&] { return peer->remote_candidates().size() >= c.taken; }, 10s);
        std::this_thread::sleep_for(300ms);
        auto taken = peer->remote_candidates();
        EXPECT_EQ(taken.size(), c.taken);
        for (const auto& t : taken) EXPECT_EQ(t.address(), "127.0.0.1");
        s->end();
    }
}

TEST_F(Peers, OnePeerPerSessionAndNoneLeftUnconnectedAfterThirtySeconds) {
    double now = 1000;
    vellix_test::service().clock.set([&] { return now; });
    const std::string offer = unanswered_offer();
    ASSERT_FALSE(offer.empty());
    auto s = join("127.0.1.5");
    s->handle(offer);
    auto first = peer_of(*s);
    ASSERT_TRUE(first);
    now += 29;
    vellix::watch_round(vellix_test::service());
    EXPECT_EQ(peer_of(*s), first);
    now += 2;
    vellix::watch_round(vellix_test::service());
    EXPECT_FALSE(peer_of(*s));
    EXPECT_TRUE(first->remote_candidates().empty());  // closed: the connection is released
    s->handle(offer);
    EXPECT_FALSE(peer_of(*s));  // a session gets one peer
    EXPECT_EQ(s->path(), "port");
}

// A page offers as soon as it is admitted; its peer is made only once it holds a listener
// place, and never for a session whose tune finds every place taken. What it offered and
// named before it tuned is what the peer gets then.
TEST_F(Peers, APeerIsMadeOnlyForAListenerWhoHoldsAPlace) {
    vellix_test::service().settings.change([](vellix::ServiceSettings s) {
        vellix::merge(s, json::parse(R"({"listeners":{"max":1}})").as_object());
        return s;
    });
    auto s = join("127.0.1.5", false);
    Listener listener([s](const json::object& m) { s->handle(json::serialize(m)); });
    listener.pc->setLocalDescription();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard hold(s->handle_lock);
        return s->held_signals.size() > 1;  // the offer and a candidate, handled
    }));
    EXPECT_FALSE(peer_of(*s));
    EXPECT_TRUE(s->of_kind("rtc").empty());
    s->handle(tune);
    ASSERT_TRUE(peer_of(*s));
    std::size_t relayed = 0;
    EXPECT_TRUE(eventually([&] {
        relayed = relay(*s, listener, relayed);
        return s->path() == "direct";
    }));

    auto late = join("127.0.1.6", false);
    late->handle(unanswered_offer());
    late->handle(tune);
    EXPECT_EQ(late->of_kind("refused").at(0).at("why"), "full");
    EXPECT_TRUE(late->ended);
    EXPECT_FALSE(peer_of(*late));
}

// However the sessions come by them, peers are no more than the places.
TEST_F(Peers, NoMorePeersThanPlaces) {
    struct Nothing : vellix::peer::Peer {
        void offer(const std::string&) override {}
        void add_candidate(const std::string&, const std::string&) override {}
        bool send(const std::string&, bool, bool) override { return false; }
        void close() override {}
    };
    vellix::PeerBudget budget;
    auto make = [] { return std::make_shared<Nothing>(); };
    auto first = budget.make(1000, 0, 2, make), second = budget.make(1000, 0, 2, make);
    EXPECT_THROW(budget.make(1000, 0, 2, make), std::runtime_error);
    first.reset();
    EXPECT_TRUE(budget.make(1000, 0, 2, make));
}

int entries(const char* folder) {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
    return n;
}

TEST_F(Peers, AClosedPeerGivesBackItsDescriptorsThreadsAndItself) {
    double now = 1000;
    vellix_test::service().clock.set([&] { return now; });
    const std::string offer = unanswered_offer();
    ASSERT_FALSE(offer.empty());
    auto cycle = [&] {
        now += 1 / vellix_test::service().budget.table().peers.group.per_second;  // a peer's worth of the group's budget
        auto s = join("127.0.1.5");
        s->handle(offer);
        std::weak_ptr<vellix::peer::RtcPeer> peer = peer_of(*s);
        EXPECT_FALSE(peer.expired());
        s->end();
        EXPECT_TRUE(peer.expired());  // nothing but the session held it
    };
    cycle();  // the layer's process-wide parts come up once
    const int fds = entries("/proc/self/fd"), threads = entries("/proc/self/task");
    for (int i = 0; i < 100; ++i) cycle();
    EXPECT_EQ(entries("/proc/self/fd"), fds);
    EXPECT_TRUE(eventually([&] { return entries("/proc/self/task") <= threads; }, 10s));
}

// However the station ends a direct session, and whatever audio and rows its peer still
// holds for a listener who reads slowly, the station's last word reaches the listener once,
// and nothing comes after it.
TEST_F(Peers, ASessionsLastWordReachesTheListenerWhateverItsPeerHolds) {
    double now = 1000;
    vellix_test::service().clock.set([&] { return now; });
    change_settings(R"({"listeners":{"idle_minutes":1,"session_minutes":0,"cooldown_minutes":0}})");
    struct Ending {
        const char* why;
        std::function<void(Recording&)> end;
    };
    const Ending endings[] = {
        {"idle", [&](Recording&) {
             for (int round = 0; round < 2; ++round) {
                 now += 61;
                 vellix::watch_round(vellix_test::service());
             }
         }},
        {"time", [&](Recording&) {
             change_settings(R"({"listeners":{"session_minutes":60}})");
             now += 3601;
             vellix::watch_round(vellix_test::service());
             change_settings(R"({"listeners":{"session_minutes":0}})");
         }},
        {"banned", [&](Recording& s) {
             change_settings(("{\"access\":{\"banned\":[\"" + s.address + "\"]}}").c_str());
             vellix::watch_round(vellix_test::service());
             change_settings(R"({"access":{"banned":[]}})");
         }},
        {"kicked", [](Recording& s) { settings_request("/api/kick", "{\"number\":" + std::to_string(s.number) + "}"); }},
        {"off", [](Recording&) {
             settings_request("/api/sharing", R"({"on":false})");
             settings_request("/api/sharing", R"({"on":true})");
         }},
    };
    std::mt19937 random(104);
    int address = 10;
    for (const auto& ending : endings) {
        for (int mix = 0; mix < 3; ++mix) {
            // A page that handles nothing until the session has ended: a quiet session, or
            // one with a random run of audio and rows (up to 1.6 MB, under the channel's
            // limit for audio) waiting for the page.
            const int frames = mix == 0 ? 0 : std::uniform_int_distribution<int>(1, 80)(random);
            SCOPED_TRACE(std::string(ending.why) + " after " + std::to_string(frames) + " frames");
            now += 10;  // a new peer within its budget
            auto s = join("127.0.1." + std::to_string(address++));
            Listener listener([s](const json::object& m) { s->handle(json::serialize(m)); });
            ASSERT_TRUE(go_direct(*s, listener)) << "the peer did not open";
            // The page closes its peer when its connection closes: what the peer brings
            // after that is never handled.
            {
                std::lock_guard hold(listener.lock);
                listener.handled_while = [s] { return !s->ended.load(); };
            }
            Stall stall(listener);
            for (int i = 0; i < frames; ++i) {
                const bool row = std::bernoulli_distribution(0.3)(random);
                const std::size_t size = std::uniform_int_distribution<std::size_t>(100, 20000)(random);
                s->send((row ? '\x02' : '\x01') + std::string(size, 'x'), true, row);
            }
            ending.end(*s);
            ASSERT_TRUE(s->ended);
            std::vector<std::string> words;
            {
                std::lock_guard hold(listener.lock);
                for (const auto& m : listener.got["vellix"])
                    if (const auto* text = std::get_if<std::string>(&m); text && text->find("\"refused\"") != std::string::npos)
                        words.push_back(*text);
            }
            {
                std::lock_guard hold(s->lock);
                for (const auto& m : s->got)
                    if (!m.binary && m.data.find("\"refused\"") != std::string::npos) words.push_back(m.data);
                if (!s->got.empty() && s->got.back().data.find("\"refused\"") == std::string::npos) {
                    for (const auto& m : s->got) {
                        EXPECT_EQ(m.data.find("\"refused\""), std::string::npos) << "the carrier's last word was not its last";
                    }
                }
            }
            EXPECT_EQ(words.size(), 1u) << (words.empty() ? "the last word was lost" : words[1]);
            if (words.size() == 1) {
                EXPECT_NE(words[0].find("\"why\":\"" + std::string(ending.why) + "\""), std::string::npos) << words[0];
            }
        }
    }
}

}  // namespace
