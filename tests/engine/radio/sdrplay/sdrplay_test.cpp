// Binding, version choice, receiver selection, parameters and listing of the SDRplay
// backend, against the API stand-in.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "engine/core/options.hpp"
#include "engine/radio/sdrplay/sdrplay.hpp"
#include "support/fake_sdrplay.hpp"
#include "support/test_support.hpp"

namespace {

using testing_support::error_of;
using testing_support::FakeSdrplay;
using testing_support::sdrplay_wideband;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Sdrplay : public ::testing::Test {
protected:
    FakeSdrplay fake;

    // The counterpart of sdrplay_wideband() for a single dial frequency; 2048000 samples/s divides
    // by 32 to a callback rate of 64000.
    static Options audio() {
        Options o = sdrplay_wideband();
        o.wideband = false;
        o.sample_rate = 2048000;
        o.frequency = 7074000;
        return o;
    }
    // Opens a radio and returns its start-up lines on standard error.
    std::string open(const Options& o) {
        testing::internal::CaptureStderr();
        try {
            // The returned radio is not kept, so it is destroyed at the end of this statement.
            // Journals therefore include the release and the close even for a successful open.
            open_sdrplay(o);
        } catch (...) {
            // The capture has to be ended on this path too, since GoogleTest allows only one at a
            // time and the next open would abort the test program.
            testing::internal::GetCapturedStderr();
            throw;
        }
        return testing::internal::GetCapturedStderr();
    }
};

// An installed version is usable when its major number is the same and it is not older than the
// headers; a later minor version is usable but marked newer.
TEST(SdrplayVersion, RuleForInstalledVersions) {
    using sdrplay_version::decide;
    auto same = decide(3.15f, 3.15f);
    EXPECT_TRUE(same.usable);
    EXPECT_FALSE(same.newer);
    // Versions arrive as floats, so 3.15 may come back a hair low. It must count as equal, not as
    // older.
    EXPECT_TRUE(decide(3.149999f, 3.15f).usable);
    EXPECT_FALSE(decide(3.149999f, 3.15f).newer);
    auto newer = decide(3.16f, 3.15f);
    EXPECT_TRUE(newer.usable);
    EXPECT_TRUE(newer.newer);

    auto older = decide(3.14f, 3.15f);
    EXPECT_FALSE(older.usable);
    EXPECT_EQ(older.message,
              "Your SDRplay API is version 3.14. Morlith needs 3.15 or newer: install the latest SDRplay API from "
              "https://www.sdrplay.com/api/, then press Refresh receivers.");
    // Another major version, whether higher or lower, gets a different message from an older 3.x,
    // and zero or a negative number is treated the same way.
    for (float other : {4.0f, 2.13f, 0.0f, -3.15f}) {
        auto d = decide(other, 3.15f);
        EXPECT_FALSE(d.usable) << other;
        char version[16];
        std::snprintf(version, sizeof version, "%.2f", other);
        EXPECT_EQ(d.message, "Your SDRplay API is version " + std::string(version) +
                                 ", which Morlith cannot use: it needs SDRplay API 3 (3.15 or newer). Install the "
                                 "latest SDRplay API 3 from https://www.sdrplay.com/api/, then press Refresh "
                                 "receivers.");
    }
}

TEST_F(Sdrplay, OlderApiIsRefusedAndClosed) {
    fake.script("version 3.14\ndevice hw=255 serial=A1\n");
    // rfind(text, 0) can match only at position 0, so comparing its result with 0 tests that the
    // message starts with this text.
    EXPECT_EQ(0u, error_of([&] { open(sdrplay_wideband()); })
                      .rfind("Your SDRplay API is version 3.14. Morlith needs 3.15", 0));
    // The version is checked before the API is locked or any receiver is listed, and the API is
    // still closed after the refusal.
    EXPECT_EQ(fake.journal(), "Open\nApiVersion\nClose\n");
}

TEST_F(Sdrplay, NewerApiOpensWithANote) {
    fake.script("version 3.16\ndevice hw=255 serial=A1\n");
    std::string err = open(sdrplay_wideband());
    EXPECT_TRUE(contains(err, "SDRplay API 3.16 installed; Morlith was built with the 3.15 headers\n")) << err;

    // The same version must give no note, which shows that the line above depends on the version
    // and is not printed on every open.
    fake.script("version 3.15\ndevice hw=255 serial=A1\n");
    err = open(sdrplay_wideband());
    EXPECT_FALSE(contains(err, "installed;")) << err;
    EXPECT_TRUE(contains(err, "Receiver: RSP1A serial=A1")) << err;
}

TEST_F(Sdrplay, LoadAndBindFailuresNameWhatWasTried) {
    Options o = sdrplay_wideband();
    o.api_library = "/nonexistent/libsdrplay_api.so.3";
    std::string e = error_of([&] { open(o); });
    EXPECT_EQ(0u, e.rfind("Cannot load the SDRplay API (install SDRplay API 3.x); tried "
                          "/nonexistent/libsdrplay_api.so.3: cannot load (", 0))
        << e;
    EXPECT_FALSE(contains(e, ", ")) << e;  // only the given path

    // The maths library loads without trouble, so the failure comes from looking up the first API
    // function and names that function instead of the path.
    o.api_library = "libm.so.6";  // loads, but is not the API
    EXPECT_EQ(error_of([&] { open(o); }), "sdrplay_api_Open: not found");
}

TEST_F(Sdrplay, FailedCallsNameTheStepAndTheApiText) {
    // "fail Open 14" makes that one call return code 14. The message is built from the step's own
    // name and the text the API gives for the code.
    fake.script("fail Open 14\ndevice hw=255 serial=A1\n");
    EXPECT_EQ(error_of([&] { open(sdrplay_wideband()); }), "Open API (check sdrplay service): Service not responding");

    fake.script("fail ApiVersion 1\ndevice hw=255 serial=A1\n");
    EXPECT_EQ(error_of([&] { open(sdrplay_wideband()); }), "Read API version: Failure");
    // The error text is fetched before Close, while the API is still open to answer.
    EXPECT_TRUE(contains(fake.journal(), "ApiVersion -> 1\nGetErrorString 1\nClose\n"));

    // Code 99 has no text, so nothing follows the colon; the step's name still tells where it
    // failed.
    fake.script("fail LockDeviceApi 99\ndevice hw=255 serial=A1\n");
    EXPECT_EQ(error_of([&] { open(sdrplay_wideband()); }), "Lock API: ");

    fake.script("fail GetDevices 7\ndevice hw=255 serial=A1\n");
    EXPECT_EQ(error_of([&] { open(sdrplay_wideband()); }), "Enumerate devices: Hardware error");
    // By this step the lock is held, so a failure has to give it back before closing.
    EXPECT_TRUE(contains(fake.journal(), "UnlockDeviceApi\nClose\n")) << fake.journal();
}

TEST_F(Sdrplay, SelectsTheFirstAvailableMatchingReceiver) {
    // DX1 comes first but is marked unavailable, so an open without a serial takes TWO, the next
    // in the list.
    fake.script("device hw=4 serial=DX1 valid=0\ndevice hw=2 serial=TWO\ndevice hw=4 serial=DX2\n");
    Options o = sdrplay_wideband();
    EXPECT_TRUE(contains(open(o), "Receiver: RSP2 serial=TWO,"));
    o.serial = "DX2";
    fake.clear_journal();
    EXPECT_TRUE(contains(open(o), "Receiver: RSPdx serial=DX2,"));
    // Choosing and selecting happen under one lock, so no other program can take the receiver in
    // between. The lock is dropped before the parameters are read.
    EXPECT_TRUE(contains(fake.journal(), "SelectDevice serial=DX2 tuner=1 duo=0\nUnlockDeviceApi\nGetDeviceParams\n"))
        << fake.journal();

    // DX1 exists but is unavailable, DX is only the beginning of two serials, and the last is
    // absent. The first two show that a requested serial must match in full and be free.
    for (std::string serial : {"DX1", "DX", "nothing"}) {
        o.serial = serial;
        fake.clear_journal();
        EXPECT_EQ(error_of([&] { open(o); }), "No available SDRplay receiver matches selection") << serial;
        EXPECT_TRUE(contains(fake.journal(), "GetDevices max=16\nUnlockDeviceApi\nClose\n")) << fake.journal();
    }
}

TEST_F(Sdrplay, RspDuoNeedsSingleTunerMode) {
    // The duo value is a set of mode bits in which 1 means single tuner. 2 lacks that bit and is
    // refused.
    fake.script("device hw=3 serial=DUO duo=2\n");
    EXPECT_EQ(error_of([&] { open(sdrplay_wideband()); }),
              "RSPduo single tuner mode unavailable; close other receivers");
    EXPECT_TRUE(contains(fake.journal(), "UnlockDeviceApi\nClose\n"));

    // 7 is 1 + 2 + 4, so single tuner mode is on offer, and the selection below asks for exactly
    // that mode with duo=1.
    fake.script("device hw=3 serial=DUO duo=7\n");
    EXPECT_TRUE(contains(open(sdrplay_wideband()), "antenna=A, port=AM2, tuner=A (API default)"));
    EXPECT_TRUE(contains(fake.journal(), "SelectDevice serial=DUO tuner=1 duo=1\n"));
}

TEST_F(Sdrplay, FailedSelectionStillUnlocks) {
    fake.script("fail SelectDevice 2\ndevice hw=255 serial=A1\n");
    EXPECT_EQ(error_of([&] { open(sdrplay_wideband()); }), "Select receiver: Invalid parameter");
    EXPECT_TRUE(contains(fake.journal(), "SelectDevice serial=A1 tuner=1 duo=0 -> 2\nUnlockDeviceApi\n"));
    // The selection failed, so the receiver was never taken and must not be released.
    EXPECT_FALSE(contains(fake.journal(), "ReleaseDevice"));
}

TEST_F(Sdrplay, ErrorsAfterSelectionReleaseTheReceiver) {
    // In this case the call itself succeeds but hands back no parameters, which has to be caught
    // separately from an error code.
    fake.script("missing-params\ndevice hw=255 serial=A1\n");
    EXPECT_EQ(error_of([&] { open(sdrplay_wideband()); }), "Missing SDRplay device parameters");
    // Once a receiver has been selected, each failure must release it before closing, or it would
    // stay taken for other programs.
    EXPECT_TRUE(contains(fake.journal(), "GetDeviceParams\nReleaseDevice serial=A1\nClose\n")) << fake.journal();

    fake.script("fail GetDeviceParams 1\ndevice hw=255 serial=A1\n");
    EXPECT_EQ(error_of([&] { open(sdrplay_wideband()); }), "Get receiver parameters: Failure");
    EXPECT_TRUE(contains(fake.journal(), "ReleaseDevice serial=A1\nClose\n"));
}

TEST_F(Sdrplay, WidebandParameters) {
    fake.script("device hw=255 serial=A1\n");
    Options o = sdrplay_wideband();
    o.sample_rate = 10000000;
    o.capture_width = 8000000;
    o.usb_mode = "bulk";
    o.ppm = 1.5;
    o.gain_reduction = 40;
    o.lna_state = 3;
    // The callback rate goes through default floating-point formatting, so ten million prints as
    // 1e+07 while the hardware rate prints in full.
    EXPECT_EQ(open(o),
              "Receiver: RSP1A serial=A1, hardware=10000000 samples/s, callback IQ=1e+07 samples/s, USB=bulk, "
              "antenna=fixed (single input)\n");
    // The radio is gone again; the stand-in keeps the record it was given.
    EXPECT_EQ(fake.value("fsHz"), 10000000);
    EXPECT_EQ(fake.value("mode"), 1);
    EXPECT_EQ(fake.value("ppm"), 1.5);
    EXPECT_EQ(fake.value("rfHz"), 14074000);
    // The bandwidth is given in kHz: a capture width of 8000000 Hz becomes 8000.
    EXPECT_EQ(fake.value("bwType"), 8000);
    EXPECT_EQ(fake.value("ifType"), 0);
    EXPECT_EQ(fake.value("loMode"), 1);
    EXPECT_EQ(fake.value("gRdB"), 40);
    EXPECT_EQ(fake.value("LNAstate"), 3);
    // Wideband hands over the full hardware rate, so decimation stays off with a factor of 1.
    EXPECT_EQ(fake.value("decimation.enable"), 0);
    EXPECT_EQ(fake.value("decimation.factor"), 1);
    EXPECT_EQ(fake.value("decimation.wideBandSignal"), 1);
    EXPECT_EQ(fake.value("agc.enable"), 2);
    EXPECT_EQ(fake.value("agc.setPoint"), -30);
    EXPECT_EQ(fake.value("dcEnable"), 1);
    EXPECT_EQ(fake.value("iqEnable"), 1);
}

TEST_F(Sdrplay, AudioModeTunesBesideTheDialAndDecimates) {
    fake.script("device hw=255 serial=A1\n");
    Options o = audio();
    o.agc = false;
    // The start-up line repeats the word as it was given, but the mode value checked below is 0,
    // against 1 for "bulk" in the wideband test.
    o.usb_mode = "Bulk";  // only the exact word selects bulk
    // Unlike the fixture's open, this keeps the radio alive so that its rate and offset can be
    // asked for.
    auto radio = [&] {
        testing::internal::CaptureStderr();
        auto r = open_sdrplay(o);
        EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(),
                             "hardware=2048000 samples/s, callback IQ=64000 samples/s, USB=Bulk,"));
        return r;
    }();
    EXPECT_EQ(radio->sample_rate(), 64000);
    // The offset is the dial minus the tuned centre: 7074000 - 7082000 = -8000. Tuning 8 kHz to
    // the side keeps the wanted signal away from the centre of the capture.
    EXPECT_EQ(radio->offset(), -8000);
    EXPECT_EQ(radio->capture_center(7074000), 7082000);
    EXPECT_EQ(fake.value("rfHz"), 7082000);
    EXPECT_EQ(fake.value("mode"), 0);
    EXPECT_EQ(fake.value("decimation.enable"), 1);
    EXPECT_EQ(fake.value("decimation.factor"), 32);
    EXPECT_EQ(fake.value("decimation.wideBandSignal"), 0);
    EXPECT_EQ(fake.value("agc.enable"), 0);
    radio.reset();

    struct Rate {
        int rate;
        int factor;
    };
    // The factor is the largest power of two up to 64 that leaves at least 64000 samples/s. 127999
    // / 2 falls just short, so it stays at 1; 500000 / 8 = 62500 is too low, so 4 is used; 6000000
    // / 64 = 93750 still fits.
    for (Rate r : {Rate{127999, 1}, Rate{128000, 2}, Rate{6000000, 64}, Rate{500000, 4}}) {
        o.sample_rate = r.rate;
        open(o);
        EXPECT_EQ(fake.value("decimation.factor"), r.factor) << r.rate;
    }
    // For LSB the centre moves to the other side of the dial: 7074000 - 8000 = 7066000.
    o.modulation = Modulation::LSB;
    open(o);
    EXPECT_EQ(fake.value("rfHz"), 7066000);
}

