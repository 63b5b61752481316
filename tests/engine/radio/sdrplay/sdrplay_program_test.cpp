// The engine program with SDRplay receivers of the API stand-in: the receiver listing the
// desktop program reads, and the wideband run from receiver to ALL.TXT.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "platform/program.hpp"
#include "support/capture.hpp"
#include "support/fake_sdrplay.hpp"
#include "support/standin_receivers.hpp"
#include "support/test_support.hpp"
#include "support/usb_fixture.hpp"

namespace {

using namespace testing_support;

using Outcome = SeparateOutput;

class SdrplayProgram : public ::testing::Test, protected PrivateFolders {
protected:
    ScopedEnv usb{"MORLITH_USB_ROOT", (dir / "usb").string()};
    ScopedEnv offline{"MORLITH_CALLSIGN_OFFLINE", std::string("1")};
    ScopedEnv script_file{"FAKE_SDRPLAY_SCRIPT", (dir / "script").string()};
    ScopedEnv journal_file{"FAKE_SDRPLAY_JOURNAL", (dir / "journal").string()};

    SdrplayProgram() { std::filesystem::create_directories(dir / "usb"); }

    void script(const std::string& text) { write_file(dir / "script", text); }
    std::string journal() { return read_file(dir / "journal"); }

    // Runs the engine with the stand-in as its API; standard output and error apart.
    Outcome morlith(const std::vector<std::string>& arguments, double limit = 60) {
        std::vector<std::string> argv{bin("morlith"), "--config", "/dev/null", "--api-library", fake_sdrplay_path()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return run_separately(dir.path(), argv, limit);
    }
};

TEST_F(SdrplayProgram, ListsTheReceiversBeforeTheDongles) {
    script("device hw=4 serial=DX1\ndevice hw=3 serial=DUO valid=0\n");
    ScopedEnv libusb("LD_LIBRARY_PATH", fake_libusb_folder(dir.path()));
    add_usb_device(dir / "usb", {.location = "1-4.2", .serial = "SDR1", .product = "Blog V4",
                                 .manufacturer = "RTLSDRBlog", .driver = "dvb_usb_rtl28xxu", .devnum = 5});
    Outcome r = morlith({"--list-devices"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "0: RSPdx serial=DX1 available=1 backend=sdrplay\n"
              "1: RSPduo serial=DUO available=0 backend=sdrplay\n"
              "2: RTL-SDR Blog V4 serial=SDR1 available=1 backend=rtl-sdr usb=1-4.2 rtl-index=0\n");
    EXPECT_EQ(r.err.find("SDRplay"), std::string::npos) << r.err;
    EXPECT_EQ(journal(), "Open\nApiVersion\nLockDeviceApi\nGetDevices max=16\nUnlockDeviceApi\nClose\n");

    r = morlith({"--list-devices", "--backend", "rtl-sdr"});
    EXPECT_EQ(r.out.find("sdrplay"), std::string::npos) << r.out;
}

TEST_F(SdrplayProgram, ListingNotesForAnOldOrFailingApi) {
    script("version 3.14\ndevice hw=4 serial=DX1\n");
    Outcome r = morlith({"--list-devices"});
    EXPECT_EQ(r.code, 0);
    const std::string refusal =
        "Your SDRplay API is version 3.14. Morlith needs 3.15 or newer: install the latest SDRplay API from "
        "https://www.sdrplay.com/api/, then press Refresh receivers.";
    EXPECT_EQ(r.out, "note: SDRplay: " + refusal + "\nNo receivers found\n");
    EXPECT_EQ(r.err, "SDRplay enumeration unavailable: " + refusal + "\n");

    script("fail GetDevices 1\ndevice hw=4 serial=DX1\n");
    r = morlith({"--list-devices"});
    EXPECT_EQ(r.out,
              "note: SDRplay: SDRplay receivers could not be listed (Enumerate devices: Failure). Restart the PC, "
              "then press Refresh receivers.\nNo receivers found\n");
}

TEST_F(SdrplayProgram, VersionRuleAtStart) {
    const std::vector<std::string> run{"--mode", "decoder", "--frequencies", "FT8:14.074M", "--duration", "1"};
    script("version 3.14\ndevice hw=255 serial=A1\n");
    Outcome r = morlith(run);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("\nError: Your SDRplay API is version 3.14. Morlith needs 3.15 or newer"), std::string::npos)
        << r.err;

    script("version 3.16\ndevice hw=255 serial=A1\nstream block=20000\n");
    r = morlith(run);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("SDRplay API 3.16 installed; Morlith was built with the 3.15 headers\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Receiver: RSP1A serial=A1, hardware=10000000 samples/s, callback IQ=1e+07 samples/s, "
                         "USB=isochronous, antenna=fixed (single input)\n"),
              std::string::npos)
        << r.err;
}

TEST_F(SdrplayProgram, ARemovedReceiverEndsTheRunWithItsReason) {
    script("device hw=255 serial=A1\nstream block=20000\nevent after-ms=300 kind=2\n");
    auto start = std::chrono::steady_clock::now();
    Outcome r = morlith({"--mode", "decoder", "--frequencies", "FT8:14.074M", "--sample-rate", "2M", "--duration", "20"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.ends_with("\nError: SDRplay device removed or failed\n")) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(journal().ends_with("Uninit\nReleaseDevice serial=A1\nClose\n")) << journal();
}

TEST_F(SdrplayProgram, DecodesFromTheReceiverLandInAllTxt) {
    // One FT8 period at 64 kS/s, interpolated to 2 MS/s by the stand-in and looped so that
    // it starts on every 15 s of UTC.
    auto made = platform::run_captured(
        {bin("morlith-iq-synth"), "--out", (dir / "ft8.iq").string(), "--iq-rate", "64000", "--center", "14076000",
         "--start-utc", "20250101_120000", "--seconds", "15", "--signal",
         "mode=FT8,dial=14074000,audio=1200,snr=-5,text=CQ K1ABC FN42"},
        {}, 60, nullptr, 1 << 20);
    ASSERT_EQ(made.exit_code, 0) << made.output;
    script("device hw=4 serial=DX1\nstream block=20000 file=" + (dir / "ft8.iq").string() +
           " file-rate=64000 align=15\n");
    std::filesystem::create_directories(dir / "work");

    // Through the end of the first complete period, with time for its decode.
    double utc = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // An engine that starts after the next boundary (a busy machine starts it late) waits for
    // the one after.
    double to_boundary = 15 - std::fmod(utc, 15.0);
    if (to_boundary < 8) to_boundary += 15;
    double duration = to_boundary + 15 + 2;
    Outcome r = morlith({"--mode", "decoder", "--frequencies", "FT8:14.074M", "--center-frequency", "14.076M",
                     "--sample-rate", "2M", "--all-txt", (dir / "ALL.TXT").string(), "--work-dir",
                     (dir / "work").string(), "--workers", "1", "--decoder-timeout", "60", "--duration",
                     std::to_string(duration)},
                    duration + 90);
    EXPECT_EQ(r.code, 0) << r.err;
    std::string all = read_file(dir / "ALL.TXT");
    EXPECT_NE(all.find(" 14.074 Rx FT8 "), std::string::npos) << all << r.err;
    EXPECT_NE(all.find(" CQ K1ABC FN42\r\n"), std::string::npos) << all << r.err;
    EXPECT_NE(r.err.find("Receiver: RSPdx serial=DX1, hardware=2000000 samples/s"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" counter_glitches=0 "), std::string::npos) << r.err;
}

// The stand-in's receivers stream a steady tone, the desktop program's tests and benchmarks
// run on them, and the known windows of 20 m hear it, its spurs and the faint start of the
// stream. None of that carries text: the Olivia window's decoders read it as Olivia lines
// ("YA(f84Dfa+Z*SoYA(f84Dfa+...") all day, most of what gui.log held.
TEST_F(SdrplayProgram, TheStandInsToneIsReadAsNoText) {
    script(standin_script(1));
    std::filesystem::create_directories(dir / "work");
    Outcome r = morlith({"--mode", "decoder", "--bands", "20", "--modes", "FT8", "--sample-rate", "2M",
                         "--known-channels", "--all-txt", (dir / "ALL.TXT").string(), "--work-dir",
                         (dir / "work").string(), "--workers", "1", "--signal-journal", "off", "--duration", "40"},
                        130);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(" ch=olw20 "), std::string::npos) << r.err;  // the Olivia window heard it
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("SIG ")) { EXPECT_EQ(line.find(": text "), std::string::npos) << line; }
}

}  // namespace
