// The WSPRnet reporter: the form, the spot filters and counters under an injected clock,
// the upload thread, and real curl posting to a loopback stand-in for WSPRnet.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/report/wspr_reporter.hpp"
#include "platform/version.hpp"
#include "support/test_data.hpp"
#include "support/loopback.hpp"
#include "support/test_support.hpp"

namespace {

using testing_support::numbered_call;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The tests follow a WsprSpot from its encoding by wspr_form(), through the filters, queue and
// upload thread of WsprReporter, to a real HTTP post by wspr_http_send(). Uploads replaces the
// network in the queue tests: it records each form, and can hold an upload open so that later
// spots stay queued and the counters can be checked exactly. Time is injected as a lambda, while
// upload spacing and timeouts are measured on the real steady clock. The reporter refers to its
// Uploads object and clock variable, so these are declared first and outlive it.
constexpr long long S = 1735732800;  // 2025-01-01 12:00:00 UTC, an even minute

// The defaults form a valid spot, and each test spoils or varies single fields of it. Dial and
// audio are separate: the transmit frequency is their sum.
WsprSpot spot(const std::string& sender = "W9XYZ", double dial = 14095600, long long start = S) {
    WsprSpot s;
    s.start = static_cast<double>(start);
    s.dial = dial;
    s.decode.snr = -21;
    s.decode.audio_hz = 1500;
    s.decode.dt = 0.5;
    s.decode.drift = 0;
    s.decode.dbm = 23;
    s.decode.sender = sender;
    s.decode.grid = "EN52";
    s.decode.message = sender + " EN52 23";
    return s;
}

TEST(WsprForm, KeysInByteOrderWithEncodedValues) {
    // The transmit frequency is dial plus audio, 14095600 + 1500 = 14097100 Hz, written in MHz
    // with six decimals as 14.097100, while rqrg carries the dial alone. The blank in the version
    // text becomes %20.
    EXPECT_EQ(wspr_form("K1ABC", "FN42", spot()),
              "date=250101&dbm=23&drift=0&dt=0.5&function=wspr&mode=2&rcall=K1ABC&rgrid=FN42&rqrg=14.095600&sig=-21"
              "&tcall=W9XYZ&tgrid=EN52&time=1200&tqrg=14.097100&version=Morlith%20" + std::string(platform::version));
    // The slash in the call becomes %2F, and an empty grid keeps its key with no value. The start
    // is 120 s later, giving time 1202, and 7038600 + 1650 gives 7.040250.
    WsprSpot compound = spot("PJ4/K1XYZ", 7038600, S + 120);
    compound.decode.grid.clear();
    compound.decode.dt = -1.2;
    compound.decode.drift = -3;
    compound.decode.audio_hz = 1650;
    EXPECT_EQ(wspr_form("K1ABC", "FN42AB", compound),
              "date=250101&dbm=23&drift=-3&dt=-1.2&function=wspr&mode=2&rcall=K1ABC&rgrid=FN42AB&rqrg=7.038600&sig=-21"
              "&tcall=PJ4%2FK1XYZ&tgrid=&time=1202&tqrg=7.040250&version=Morlith%20" + std::string(platform::version));
}

TEST(WsprForm, InvalidSpotsAreRefused) {
    // Each entry breaks one rule, many of them just past a limit: audio 1349 and 1651, power -1
    // and 61. A start 60 s later falls on an odd minute, and -120 is even but negative. Lower-case
    // calls and grids are refused rather than converted.
    std::vector<std::function<void(WsprSpot&)>> spoil = {
        [](WsprSpot& s) { s.decode.grid = "EN52A"; },
        [](WsprSpot& s) { s.decode.grid = "en52"; },
        [](WsprSpot& s) { s.decode.audio_hz = 1349; },
        [](WsprSpot& s) { s.decode.audio_hz = 1651; },
        [](WsprSpot& s) { s.start += 60; },
        [](WsprSpot& s) { s.start = -120; },
        [](WsprSpot& s) { s.decode.dbm = 61; },
        [](WsprSpot& s) { s.decode.dbm = -1; },
        [](WsprSpot& s) { s.decode.snr = 51; },
        [](WsprSpot& s) { s.decode.dt = 10.5; },
        [](WsprSpot& s) { s.decode.drift = 11; },
        [](WsprSpot& s) { s.dial = 999; },
        [](WsprSpot& s) { s.decode.sender = "NOCALL"; },
        [](WsprSpot& s) { s.decode.sender = "w9xyz"; },
    };
    for (std::size_t i = 0; i < spoil.size(); ++i) {
        // A fresh spot for each case, so one spoiled field cannot hide the effect of the next.
        WsprSpot s = spot();
        spoil[i](s);
        try {
            wspr_form("K1ABC", "FN42", s);
            ADD_FAILURE() << "case " << i << " made a form";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid WSPRnet spot") << i;
        }
    }
}

// An upload function that records the forms, answers `ok`, and holds the upload while
// `hold` is set (until released or stopped).
struct Uploads {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> forms;
    std::vector<Clock::time_point> times;
    bool ok = true;
    bool hold = false;
    bool holding = false;

