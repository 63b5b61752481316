// Retune requests: the parser's refusals and fit rule, the writer, and the hand-over to
// the receive loop with its stop and pickup limits.
#include "engine/live/retune_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/core/options.hpp"
#include "support/test_support.hpp"

using namespace testing_support;

namespace {

// Around a centre of 14100000 this capture takes channels from 13200000 up, 900 kHz below the
// centre; the tests probe both sides of its limits.
Options capture_2mhz() {
    Options o;
    o.capture_width = 2000000;
    o.bandwidth = 3000;
    return o;
}

}  // namespace

// Each request breaks one rule and must give exactly that rule's message. Command words and mode
// names are case-sensitive, and a centre of 999 or 2000000001 gets the same refusal as a malformed
// command.
TEST(RetuneCommands, ParserRefusesWithItsMessages) {
    const Options o = capture_2mhz();
    const std::string expected = "Expected RADIO RETUNE CHECK/APPLY center [MODE:frequency ...]";
    struct Case {
        std::string request;
        std::string error;
    } cases[] = {
        {"RADIO RETUNE APPLY 999", expected},
        {"RADIO RETUNE APPLY 2000000001", expected},
        {"RADIO RETUNE check 14100000", expected},
        {"RADIOS RETUNE APPLY 14100000", expected},
        {"RADIO RETUNE APPLY", expected},
        {"RADIO RETUNE APPLY 14100000 ft8:14074000", "Invalid retune mode"},
        {"RADIO RETUNE APPLY 14100000 FT8", "Invalid retune mode"},
        {"RADIO RETUNE APPLY 14100000 FT8:", "stod"},
        {"RADIO RETUNE APPLY 14100000 FT8:14074000abc", "Invalid retune frequency"},
        {"RADIO RETUNE APPLY 14100000 FT8:999", "Invalid retune frequency"},
        {"RADIO RETUNE APPLY 14100000 FT8:13199999", "Retune channel is outside the running SDR capture bandwidth"},
        {"RADIO RETUNE APPLY 14100000 FT8:14996500", "Retune channel is outside the running SDR capture bandwidth"},
        {"RADIO RETUNE APPLY 14100000 FT8:14074000 FT8:14074000", "Duplicate or too many retune channels"},
        {"RADIO RETUNE APPLY 14100000 KNOWN=20:rtty KNOWN=40:rtty", "Duplicate KNOWN= in a retune"},
    };
    // The message "stod" is the standard library's own exception text, which reaches the caller
    // when nothing follows the colon. A number with letters behind it does convert, so it needs
    // the separate check that gives "Invalid retune frequency".
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { parse_retune(c.request, o); }), c.error) << c.request;

    std::string many = "RADIO RETUNE CHECK 14100000";
    // The 97 channels are all different and run from 13300000 to 13396000, well inside the
    // capture, so their number is the one thing left to refuse.
    for (int i = 0; i < 97; ++i) many += " FT4:" + std::to_string(13300000 + i * 1000);
    EXPECT_EQ(error_of([&] { parse_retune(many, o); }), "Duplicate or too many retune channels");
}

TEST(RetuneCommands, FitLimitsAreInclusiveAndTheWriterReadsBack) {
    const Options o = capture_2mhz();
    // 13200000 is accepted here and 13199999 refused above. At the top FT4 may sit at 14997000
    // while FT8 is already refused at 14996500, so the upper limit depends on the mode. The same
    // frequency in two modes is no duplicate.
    RetunePlan plan = parse_retune("RADIO RETUNE APPLY 14100000 FT8:13200000 FT8:14996000 FT4:14997000 "
                                   "FT4:13200000",
                                   o);
    EXPECT_EQ(plan.center, 14100000);
    ASSERT_EQ(plan.channels.size(), 4u);
    EXPECT_EQ(plan.channels[3], (DecoderChannel{13200000, DigitalMode::FT4}));
    // A centre alone is a complete request and gives a plan without channels.
    EXPECT_TRUE(parse_retune("RADIO RETUNE APPLY 14074000", o).channels.empty());

    RetunePlan written{14074000, {{14074000, DigitalMode::FT8}, {14080000, DigitalMode::FT4}}, "", false};
    EXPECT_EQ(retune_command(written, true), "RADIO RETUNE CHECK 14074000 FT8:14074000 FT4:14080000");
    // CHECK and APPLY both read back as an equal plan: which of the two was asked is not part of
    // it.
    EXPECT_EQ(parse_retune(retune_command(written, false), o), written);
    written.has_known = true;
    written.known = "20:rtty";
    EXPECT_EQ(parse_retune(retune_command(written, true), o), written);
    // Blanks separate the words of a request, so a known list containing one could not be read
    // back; the writer refuses it.
    written.known = "20: rtty";
    EXPECT_EQ(error_of([&] { retune_command(written, true); }), "Invalid known-band-modes for a retune");
}

// request() waits for an answer, so another thread has to keep calling process() in the meantime.
TEST(RetuneControl, RunsTheJobOnTheLoopAndPassesItsFailure) {
    RetuneControl control;
    std::atomic<bool> quit{false};
    std::thread loop([&] {
        while (!quit) {
            control.process();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_EQ(control.request([] { return std::string("OK done"); }), "OK done");
    // An exception thrown by the job on the loop's thread becomes the reply's text instead of
    // ending that thread. The lambda names its return type because it has no return statement to
    // deduce it from.
    EXPECT_EQ(control.request([]() -> std::string { throw std::runtime_error("radio said no"); }),
              "ERROR radio said no");
    quit = true;
    loop.join();
}

// Both ways of giving up must leave the job unrun, which the shared counter shows at the end.
TEST(RetuneControl, StopAndAStalledLoopAnswerWithoutRunningTheJob) {
    std::atomic<int> runs{0};
    auto job = [&] {
        runs += 1;
        return std::string("OK");
    };
    {
        // Nobody takes the job: the requester is answered after the pickup limit.
        RetuneControl control(std::chrono::milliseconds(100));
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(control.request(job), "ERROR The receiver did not take the retune in time");
        // A wide bound on the 100 ms limit, so that a busy machine does not fail the test.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        control.process();  // the dropped job never runs later
    }
    {
        // A stop while the request waits answers it at once; later requests too.
        RetuneControl control(std::chrono::seconds(30));
        // The stop comes from a second thread because request() blocks this one. With a pickup
        // limit of 30 s, the answer has to come from the stop.
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            control.stop();
        });
        EXPECT_EQ(control.request(job), "ERROR Receiver is stopping");
        stopper.join();
        // Even a loop that turns once more after the stop must not find the job.
        control.process();
        EXPECT_EQ(control.request(job), "ERROR Receiver is stopping");
    }
    EXPECT_EQ(runs.load(), 0);
}