TEST_F(Sdrplay, ModelsRefuseWhatTheyLack) {
    struct Case {
        int hw;
        std::function<void(Options&)> set;
        std::string error;
    };
    // Each row asks a model for something it does not have. RSP2 does have a bias tee, so asking
    // it for both extras is refused because of the notch alone.
    const Case cases[] = {
        {1, [](Options& o) { o.bias_t = true; }, "The bias tee is unavailable on RSP1"},
        {1, [](Options& o) { o.rf_notch = true; }, "Selected hardware notch is unavailable on RSP1"},
        {2, [](Options& o) { o.mw_notch = true; }, "Selected hardware notch is unavailable on RSP2"},
        {2, [](Options& o) { o.mw_notch = o.bias_t = true; }, "Selected hardware notch is unavailable on RSP2"},
        {5, [](Options& o) { o.bias_t = true; }, "The bias tee is unavailable on Unknown RSP"},
        {2, [](Options& o) { o.antenna = std::string("C"); }, "RSP2 antennas are A, B, HiZ"},
        {3, [](Options& o) { o.antenna = std::string("B"); }, "RSPduo tuner A supports A or HiZ here"},
        {4, [](Options& o) { o.antenna = "HiZ"; }, "RSPdx antennas are A, B, C"},
        {7, [](Options& o) { o.antenna = "HiZ"; }, "RSPdx antennas are A, B, C"},
        {255, [](Options& o) { o.antenna = std::string("A"); }, "This SDRplay model has no selectable antenna"},
    };
    for (const auto& c : cases) {
        // duo=1 lets the RSPduo rows pass the single tuner check and reach the antenna check.
        fake.script("device hw=" + std::to_string(c.hw) + " serial=S duo=1\n");
        Options o = sdrplay_wideband();
        c.set(o);
        EXPECT_EQ(error_of([&] { open(o); }), c.error);
        // The options are checked against the model after selection, so a refusal has to release
        // the receiver.
        EXPECT_TRUE(contains(fake.journal(), "ReleaseDevice serial=S\nClose\n")) << c.error;
    }
}