    // Runs on the reporter's upload thread. The reporter passes in `stop`, and the hold loop looks
    // at it at least every 10 ms or so, so finish() can end a held upload.
    WsprReporter::Send send() {
        return [this](const std::string& form, const std::atomic<bool>& stop) {
            std::unique_lock lock(mutex);
            // Recorded before the hold, so wait_for(1) returns while the upload is still in
            // progress. The tests rely on that to know that the first spot has left the queue.
            forms.push_back(form);
            times.push_back(Clock::now());
            holding = true;
            changed.notify_all();
            while (hold && !stop) changed.wait_for(lock, 10ms);
            holding = false;
            return ok && !hold;  // a held upload cut short by stop is unconfirmed
        };
    }
    // Counts uploads begun, not finished. A test that needs the result polls statistics() or calls
    // finish().
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return forms.size() >= n; });
    }
    void release() {
        std::lock_guard lock(mutex);
        // Cleared under the mutex, so the held upload leaves its loop, sees `hold` unset and
        // reports `ok`.
        hold = false;
        changed.notify_all();
    }
};

std::string stats(int queued, int accepted, int sent, int failed, int duplicates, int dropped) {
    return "WSPRnet: queued=" + std::to_string(queued) + ", accepted=" + std::to_string(accepted) +
           ", sent=" + std::to_string(sent) + ", failed=" + std::to_string(failed) +
           ", duplicates=" + std::to_string(duplicates) + ", dropped=" + std::to_string(dropped);
}

TEST(WsprReporter, IdentityIsUpperCasedThenChecked) {
    Uploads uploads;
    WsprReporter lower("k1abc", "fn42ab", uploads.send(), [] { return S + 10; });
    EXPECT_TRUE(lower.enabled);
    // Dropped without touching any counter: the totals below show one accepted spot, the other
    // one.
    lower.submit(spot("K1ABC"));  // the station's own transmission
    lower.submit(spot());
    ASSERT_TRUE(uploads.wait_for(1));
    EXPECT_NE(uploads.forms[0].find("rcall=K1ABC&rgrid=FN42AB&"), std::string::npos) << uploads.forms[0];
    // Settles the counters first, since wait_for() returns while the upload may still be running.
    lower.finish();
    EXPECT_EQ(lower.statistics(), stats(0, 1, 1, 0, 0, 0));

    for (auto [c, g] : {std::pair{"NOCALL", "FN42"}, {"K1ABC", ""}, {"K1ABC", "FN4"}}) {
        try {
            // No clock is passed, as the identity check throws before any spot could need one.
            WsprReporter bad(c, g, uploads.send());
            ADD_FAILURE() << c << " " << g;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid WSPRnet station identity");
        }
    }
}

