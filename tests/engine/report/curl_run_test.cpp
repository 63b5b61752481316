// The curl runner with the real system curl against a loopback HTTP server.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/report/curl_run.hpp"
#include "support/loopback.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so setting the system time during a test cannot distort the
// result.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST(CurlRun, ReturnsTheAnswerAndExitStatusOfAFinishedRun) {
    loopback::HttpServer server;
    server.answer(200, "hello from the server\n");
    std::atomic<bool> stop{false};
    CurlResult ok = run_curl({"--silent", "--show-error", "--fail", server.url("/x")}, 10, stop, 4096);
    EXPECT_TRUE(ok.finished);
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.output, "hello from the server\n");

    // --fail turns an HTTP error into exit status 22; its message comes through standard error.
    server.answer(404, "missing");
    CurlResult failed = run_curl({"--silent", "--show-error", "--fail", server.url("/x")}, 10, stop, 4096);
    EXPECT_TRUE(failed.finished);
    EXPECT_EQ(failed.status, 22);
    EXPECT_NE(failed.output.find("curl: (22)"), std::string::npos) << failed.output;
}

TEST(CurlRun, OutputOverTheLimitGivesTheDefaultResult) {
    loopback::HttpServer server;
    std::atomic<bool> stop{false};
    // One byte over the limit of 4096. The result is all or nothing: no shortened output is handed
    // back, and the status stays at -1.
    server.answer(200, std::string(4097, 'x'));
    CurlResult over = run_curl({"--silent", server.url("/big")}, 10, stop, 4096);
    EXPECT_FALSE(over.finished);
    EXPECT_EQ(over.status, -1);
    EXPECT_TRUE(over.output.empty());

    // Exactly the limit still counts as a finished run.
    server.answer(200, std::string(4096, 'x'));
    CurlResult full = run_curl({"--silent", server.url("/big")}, 10, stop, 4096);
    EXPECT_TRUE(full.finished);
    EXPECT_EQ(full.output.size(), 4096u);
}

TEST(CurlRun, TimeLimitEndsARunThatGetsNoAnswer) {
    loopback::HttpServer server;
    // The server never answers, so curl has no reply to finish on and the 1 s limit has to end the
    // run.
    server.silent();
    std::atomic<bool> stop{false};
    auto began = Clock::now();
    CurlResult result = run_curl({"--silent", server.url("/")}, 1.0, stop, 4096);
    double took = seconds_since(began);
    EXPECT_FALSE(result.finished);
    // The lower bound shows that the run really waited and did not fail at once; 0.9 leaves some
    // slack below 1 s.
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 5.0);
}

TEST(CurlRun, StopFlagEndsARunEarly) {
    loopback::HttpServer server;
    server.silent();
    std::atomic<bool> stop{false};
    // Raises the flag from a second thread because run_curl blocks this one. The delay lets the
    // run get under way first.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
    });
    auto began = Clock::now();
    CurlResult result = run_curl({"--silent", server.url("/")}, 30.0, stop, 4096);
    double took = seconds_since(began);
    // Joined before the checks: destroying a thread that is still joinable would end the whole
    // program.
    stopper.join();
    EXPECT_FALSE(result.finished);
    // Far below the 30 s limit, so it was the flag that ended the run.
    EXPECT_LT(took, 5.0);
}

}  // namespace
