// The PSK Reporter client: its filters and windows under injected clocks, batching into
// full datagrams, the interval, retry after a failed send, and the final flush.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/report/reporter.hpp"
#include "engine/report/reporter_gate.hpp"
#include "engine/report/reporter_packet.hpp"
#include "support/test_data.hpp"
#include "support/psk_datagram.hpp"
#include "support/test_support.hpp"

namespace {

using testing_support::numbered_call;

using Bytes = std::vector<std::uint8_t>;
using testing_support::psk_sender_records;
using namespace std::chrono_literals;

// The tests drive a PskReporter through submit(), finish() and statistics(), with Clocks standing
// in for time and Sink for the network. A reception made by heard() passes the checks in submit(),
// waits in the client's queue, and reaches Sink as part of a datagram when a batch is full, an
// interval ends or finish() flushes. The tests then decode the recorded datagrams and compare the
// counter text with stats(). Sends can happen on the client's own thread, so the helpers lock
// their data and the tests wait for a result before reading it. Clocks, Sink and captured locals
// are declared ahead of the client that refers to them, so they outlive it.
constexpr long long T = 1735732800;

// With the defaults the reception is valid and has age zero under Clocks, so a test changes just
// the field it is about. An empty locator is accepted, whereas an empty mode is not.
Reception heard(const std::string& sender, long long flow = T, int snr = -10, const std::string& locator = "",
                const std::string& mode = "FT8", std::uint32_t frequency = 14075000) {
    return {sender, locator, frequency, static_cast<std::uint32_t>(flow), snr, mode};
}

// The two clocks move independently: `now` dates receptions and exports, `monotonic` drives the
// repeat window. They are atomic because the client may read them on its sending thread while a
// test changes them.
struct Clocks {
    std::atomic<long long> now{T};
    std::atomic<long long> monotonic{1000};  // seconds
    PskReportPolicy policy() {
        PskReportPolicy p;
        // The lambdas hold a pointer to this object, so it must outlive the client. Copies of the
        // policy still read the same clocks, which lets a test move time after the client is
        // built.
        p.now = [this] { return now.load(); };
        p.monotonic = [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(monotonic.load())); };
        return p;
    }
};

// Stands in for the network: keeps every datagram; `hook` runs first (may block or throw).
struct Sink {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Bytes> datagrams;
    std::function<void(const Bytes&)> hook;

    PskReporter::Send send() {
        return [this](const Bytes& d) {
            // The hook runs before the mutex is taken, so a blocked hook does not block count() or
            // all(). If it throws, the datagram is not recorded, which makes `datagrams` a list of
            // successful sends.
            if (hook) hook(d);
            std::lock_guard lock(mutex);
            datagrams.push_back(d);
            arrived.notify_all();
        };
    }
    // A timeout returns false, so the tests also use this with a short limit to show that no
    // further datagram comes. The count is cumulative: waiting for 2 succeeds at once if two have
    // already arrived.
    bool wait_for(std::size_t n, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, limit, [&] { return datagrams.size() >= n; });
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return datagrams.size();
    }
    std::vector<Bytes> all() {
        // Returns a copy made under the lock, so the caller can go through it while sends
        // continue.
        std::lock_guard lock(mutex);
        return datagrams;
    }
};

// Reads four bytes with the highest first, so 00 00 00 25 hex gives 37. There is no bounds check:
// the caller must make sure that at + 3 lies inside the datagram.
std::uint32_t be32(const Bytes& b, std::size_t at) {
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) | b[at + 3];
}

// Keeps the order of datagrams and of the records inside them, so a comparison with its result
// also checks the order of sending.
std::vector<std::string> senders(const std::vector<Bytes>& datagrams) {
    std::vector<std::string> out;
    for (const auto& d : datagrams)
        for (const auto& r : psk_sender_records(d)) out.push_back(r.sender);
    return out;
}