TEST(WsprReporter, SubmitFiltersAndCounts) {
    Uploads uploads;
    // Holding the first upload keeps the thread busy, so the queue changes through submit() alone
    // and the counts are exact.
    uploads.hold = true;
    std::atomic<long long> now{S + 100};
    WsprReporter r("K1ABC", "FN42", uploads.send(), [&] { return now.load(); });

    r.submit(spot("W9XYZ"));  // taken and held in its upload
    ASSERT_TRUE(uploads.wait_for(1));
    r.submit(spot("W9XYZ"));                            // same period and band
    // The band is the whole number of MHz: 14095600 and 14097000 Hz both give 14, so this repeats
    // the first spot. 7038600 gives 7 and is taken.
    r.submit(spot("W9XYZ", 14097000));                  // same whole MHz
    r.submit(spot("W9XYZ", 7038600));                   // another band
    // The clock is at S + 100, so this start lies 20 s ahead. Spots from the future, expired ones,
    // invalid ones and those offered while disabled are ignored without a count.
    r.submit(spot("DL1AB", 14095600, S + 120));         // in the future
    r.submit(spot("G4ABC", 14095600, S - 600));         // 700 s old
    WsprSpot odd = spot("G4ABD");
    odd.decode.dbm = 61;
    r.submit(odd);
    r.enabled = false;
    r.submit(spot("G4ABE"));
    r.enabled = true;
    // Two were accepted, but one queued: the spot held in its upload has already left the queue.
    EXPECT_EQ(r.statistics(), stats(1, 2, 0, 0, 2, 0));

    // An age of 601 s is refused and 599 s is taken. The clock is set back in between, which shows
    // that age is worked out afresh on each submit.
    now = S + 601;
    r.submit(spot("G4ABF"));  // 601 s old
    now = S + 599;
    r.submit(spot("G4ABG"));
    EXPECT_EQ(r.statistics(), stats(2, 3, 0, 0, 2, 0));

    r.finish();
    r.finish();
    // The three accepted spots end as one failed, the held upload, and two dropped, which were
    // still queued. The second finish() adds nothing.
    EXPECT_EQ(r.statistics(), stats(0, 3, 0, 1, 2, 2));  // the held upload was cut short
    r.submit(spot("G4ABH"));
    EXPECT_EQ(r.statistics(), stats(0, 3, 0, 1, 2, 2));
}

