// Supervised programs of the service and broker: their logs, the orderly stop and the
// one-shot captures, with real child programs.
#include "platform/supervised.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;
using namespace platform::os;

namespace {
const std::string helper = bin("morlith-test-helper");
}

TEST(Supervised, ProgramThatCannotStartGivesAnEmptyPointerAndSaysWhy) {
    TempDir dir;
    testing::internal::CaptureStderr();
    auto process = start_process({"no-such-program-here"}, (dir / "log").string());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot find program no-such-program-here\n");
    EXPECT_EQ(process, nullptr);
    EXPECT_EQ(process_id(process), 0u);
    EXPECT_TRUE(finished(process));
}

TEST(Supervised, LogHoldsExactlyTheProgramsOutputAndFinishedReleasesIt) {
    TempDir dir;
    fs::path log = dir / "engine.log";
    write_file(log, "an earlier run's log that must go\n");
    auto process = start_process({helper, "echo", "first line", "second"}, log.string());
    ASSERT_NE(process, nullptr);
    EXPECT_GT(process_id(process), 0u);
    ASSERT_TRUE(eventually([&] { return finished(process); }));
    EXPECT_EQ(process, nullptr);
    EXPECT_EQ(read_file(log), "first line\nsecond\n");

    // Standard error joins the same log.
    process = start_process({helper, "stderr", "on the error stream"}, log.string());
    ASSERT_TRUE(eventually([&] { return finished(process); }));
    EXPECT_EQ(read_file(log), "on the error stream\n");
}

TEST(Supervised, LogThatCannotBeOpenedStillLetsTheProgramRunToItsEnd) {
    TempDir dir;
    auto process = start_process({helper, "print", "300000"}, (dir / "missing" / "log").string());
    ASSERT_TRUE(eventually([&] { return finished(process); }));
}

TEST(Supervised, StopEndsProgramsThatHonourTheEndOfInputAtOnce) {
    TempDir dir;
    auto a = start_process({helper, "cat"}, (dir / "a.log").string());
    auto b = start_process({helper, "cat"}, (dir / "b.log").string());
    std::shared_ptr<Process> none;
    auto start = std::chrono::steady_clock::now();
    stop_processes({&a, &none, &b});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
    stop_processes({});  // nothing to do
}

TEST(Supervised, ProgramThatIgnoresItsStopIsEndedAfterTheWaitWithItsLine) {
    TempDir dir;
    auto stubborn = start_process({helper, "ignore-input-and-sleep", "60"}, (dir / "s.log").string());
    ASSERT_NE(stubborn, nullptr);
    unsigned long pid = process_id(stubborn);
    testing::internal::CaptureStderr();
    auto start = std::chrono::steady_clock::now();
    stop_processes({&stubborn});
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "receiver process " + std::to_string(pid) + " did not stop; ending it\n");
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::seconds(15));
    EXPECT_EQ(stubborn, nullptr);
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid) + "/exe"));
}

TEST(Supervised, CaptureGivesTheWholeOutputOnlyWhenTheProgramSucceeded) {
    EXPECT_EQ(capture({helper, "echo", "a", "b"}), std::optional<std::string>("a\nb\n"));
    EXPECT_EQ(capture({helper, "print", "1048576"})->size(), 1048576u);  // at the cap
    EXPECT_EQ(capture({helper, "print", "1048577"}), std::nullopt);      // one byte over
    EXPECT_EQ(capture({helper, "exit", "3"}), std::nullopt);
    EXPECT_EQ(capture({"no-such-program-here"}), std::nullopt);
}

TEST(Supervised, FindHelperGivesTheFullPathOrNothing) {
    EXPECT_EQ(find_helper("morlith-test-helper"), fs::canonical(helper).string());
    EXPECT_EQ(find_helper("no-such-program-here"), "");
}