// Builds the full counter line, so one comparison also proves that the counters a test does not
// expect to move stayed put. The arguments follow the order of the printed text.
std::string stats(std::size_t queued, int sent, int duplicates, int dropped, int failures, int invalid, int stale) {
    return "PSK Reporter: queued=" + std::to_string(queued) + ", sent=" + std::to_string(sent) +
           ", duplicates=" + std::to_string(duplicates) + ", dropped=" + std::to_string(dropped) +
           ", failures=" + std::to_string(failures) + ", invalid=" + std::to_string(invalid) +
           ", stale=" + std::to_string(stale);
}

TEST(PskReporter, ConstructionChecksIdentityIntervalAndClocks) {
    Sink sink;
    auto expect_refused = [&](const char* who, const char* grid, std::chrono::milliseconds every, PskReportPolicy p,
                              const char* text) {
        // A constructor that succeeds reaches ADD_FAILURE. An exception that is not a
        // std::runtime_error leaves the lambda and fails the test as well.
        try {
            PskReporter client(who, grid, sink.send(), every, {}, std::move(p));
            ADD_FAILURE() << who << " " << grid << " was taken";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), text);
        }
    };
    const char* identity = "Invalid PSK Reporter identity or interval";
    expect_refused("NOCALL", "FN42", 1s, {}, identity);
    expect_refused("K1ABC", "", 1s, {}, identity);
    expect_refused("K1ABC", "FN4", 1s, {}, identity);
    expect_refused("K1ABC", "FN42", 0ms, {}, identity);
    PskReportPolicy no_clock;
    // One clock is cleared at a time and the other keeps its default, so each of the two checks is
    // exercised separately.
    no_clock.now = nullptr;
    expect_refused("K1ABC", "FN42", 1s, no_clock, "Invalid PSK Reporter clock");
    PskReportPolicy no_monotonic;
    no_monotonic.monotonic = nullptr;
    expect_refused("K1ABC", "FN42", 1s, no_monotonic, "Invalid PSK Reporter clock");

    // Lower-case identity is valid input, and the client starts out enabled.
    PskReporter lower("k1abc", "fn42ab", sink.send(), 1s, {}, {});
    EXPECT_TRUE(lower.enabled);
}

TEST(PskReporter, SubmitCountsInvalidStaleAndSelfAsSpecified) {
    Sink sink;
    Clocks clocks;
    // With an interval of one hour no timed send falls inside the test, so the counters stay
    // predictable until finish().
    PskReporter client("K1ABC", "FN42", sink.send(), 1h, {}, clocks.policy());

    // The station's own call is recognised regardless of case: "k1abc" matches "K1ABC".
    client.submit(heard("k1abc"));  // the station itself: nothing counted
    EXPECT_EQ(client.statistics(), stats(0, 0, 0, 0, 0, 0, 0));

    // Seven receptions with one bad field each: call, locator, SNR above and below its range, mode
    // with a blank, empty mode, and zero frequency. All have a current time, so they count as
    // invalid and not as stale.
    const Reception invalid[] = {
        heard("NOCALL"), heard(numbered_call(1), T, -10, "FN4"), heard(numbered_call(2), T, 128),
        heard(numbered_call(3), T, -129), heard(numbered_call(4), T, 0, "", "ft 8"),
        heard(numbered_call(5), T, 0, "", ""), heard(numbered_call(6), T, 0, "", "FT8", 0),
    };
    for (const auto& r : invalid) client.submit(r);
    EXPECT_EQ(client.statistics(), stats(0, 0, 0, 0, 0, 7, 0));

    // These sit on the inclusive limits: SNR 127 and -128, the range of a signed byte, and times
    // 600 s old and 60 s ahead.
    const Reception fine[] = {
        heard(numbered_call(10), T, 127), heard(numbered_call(11), T, -128), heard("w9xyz", T, 0, "en52ab"),
        heard(numbered_call(12), T - 600), heard(numbered_call(13), T + 60),
    };
    for (const auto& r : fine) client.submit(r);
    // One second past each time limit, 601 s old and 61 s ahead. Both count as stale.
    client.submit(heard(numbered_call(14), T - 601));
    client.submit(heard(numbered_call(15), T + 61));
    EXPECT_EQ(client.statistics(), stats(5, 0, 0, 0, 0, 7, 2));

    client.finish();
    ASSERT_EQ(sink.count(), 1u);
    auto sent = psk_sender_records(sink.all()[0]);
    ASSERT_EQ(sent.size(), 5u);
    // Record 2 was submitted as "w9xyz" with "en52ab", so the call and locator go out in upper
    // case.
    EXPECT_EQ(sent[2].sender, "W9XYZ");
    EXPECT_EQ(sent[2].locator, "EN52AB");
    // The SNR limits must survive the encoding with their sign intact.
    EXPECT_EQ(sent[0].snr, 127);
    EXPECT_EQ(sent[1].snr, -128);
    EXPECT_EQ(client.statistics(), stats(0, 5, 0, 0, 0, 7, 2));
}

