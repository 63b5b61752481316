// Which receivers the web SDR's broker holds, from its engines' command lines: the rules
// on argument lists, and a scan of this machine's /proc with a real broker stand-in.
#include "gui/shell/broker_scan.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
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

}  // namespace
