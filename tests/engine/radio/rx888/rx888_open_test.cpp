#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "engine/radio/rx888/rx888_problem.hpp"
#include "engine/radio/rx888/firmware_load.hpp"
#include "engine/radio/rx888/rx888_radio.hpp"
#include "engine/radio/sample_queue.hpp"
#include "rx888_fixture.hpp"
#include "support/stderr_capture.hpp"
#include "platform/system.hpp"

using namespace testing_support;
using rx888_test::Stand;

namespace {

// Opens a radio just to learn why it fails. The radio is closed again before "opened" is returned,
// and in that case kind is left as it was.
std::string problem_of(const Options& o, std::string* kind = nullptr) {
    try {
        Rx888Radio radio(o);
    } catch (const Rx888Problem& p) {
        // An Rx888Problem brings a kind of its own; other exceptions are lumped together as
        // "error".
        if (kind) *kind = p.kind;
        return p.what();
    } catch (const std::exception& e) {
        if (kind) *kind = "error";
        return e.what();
    }
    return "opened";
}

}  // namespace

TEST(Rx888Open, PrintsTheStartUpLineAndProgramsTheUnitInOrder) {
    for (bool bias : {true, false}) {
        // A new Stand for each round brings a new folder, so the journal starts without the other
        // round's requests.
        Stand stand("device serial=A1 port=2-1");
        Options o = stand.options();
        o.rx888_bias_t = bias;
        o.rx888_attenuation = 12.5;
        StderrCapture err(stand.dir() / "err.txt");
        Rx888Radio radio(o);
        const std::string text = err.text();
        EXPECT_NE(text.find(std::string("RX-888 MKII: model=4 firmware=2.2, ADC=128 MS/s (full), IQ=8 MS/s, "
                                        "center=14 MHz, atten=12.5 dB, VGA=1.46639 dB") +
                            (bias ? ", bias-tee ON" : "") + "; no firmware changes by this driver\n"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("external reference"), std::string::npos);
        const auto r = rx888_test::requests(stand.journal());
        // The whole list is compared, so an extra, missing or reordered request fails. The
        // identity is read before anything is written to the unit. The rate goes out low byte
        // first: 0020a107 is 0x07a12000, or 128000000. The attenuator takes half decibels, so 12.5
        // dB is sent as 25, or 0x19. Of the bytes of request 0xad, only the second changes with
        // the bias tee.
        const std::vector<std::string> expected{
            "control type=0xc0 request=0xac value=0x0000 index=0x0000 length=4 timeout=1000",
            "control type=0x40 request=0xab value=0x0000 index=0x0000 length=4 timeout=3000 data=00000000",
            "control type=0x40 request=0xb2 value=0x0000 index=0x0000 length=4 timeout=3000 data=0020a107",
            std::string("control type=0x40 request=0xad value=0x0000 index=0x0000 length=4 timeout=3000 data=") +
                (bias ? "00010100" : "00000100"),
            "control type=0x40 request=0xb8 value=0x0000 index=0x0000 length=4 timeout=3000 data=00000000",
            "control type=0x40 request=0xb6 value=0x0019 index=0x000a length=1 timeout=1000 data=00",
            "control type=0x40 request=0xb6 value=0x0083 index=0x000b length=1 timeout=1000 data=00"};
        EXPECT_EQ(r, expected);
    }
}

TEST(Rx888Open, ReferenceAndHalfRateAppearOnlyWhenSet) {
    Stand stand("device serial=A1");
    Options o = stand.options();
    o.rx888_reference = true;
    o.rx888_rate = "half";
    StderrCapture err(stand.dir() / "err.txt");
    Rx888Radio radio(o);
    const std::string text = err.text();
    // Half of 128 MS/s; the output rate stays at the 8 MS/s asked for.
    EXPECT_NE(text.find("ADC=64 MS/s (half), IQ=8 MS/s"), std::string::npos) << text;
    EXPECT_NE(text.find(", external reference; no firmware changes"), std::string::npos);
    // Sampling at 64 MS/s covers 0 to 32 MHz, so signals from 32 to 64 MHz land on top of that
    // range, and the user has to be told.
    EXPECT_NE(text.find("RX-888 note: at the half rate 32-64 MHz folds onto HF"), std::string::npos);
    EXPECT_EQ(radio.control("RADIO STATUS"), "OK RADIO rx888-rate=half,rx888-attenuation=10.000000,rx888-gain=1.466388");
}

TEST(Rx888Open, ProblemsOfOpeningCarryTheirKindAndAdvice) {
    struct Case {
        std::string script, serial, kind, text;
    };
    const std::string none_found =
        "No RX-888 found on USB. Check that it is plugged in (a USB 3 port, usually blue), then press Refresh receivers.";
    // The rows run from an empty bus to a unit that waits for firmware. Error -3 is libusb's
    // access error, which must lead to the udev advice whether it strikes on opening or on
    // claiming; -4 means that the device has gone. An identity answer of 3 bytes instead of 4 is
    // refused like a wrong firmware version.
    for (const Case& c : std::vector<Case>{
             {"", "", "error", none_found},
             {"device serial=A1;device serial=B2 port=2-2", "", "error",
              "Multiple RX-888 candidates; select --serial SERIAL_OR_USB_PORT"},
             {"device serial=A1 speed=3", "", "usb2",
              "The RX-888 is connected at USB 2 speed, which is too slow for it. " + replug_usb3},
             {"device serial=A1 busy=1", "", "busy", "The RX-888 is in use by another program"},
             {"device serial=A1 open_error=-3", "", "busy", "udev"},
             {"device serial=A1 claim_error=-3", "", "busy", "udev"},
             {"device serial=A1 claim_error=-4", "", "gone", "The RX-888 disappeared from USB"},
             {"device serial=A1 firmware=2.1", "", "error",
              "RX-888 native driver requires MKII model 4 and firmware 2.2; receiver was not reconfigured"},
             {"device serial=A1 id_bytes=3", "", "error", "requires MKII model 4 and firmware 2.2"},
             {"device serial=A1", "ZZ", "error", "The RX-888 ZZ is not on USB."},
             {"device serial=A1 mode=boot", "", "needs-firmware",
              "Morlith's RX-888 firmware file is missing, so the RX-888 cannot be started."},
         }) {
        Stand stand(c.script);
        Options o = stand.options();
        o.serial = c.serial;
        std::string kind;
        StderrCapture err(stand.dir() / "err.txt");
        const std::string text = problem_of(o, &kind);
        EXPECT_EQ(kind, c.kind) << c.script << ": " << text;
        // Looks for the text anywhere in the message, since most rows give only its telling part.
        EXPECT_NE(text.find(c.text), std::string::npos) << c.script << ": " << text;
    }
}

TEST(Rx888Open, SerialSelectsByStringOrPortPath) {
    Stand stand("device serial=A1 port=2-1;device serial=B2 port=3-2.4");
    // The second name is the port path 3-2.4 written with dashes, so both names mean the same
    // unit.
    for (const std::string serial : {"B2", "usb-3-2-4"}) {
        Options o = stand.options();
        o.serial = serial;
        StderrCapture err(stand.dir() / "err.txt");
        Rx888Radio radio(o);
        EXPECT_NE(stand.journal().back().find("unit=B2"), std::string::npos) << serial;
    }
}

TEST(Rx888Open, ABootLoaderUnitGetsTheFirmwareAndComesBack) {
    Stand stand("device serial=A1 port=2-1 mode=boot boot_return=0.2");
    // The sections need 3 chunks and 1 chunk; with the start request that makes the five boot
    // lines expected below.
    const auto firmware =
        write_fx3_image(stand.dir() / "SDDC_FX3.img", fx3_image({{0x4000FC00, 5000}, {0x40010000, 12}}, 0x40000200));
    Options o = stand.options();
    o.rx888_firmware = firmware;
    StderrCapture err(stand.dir() / "err.txt");
    Rx888Radio radio(o);
    const std::string text = err.text();
    EXPECT_NE(text.find("RX-888: loading its firmware (each time it is plugged in)"), std::string::npos) << text;
    EXPECT_NE(text.find("; firmware loaded by this driver"), std::string::npos) << text;
    EXPECT_EQ(text.find("no firmware changes"), std::string::npos);
    std::vector<std::string> boot;
    for (const auto& line : stand.journal())
        if (line.find(" boot") != std::string::npos) boot.push_back(line.substr(0, line.find(" unit=")));
    ASSERT_EQ(boot.size(), 5u);
    // wValue the low 16 bits of the chunk's address, wIndex the high 16 bits.
    EXPECT_EQ(boot[0].substr(0, 82), "control type=0x40 request=0xa0 value=0xfc00 index=0x4000 length=2048 timeout=5000");
    EXPECT_EQ(boot[1].substr(0, 82), "control type=0x40 request=0xa0 value=0x0400 index=0x4001 length=2048 timeout=5000");
    EXPECT_EQ(boot[2].substr(0, 81), "control type=0x40 request=0xa0 value=0x0c00 index=0x4001 length=904 timeout=5000");
    EXPECT_EQ(boot[3].substr(0, 79), "control type=0x40 request=0xa0 value=0x0000 index=0x4001 length=12 timeout=5000");
    EXPECT_EQ(boot[4], "control type=0x40 request=0xa0 value=0x0200 index=0x4000 length=0 timeout=2000");
    const std::string log = stand.usb_log();
    // The unit leaves the bus and returns as a new device, and the log has to record the return.
    EXPECT_NE(log.find("RX-888 came back as the application device after"), std::string::npos);
    EXPECT_NE(log.find("start request returned LIBUSB_ERROR_NO_DEVICE (normal: the unit leaves the bus as it starts)"),
              std::string::npos);
}

TEST(Rx888Open, ADamagedImageIsRefusedBeforeAnyUpload) {
    Stand stand("device serial=A1 mode=boot");
    const auto firmware =
        write_fx3_image(stand.dir() / "bad.img", fx3_image({{0x100, 64}}, 0x1, Fx3Checksum::wrong));
    Options o = stand.options();
    o.rx888_firmware = firmware;
    std::string kind;
    StderrCapture err(stand.dir() / "err.txt");
    EXPECT_EQ(problem_of(o, &kind), "Morlith's RX-888 firmware file is damaged (" + firmware +
                                        "). Reinstall Morlith, then press Refresh receivers. (checksum mismatch)");
    EXPECT_EQ(kind, "firmware-damaged");
    // Request 0xa0 carries the firmware, so its absence shows that nothing was sent to the unit.
    for (const auto& line : stand.journal()) EXPECT_EQ(line.find("request=0xa0"), std::string::npos) << line;
}

TEST(Rx888Open, ALoadHonoursTheSerialAndTheMachineLock) {
    Stand stand("device port=2-1 mode=boot;device serial=A1 port=2-2");
    const auto firmware = write_fx3_image(stand.dir() / "fw.img", fx3_image({{0x100, 8}}, 0x1));
    Options o = stand.options();
    o.rx888_firmware = firmware;
    // Selects the unit that is already running; the other one, still in its boot loader, must not
    // be loaded on the way.
    o.serial = "A1";
    {
        StderrCapture err(stand.dir() / "err.txt");
        Rx888Radio radio(o);
    }
    for (const auto& line : stand.journal()) EXPECT_EQ(line.find("request=0xa0"), std::string::npos) << line;

    // Another process holding the machine's USB lock keeps this load waiting.
    o.serial = "usb-2-1";
    int fd = ::open((stand.dir() / "usb.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // Noted before the release starts its 600 ms: the load cannot be through any sooner.
    const auto t0 = std::chrono::steady_clock::now();
    // The descriptor is the only one on this lock, so closing it gives the lock up.
    std::thread release([fd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        ::close(fd);
    });
    std::string text;
    {
        StderrCapture err(stand.dir() / "err.txt");
        text = problem_of(o);
    }
    // Joined before the checks, so that the thread has ended whatever they find.
    release.join();
    // Asks for 550 ms although the lock is held for 600, which leaves room for timer inaccuracy.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(550));
    EXPECT_EQ(text, "opened");
}

TEST(Rx888Control, StatusAndSetAnswerAndRefuse) {
    Stand stand("device serial=A1;signal pace=1000000");
    Options o = stand.options();
    StderrCapture err(stand.dir() / "err.txt");
    // Declared before the radio and so destroyed after it: the radio is handed this queue by
    // start() and must not outlast it.
    SampleQueue queue(1 << 26, 1);
    Rx888Radio radio(o);
    EXPECT_EQ(radio.control("RADIO DEVICE"), "OK DEVICE RX-888 MKII");
    EXPECT_EQ(radio.control("RADIO STATUS"), "OK RADIO rx888-rate=full,rx888-attenuation=10.000000,rx888-gain=1.466388");
    // Gain can be changed only while samples flow, so the same kind of command is accepted after
    // start() below.
    EXPECT_EQ(error_of([&] { radio.control("RADIO SET rx888-gain=10"); }), "RX-888 receiver is not streaming");
    EXPECT_NE(radio.control("RADIO IFGAIN").find("unavailable"), std::string::npos);
    EXPECT_EQ(error_of([&] { radio.control("RADIO TUNE 7"); }),
              "This receiver backend does not support live hardware control");

    radio.start(queue);
    // The journal's length is noted after start(), so the requests of starting do not count as
    // traffic of the setting.
    const std::size_t before = stand.journal().size();
    EXPECT_EQ(radio.control("RADIO SET rx888-attenuation=10"), "OK RADIO rx888-attenuation=10");
    EXPECT_EQ(stand.journal().size(), before);  // unchanged: nothing sent
    EXPECT_EQ(radio.control("RADIO SET rx888-attenuation=20,rx888-gain=20"),
              "OK RADIO rx888-attenuation=20,rx888-gain=20");
    auto r = rx888_test::requests(stand.journal());
    // 20 dB is 40 half steps, or 0x28. The attenuator is sent before the gain, whatever the unit
    // has been set to before.
    EXPECT_EQ(r[r.size() - 2], "control type=0x40 request=0xb6 value=0x0028 index=0x000a length=1 timeout=1000 data=00");
    EXPECT_EQ(r.back(), "control type=0x40 request=0xb6 value=0x0099 index=0x000b length=1 timeout=1000 data=00");
    // The answer to a SET repeats the numbers asked for, while the status shows the gain really
    // applied: 20 becomes 19.882763, the nearest step.
    EXPECT_EQ(radio.control("RADIO STATUS"), "OK RADIO rx888-rate=full,rx888-attenuation=20.000000,rx888-gain=19.882763");
    EXPECT_NE(err.text().find("RX-888: atten=20 dB, VGA=19.8828 dB"), std::string::npos);
    EXPECT_NE(error_of([&] { radio.control("RADIO SET rx888-gain=33"); }).find("Invalid live SDR value"),
              std::string::npos);
    // The rate belongs to the set-up made on opening and cannot be changed on a running radio.
    EXPECT_NE(error_of([&] { radio.control("RADIO SET rx888-rate=half"); }).find("Setting requires restart"),
              std::string::npos);
    radio.stop();
}

TEST(Rx888Control, AFailedGainPutsTheAttenuatorBack) {
    // configure sends two 0xb6 requests and the attenuator a third: the fourth (the gain) fails.
    Stand stand("device serial=A1;signal pace=1000000;control request=0xb6 error=-9 skip=3");
    Options o = stand.options();
    StderrCapture err(stand.dir() / "err.txt");
    SampleQueue queue(1 << 26, 1);
    Rx888Radio radio(o);
    radio.start(queue);
    // The attenuator has already gone to 5 dB when the gain fails, so a plain error would leave
    // the unit half changed. The error names the failed step, with -9 shown under its libusb name.
    EXPECT_EQ(error_of([&] { radio.control("RADIO SET rx888-attenuation=5,rx888-gain=10"); }),
              "RX-888 set HF gain: LIBUSB_ERROR_PIPE");
    auto r = rx888_test::requests(stand.journal());
    // The last request is the old 10 dB again, as 20 half steps or 0x14.
    EXPECT_EQ(r.back(), "control type=0x40 request=0xb6 value=0x0014 index=0x000a length=1 timeout=1000 data=00");
    // The status keeps both old values, the gain because it never took effect.
    EXPECT_EQ(radio.control("RADIO STATUS"), "OK RADIO rx888-rate=full,rx888-attenuation=10.000000,rx888-gain=1.466388");
    radio.stop();
}

TEST(Rx888Vga, CodesAndAppliedGainsMatchTheTable) {
    struct Case {
        double g;
        unsigned code;
        double applied;
    };
    // Gains are mapped to the nearest step the table offers, so -8 gives code 0x07, which applies
    // -8.174. The tolerance of 0.005 allows for the rounded figures here. Code 0 is reported as
    // -120.
    for (const Case& c : std::vector<Case>{{0, 0x83, 1.466}, {-8, 0x07, -8.174}, {10, 0x88, 9.986},
                                           {20, 0x99, 19.883}, {32, 0xE5, 32.01}, {-120, 0x00, -120}}) {
        EXPECT_EQ(rx888_vga_code(c.g), c.code) << c.g;
        EXPECT_NEAR(rx888_vga_gain(c.code), c.applied, 0.005) << c.g;
    }
}

TEST(Rx888Radio, RatesCentresAndRetuneChecks) {
    Stand stand("device serial=A1");
    Options o = stand.options();
    o.rx888_rate = "half";
    o.sample_rate = 16000000;
    StderrCapture err(stand.dir() / "err.txt");
    {
        Rx888Radio radio(o);
        EXPECT_DOUBLE_EQ(radio.sample_rate(), 16000000);
        // 15 MHz would fit the band, so the refusal comes only from the radio not being started.
        EXPECT_EQ(error_of([&] { radio.retune(15e6); }), "RX-888 receiver is not streaming");
        // The check works without streaming. At 64 MS/s the band ends at 32 MHz, and 31 MHz plus
        // 0.45 x 16 MHz reaches 38.2 MHz.
        EXPECT_NE(error_of([&] { radio.check_retune(31e6); }).find("does not fit the first Nyquist band"),
                  std::string::npos);
    }
    // The half-rate clock of 64 MHz divided by these gives 3, which is no power of two, and 512,
    // which is one but lies above 256.
    for (int bad : {21333333, 125000}) {
        o.sample_rate = bad;
        EXPECT_EQ(error_of([&] { Rx888Radio radio(o); }),
                  "RX-888 output rate must be the ADC clock divided by a power of two (2..256)");
    }
    // The centre must stay 0.45 of the output rate away from both ends of the band, here 3.6 MHz,
    // so 3.6 to 60.4 MHz is allowed at the full clock. The limits themselves are accepted, and one
    // hertz beyond either is refused.
    EXPECT_DOUBLE_EQ(rx888_check_center(128e6, 0.45 * 8e6, 8e6), 64e6 - 0.45 * 8e6);
    EXPECT_THROW(rx888_check_center(128e6, 0.45 * 8e6 - 1, 8e6), std::runtime_error);
    EXPECT_THROW(rx888_check_center(128e6, 64e6 - 0.45 * 8e6 + 1, 8e6), std::runtime_error);
}

TEST(Rx888Open, MultipleCandidatesLeaveNoUnitOpen) {
    Stand stand("device serial=A1;device serial=B2 port=2-2");
    StderrCapture err(stand.dir() / "err.txt");
    EXPECT_EQ(problem_of(stand.options()), "Multiple RX-888 candidates; select --serial SERIAL_OR_USB_PORT");
    // Goes up with each open and down with each close in the journal. Candidates are opened to
    // read their serials, so 0 at the end means that each was closed before the error was thrown.
    int open = 0;
    for (const auto& line : stand.journal()) {
        if (line.rfind("open ", 0) == 0) ++open;
        if (line.rfind("close ", 0) == 0) --open;
    }
    EXPECT_EQ(open, 0);
}

TEST(Rx888Usb, TheLogCallbackGoesOnlyWithItsLastUser) {
    Stand stand("");
    auto first = std::make_unique<Usb>(rx888_test::fakeusb());
    auto second = std::make_unique<Usb>(rx888_test::fakeusb());
    // The other object still uses the library, so the callback must stay; clearing it here would
    // silence that object's messages.
    first.reset();
    auto log_lines = [&] {
        std::vector<std::string> out;
        for (const auto& line : stand.journal())
            if (line.rfind("log callback", 0) == 0) out.push_back(line);
        return out;
    };
    // A single "set" line also shows that the second object did not install the callback again.
    EXPECT_EQ(log_lines(), std::vector<std::string>{"log callback set"});
    second.reset();
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"log callback set", "log callback cleared"}));
}