TEST_F(Sdrplay, ExtrasAreWrittenWhereTheModelKeepsThem) {
    struct Case {
        int hw;
        const char* notch;
        const char* bias;
    };
    // Models share records: 255 and 6 use the rsp1a fields, 4 and 7 the dx fields. Writing to the
    // wrong record would leave the checked value at 0.
    for (Case c : {Case{255, "rsp1a.rfNotch", "rsp1a.biasT"}, Case{6, "rsp1a.rfNotch", "rsp1a.biasT"},
                   Case{2, "rsp2.rfNotch", "rsp2.biasT"}, Case{3, "duo.rfNotch", "duo.biasT"},
                   Case{4, "dx.rfNotch", "dx.biasT"}, Case{7, "dx.rfNotch", "dx.biasT"}}) {
        fake.script("device hw=" + std::to_string(c.hw) + " serial=S duo=1\n");
        Options o = sdrplay_wideband();
        o.rf_notch = o.bias_t = true;
        // Only the RSPduo accepts this notch among the models listed; on the others the request
        // itself would be refused.
        o.mw_notch = c.hw == 3;
        open(o);
        EXPECT_EQ(fake.value(c.notch), 1) << c.hw;
        EXPECT_EQ(fake.value(c.bias), 1) << c.hw;
        EXPECT_EQ(fake.value("duo.amNotch"), c.hw == 3 ? 1 : 0);
    }
}