TEST(PskReporter, A300SecondWindowPerSenderOnTheMonotonicClock) {
    Sink sink;
    Clocks clocks;
    PskReporter client("K1ABC", "FN42", sink.send(), 1h, {}, clocks.policy());
    client.submit(heard("W9XYZ"));
    // At 299 s the sender is still inside the window. One more second makes 300 and the next
    // submit is queued, so the window excludes its upper end.
    clocks.monotonic += 299;
    client.submit(heard("W9XYZ", T, -5, "", "FT4", 7047500));  // another band and mode: still a repeat
    EXPECT_EQ(client.statistics(), stats(1, 0, 1, 0, 0, 0, 0));
    clocks.monotonic += 1;
    // Queued, because the monotonic clock has moved 300 s. The wall clock has not moved, and both
    // receptions carry time T, which is what the later gate check goes by.
    client.submit(heard("W9XYZ"));
    EXPECT_EQ(client.statistics(), stats(2, 0, 1, 0, 0, 0, 0));
    client.finish();
    // The second one reached the shared database within 300 s of the first: the gate holds it back.
    EXPECT_EQ(senders(sink.all()), (std::vector<std::string>{"W9XYZ"}));
    // The held-back reception moves from queued to duplicates: two queued and one duplicate become
    // one sent and two duplicates.
    EXPECT_EQ(client.statistics(), stats(0, 1, 2, 0, 0, 0, 0));
}

TEST(PskReporter, FullDatagramsGoAtOnceTheRestAtTheInterval) {
    Sink sink;
    Clocks clocks;
    PskReporter client("K1ABC", "FN42", sink.send(), 1h, {}, clocks.policy());
    const int n = 90;  // 37 records make a full datagram: two full ones and a remainder
    for (int i = 0; i < n; ++i) client.submit(heard(numbered_call(i), T, -10, "FN42AB", "FT8"));
    ASSERT_TRUE(sink.wait_for(2));
    // The 90 records split into 37, 37 and 16. Nothing may trigger the last 16 before finish(),
    // since the interval is an hour.
    EXPECT_FALSE(sink.wait_for(3, 300ms)) << "the remainder waits for its interval";
    client.finish();
    auto all = sink.all();
    ASSERT_EQ(all.size(), 3u);
    std::uint32_t before = 0;
    // The size of one record as submitted above; it is used below to judge whether another would
    // have fitted.
    std::size_t record = psk_record_bytes(heard(numbered_call(0), T, -10, "FN42AB"));
    for (std::size_t k = 0; k < all.size(); ++k) {
        EXPECT_LE(all[k].size(), 1200u);
        if (k < 2) {
            // With 28-byte records a full datagram must be longer than 1200 - 3 - 28 = 1169 bytes.
            // The 3 tolerates a datagram that ends up to three bytes short of the limit.
            EXPECT_GT(all[k].size() + record, 1200u - 3) << "datagram " << k << " has room for another";
        }
        // The sequence number counts the records in earlier datagrams, not the datagrams, so the
        // three carry 0, 37 and 74.
        EXPECT_EQ(be32(all[k], 8), before) << "sequence of datagram " << k;
        EXPECT_EQ(be32(all[k], 4), static_cast<std::uint32_t>(T)) << "export time";
        before += static_cast<std::uint32_t>(psk_sender_records(all[k]).size());
    }
    std::vector<std::string> want;
    for (int i = 0; i < n; ++i) want.push_back(numbered_call(i));
    // The complete list in submission order: nothing is lost, repeated or reordered where one
    // datagram ends and the next begins.
    EXPECT_EQ(senders(all), want);
}

