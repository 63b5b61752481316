// The real `morlith` replaying a recording on the CPU stand-in of the GPU library with
// a failure injected at frame 5: it moves to the CPU and logs what the CPU alone logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/program.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

using Args = std::vector<std::string>;

// Folds the child's standard error into its captured output, so one string holds the log lines the
// test searches for and the text printed when a check fails.
platform::CapturedRun run(const Args& argv) {
    platform::Child::Options options;
    options.merge_errors = true;
    return platform::run_captured(argv, options, 120, nullptr, 1 << 24);
}

}  // namespace

TEST(GpuFailOverRun, TheDecoderKeepsItsChannelsAndItsAllTxt) {
    PrivateFolders folders;
    const TempDir& dir = folders.dir;
    Args synth{bin("morlith-iq-synth"), "--out", (dir / "20m.iq").string(), "--iq-rate", "64000", "--center",
               "14076000", "--start-utc", "20250101_120013", "--seconds", "18", "--seed", "5"};
    // Four steps on two dials make eight signals. At i = 0 the text is CQ K0ABC FN42 at 600 Hz and
    // -14 dB on 14074000, and CQ K0ABD FN42 on 14080000; i = 3 gives 1800 Hz and -5 dB. The last
    // letter of the call tells the dials apart, so a decode on the wrong channel would show in the
    // log.
    for (int i = 0; i < 4; ++i)
        for (std::string dial : {"14074000", "14080000"}) {
            synth.push_back("--signal");
            synth.push_back("mode=FT8,dial=" + dial + ",audio=" + std::to_string(600 + 400 * i) +
                            ",snr=" + std::to_string(-14 + 3 * i) + ",text=CQ K" + std::to_string(i) + "AB" +
                            (dial == "14074000" ? "C" : "D") + " FN42");
        }
    auto made = run(synth);
    ASSERT_EQ(made.exit_code, 0) << made.output;

    // Both runs read the same recording with the same start time, channels and single worker, so
    // the engine is the only intended difference. Each has its own folder, which keeps one run's
    // ALL.TXT out of the other's.
    auto replay = [&](const std::string& name, const Args& extra) {
        fs::create_directories(dir / name);
        Args argv{bin("morlith"), "--mode", "decoder", "--all-txt", (dir / name / "ALL.TXT").string(),
                  "--iq-file", (dir / "20m.iq").string(), "--iq-rate", "64000", "--start-utc", "20250101_120013",
                  "--frequencies", "FT8:14.074M,FT8:14.080M", "--center-frequency", "14.076M", "--work-dir",
                  (dir / name).string(), "--workers", "1", "--decoder-timeout", "60"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run(argv);
    };
    auto cpu = replay("cpu", {"--gpu", "off"});
    ASSERT_EQ(cpu.exit_code, 0) << cpu.output;
    EXPECT_NE(cpu.output.find("(GPU: --gpu off): complex IQ in"), std::string::npos) << cpu.output;
    // "off" makes no GPU choice, so the Performance line has none to name.
    EXPECT_NE(cpu.output.find(" iq_engine=- workdir="), std::string::npos) << cpu.output;

    ScopedEnv library("MORLITH_GPU_LIBRARY", MORLITH_GPU_STAND_IN);
    ScopedEnv fail("MORLITH_GPU_FAIL_FRAME", "5");
    auto gpu = replay("gpu", {});
    ASSERT_EQ(gpu.exit_code, 0) << gpu.output;
    EXPECT_NE(gpu.output.find("Receive engine: GPU (CPU stand-in): complex IQ in"), std::string::npos) << gpu.output;
    EXPECT_NE(gpu.output.find("GPU receive engine: failure injected at frame 5 (MORLITH_GPU_FAIL_FRAME)\n"),
              std::string::npos)
        << gpu.output;
    EXPECT_NE(gpu.output.find("Receive engine: the GPU (CPU stand-in) failed; the capture continues on the "),
              std::string::npos)
        << gpu.output;
    // The closing Performance line names the engine in use: the CPU, since the GPU failed.
    EXPECT_NE(gpu.output.find("Performance: report=final "), std::string::npos) << gpu.output;
    EXPECT_NE(gpu.output.find(" iq_engine=CPU_(the_GPU_(CPU_stand-in)_failed) workdir="), std::string::npos)
        << gpu.output;

    const std::string want = read_file(dir / "cpu" / "ALL.TXT");
    // Requires at least 6 lines for the eight signals, since two empty logs would also compare
    // equal below.
    EXPECT_GE(std::count(want.begin(), want.end(), '\n'), 6) << want;
    // Compares the whole text, so a lost, repeated or reordered line around the switch at frame 5
    // fails the test.
    EXPECT_EQ(read_file(dir / "gpu" / "ALL.TXT"), want);
}
