// The service shell, the stop wait and the single-instance guard, driven through a probe
// program: a stand-in for the service manager listens at NOTIFY_SOCKET.
#include "platform/service.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>

#include "platform/child.hpp"
#include "platform/product_folders.hpp"
#include "platform/program.hpp"
#include "platform/stop.hpp"
#include "support/notify_stand_in.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

const std::string probe = bin("platform-service-probe");

std::string output_of(platform::Child& child) {
    std::string out;
    char buffer[4096];
    int n;
    while ((n = child.read_some(buffer, sizeof buffer, 20000)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

std::string first_line(platform::Child& child) {
    std::string line;
    char c;
    while (child.read_some(&c, 1, 10000) == 1 && c != '\n') line += c;
    return line;
}

// True once the process has handlers for SIGINT and SIGTERM (its stop wait has begun).
bool catches_stop_signals(unsigned long pid) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0) {
            unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            unsigned long long both = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
            return (mask & both) == both;
        }
    return false;
}

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class ServiceShell : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv program_data{"PROGRAMDATA", (dir / "data").string()};
    ScopedEnv local{"LOCALAPPDATA", (dir / "local").string()};
    fs::path log = platform::web_sdr_service_log();
};

}  // namespace

TEST_F(ServiceShell, ServiceRunReportsRunningThenStopPendingWithCheckPointsThenStopped) {
    NotifyStandIn manager(dir / "notify");
    ScopedEnv notify{"NOTIFY_SOCKET", (dir / "notify").string()};
    fs::create_directories(log.parent_path());
    write_file(log, std::string(5000000, 'o'));

    auto child = platform::Child::start({probe, "--service", "wait", "one", "--service", "two", "--servicex"});
    EXPECT_EQ(manager.next(), "READY=1\nSTATUS=Running");
    // The body has redirected its standard error to the log and waits.
    ASSERT_TRUE(eventually([&] { return read_file(log).find("probe is waiting") != std::string::npos; }));
    ::kill(static_cast<pid_t>(child->id()), SIGTERM);
    EXPECT_EQ(manager.next(), "STOPPING=1\nEXTEND_TIMEOUT_USEC=5000000\nSTATUS=Stop pending (check point 1, wait hint 5000 ms)");
    EXPECT_EQ(manager.next(), "STOPPING=1\nEXTEND_TIMEOUT_USEC=5000000\nSTATUS=Stop pending (check point 2, wait hint 5000 ms)");
    EXPECT_EQ(manager.next(), "STATUS=Stopped");
    EXPECT_EQ(manager.next(), "STATUS=Stopped");  // from the shell, after the body returned
    std::string out = output_of(*child);
    EXPECT_EQ(child->wait(), 0);
    // Every "--service" is taken out; one that only begins so stays.
    EXPECT_EQ(out, "arg=wait\narg=one\narg=two\narg=--servicex\nstopping\n");

    // The old log over 4 MiB moved aside; the new one holds the status lines.
    EXPECT_EQ(fs::file_size(log.string() + ".1"), 5000000u);
    std::string logged = read_file(log);
    EXPECT_NE(logged.find("probe is waiting\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Service status: Stop pending (check point 2, wait hint 5000 ms)\n"), std::string::npos);
}

TEST_F(ServiceShell, FailingBodyIsReportedAsAServiceSpecificError) {
    NotifyStandIn manager(dir / "notify");
    ScopedEnv notify{"NOTIFY_SOCKET", (dir / "notify").string()};
    auto child = platform::Child::start({probe, "wait", "fail", "--service"});
    EXPECT_EQ(manager.next(), "READY=1\nSTATUS=Running");
    ASSERT_TRUE(eventually([&] { return read_file(log).find("probe is waiting") != std::string::npos; }));
    void* request = platform::request_stop(child->id());  // the process layer's stop
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(manager.next(), "STOPPING=1\nEXTEND_TIMEOUT_USEC=5000000\nSTATUS=Stop pending (check point 1, wait hint 5000 ms)");
    EXPECT_EQ(manager.next(), "STATUS=Stopped");
    EXPECT_EQ(manager.next(), "STATUS=Stopped (exit code 1066)");
    EXPECT_EQ(child->wait(), 3);
    platform::close_stop_request(request);
}