TEST(PskReporter, ABatchThinnedByTheGateWaitsUntilItIsFull) {
    testing_support::TempDir dir;
    Sink sink;
    Clocks clocks;
    PskReportPolicy policy = clocks.policy();
    // An explicit path lets the ReportGate below and the client share one database.
    policy.path = (dir / "psk-dedup.sqlite3").string();
    {
        // Another engine of this station reported five of them a moment ago.
        ReportGate other(policy.path);
        std::vector<Reception> earlier;
        for (int i = 0; i < 5; ++i) earlier.push_back(heard(numbered_call(i), T - 10, -10, "FN42AB"));
        // Reserved for the same station, K1ABC, 10 s before the client's receptions, so calls 0 to
        // 4 fall inside the 300 s window when the client offers them.
        other.reserve("K1ABC", earlier, T - 10, "other");
    }
    PskReporter client("K1ABC", "FN42", sink.send(), 1h, {}, policy);
    int next = 0;
    // 38 records of 28 bytes look like a full datagram (37 fit in one).
    for (; next < 38; ++next) client.submit(heard(numbered_call(next), T, -10, "FN42AB"));
    // submit() cannot detect these duplicates, as this client has not seen the senders before. The
    // count rises when the batch meets the gate, so the test polls for it.
    EXPECT_TRUE(testing_support::eventually([&] { return client.statistics().find("duplicates=5") != std::string::npos; }));
    EXPECT_FALSE(sink.wait_for(1, 300ms)) << "32 records leave room: held back";
    // Five more make 43 submitted. Less the 5 duplicates that leaves 38: one full datagram of 37
    // and a single record for finish().
    for (; next < 43; ++next) client.submit(heard(numbered_call(next), T, -10, "FN42AB"));
    ASSERT_TRUE(sink.wait_for(1, 3s));
    EXPECT_EQ(psk_sender_records(sink.all()[0]).size(), 37u);
    client.finish();
    auto sent = senders(sink.all());
    ASSERT_EQ(sent.size(), 38u);
    // Holding the thinned batch back must not change the order: calls 5 to 42 arrive as they were
    // submitted.
    EXPECT_EQ(sent.front(), numbered_call(5));
    EXPECT_EQ(sent.back(), numbered_call(42));
    EXPECT_EQ(client.statistics(), stats(0, 38, 5, 0, 0, 0, 0));
}

TEST(PskReporter, SendsAtTheIntervalAndNothingForAnEmptyOne) {
    Sink sink;
    Clocks clocks;
    // Capture starts before the client exists, and is read after the inner scope has destroyed it,
    // so its messages are complete.
    testing::internal::CaptureStderr();
    std::vector<std::pair<std::uint64_t, std::int64_t>> told;
    std::mutex told_mutex;
    auto on_sent = [&](std::uint64_t count, std::int64_t time) {
        // The callback may run on the client's sending thread, so `told` needs its own lock.
        std::lock_guard lock(told_mutex);
        told.emplace_back(count, time);
    };
    {
        PskReporter client("K1ABC", "FN42", sink.send(), 200ms, on_sent, clocks.policy());
        // 700 ms spans three intervals of 200 ms with an empty queue.
        EXPECT_FALSE(sink.wait_for(1, 700ms)) << "empty intervals send nothing";
        client.submit(heard("W9XYZ"));
        client.submit(heard("DL1AB"));
        ASSERT_TRUE(sink.wait_for(1, 2s));
        EXPECT_EQ(psk_sender_records(sink.all()[0]).size(), 2u);
        EXPECT_FALSE(sink.wait_for(2, 500ms));
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "PSK Reporter: sent 2 spots\n");
    std::lock_guard lock(told_mutex);
    // One call for the whole batch, carrying the number of records and the injected wall time, not
    // the real one.
    EXPECT_EQ(told, (std::vector<std::pair<std::uint64_t, std::int64_t>>{{2, T}}));
}

