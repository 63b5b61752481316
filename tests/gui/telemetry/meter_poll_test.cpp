// The RF meter poll against the engine's own control server and reply text, a socket
// that never answers and a missing one: one request per receiver in flight, a hanging
// receiver never holds up another, the hidden cadence, failures and new sessions.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "engine/live/control_server.hpp"
#include "gui/telemetry/model/meter_poll.hpp"
#include "support/test_support.hpp"

using namespace telemetry;

namespace {

// Replies posted by the pool, run on the test thread as the GUI's main loop would.
struct Loop {
    std::mutex mutex;
    std::vector<std::function<void()>> queue;
    MeterPoller::Post post() {
        return [this](std::function<void()> f) {
            std::lock_guard lock(mutex);
            queue.push_back(std::move(f));
        };
    }
    void run() {
        std::vector<std::function<void()>> now;
        {
            std::lock_guard lock(mutex);
            now.swap(queue);
        }
        for (auto& f : now) f();
    }
    // Runs replies until `done` holds, at most 20 s.
    bool until(const std::function<bool()>& done) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            run();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
};

// A socket that takes connections into its backlog and never answers.
struct Silent {
    int fd = -1;
    explicit Silent(const std::string& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 16);
    }
    ~Silent() { ::close(fd); }
};

RadioMeterStatus engine_status() {
    RadioMeterStatus s;
    s.levels.state = "ready";
    s.levels.rms = 0.25;
    s.levels.peak = 0.5;
    s.overload.state = "detected";
    s.overload.events = 3;
    s.if_gain = {"ready", 40};
    return s;
}

std::int64_t micros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

TEST(MeterPoll, AHangingReceiverNeverHoldsUpAnotherAndFailuresWaitASecond) {
    testing_support::TempDir dir;
    const std::string good = (dir / "good.sock").string(), hung = (dir / "hung.sock").string();
    ControlServer engine(good, [](const std::string& request) {
        return request == "RADIO METER" ? radio_meter_text(engine_status()) : std::string("ERROR unknown");
    });
    Silent silent(hung);
    Loop loop;
    MeterPoller poller(fetch_meter, loop.post(), 2);
    std::map<std::string, std::vector<MeterReply>> replies;
    poller.on_snapshot = [&](const MeterReply& r) { replies[r.key].push_back(r); };
    std::vector<MeterPoller::Target> targets = {
        {"good", good}, {"hung", hung}, {"missing", (dir / "none.sock").string()}, {"no socket", ""}};
    // While the silent receiver's request is in flight, the answering one is polled again and again.
    ASSERT_EQ(poller.poll(targets, true, micros(), true), 3u);
    EXPECT_TRUE(poller.busy);
    EXPECT_EQ(poller.poll(targets, true, micros(), true), 0u);  // one in flight each, forced or not
    int good_while_hung = 0;
    ASSERT_TRUE(loop.until([&] {
        poller.poll(targets, true, micros(), false);
        if (poller.rf_poll["hung"].in_flight != 0) good_while_hung = int(replies["good"].size());
        return !replies["hung"].empty();
    }));
    EXPECT_GE(good_while_hung, 1);
    ASSERT_FALSE(replies["good"].empty());
    const auto& g = replies["good"].front();
    EXPECT_TRUE(g.ok);
    EXPECT_EQ(g.status.levels.state, "ready");
    EXPECT_DOUBLE_EQ(g.status.levels.rms, 0.25);
    EXPECT_EQ(g.status.overload.state, "detected");
    EXPECT_EQ(g.status.overload.events, 3u);
    // The silent and the missing receiver end with the presets and wait a second.
    for (const char* key : {"hung", "missing"}) {
        ASSERT_FALSE(replies[key].empty()) << key;
        const auto& r = replies[key].front();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.status.levels.state, "unavailable");
        EXPECT_EQ(r.status.overload.state, "unknown");
        EXPECT_EQ(r.status.if_gain.state, "unavailable");
        EXPECT_EQ(r.status.tuner.state, "unavailable");
        EXPECT_GT(poller.rf_poll[key].next_due, micros() + 500000) << key;
    }
    EXPECT_EQ(poller.rf_poll.count("no socket"), 0u);
}

TEST(MeterPoll, HiddenMetersAskOnceASecondAndANewSessionDropsOldReplies) {
    testing_support::TempDir dir;
    const std::string good = (dir / "good.sock").string();
    ControlServer engine(good, [](const std::string&) { return radio_meter_text(engine_status()); });
    Loop loop;
    MeterPoller poller(fetch_meter, loop.post(), 2);
    int stored = 0;
    poller.on_snapshot = [&](const MeterReply&) { ++stored; };
    const std::vector<MeterPoller::Target> targets = {{"good", good}};
    const std::int64_t t = 1000000000;
    EXPECT_EQ(poller.poll(targets, false, t, false), 1u);
    poller.new_session();  // the reply of the old session clears its mark, stores nothing
    ASSERT_TRUE(loop.until([&] { return !poller.busy; }));
    EXPECT_EQ(stored, 0);
    EXPECT_EQ(poller.poll(targets, false, t + 50000, false), 0u);   // hidden: not yet due
    EXPECT_EQ(poller.poll(targets, false, t + 1000000, false), 1u);  // a second after the start
    ASSERT_TRUE(loop.until([&] { return stored == 1; }));
    // Shown: due again at the next tick.
    EXPECT_EQ(poller.poll(targets, true, t + 1000001, true), 1u);
    ASSERT_TRUE(loop.until([&] { return stored == 2; }));
    EXPECT_EQ(poller.poll(targets, true, t + 1050000, false), 1u);
    ASSERT_TRUE(loop.until([&] { return stored == 3; }));
    // A receiver no longer owned: its reply is dropped.
    poller.still_owned = [](const std::string&) { return false; };
    EXPECT_EQ(poller.poll(targets, true, t + 1100000, false), 1u);
    ASSERT_TRUE(loop.until([&] { return !poller.busy; }));
    EXPECT_EQ(stored, 3);
}

TEST(MeterPoll, ClosingWithARequestInFlightTouchesNothing) {
    testing_support::TempDir dir;
    const std::string hung = (dir / "hung.sock").string();
    Silent silent(hung);
    Loop loop;
    int stored = 0;
    {
        MeterPoller poller(fetch_meter, loop.post(), 1);
        poller.on_snapshot = [&](const MeterReply&) { ++stored; };
        poller.poll({{"hung", hung}}, true, micros(), true);
    }  // waits for the running request; its reply finds the poller gone
    loop.run();
    EXPECT_EQ(stored, 0);
}
