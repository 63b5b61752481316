// The engine program on the RX-888 stand-in: the start-up line and the listing, and FT8
// from a recording moved into the raw ADC stream landing in ALL.TXT as it does when the
// same recording is replayed as IQ.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>

#include "platform/child.hpp"
#include "platform/program.hpp"
#include "rx888_fixture.hpp"
#include "support/live_replay.hpp"

namespace {

using namespace testing_support;
using Args = std::vector<std::string>;

// Each test runs the real program with its journal, USB lock and work files inside its own folder.
// The PrivateFolders base is built before the ScopedEnv members, and it has to be, because their
// initialisers already use dir.
class Rx888Run : public ::testing::Test, protected PrivateFolders {
protected:
    ScopedEnv offline{"MORLITH_CALLSIGN_OFFLINE", std::string("1")};
    ScopedEnv journal{"FAKEUSB_JOURNAL", (dir / "journal.txt").string()};
    ScopedEnv lock{"MORLITH_USB_LOCK", (dir / "usb.lock").string()};
    ScopedEnv root{"MORLITH_USB_ROOT", (dir / "root").string()};

    // Error output is merged into the normal output, so a single search of ran.output finds a
    // message whichever stream it was written to.
    static platform::CapturedRun run(const Args& argv, double limit = 180) {
        platform::Child::Options options;
        options.merge_errors = true;
        return platform::run_captured(argv, options, limit, nullptr, 1 << 24);
    }

    // Creates the work folder before the command line names it. The configuration is /dev/null, so
    // settings on the test machine stay out of the run. The replay and the live run both start
    // from this list, which keeps their decoder settings equal and their decodes comparable.
    Args decoder(const std::string& all_txt) {
        std::filesystem::create_directories(dir / "work");
        return {bin("morlith"), "--config", "/dev/null", "--mode", "decoder", "--all-txt", all_txt,
                "--frequencies", "FT8:14.074M", "--center-frequency", "14.076M", "--work-dir",
                (dir / "work").string(), "--workers", "1", "--decoder-timeout", "60"};
    }

    // Takes the list by value and appends to that copy, so the caller's arguments stay as they
    // were.
    Args rx888(Args args, const std::string& rate) {
        args.insert(args.end(), {"--backend", "rx888", "--rx888-library", rx888_test::fakeusb(), "--rx888-rate", rate});
        return args;
    }

    void live_matches_replay(const std::string& rate);
};

TEST_F(Rx888Run, PrintsTheStartUpLineAndListsTheStandIn) {
    ScopedEnv script{"FAKEUSB", std::string("device serial=A1 port=2-1;signal pace=4000000 noise=0.001")};
    Args args = rx888(decoder((dir / "all.txt").string()), "full");
    args.insert(args.end(), {"--rx888-bias-t", "on", "--duration", "1"});
    auto ran = run(args);
    EXPECT_EQ(ran.exit_code, 0) << ran.output;
    EXPECT_NE(ran.output.find("RX-888 MKII: model=4 firmware=2.2, ADC=128 MS/s (full), IQ=8 MS/s, center=14.076 MHz, "
                              "atten=10 dB, VGA=1.46639 dB, bias-tee ON; no firmware changes by this driver\n"),
              std::string::npos)
        << ran.output;
    EXPECT_NE(ran.output.find("Receive engine: "), std::string::npos);

    // Sets FAKEUSB again while script is still in scope. The two are undone in reverse order, so
    // this one must go first, as it does here.
    ScopedEnv units{"FAKEUSB", std::string("device serial=A1 port=2-1;device port=2-2 mode=boot;device serial=C3 "
                                           "port=2-3 busy=1")};
    auto listed = run({bin("morlith"), "--config", "/dev/null", "--list-devices", "--rx888-library",
                       rx888_test::fakeusb(), "--api-library", (dir / "none.so").string()});
    // The boot-mode unit has no serial in the script, so the expected name is made from its port:
    // 2-2 becomes usb-2-2. It is still listed, with available=0.
    EXPECT_NE(listed.output.find("0: RX-888 MKII serial=A1 available=1 backend=rx888\n"
                                 "1: RX-888 MKII (needs firmware) serial=usb-2-2 available=0 backend=rx888\n"),
              std::string::npos)
        << listed.output;
    // The busy third unit must show up as a note.
    EXPECT_NE(listed.output.find("note: RX-888: The RX-888 is in use by another program"), std::string::npos);
    EXPECT_EQ(listed.output.find("No receivers found"), std::string::npos);
}

void Rx888Run::live_matches_replay(const std::string& rate) {
    constexpr int iq_rate = 250000;
    // The replay runs first because its decodes are the yardstick for the live run.
    const auto expected =
        replayed_recording(dir.path(), iq_rate, decoder((dir / "replay.txt").string()), dir / "replay.txt");
    // Stopping here matters: an empty or short list would make the comparison below prove little.
    ASSERT_EQ(expected.size(), 3u) << read_file(dir / "replay.txt");

    // The live run: the recording moved up to 14.076 MHz in the raw stream, its period on
    // a 15 s boundary of the UTC clock.
    ScopedEnv script{"FAKEUSB", "device serial=A1;signal iq=" + (dir / "20m.iq").string() + ":" +
                                    std::to_string(iq_rate) + ":14076000:1:15:13"};
    Args live = rx888(decoder((dir / "live.txt").string()), rate);
    // Long enough for a loaded machine to catch up; the run ends as soon as the decodes are in.
    live.insert(live.end(), {"--duration", "120"});
    // The 150 s limit is longer than the 120 s duration given to the program, which leaves it time
    // to end by itself.
    LiveRun ran = run_until_decoded(live, dir / "live.txt", expected.size(), std::chrono::seconds(150));
    const std::string& output = ran.output;
    ASSERT_TRUE(ran.decoded) << output;
    expect_same_decodes(expected, dir / "live.txt", output);
}

TEST_F(Rx888Run, Ft8InTheHalfRateStreamDecodesLikeTheReplay) { live_matches_replay("half"); }

TEST_F(Rx888Run, Ft8InTheFullRateStreamDecodesLikeTheReplay) { live_matches_replay("full"); }

}  // namespace