TEST(PskReporter, AFailedSendIsRetriedOneIntervalLaterWithTheSameReceptions) {
    Sink sink;
    Clocks clocks;
    std::atomic<int> attempts{0};
    // When each attempt was made, on the sending thread: the gap is the client's own.
    std::mutex attempts_mutex;
    // Real time is used here because the interval runs in real time; the injected clocks stand
    // still throughout.
    std::vector<std::chrono::steady_clock::time_point> attempted;
    sink.hook = [&](const Bytes&) {
        {
            std::lock_guard lock(attempts_mutex);
            attempted.push_back(std::chrono::steady_clock::now());
        }
        // The post-increment compares the old value, so attempt 0 throws and the later ones pass.
        if (attempts++ == 0) throw std::runtime_error("PSK Reporter UDP: Connection refused");
    };
    testing::internal::CaptureStderr();
    PskReporter client("K1ABC", "FN42", sink.send(), 300ms, {}, clocks.policy());
    client.submit(heard("W9XYZ"));
    client.submit(heard("DL1AB"));
    // Counted and put back at the front for the next interval.
    EXPECT_TRUE(testing_support::eventually([&] { return client.statistics() == stats(2, 0, 0, 0, 1, 0, 0); }))
        << client.statistics();
    ASSERT_TRUE(sink.wait_for(1, 10s));
    {
        std::lock_guard lock(attempts_mutex);
        ASSERT_EQ(attempted.size(), 2u);
        EXPECT_GE(attempted[1] - attempted[0], 300ms);
    }
    // Released reservations: the gate lets the same senders through on the retry.
    EXPECT_EQ(senders(sink.all()), (std::vector<std::string>{"W9XYZ", "DL1AB"}));
    // wait_for() can return before the client has got control back from its send. finish() settles
    // the counters and messages that are checked next.
    client.finish();
    EXPECT_EQ(client.statistics(), stats(0, 2, 0, 0, 1, 0, 0));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "PSK Reporter UDP: Connection refused; ALL.TXT capture continues\nPSK Reporter: sent 2 spots\n");
}

TEST(PskReporter, FullQueueDropsTheOldestAndFinishSendsTheRest) {
    Sink sink;
    Clocks clocks;
    std::mutex gate_mutex;
    std::condition_variable gate_open;
    bool open = false;
    // Also serves as the flag for the first datagram: zero means none has arrived. Once it is set,
    // later datagrams pass the hook without waiting, which finish() needs.
    std::size_t in_flight = 0;  // records of the datagram held in its send
    sink.hook = [&](const Bytes& d) {
        std::unique_lock lock(gate_mutex);
        if (in_flight == 0) {
            in_flight = psk_sender_records(d).size();
            gate_open.notify_all();
            gate_open.wait(lock, [&] { return open; });
        }
    };
    PskReporter client("K1ABC", "FN42", sink.send(), 1h, {}, clocks.policy());
    int next = 0;
    {
        // Fill the first datagram and hold the sender in its send.
        std::unique_lock lock(gate_mutex);
        // The lock is given up around submit() so that the hook can take it. Records go in singly,
        // with up to 2 ms for the sender to react, until a full datagram is caught; a few may be
        // queued beyond it.
        while (in_flight == 0) {
            lock.unlock();
            client.submit(heard(numbered_call(next++)));
            lock.lock();
            gate_open.wait_for(lock, 2ms, [&] { return in_flight != 0; });
        }
    }
    std::string s = client.statistics();
    int queued = std::stoi(s.substr(s.find("queued=") + 7));
    // Records held in the send are no longer queued and not yet sent, so queued plus in-flight
    // must equal the number submitted.
    EXPECT_EQ(static_cast<std::size_t>(queued) + in_flight, static_cast<std::size_t>(next));
    while (queued < 4096) {
        client.submit(heard(numbered_call(next++)));
        ++queued;
    }
    // Exactly 4096 fit without a drop. The next submit is still taken, at the cost of the oldest
    // one.
    EXPECT_EQ(client.statistics(), stats(4096, 0, 0, 0, 0, 0, 0));
    client.submit(heard(numbered_call(next++)));
    EXPECT_EQ(client.statistics(), stats(4096, 0, 0, 1, 0, 0, 0));
    {
        std::lock_guard lock(gate_mutex);
        // Changed under the mutex that the waiting hook uses, so the wake-up cannot be missed. It
        // must come before finish(), which needs the held send to return.
        open = true;
    }
    gate_open.notify_all();
    client.finish();
    auto sent = senders(sink.all());
    EXPECT_EQ(sent.size(), static_cast<std::size_t>(next - 1));
    // Calls are numbered from 0, so those in flight are 0 to in_flight - 1 and the head of the
    // queue is number in_flight. With 37 in flight, call 37 is the one dropped.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), numbered_call(static_cast<int>(in_flight))), 0)
        << "the oldest queued one went";
    for (const auto& d : sink.all()) EXPECT_LE(d.size(), 1200u);
    EXPECT_EQ(client.statistics(), stats(0, next - 1, 0, 1, 0, 0, 0));
}