TEST(Rx888Usb, LibraryMessagesNameReceiversOnlyAndTheFallbackIsASystemFile) {
    // Decides which library messages concern a receiver. Text without a device id passes, since it
    // may concern one. With an id, only known receivers pass; one that is cut off cannot be
    // matched and is turned down.
    EXPECT_TRUE(usb_detail::names_a_receiver("no vendor named here"));
    EXPECT_TRUE(usb_detail::names_a_receiver("device USB\\VID_04B4&PID_00F1\\5 failed"));
    EXPECT_TRUE(usb_detail::names_a_receiver("USB\\VID_0BDA&PID_2838 busy"));  // an RTL-SDR of the catalog
    EXPECT_FALSE(usb_detail::names_a_receiver("USB\\VID_046D&PID_C52B mouse"));
    EXPECT_FALSE(usb_detail::names_a_receiver("truncated VID_04B4&PID"));
    const std::string fallback = usb_detail::system_fallback();
    // An absolute path, so the fallback is not looked up through the loader's search path.
    EXPECT_EQ(fallback.front(), '/');
    EXPECT_NE(fallback.find("/lib"), std::string::npos);
    // The file name has 15 characters, which is what the substr() takes from the end.
    EXPECT_EQ(fallback.substr(fallback.size() - 15), "libusb-1.0.so.0");

    Stand stand("");
    EXPECT_EQ(error_of([] { Usb usb("/nonexistent/libusb-1.0.so.0"); }).rfind(
                  "RX-888 USB library: /nonexistent/libusb-1.0.so.0: cannot load (", 0),
              0u);
}