TEST_F(ServiceShell, ServiceModeWithoutTheServiceManagerAndSetupVerbsEndAtOnceWithoutTheBody) {
    ScopedEnv notify{"NOTIFY_SOCKET", std::nullopt};
    struct Case {
        std::vector<std::string> args;
        std::string output;
    } cases[] = {
        {{"wait", "--service"},
         "--service is for the service manager (a systemd unit of Type=notify); run the program without --service "
         "in a console\n"},
        // A setup verb is handled before "--service" is looked at.
        {{"--install", "--service"},
         "--install: installing and setting up the service is not available in this version\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{probe};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        platform::Child::Options options;
        options.merge_errors = true;
        auto r = platform::run_captured(argv, options, 20, nullptr, 1 << 16);
        EXPECT_EQ(r.exit_code, 1) << c.args[0];
        EXPECT_EQ(r.output, c.output);
    }
}

TEST_F(ServiceShell, ConsoleRunStopsOnceOnASignalAndAStopRequestTogether) {
    ScopedEnv notify{"NOTIFY_SOCKET", std::nullopt};
    auto child = platform::Child::start({probe, "wait", "x"});
    EXPECT_EQ(first_line(*child), "arg=wait");
    EXPECT_EQ(first_line(*child), "arg=x");
    ASSERT_TRUE(eventually([&] { return catches_stop_signals(child->id()); }));
    void* request = platform::request_stop(child->id());
    ::kill(static_cast<pid_t>(child->id()), SIGINT);
    ::kill(static_cast<pid_t>(child->id()), SIGTERM);
    std::string out = output_of(*child);
    EXPECT_EQ(child->wait(), 0);
    EXPECT_EQ(count_of(out, "stopping"), 1) << out;
    // In a console the log stays on standard error: nothing is moved.
    EXPECT_FALSE(fs::exists(log));
    platform::close_stop_request(request);
}

TEST_F(ServiceShell, StopRequestedBeforeTheWaitEndsItAtOnce) {
    ScopedEnv notify{"NOTIFY_SOCKET", std::nullopt};
    // The probe prints its arguments before it waits; the request is made while it
    // is still starting, and counts once its wait begins.
    auto child = platform::Child::start({probe, "wait"});
    void* request = nullptr;
    ASSERT_TRUE(eventually([&] { return (request = platform::request_stop(child->id())) != nullptr; }));
    std::string out = output_of(*child);
    EXPECT_EQ(child->wait(), 0);
    EXPECT_EQ(out, "arg=wait\nstopping\n");
    platform::close_stop_request(request);
}

TEST(SingleInstance, SecondClaimFailsUntilTheFirstProcessEnds) {
    TempDir dir;
    std::string lock = (dir / "broker" / "lock").string();  // the folder is made
    platform::Child::Options with_input;
    with_input.input = true;
    auto first = platform::Child::start({probe, "claim", lock}, with_input);
    ASSERT_EQ(first_line(*first), "claimed");
    auto second = platform::Child::start({probe, "claim", lock});
    EXPECT_EQ(first_line(*second), "refused");
    second->wait();
    first->close_stdin();
    first->wait();
    auto third = platform::Child::start({probe, "claim", lock});
    EXPECT_EQ(first_line(*third), "claimed");
    third->wait();
}

TEST(SingleInstance, LockFileThatCannotBeOpenedFailsAndSaysWhy) {
    TempDir dir;
    write_file(dir / "file", "x");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(platform::os::claim_single_instance((dir / "file" / "lock").string()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cannot open the single-instance lock " + (dir / "file" / "lock").string() + ": Not a directory (20)\n");
}