TEST(PskReporter, AfterFinishNothingIsTakenAndTheCallbackMayFail) {
    Sink sink;
    Clocks clocks;
    testing::internal::CaptureStderr();
    PskReporter client("K1ABC", "FN42", sink.send(), 1h,
                       [](std::uint64_t, std::int64_t) { throw std::runtime_error("PSK report history queue full"); },
                       clocks.policy());
    client.submit(heard("W9XYZ"));
    client.finish();
    // A second finish() must neither send nor print again, as the exact output below shows.
    client.finish();
    client.submit(heard("DL1AB"));
    // The spot stays counted as sent although the callback threw, and the submit after finish()
    // leaves no trace in the counters.
    EXPECT_EQ(client.statistics(), stats(0, 1, 0, 0, 0, 0, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "PSK report count unavailable: PSK report history queue full; reports were already sent\n"
              "PSK Reporter: sent 1 spots\n");

    // Switched off: nothing is taken.
    PskReporter off("K1ABC", "FN42", sink.send(), 1h, {}, clocks.policy());
    off.enabled = false;
    off.submit(heard("G4ABC"));
    EXPECT_EQ(off.statistics(), stats(0, 0, 0, 0, 0, 0, 0));
}

TEST(PskReporter, ReceptionsGoneStaleWhileQueuedAreNotSent) {
    Sink sink;
    Clocks clocks;
    PskReporter client("K1ABC", "FN42", sink.send(), 1h, {}, clocks.policy());
    client.submit(heard("W9XYZ", T - 500));
    client.submit(heard("DL1AB", T));
    // W9XYZ was 500 s old when submitted and passed the 600 s limit. Age is checked again before
    // sending, so it now counts as stale although it had been queued.
    clocks.now += 200;  // W9XYZ is now 700 s old
    client.finish();
    EXPECT_EQ(senders(sink.all()), (std::vector<std::string>{"DL1AB"}));
    EXPECT_EQ(client.statistics(), stats(0, 1, 0, 0, 0, 0, 1));
}

TEST(PskReporter, AnInjectedTransportGetsAPrivateDatabase) {
    Sink a_sink, b_sink;
    Clocks clocks;
    // The policies name no database path. With a shared database the second client's W9XYZ would
    // be a duplicate, since station, sender and time are the same.
    PskReporter a("K1ABC", "FN42", a_sink.send(), 1h, {}, clocks.policy());
    PskReporter b("K1ABC", "FN42", b_sink.send(), 1h, {}, clocks.policy());
    a.submit(heard("W9XYZ"));
    b.submit(heard("W9XYZ"));
    a.finish();
    b.finish();
    EXPECT_EQ(a_sink.count(), 1u);
    EXPECT_EQ(b_sink.count(), 1u);
}

}  // namespace
