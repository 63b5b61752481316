// Which receivers the web SDR's broker holds, from its engines' command lines: the rules
// on argument lists, and a scan of this machine's /proc with a real broker stand-in.
#include "gui/shell/broker_scan.hpp"

#include <sys/stat.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <future>
#include <set>
#include <thread>

#include "platform/child.hpp"
#include "support/test_support.hpp"

namespace {

using namespace testing_support;
using Entries = std::vector<std::pair<std::string, std::vector<std::string>>>;

TEST(BrokerHoldings, FollowTheEngineArguments) {
    struct Case {
        Entries entries;
        BrokerHoldings held;
    } cases[] = {
        {{}, {}},
        {{{"vellix-broker", {"morlith", "--backend", "sdrplay", "--serial", "DX1"}}}, {{"DX1"}, false, false}},
        {{{"vellix-broker", {"morlith", "--backend", "sdrplay"}}}, {{}, false, true}},
        {{{"vellix-broker", {"morlith", "--backend", "rx888", "--serial", "R1"}}}, {{}, true, false}},
        {{{"vellix-broker", {"morlith", "--backend", "sdrplay", "--serial"}}}, {{}, false, true}},
        {{{"vellix-broker", {"morlith", "--backend", "rtl-sdr", "--serial", "S"}}}, {{}, false, true}},
        {{{"other", {"morlith", "--backend", "rx888"}}}, {}},
    };
    for (auto& c : cases) EXPECT_EQ(vellix_held(c.entries), c.held);
}

// A process that ends while the scan reads its files: its reads fail (ESRCH from /proc;
// here, a folder where a file should be) and the scan goes on with the others.
TEST(BrokerHoldings, AFileThatCannotBeReadIsPassedOver) {
    TempDir proc;
    for (const char* pid : {"10", "11", "12", "13"}) std::filesystem::create_directories(proc / pid);
    write_file(proc / "10" / "stat", "10 (vellix-broker) S 1 10 10 0");
    write_file(proc / "11" / "stat", "11 (morlith) S 10 10 10 0");
    write_file(proc / "11" / "cmdline", std::string("morlith\0--backend\0sdrplay\0--serial\0DX7\0", 39));
    std::filesystem::create_directories(proc / "12" / "stat");
    std::filesystem::create_directories(proc / "13" / "cmdline");
    write_file(proc / "13" / "stat", "13 (morlith) S 10 10 10 0");
    BrokerHoldings held;
    EXPECT_NO_THROW(held = scan_vellix(proc.path().string()));
    EXPECT_EQ(held.serials, std::set<std::string>{"DX7"});
}

TEST(BrokerHoldings, ScanFindsTheBrokersChildrenOnly) {
    TempDir dir;
    write_file(dir / "engine", "#!/bin/sh\nsleep 30\n");
    write_file(dir / "vellix-broker",
               "#!/bin/sh\n\"$(dirname \"$0\")/engine\" --backend sdrplay --serial DX7 &\nwait\n");
    ::chmod((dir / "engine").c_str(), 0755);
    ::chmod((dir / "vellix-broker").c_str(), 0755);
    // An engine that is no broker's child holds nothing. Other tests may run real brokers
    // beside this one, so only this test's own serials are looked at.
    auto stray = platform::Child::start({(dir / "engine").string(), "--backend", "sdrplay", "--serial", "STRAY9"});
    auto broker = platform::Child::start({(dir / "vellix-broker").string()});
    EXPECT_TRUE(eventually([] { return scan_vellix().serials.count("DX7") > 0; }));
    EXPECT_EQ(scan_vellix().serials.count("STRAY9"), 0u);
    broker->kill();
    stray->kill();
}

// The scan reads every process's files: it runs beside the main loop, one at a time, and its
// answer comes back on the loop's own thread; a scanner gone by then hears nothing.
TEST(BrokerScanner, ScansOffTheMainLoopAndAnswersOnIt) {
    const auto main_thread = std::this_thread::get_id();
    std::promise<std::thread::id> scanned_on;
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    BrokerScanner scanner([&scanned_on, released, main_thread] {
        scanned_on.set_value(std::this_thread::get_id());
        // Held on a worker only, so that a scan on the loop's thread fails rather than hangs.
        if (std::this_thread::get_id() != main_thread) released.wait();
        return BrokerHoldings{{"DX7"}, false, false};
    });
    std::optional<BrokerHoldings> answer;
    std::thread::id answered_on;
    ASSERT_TRUE(scanner.start([&](const BrokerHoldings& h) {
        answer = h;
        answered_on = std::this_thread::get_id();
    }));
    EXPECT_NE(scanned_on.get_future().get(), main_thread);
    EXPECT_TRUE(scanner.scanning());
    EXPECT_FALSE(scanner.start([](const BrokerHoldings&) {}));
    release->set_value();
    while (!answer) g_main_context_iteration(nullptr, TRUE);
    EXPECT_EQ(answer->serials, std::set<std::string>{"DX7"});
    EXPECT_EQ(answered_on, main_thread);
    EXPECT_FALSE(scanner.scanning());
}

TEST(BrokerScanner, AScannerGoneHearsNothing) {
    std::promise<void> scanned;
    bool heard = false;
    {
        BrokerScanner scanner([&scanned] {
            scanned.set_value();
            return BrokerHoldings{};
        });
        scanner.start([&](const BrokerHoldings&) { heard = true; });
        scanned.get_future().wait();
    }
    // The answer's turn, queued as the scan ends, finds the scanner gone.
    while (!g_main_context_pending(nullptr)) std::this_thread::yield();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_FALSE(heard);
}

}  // namespace