namespace {

// The load supervision's stage times, shortened for a test and put back after it.
struct FastStages {
    // Default member initializers run before the constructor's body, so this copy holds the
    // original times and not the shortened ones.
    firmware_load_detail::Timing saved = firmware_load_detail::timing();
    FastStages() {
        // A reference to the shared settings, so the changes reach the load code itself.
        auto& t = firmware_load_detail::timing();
        t.poll = 0.05;
        t.reload = 0.5;
        t.reset = 1.0;
        t.replug = 1.5;
        // The stages must stay in rising order, reload, reset, replug, then giving up, or a later
        // remedy would come before an earlier one.
        t.give_up = 3.2;
        t.after_replug = 1.0;
    }
    // Runs on an early return or an exception too, so the short times cannot leak into other
    // tests.
    ~FastStages() { firmware_load_detail::timing() = saved; }
};

}  // namespace

TEST(Rx888FirmwareLoad, AUnitThatKeepsItsBootLoaderIsReloadedResetRepluggedAndGivenUpOn) {
    struct Case {
        std::string start, kind;
    };
    // With "stay" the unit remains in its boot loader after the start request; with "leave" it
    // drops off the bus and does not return.
    for (const Case& c : std::vector<Case>{{"stay", "no-start"}, {"leave", "no-return"}}) {
        Stand stand("device serial=A1 port=2-1 mode=boot boot_start=" + c.start);
        const auto firmware = write_fx3_image(stand.dir() / "fw.img", fx3_image({{0x100, 8}}, 0x100));
        FastStages fast;
        Usb usb(rx888_test::fakeusb());
        StderrCapture err(stand.dir() / "err.txt");
        std::string kind;
        try {
            load_firmware(usb, firmware, Deadline::none());
        } catch (const Rx888Problem& p) {
            kind = p.kind;
        }
        EXPECT_EQ(kind, c.kind);
        int starts = 0, resets = 0;
        for (const auto& line : stand.journal()) {
            // The zero-length 0xa0 request is the start request, so this counts complete loads and
            // not chunks.
            if (line.find("request=0xa0") != std::string::npos && line.find("length=0 ") != std::string::npos) ++starts;
            if (line == "reset") ++resets;
        }
        const std::string log = stand.usb_log();
        if (c.start == "stay") {
            // Loaded, loaded once more, reset and loaded again; the replug is asked of the service.
            EXPECT_EQ(starts, 4);  // and once more when it is back in its boot loader after the replug step
            EXPECT_EQ(resets, 1);
            EXPECT_NE(log.find("software replug: no RX-888 in its start-up state in the system's device list"),
                      std::string::npos);
        } else {
            EXPECT_EQ(starts, 1);  // gone at once: no escalation
            EXPECT_EQ(resets, 0);
        }
    }
}