TEST_F(Sdrplay, AntennaTexts) {
    // An empty antenna leaves the API's own choice in place, and the text then ends in "(API
    // default)" instead of "(configured)".
    struct Case {
        int hw;
        std::string antenna;
        std::string preset;  // a parameter the API chose itself
        std::string text;
    };
    // On RSP2 and RSPduo the port is read first: AM1 means HiZ, and with AM2 the antenna selector
    // or tuner decides. An unknown port therefore makes the antenna unknown as well, and raw
    // selector numbers are printed rather than guessed at.
    const Case cases[] = {
        {4, "B", "", "antenna=B (configured)"},
        {4, "", "", "antenna=A (API default)"},
        {7, "", "param dx.antennaSel=2", "antenna=C (API default)"},
        {4, "", "param dx.antennaSel=9", "antenna=unknown (selector=9) (API default)"},
        {2, "HiZ", "", "antenna=HiZ, port=AM1 (configured)"},
        {2, "B", "", "antenna=B, port=AM2 (configured)"},
        {2, "", "", "antenna=A, port=AM2 (API default)"},
        {2, "", "param rsp2.antennaSel=7", "antenna=unknown (selector=7), port=AM2 (API default)"},
        {2, "", "param rsp2.amPortSel=3", "antenna=unknown, port selector=3 (API default)"},
        {3, "HiZ", "", "antenna=HiZ, port=AM1, tuner=A (configured)"},
        {3, "", "param duo.amPortSel=4", "antenna=unknown, port selector=4, tuner=A (API default)"},
        {1, "", "", "antenna=fixed (single input)\n"},
        {6, "", "", "antenna=fixed (single input)\n"},
        {5, "", "", "antenna=unknown (unsupported model)\n"},
    };
    for (const auto& c : cases) {
        fake.script("device hw=" + std::to_string(c.hw) + " serial=S duo=1\n" + c.preset + "\n");
        Options o = sdrplay_wideband();
        o.antenna = c.antenna;
        std::string err = open(o);
        // The leading comma ties the match to the start of the antenna field. Rows ending in a
        // line break also prove that no "(API default)" follows.
        EXPECT_TRUE(contains(err, ", " + c.text)) << err;
    }
    fake.script("device hw=2 serial=S\n");
    Options o = sdrplay_wideband();
    o.antenna = "B";
    open(o);
    // Antenna B needs both values: selector 6 names the antenna, and port value 0 is AM2, without
    // which the HiZ input would be in use.
    EXPECT_EQ(fake.value("rsp2.antennaSel"), 6);
    EXPECT_EQ(fake.value("rsp2.amPortSel"), 0);
}