TEST(WsprReporter, ASpotThatExpiresWhileQueuedFailsWithoutAnUpload) {
    Uploads uploads;
    uploads.hold = true;
    std::atomic<long long> now{S + 500};
    testing::internal::CaptureStderr();
    {
        WsprReporter r("K1ABC", "FN42", uploads.send(), [&] { return now.load(); });
        r.submit(spot("W9XYZ"));
        ASSERT_TRUE(uploads.wait_for(1));
        // DL1AB is 599 s old here, just young enough to be queued. The clock passes the limit
        // before the held upload is released, so the spot has expired by the time the thread takes
        // it.
        now = S + 599;
        r.submit(spot("DL1AB"));
        now = S + 601;
        uploads.release();
        // W9XYZ counts as sent even though the clock passed its limit during the upload: age
        // matters when an upload starts, not when it ends.
        EXPECT_TRUE(testing_support::eventually([&] { return r.statistics() == stats(0, 2, 1, 1, 0, 0); }))
            << r.statistics();
    }
    // The reporter is destroyed by now, so no upload can still add a form. The single one belongs
    // to W9XYZ.
    EXPECT_EQ(uploads.forms.size(), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WSPRnet upload failed or expired; reception continues (no automatic retry of uncertain uploads)\n");
}

TEST(WsprReporter, FailedUploadsAreCountedNeverRetriedAndSpacedBy200Ms) {
    Uploads uploads;
    uploads.ok = false;
    testing::internal::CaptureStderr();
    {
        WsprReporter r("K1ABC", "FN42", uploads.send(), [] { return S + 10; });
        for (const char* who : {"W9XYZ", "DL1AB", "G4ABC"}) r.submit(spot(who));
        ASSERT_TRUE(uploads.wait_for(3));
        EXPECT_TRUE(testing_support::eventually([&] { return r.statistics() == stats(0, 3, 0, 3, 0, 0); }));
        // Longer than the 200 ms spacing, so a retry would have had time to show up as a fourth
        // form.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(uploads.forms.size(), 3u) << "no retry";
        for (std::size_t i = 1; i < uploads.times.size(); ++i)
            EXPECT_GE(uploads.times[i] - uploads.times[i - 1], 195ms) << i;
    }
    std::string line =
        "WSPRnet upload failed or expired; reception continues (no automatic retry of uncertain uploads)\n";
    // Ends the first capture, which must happen before the next one starts: GoogleTest allows one
    // stderr capture at a time.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line + line);

    // An upload that throws counts as failed, just like one that returns false. It prints the same
    // line, without the exception's own text.
    WsprReporter throwing("K1ABC", "FN42",
                          [](const std::string&, const std::atomic<bool>&) -> bool { throw std::runtime_error("x"); },
                          [] { return S + 10; });
    testing::internal::CaptureStderr();
    throwing.submit(spot());
    EXPECT_TRUE(testing_support::eventually([&] { return throwing.statistics() == stats(0, 1, 0, 1, 0, 0); }));
    throwing.finish();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
}

TEST(WsprReporter, TheQueueHoldsAt1024) {
    Uploads uploads;
    uploads.hold = true;
    WsprReporter r("K1ABC", "FN42", uploads.send(), [] { return S + 10; });
    r.submit(spot(numbered_call(0)));
    ASSERT_TRUE(uploads.wait_for(1));
    // Spot 0 is held in its upload and takes no place in the queue, so spots 1 to 1024 fill it
    // exactly and 1025 are accepted in all.
    for (int i = 1; i <= 1024; ++i) r.submit(spot(numbered_call(i)));
    EXPECT_EQ(r.statistics(), stats(1024, 1025, 0, 0, 0, 0));
    // A full queue turns away the newcomer, which then counts as dropped but not as accepted.
    r.submit(spot(numbered_call(1025)));
    EXPECT_EQ(r.statistics(), stats(1024, 1025, 0, 0, 0, 1));
    r.finish();
    // finish() fails the held upload and drops the 1024 queued spots. With the one turned away
    // earlier that makes 1025 dropped.
    EXPECT_EQ(r.statistics(), stats(0, 1025, 0, 1, 0, 1025));
}

TEST(WsprReporter, ADroppedSpotMayBeTakenLater) {
    Uploads uploads;
    uploads.hold = true;
    WsprReporter r("K1ABC", "FN42", uploads.send(), [] { return S + 10; });
    r.submit(spot(numbered_call(0)));
    ASSERT_TRUE(uploads.wait_for(1));
    // The last one, number 1025, finds the queue full and is dropped.
    for (int i = 1; i <= 1025; ++i) r.submit(spot(numbered_call(i)));
    uploads.release();
    // Once the thread has taken the next spot the queue is at 1023 and has room for one more. The
    // check asks for the text at position 0, so it is a prefix test.
    EXPECT_TRUE(testing_support::eventually([&] { return r.statistics().rfind("WSPRnet: queued=1023,", 0) == 0; }));
    r.submit(spot(numbered_call(1025)));
    // Accepted rises from 1025 to 1026, so the drop did not leave the spot behind as a duplicate
    // of itself.
    EXPECT_NE(r.statistics().find("accepted=1026,"), std::string::npos) << r.statistics();
}

TEST(WsprHttp, CurlPostsTheFormByteForByte) {
    loopback::HttpServer server;
    std::atomic<bool> stop{false};
    std::string form = wspr_form("K1ABC", "FN42", spot("PJ4/K1XYZ"));
    EXPECT_TRUE(wspr_http_send(server.url(), form, stop));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/post/");
    EXPECT_NE(requests[0].headers.find("Content-Type: application/x-www-form-urlencoded"), std::string::npos)
        << requests[0].headers;
    EXPECT_EQ(requests[0].body, form);

    struct Answer {
        int status;
        std::string body;
        bool confirmed;
    };
    // An upload is confirmed by status 200 together with the "spot(s) added" text. The last answer
    // has both, but is padded to 4111 bytes and must not count.
    const Answer answers[] = {
        {200, "2 spot(s) added", true},
        {200, "spots rejected", false},
        {500, "1 spot(s) added", false},
        {200, "1 spot(s) added" + std::string(4096, ' '), false},
    };
    for (const Answer& a : answers) {
        server.answer(a.status, a.body);
        EXPECT_EQ(wspr_http_send(server.url(), form, stop), a.confirmed) << a.status << " " << a.body.substr(0, 20);
    }
}

TEST(WsprHttp, NeitherTheUrlNorTheUsersCurlrcChangesWhatCurlDoes) {
    // A ~/.curlrc that would add a header and send a local file is never read.
    testing_support::TempDir home;
    testing_support::write_file(home / "secret", "private");
    // If curl read this file, the extra header would show in the request, and upload-file would
    // put "private" in place of the form. The two checks below look for these effects.
    testing_support::write_file(home / ".curlrc", "header = \"X-Curlrc: read\"\nupload-file = \"" +
                                                      (home / "secret").string() + "\"\n");
    testing_support::ScopedEnv set_home("HOME", home.path().string());
    // curl looks in CURL_HOME before HOME, so a value from the surrounding environment would steer
    // it away from the file written above.
    testing_support::ScopedEnv no_config("CURL_HOME", std::nullopt);
    loopback::HttpServer server;
    std::atomic<bool> stop{false};
    std::string form = wspr_form("K1ABC", "FN42", spot("K1XYZ"));
    EXPECT_TRUE(wspr_http_send(server.url(), form, stop));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.find("X-Curlrc"), std::string::npos) << requests[0].headers;
    EXPECT_EQ(requests[0].body, form);

    // Only an http(s) URL is taken from the environment; one that curl would read as an
    // option, or that holds blanks, is refused.
    const std::pair<const char*, bool> urls[] = {
        {"http://127.0.0.1:8080/post/", true}, {"https://example.org/post/", true},
        {"-K/etc/passwd", false},              {"--config=/tmp/x", false},
        {"ftp://example.org/", false},         {"http://a b/", false},
        {"file:///etc/passwd", false},
    };
    for (const auto& [url, good] : urls) {
        testing_support::ScopedEnv set("MORLITH_WSPRNET_URL", url);
        if (good) {
            EXPECT_EQ(wsprnet_url(), url);
        } else {
            EXPECT_EQ(testing_support::error_of([] { wsprnet_url(); }),
                      "MORLITH_WSPRNET_URL must be an http:// or https:// URL")
                << url;
        }
    }
}

