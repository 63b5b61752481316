// The engine as a daemon: real `morlith` processes started with --daemon on a long
// replay, stopped with --kill, detached or under a stand-in service manager.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/decode/all_txt.hpp"
#include "platform/child.hpp"
#include "platform/program.hpp"
#include "platform/stop.hpp"
#include "support/notify_stand_in.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

using Args = std::vector<std::string>;

const std::string message = "CQ K1ABC FN42";

class DaemonRun : public ::testing::Test, protected PrivateFolders {
protected:
    static inline TempDir* shared = nullptr;
    static fs::path recording() { return shared->path() / "20m.iq"; }

    // One FT8 period with a station, then hours of silence (a sparse file), so the
    // replay is still running whenever the test stops it.
    static void SetUpTestSuite() {
        shared = new TempDir;
        auto made = run({bin("morlith-iq-synth"), "--out", recording().string(), "--iq-rate", "64000", "--center",
                         "14076000", "--start-utc", "20250101_120013", "--seconds", "18", "--seed", "5", "--signal",
                         "mode=FT8,dial=14074000,audio=1200,snr=0,text=" + message});
        ASSERT_EQ(made.exit_code, 0) << made.output;
        fs::resize_file(recording(), fs::file_size(recording()) + std::uintmax_t{4} * 3600 * 64000 * 4);
    }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }

    std::string pid_file = (dir / "morlith.pid").string();
    std::string log_file = (dir / "morlith.log").string();
    fs::path all_txt = dir / "ALL.TXT";

    void TearDown() override {
        // A daemon left by a failed expectation must not outlive the test.
        std::ifstream in(pid_file);
        long pid = 0;
        if (in >> pid && pid > 0 && !platform::stop_event_name(static_cast<unsigned long>(pid)).empty())
            ::kill(static_cast<pid_t>(pid), SIGKILL);
    }

    static platform::CapturedRun run(const Args& argv, double limit = 120) {
        platform::Child::Options options;
        options.merge_errors = true;
        // A daemon leaves its launcher's tree on purpose: start the launcher as a child
        // that may outlive us, so no supervisor ends the daemon with it.
        options.input = true;
        options.graceful_stop = true;
        return platform::run_captured(argv, options, limit, nullptr, 1 << 24);
    }
    Args daemon_args() {
        fs::create_directories(dir / "work");
        return {bin("morlith"), "--daemon", "--pid-file", pid_file, "--log-file", log_file, "--mode", "decoder",
                "--all-txt", all_txt.string(), "--iq-file", recording().string(), "--iq-rate", "64000",
                "--start-utc", "20250101_120013", "--frequencies", "FT8:14.074M", "--center-frequency", "14.076M",
                "--work-dir", (dir / "work").string(), "--workers", "1",
                // jt9 runs at low priority: a busy machine may need longer than the default.
                "--decoder-timeout", "60"};
    }
    platform::CapturedRun kill() { return run({bin("morlith"), "--kill", "--pid-file", pid_file}); }

    unsigned long pid_in_file() {
        std::ifstream in(pid_file);
        unsigned long pid = 0;
        in >> pid;
        return pid;
    }
    bool decoded() { return read_file(all_txt).find(message) != std::string::npos; }

    // Every line of ALL.TXT is whole, and the station is among them.
    void expect_complete_all_txt() {
        std::string all = read_file(all_txt);
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.substr(all.size() - 2), "\r\n");
        std::istringstream lines(all);
        for (std::string line; std::getline(lines, line);) {
            ASSERT_EQ(line.back(), '\r') << line;
            line.pop_back();
            EXPECT_TRUE(parse_all_txt_line(line)) << line;
        }
        EXPECT_NE(all.find(message), std::string::npos) << all;
    }
};

}  // namespace

TEST_F(DaemonRun, DetachedDaemonWritesItsPidFileAndKillStopsItCleanly) {
    auto started = run(daemon_args());
    ASSERT_EQ(started.exit_code, 0) << started.output << read_file(log_file);
    unsigned long pid = pid_in_file();
    ASSERT_GT(pid, 0u);
    EXPECT_EQ(started.output, "morlith runs as a daemon (process " + std::to_string(pid) + ")\n");
    EXPECT_FALSE(platform::stop_event_name(pid).empty());

    // A second daemon on the same pid file fails, and its launcher says why.
    Args again = daemon_args();
    again[5] = (dir / "second.log").string();
    auto second = run(again);
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.output, "Error: Another daemon (process " + std::to_string(pid) + ") already uses the pid file " +
                                 pid_file + "\n");

    ASSERT_TRUE(eventually([&] { return decoded(); }, std::chrono::seconds(120))) << read_file(log_file);
    auto killed = kill();
    EXPECT_EQ(killed.exit_code, 0) << killed.output;
    EXPECT_EQ(killed.output, "Stopped the morlith daemon (process " + std::to_string(pid) + ")\n");
    EXPECT_TRUE(platform::stop_event_name(pid).empty());
    EXPECT_FALSE(fs::exists(pid_file));
    expect_complete_all_txt();
    // The daemon ended its run in order: the final performance line is its log's last word on the run.
    std::string log = read_file(log_file);
    EXPECT_NE(log.find("Performance: report=final"), std::string::npos) << log;
    EXPECT_EQ(log.find("Error:"), std::string::npos) << log;
}

TEST_F(DaemonRun, UnderTheServiceManagerTheDaemonStaysInTheForegroundAndReportsReadiness) {
    NotifyStandIn manager(dir / "notify");
    ScopedEnv notify{"NOTIFY_SOCKET", (dir / "notify").string()};
    auto daemon = platform::Child::start(daemon_args());
    EXPECT_EQ(manager.next(30000), "READY=1\nSTATUS=Running");
    EXPECT_EQ(pid_in_file(), daemon->id());
    ASSERT_TRUE(eventually([&] { return decoded(); }, std::chrono::seconds(120))) << read_file(log_file);
    auto killed = kill();
    EXPECT_EQ(killed.exit_code, 0) << killed.output;
    EXPECT_EQ(daemon->wait(), 0) << read_file(log_file);
    EXPECT_EQ(manager.next(), "STOPPING=1");
    EXPECT_FALSE(fs::exists(pid_file));
    expect_complete_all_txt();
}

TEST_F(DaemonRun, KillRefusesMissingStaleAndForeignPidFiles) {
    auto refused = [&](const std::string& why) {
        auto r = kill();
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.output, "Error: " + why + "\n");
    };
    refused("No daemon is running: there is no pid file " + pid_file);

    auto ended = platform::Child::start({"true"});
    std::string dead = std::to_string(ended->id());
    ended->wait();
    write_file(pid_file, dead + "\n");
    refused("The pid file " + pid_file + " is stale: process " + dead + " is not running");

    // A live process of this user that holds no lock on the pid file did not write it.
    write_file(pid_file, std::to_string(::getpid()) + "\n");
    refused("The pid file " + pid_file + " is stale: process " + std::to_string(::getpid()) +
            " is not the daemon that wrote it");

    write_file(pid_file, "garbage\n");
    refused("The pid file " + pid_file + " holds no process id");

    if (::geteuid() == 0 && !platform::find_program("setpriv").empty()) {
        auto other = platform::Child::start({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "sleep", "30"});
        std::string id = std::to_string(other->id());
        ASSERT_TRUE(eventually([&] { return read_file("/proc/" + id + "/status").find("Uid:\t65534") != std::string::npos; }));
        write_file(pid_file, id + "\n");
        refused("The pid file " + pid_file + " names process " + id + ", which belongs to another user (nobody)");
        other->kill();
        other->wait();
    }
}