TEST_F(Sdrplay, ListsEveryReceiverInTheApisOrder) {
    fake.script(
        "device hw=4 serial=DX1\ndevice hw=255 serial=A1 valid=0\ndevice hw=7 serial=R2\ndevice hw=6 serial=B\n"
        "device hw=1 serial=ONE\ndevice hw=3 serial=DUO\ndevice hw=2 serial=TWO\ndevice hw=9 serial=X\n");
    std::ostringstream out;
    std::string error;
    // Unavailable and unknown models are listed too, so the count is the number of receivers the
    // API reports, not the number that can be opened.
    EXPECT_EQ(list_sdrplay(sdrplay_wideband(), out, error), 8u);
    EXPECT_EQ(error, "");
    EXPECT_EQ(out.str(),
              "0: RSPdx serial=DX1 available=1 backend=sdrplay\n"
              "1: RSP1A serial=A1 available=0 backend=sdrplay\n"
              "2: RSPdxR2 serial=R2 available=1 backend=sdrplay\n"
              "3: RSP1B serial=B available=1 backend=sdrplay\n"
              "4: RSP1 serial=ONE available=1 backend=sdrplay\n"
              "5: RSPduo serial=DUO available=1 backend=sdrplay\n"
              "6: RSP2 serial=TWO available=1 backend=sdrplay\n"
              "7: Unknown RSP serial=X available=1 backend=sdrplay\n");
    // Listing selects nothing, so there is no receiver to release, and the lock is held only
    // around the enumeration.
    EXPECT_EQ(fake.journal(), "Open\nApiVersion\nLockDeviceApi\nGetDevices max=16\nUnlockDeviceApi\nClose\n");
}