TEST(Rx888FirmwareLoad, NothingInTheBootLoaderReadsNoImage) {
    Stand stand("device serial=A1");
    Usb usb(rx888_test::fakeusb());
    // The image does not exist and yet nothing is thrown: the file is looked at only once a unit
    // in its boot loader has been found. The return value says that no load took place.
    EXPECT_FALSE(load_firmware(usb, (stand.dir() / "absent.img").string(), Deadline::none()));
}

TEST(Rx888FirmwareLoad, TooLittleTimeLeftLoadsNothing) {
    Stand stand("device serial=A1 mode=boot");
    Usb usb(rx888_test::fakeusb());
    std::string kind;
    try {
        // The image is missing here too, but the kind must be "slow" and not "firmware-missing",
        // which shows that the remaining time is checked before the file is read.
        load_firmware(usb, (stand.dir() / "absent.img").string(), Deadline::in(4));
    } catch (const Rx888Problem& p) {
        kind = p.kind;
        // The advice is joined on after other words, so its first letter is made small.
        EXPECT_EQ(std::string(p.what()), still_starting + lowercase_first(replug_usb3));
    }
    EXPECT_EQ(kind, "slow");
}

// The machine-wide firmware lock: by default in the USB service's folder, where no other
// account can make it; a lock file others could open or another account owns is not used
// (nobody can hold every user's start hostage), and a holder is named to whoever waits.
TEST(Rx888Open, TheMachineLockNamesItsHolderAndIgnoresAFileOthersCanHold) {
    {
        ScopedEnv program("PROGRAMDATA", "/var/lib/morlith-test-none");
        // Without a value here the default path is built from PROGRAMDATA; the folder need not
        // exist, as only the name is asked for.
        ScopedEnv lock("MORLITH_USB_LOCK", std::nullopt);
        EXPECT_EQ(UsbMachineLock::file(), "/var/lib/morlith-test-none/Quandrel/morlith-usb-firmware.lock");
    }
    TempDir dir;
    const std::string name = (dir / "usb.lock").string();
    ScopedEnv lock("MORLITH_USB_LOCK", name);
    {
        UsbMachineLock first(1);
        ASSERT_TRUE(first.held());
        struct stat st {};
        ASSERT_EQ(0, ::stat(name.c_str(), &st));
        // Owner and group may open the file and other accounts may not. The mask drops the file
        // type bits that st_mode also holds.
        EXPECT_EQ(st.st_mode & 0777, 0660u);
        // A second holder waits, and is told who holds it.
        pid_t child = ::fork();
        // The child tries for 0.2 s while the parent holds the lock, and reports through its exit
        // code. It leaves by _exit so that the destructors and the test framework's ending, which
        // belong to the parent, do not run twice.
        if (child == 0) {
            UsbMachineLock second(0.2);
            // The child's parent is the holder, so getppid() gives the process number that the
            // message must name.
            bool named = second.holder() == "process " + std::to_string(::getppid()) + " (" +
                                                 platform::os::account_name(platform::os::own_account()) + ")";
            ::_exit(!second.held() && named ? 0 : 1);
        }
        int status = -1;
        ::waitpid(child, &status, 0);
        // Exit code 0 means that the child was kept out and also saw the right holder; a crash
        // fails the first half of the check.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Open to every account: anyone could hold it, so it is passed over, not waited on.
    ::chmod(name.c_str(), 0666);
    int other = ::open(name.c_str(), O_RDONLY);
    // A lock taken through a separately opened descriptor conflicts even inside one process, so
    // this really does block the file.
    ASSERT_EQ(0, ::flock(other, LOCK_EX));
    {
        UsbMachineLock passed(5);
        // held() is true although the file is locked elsewhere: a file open to everyone is not
        // used as the lock, so the caller may go on.
        EXPECT_TRUE(passed.held());
    }
    ::close(other);
}
