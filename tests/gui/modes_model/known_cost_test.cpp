// The decoder cost model: per-band costs, the number text, the modes a PC has room for, the
// cost line, and the physical cores of a sysfs topology.
#include <gtest/gtest.h>

#include <filesystem>

#include "gui/modes_model/known_cost.hpp"
#include "support/test_support.hpp"

using namespace known_cost;

// RTTY costs 0.045 cores plus 0.000117 per kHz scanned. On 20 m that is 0.045 + 350 * 0.000117 =
// 0.08595, on 30 m with 50 kHz 0.05085. No band, or 60 m, which has no scan, leaves the base cost.
// Olivia costs the same even on an unknown band, and unknown modes cost nothing.
TEST(KnownCost, BandCosts) {
    struct Case {
        const char* mode;
        const char* band;
        double cores;
    } cases[] = {{"rtty", "", 0.045},     {"rtty", "60", 0.045},  {"rtty", "6", 0.0918}, {"rtty", "20", 0.08595},
                 {"rtty", "30", 0.05085}, {"msk144", "20", 0},    {"msk144", "2", 0.06}, {"olivia", "x", 0.08},
                 {"ft8", "20", 0},        {"", "20", 0},           {"sstv", "20", 0}};
    for (const auto& c : cases) EXPECT_NEAR(band_cores(c.mode, c.band), c.cores, 1e-12) << c.mode << " " << c.band;
    // One decimal below 10 and none from 10 on. The choice is made before rounding, so 9.96
    // becomes "10.0" and not "10".
    EXPECT_EQ(cores_text(9.96), "10.0");
    EXPECT_EQ(cores_text(10), "10");
    EXPECT_EQ(cores_text(0.04), "0.0");
}

// The budget is a quarter of the cores, and modes are left out until the rest fits. On ten bands
// with 2 cores the budget is 0.5, while Olivia alone needs 10 * 0.08 = 0.8, so it goes too. With
// no bands nothing costs anything and all modes stay. The remaining modes keep their order.
TEST(KnownCost, PickWorkedCases) {
    using V = std::vector<std::string>;
    const V all = {"rtty", "olivia", "cw", "psk31", "vorq", "sstv", "wefax", "msk144"};
    struct Case {
        V bands;
        unsigned cores;
        V modes;
    } cases[] = {
        {{"20", "40"}, 4, all},
        {{"20"}, 1, {"olivia", "cw", "psk31", "vorq", "sstv", "wefax", "msk144"}},
        {{"160", "80", "40", "30", "20", "17", "15", "12", "10", "6"}, 2, {"vorq", "sstv", "wefax", "msk144"}},
        {{}, 0, all},
    };
    for (const auto& c : cases) EXPECT_EQ(pick(c.bands, c.cores), c.modes) << c.cores;
    // A budget of zero cores counts as one: 0.25.
    EXPECT_EQ(pick({"20"}, 0), pick({"20"}, 1));
}

TEST(KnownCost, CostLine) {
    std::vector<std::string> rows = {"cw", "psk31", "rtty", "olivia", "vorq", "msk144", "sstv"};
    // RTTY adds up to 0.08595 + 0.0801 = 0.166 on the two bands, shown as 0.2. Rows without a cost
    // on these bands are left out of the text and, as MSK144 shows, get an empty tip.
    auto line = cost_line({"20", "40"}, rows, {{"rtty", {"40", "20"}}, {"cw", {"40", "20"}}}, 4);
    EXPECT_EQ(line.text,
              "CPU on the 2 ticked bands, before any signals: CW ~0.1, PSK31 ~0.1, RTTY ~0.2, Olivia ~0.2 cores. "
              "Ticked: about 0.2 of this PC's 4 cores.");
    EXPECT_FALSE(line.warning);
    EXPECT_EQ(line.tips["msk144"], "");
    EXPECT_EQ(line.tips["cw"],
              "About 0.1 CPU cores for CW on all 2 ticked bands, measured with nothing to decode; busy bands take more.");
    // Six RTTY scans add up to about 0.53 cores, more than half of the single core, which brings
    // the warning.
    auto busy = cost_line({"20"}, rows, {{"rtty", {"20", "40", "80", "15", "6", "160"}}}, 1);
    EXPECT_TRUE(busy.warning);
    EXPECT_NE(busy.text.find(" That leaves little for FT8 and the other decoders: untick RTTY or Olivia."),
              std::string::npos);
    // Without bands there is neither a text nor a tip, even though an Olivia cell is ticked.
    auto custom = cost_line({}, rows, {{"olivia", {"20"}}}, 1);
    EXPECT_EQ(custom.text, "");
    EXPECT_EQ(custom.tips["olivia"], "");
}

// A physical core is a distinct pair of package and core id. The eight threads here have only two
// different core ids, so counting threads would give 8 and counting core ids alone 2, where 4 is
// right.
TEST(KnownCost, PhysicalCoresFromTopology) {
    testing_support::TempDir dir;
    // Two packages of two cores with two threads each, and a file that is not a CPU.
    int n = 0;
    for (int package = 0; package < 2; ++package)
        for (int core = 0; core < 2; ++core)
            for (int thread = 0; thread < 2; ++thread) {
                auto topology = dir / ("cpu" + std::to_string(n++)) / "topology";
                std::filesystem::create_directories(topology);
                testing_support::write_file(topology / "physical_package_id", std::to_string(package) + "\n");
                testing_support::write_file(topology / "core_id", std::to_string(core) + "\n");
            }
    // This name starts with "cpu" too but has no number after it, so it must not be counted.
    std::filesystem::create_directories(dir / "cpufreq");
    EXPECT_EQ(physical_cores(dir.path().string()), 4u);
    // A folder that cannot be read still has to give at least one core.
    EXPECT_GE(physical_cores((dir / "missing").string()), 1u);
}