TEST_F(Sdrplay, ListingAtMostSixteen) {
    std::string script;
    // Twenty receivers are offered, but the enumeration asks for at most 16, so the last index is
    // 15.
    for (int k = 0; k < 20; ++k) script += "device hw=255 serial=S" + std::to_string(k) + "\n";
    fake.script(script);
    std::ostringstream out;
    std::string error;
    EXPECT_EQ(list_sdrplay(sdrplay_wideband(), out, error), 16u);
    EXPECT_TRUE(contains(out.str(), "15: RSP1A serial=S15 "));
}

TEST_F(Sdrplay, ListingFailuresAreKeptAndReleaseWhatWasTaken) {
    std::ostringstream out;
    std::string error;
    fake.script("fail GetDevices 1\ndevice hw=255 serial=A1\n");
    // A listing failure is returned as a count of 0 with the reason in the error string, where
    // opening would throw.
    EXPECT_EQ(list_sdrplay(sdrplay_wideband(), out, error), 0u);
    EXPECT_EQ(error, "Enumerate devices: Failure");
    EXPECT_TRUE(contains(fake.journal(), "UnlockDeviceApi\nClose\n"));

    fake.script("fail LockDeviceApi 1\ndevice hw=255 serial=A1\n");
    list_sdrplay(sdrplay_wideband(), out, error);
    EXPECT_EQ(error, "Lock API: Failure");
    // The lock was never obtained, so it must not be given back, yet the API was opened and still
    // has to be closed.
    EXPECT_FALSE(contains(fake.journal(), "UnlockDeviceApi"));
    EXPECT_TRUE(contains(fake.journal(), "Close\n"));

    fake.script("version 3.14\ndevice hw=255 serial=A1\n");
    list_sdrplay(sdrplay_wideband(), out, error);
    EXPECT_EQ(0u, error.rfind("Your SDRplay API is version 3.14. Morlith needs 3.15 or newer", 0));
    // The same stream served all three failures, so this shows that none of them wrote a partial
    // list.
    EXPECT_EQ(out.str(), "");
}

}  // namespace