TEST(WsprHttp, NoAnswerEndsAtCurlsMaxTimeAndStopEndsItAtOnce) {
    loopback::HttpServer server;
    // The server gives no answer, so the call can end by the stop flag or a time limit, but not by
    // a reply.
    server.silent();
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stop = true;
    });
    auto began = Clock::now();
    EXPECT_FALSE(wspr_http_send(server.url(), "date=1", stop));
    // The join must come before `stop` is reset, or the thread could set it again during the
    // second call. The 3 s bound is far below curl's 10 s, so passing it shows that the flag ended
    // the wait.
    stopper.join();
    EXPECT_LT(Clock::now() - began, 3s);

    stop = false;
    began = Clock::now();
    EXPECT_FALSE(wspr_http_send(server.url(), "date=1", stop));
    auto took = Clock::now() - began;
    // The lower bound shows that the call waited out the limit and did not fail early; the half
    // second allows for timing differences.
    EXPECT_GE(took, 9500ms);
    EXPECT_LT(took, 11900ms) << "curl's own --max-time 10, before the 12 s run limit";
}

TEST(WsprReporter, DefaultUploadGoesToTheConfiguredAddress) {
    {
        testing_support::ScopedEnv unset("MORLITH_WSPRNET_URL", std::nullopt);
        EXPECT_EQ(wsprnet_url(), "http://wsprnet.org/post/");
    }
    loopback::HttpServer server;
    testing_support::ScopedEnv at("MORLITH_WSPRNET_URL", server.url());
    // An empty Send selects the built-in upload, which takes its address from the environment
    // variable set just above.
    WsprReporter r("K1ABC", "FN42", {}, [] { return S + 30; });
    r.submit(spot());
    // sent=1 needs a confirmed answer, so this covers the whole path from submit() through curl to
    // reading the server's reply.
    EXPECT_TRUE(testing_support::eventually([&] { return r.statistics() == stats(0, 1, 1, 0, 0, 0); }))
        << r.statistics();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, wspr_form("K1ABC", "FN42", spot()));
}

}  // namespace
