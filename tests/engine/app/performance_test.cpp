/*
 * Checks the exact text of two log lines, the performance report and the CPU use by thread group,
 * mostly from made-up counters and samples so that the numbers can be worked out by hand. A
 * PerformanceReport remembers the totals of its previous call, so the calls within a test build on
 * each other and their order matters. The CPU line is computed from two samples and the seconds
 * between them. The last test takes a real sample of the running process instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "engine/app/performance.hpp"
#include "engine/receive/gpu_binding.hpp"
#include "platform/thread.hpp"
#include "support/test_support.hpp"

namespace {

// Returns what one report writes to stderr. The counters are running totals, and `r` keeps the
// earlier ones, so passing the same values again means nothing new happened.
std::string report(PerformanceReport& r, bool capture, double buffer, std::uint64_t dropped, std::uint64_t intervals,
                   std::uint64_t restarts, std::uint64_t glitches, bool final) {
    testing::internal::CaptureStderr();
    r.report(nullptr, capture, buffer, dropped, intervals, restarts, glitches, final);
    return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(PerformanceLine, FieldsInOrderWithoutPoolOrCapture) {
    PerformanceReport r;
    // Set back by 61.6 s, which the line shows rounded as 62.
    r.last_report = std::chrono::steady_clock::now() - std::chrono::milliseconds(61600);
    // With capture off, backlog, buffer and glitches print as a dash although zeros were passed
    // in; the drop counters still print as numbers.
    EXPECT_EQ(report(r, false, 0, 0, 0, 0, 0, true),
              "Performance: report=final period_s=62 keeping_up=yes capture_backlog_s_max=- capture_buffer_s=- "
              "dropped_samples=0 dropped_samples_total=0 dropped_intervals=0 interval_restarts=0 counter_glitches=- "
              "iq_engine=- workdir=-\n");
}

TEST(PerformanceLine, KeepingUpFollowsEachMinute) {
    PerformanceReport r;
    testing_support::TempDir dir;  // the note also goes to the USB log: keep it in the test's own folder
    testing_support::ScopedEnv local{"LOCALAPPDATA", (dir / "local").string()};
    gpu_system::note("GPU x=1 (fast)");  // the engine choice, blanks and '=' made safe for the line
    // Each report clears this maximum: the first line shows 0.12 and the next 0.00. That is why it
    // is set again before each of the limit checks below.
    r.deepest_backlog = 0.12;
    EXPECT_EQ(report(r, true, 8, 0, 0, 0, 3, false),
              "Performance: report=periodic period_s=0 keeping_up=yes capture_backlog_s_max=0.12 capture_buffer_s=8.00 "
              "dropped_samples=0 dropped_samples_total=0 dropped_intervals=0 interval_restarts=0 counter_glitches=3 "
              "iq_engine=GPU_x_1_(fast) workdir=-\n");
    // Drops in this minute only; restarts never count against keeping up.
    EXPECT_NE(report(r, true, 8, 500, 0, 2, 3, false).find("keeping_up=no capture_backlog_s_max=0.00 capture_buffer_s=8.00 "
                                                           "dropped_samples=500 dropped_samples_total=500 "
                                                           "dropped_intervals=0 interval_restarts=2"),
              std::string::npos);
    // The total stays at 500, so this period dropped 500 - 500 = 0 and the verdict returns to yes.
    EXPECT_NE(report(r, true, 8, 500, 0, 2, 3, false).find("keeping_up=yes"), std::string::npos);
    // One more dropped interval is enough for no, even without new dropped samples.
    EXPECT_NE(report(r, true, 8, 500, 1, 2, 3, false).find("keeping_up=no"), std::string::npos);
    // A backlog of 1.0 already counts as falling behind, while 0.99 below does not.
    r.deepest_backlog = 1.0;
    EXPECT_NE(report(r, true, 8, 500, 1, 2, 3, false).find("keeping_up=no capture_backlog_s_max=1.00"), std::string::npos);
    r.deepest_backlog = 0.99;
    EXPECT_NE(report(r, true, 8, 500, 1, 2, 3, false).find("keeping_up=yes capture_backlog_s_max=0.99"), std::string::npos);
    // A counter that restarted counts from zero.
    EXPECT_NE(report(r, true, 8, 40, 1, 2, 3, false).find("dropped_samples=40 dropped_samples_total=40"), std::string::npos);
}

TEST(ThreadCpu, GroupNames) {
    struct Case {
        const char* name;
        const char* group;
    };
    // A trailing number goes together with one separator before it, if there is one. A name
    // without a trailing number stays whole, as "x-" does, and so does one that would end up
    // empty, like "1234" or "-5".
    const Case cases[] = {{"receive-1", "receive"}, {"receive-12", "receive"}, {"dec-3", "dec"},  {"audio:7", "audio"},
                          {"main", "main"},         {"other", "other"},       {"1234", "1234"}, {"an12", "an"},
                          {"x-", "x-"},             {"-5", "-5"}};
    for (const auto& c : cases) EXPECT_EQ(thread_cpu::group_of(c.name), c.group) << c.name;
}

TEST(ThreadCpu, LineGroupsThreadsAndCountsEndedOnes) {
    thread_cpu::Sample before, after;
    before.valid = after.valid = true;
    before.process_seconds = 100;
    // 180 CPU seconds over an interval of 60 s make the total of 3.00 cores.
    after.process_seconds = 100 + 60 * 3.0;
    for (std::uint32_t i = 1; i <= 8; ++i) {
        // Eight threads at 15 s each make 120 s, hence receive=2.00.
        before.threads[i] = {"receive-" + std::to_string(i), 10};
        after.threads[i] = {"receive-" + std::to_string(i), 10 + 60 * 0.25};  // 2 cores together
    }
    after.threads[20] = {"main", 60 * 0.5};        // started in the interval
    after.threads[21] = {"other", 60 * 0.004};     // too small to list
    before.threads[22] = {"dec-1", 5};
    after.threads[22] = {"dec-1", 4};              // went backwards: taken whole
    // The ended share is what the process used beyond its listed threads: 3.00 - 2.00 - 0.50 -
    // 0.07 leaves 0.43. The dec value is 4 s / 60 s = 0.07. After the total, the groups come in
    // falling order.
    EXPECT_EQ(thread_cpu::line(before, after, 60, "last hour"),
              "Thread CPU last hour (cores): total=3.00 receive=2.00 main=0.50 ended=0.43 dec=0.07");
    // An interval of zero gives an empty line, as there is nothing to divide by.
    EXPECT_EQ(thread_cpu::line(before, after, 0, "x"), "");
    after.valid = false;
    EXPECT_EQ(thread_cpu::line(before, after, 60, "x"), "");
}

TEST(ThreadCpu, SampleNamesThisProcessesThreads) {
    std::atomic<bool> done{false};
    std::thread named([&] {
        platform::name_this_thread("dec-7");
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    std::thread unnamed([&] {
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    // Gives both threads time to start and the first one time to set its name before the sample.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto s = thread_cpu::sample();
    // Both threads are stopped and joined before the first ASSERT, which returns on failure;
    // destroying a thread that is still joinable would terminate the process.
    done = true;
    named.join();
    unnamed.join();
    ASSERT_TRUE(s.valid);
    // A multiset, because several threads may carry the same name and the counts matter.
    std::multiset<std::string> names;
    for (const auto& [id, entry] : s.threads) names.insert(entry.first);
    EXPECT_EQ(names.count("main"), 1u);
    EXPECT_EQ(names.count("dec-7"), 1u);
    // At least one, since the process may have further unnamed threads besides the one started
    // here.
    EXPECT_GE(names.count("other"), 1u);
}
