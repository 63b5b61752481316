// The rtl_tcp radio against the fake rtl_tcp on loopback: the command sequence, the
// stream, gain control and health, live control, and the local server.
#include "engine/radio/rtl_sdr/rtl_tcp.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "engine/radio/rtl_sdr/rtl_tcp_server.hpp"
#include "support/capture.hpp"
#include "support/fake_rtl_tcp.hpp"
#include "support/loopback.hpp"
#include "support/test_support.hpp"
#include "support/usb_fixture.hpp"

namespace {

using namespace testing_support;
using Lines = std::vector<std::string>;
constexpr int rate = 240000;  // a quarter second is 60000 pairs

// Describes a server that is already running on loopback. What is left at its default matters to
// the tests below: Tuner AGC on, a gain of 25 dB, a correction of 0 ppm and no serial.
RtlTcpConfig outside(int port) {
    RtlTcpConfig c;
    c.sample_rate = rate;
    c.frequency = 14100000;
    c.rtl_port = port;
    return c;
}

// u8 IQ: `pairs` pairs of the two bytes.
std::string pairs(std::size_t count, unsigned char i, unsigned char q) {
    std::string bytes;
    bytes.reserve(2 * count);
    for (std::size_t n = 0; n < count; ++n) {
        bytes += static_cast<char>(i);
        bytes += static_cast<char>(q);
    }
    return bytes;
}

// Pops until `count` samples arrived or the queue failed.
std::vector<std::complex<float>> collect(SampleQueue& q, std::size_t count) {
    // The block that reaches the count is added whole, so the result can be longer than asked. It
    // is shorter if the queue fails or ten seconds pass, so callers check the size where it
    // matters.
    std::vector<std::complex<float>> got;
    IQBlock b;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        if (!q.pop(b)) {
            // A failed pop with no error text only means that nothing has arrived yet. With a text
            // the stream is over, and waiting longer would bring nothing.
            if (!q.error().empty()) break;
            continue;
        }
        got.insert(got.end(), b.samples.begin(), b.samples.end());
    }
    return got;
}

TEST(RtlTcpRadio, TuningCommandsInOrder) {
    TempDir dir;
    StderrCapture err;
    FakeRtlTcp fake(dir, "tuner=5\ngain_count=29");
    const int port = fake.start();
    // Each expected line is an rtl_tcp command number and its argument. The argument is an
    // unsigned 32-bit value, so negative settings appear wrapped: -2 as 4294967294.
    struct Case {
        std::function<void(RtlTcpConfig&)> set;
        Lines commands;
    } cases[] = {
        {[](RtlTcpConfig& c) {
             // The correction goes out as command 5 and the bias tee as command 14. With Tuner AGC
             // on, gain mode is manual ("3 1") and the first gain is the table step nearest to 25
             // dB, 254 tenths.
             c.ppm = 3;
             c.rtl_bias_t = true;
         },
         {"9 0", "2 240000", "5 3", "1 14100000", "7 0", "8 0", "10 0", "14 1", "3 1", "4 254"}},
        {[](RtlTcpConfig& c) {
             // A fixed gain is sent as asked, not moved to a table step: -1.5 dB is -15 tenths, or
             // 4294967281. The correction of -2.7 is sent as -2.
             c.agc = false;
             c.rtl_gain = -1.5;
             c.ppm = -2.7;
         },
         {"9 0", "2 240000", "5 4294967294", "1 14100000", "7 0", "8 0", "10 0", "14 0", "3 1", "4 4294967281"}},
        {[](RtlTcpConfig& c) {
             // In this mode the dongle is tuned 8000 Hz above the requested frequency: 7074000
             // becomes 7082000.
             c.audio_mode = true;
             c.frequency = 7074000;
         },
         {"9 0", "2 240000", "5 0", "1 7082000", "7 0", "8 0", "10 0", "14 0", "3 1", "4 254"}},
        {[](RtlTcpConfig& c) {
             // The same 8000 Hz apply here, from 5000 to 13000. Direct sampling bypasses the
             // tuner, so the list ends without the two gain commands.
             c.audio_mode = true;
             c.modulation = 1;
             c.frequency = 5000;
             c.direct_sampling = 2;
         },
         {"9 2", "2 240000", "5 0", "1 13000", "7 0", "8 0", "10 0", "14 0"}},
    };
    for (auto& c : cases) {
        RtlTcpConfig config = outside(port);
        c.set(config);
        {
            // Constructing the radio connects and sends the whole tuning sequence. No start() is
            // needed, and the connection closes again at the end of this block.
            RtlTcpRadio radio(config);
        }
        // The server reads the commands on its own time, so the test waits for them. The lists
        // must be equal, so an extra command or a changed order fails as well.
        EXPECT_TRUE(eventually([&] { return fake.commands() == c.commands; }, std::chrono::seconds(3)))
            << ::testing::PrintToString(fake.commands());
    }
    EXPECT_TRUE(err.has("Tuner AGC (Morlith's own, from the sample levels): starting at 25.4 dB of 29 steps"));
    EXPECT_TRUE(err.has("RTL tuner gain requested: -1.5 dB (server applies supported gain)"));
    EXPECT_TRUE(err.has("Receiver: RTL-SDR via rtl_tcp 127.0.0.1:" + std::to_string(port) +
                        ", tuner=R820T/R820T2, gain steps=29, requested hardware=240000 samples/s"));
}

TEST(RtlTcpRadio, TunerWithoutGainTableUsesTheDonglesOwnGain) {
    TempDir dir;
    StderrCapture err;
    FakeRtlTcp fake(dir, "tuner=4\ngain_count=0");
    RtlTcpRadio radio(outside(fake.start()));
    // Nine commands instead of ten: automatic gain is the single command "3 0", with no gain value
    // after it.
    ASSERT_TRUE(eventually([&] { return fake.commands().size() == 9; }, std::chrono::seconds(3)));
    EXPECT_EQ(fake.commands().back(), "3 0");
    EXPECT_TRUE(err.has("Tuner AGC: this tuner's gain steps are not known, so the dongle's own automatic gain is used"));
    EXPECT_EQ(radio.control("RADIO DEVICE"), "OK DEVICE RTL-SDR FC2580");
}

TEST(RtlTcpRadio, SkipsTheFirstQuarterSecondAndConvertsBytes) {
    TempDir dir;
    // The first 60000 pairs stand for the quarter second that must be dropped. Their byte value
    // appears nowhere else in the file, so one pair leaking through would show up as the first
    // sample.
    write_file(dir / "iq.u8", pairs(rate / 4, 1, 1) + pairs(1000, 0, 255) + pairs(1000, 255, 0));
    FakeRtlTcp fake(dir, "iq=" + (dir / "iq.u8").string());
    StderrCapture err;
    SampleQueue queue(1 << 20, 1);
    RtlTcpRadio radio(outside(fake.start()));
    radio.start(queue);
    auto samples = collect(queue, 2000);
    ASSERT_EQ(samples.size(), 2000u);
    // A byte becomes (byte - 127.5) / 128, so 0 and 255 land at equal distances from zero: 127.5 /
    // 128 = 0.99609375.
    EXPECT_EQ(samples.front(), std::complex<float>(-0.99609375f, 0.99609375f));
    EXPECT_EQ(samples.back(), std::complex<float>(0.99609375f, -0.99609375f));
    radio.stop();
    // A stop asked for by the caller is no failure, so the queue must not carry an error that its
    // reader would take for a lost connection.
    EXPECT_EQ(queue.error(), "");
    EXPECT_EQ(error_of([&] { radio.start(queue); }), "rtl_tcp stream cannot be restarted");
}

// The server closes after 120000 bytes of skipped input and another 2001 or 2000. Both leave 1000
// whole pairs, and only the first leaves half a pair behind, which changes the message.
TEST(RtlTcpRadio, DisconnectEndsTheStreamWithItsError) {
    for (auto [bytes, message] : {std::pair{2 * (rate / 4) + 2001, "rtl_tcp disconnected with an incomplete IQ pair"},
                                  {2 * (rate / 4) + 2000, "rtl_tcp disconnected"}}) {
        TempDir dir;
        write_file(dir / "iq.u8", pairs(rate, 128, 128));
        FakeRtlTcp fake(dir, "iq=" + (dir / "iq.u8").string() + "\nstream_after=10\ndisconnect_after=" +
                                 std::to_string(bytes));
        StderrCapture err;
        SampleQueue queue(1 << 20, 1);
        RtlTcpRadio radio(outside(fake.start()));
        radio.start(queue);
        // Asks for far more than will come, so collect() returns on the queue's error. The samples
        // received before the disconnect must still be delivered.
        auto samples = collect(queue, 10 * rate);
        EXPECT_EQ(samples.size(), 1000u);
        EXPECT_EQ(queue.error(), message);
    }
}

TEST(RtlTcpRadio, ServerGoneDuringTuning) {
    TempDir dir;
    write_file(dir / "iq.u8", pairs(100, 128, 128));
    StderrCapture err;
    FakeRtlTcp fake(dir, "tuner=4\ndisconnect_after=0\niq=" + (dir / "iq.u8").string());
    RtlTcpConfig config = outside(fake.start());
    config.agc = false;
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(error_of([&] {
                      RtlTcpRadio radio(config);
                      // The first send after the other side has closed can still succeed, because
                      // the reset comes back only in reply to it. The pause and the two changes
                      // make sure that a later send meets the failure.
                      std::this_thread::sleep_for(std::chrono::milliseconds(100));
                      radio.control("RADIO SET agc=off,ppm=3");
                      radio.control("RADIO SET agc=on,ppm=5");
                  }),
                  "Cannot send rtl_tcp tuning command");
}

TEST(RtlTcpRadio, ConnectionFailures) {
    TempDir dir;
    StderrCapture err;
    FakeRtlTcp fake(dir, "magic=XXXX");
    RtlTcpConfig config = outside(fake.start());
    EXPECT_EQ(error_of([&] { RtlTcpRadio radio(config); }), "Invalid rtl_tcp header (expected RTL0)");

    // Names under .invalid never resolve. Only the start of the message is compared, as the rest
    // is the resolver's own text.
    config.rtl_host = "no-such-host.invalid";
    EXPECT_EQ(error_of([&] { RtlTcpRadio radio(config); }).rfind("Cannot resolve rtl_tcp host: ", 0), 0u);

    // Nobody listens on this port, so loopback refuses at once. The radio must keep trying until
    // its five seconds are over, which gives a server that is just starting time to open its port.
    const int closed = loopback::free_port();
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of([&] { RtlTcpRadio radio(outside(closed)); }),
              "Nothing answered at 127.0.0.1:" + std::to_string(closed) +
                  " within 5 seconds (--rtl-port). Start rtl_tcp there, or name the dongle (--serial) so the receiver "
                  "runs rtl_tcp itself.");
    // Slightly less than five seconds, to leave room for the deadline having been set a moment
    // before or after this clock reading.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4900));
}

// Clipping for one window, then weak input: down two steps, three held windows,
// four weak windows, up two steps.
TEST(RtlTcpRadio, GainControlFollowsClippingAndWeakInput) {
    TempDir dir;
    // After the skipped quarter second there are nine windows of 60000 pairs: one clipped and
    // eight weak. Three held and four counted take seven of the eight.
    write_file(dir / "iq.u8", pairs(rate / 4, 128, 128) + pairs(rate / 4, 0, 255) + pairs(rate * 2, 127, 128));
    FakeRtlTcp fake(dir, "iq=" + (dir / "iq.u8").string());
    StderrCapture err;
    SampleQueue queue(1 << 22, 1);
    RtlTcpRadio radio(outside(fake.start()));
    radio.start(queue);
    collect(queue, rate * 9 / 4);
    EXPECT_TRUE(eventually([&] {
        auto c = fake.commands();
        // The first ten commands are the initial tuning, so 10 and 11 are the AGC's own: 20.7 dB
        // after the clip, then back to 25.4 dB. More may follow, hence the open upper end.
        return c.size() >= 12 && c[10] == "4 207" && c[11] == "4 254";
    }));
    // Clipped, then half a second clean: one brief overload.
    radio.report_health();
    EXPECT_TRUE(err.has("RF overload: the RTL-SDR's samples clipped briefly (events=1); if it recurs, Tuner AGC is "
                        "lowering the gain (now 25.4 dB); if it keeps clipping, put an attenuator in front of the dongle"));
    std::string meter = radio.control("RADIO METER");
    // The OK TUNER line is there because the AGC is on and its steps are known. It shows the gain
    // in use now, not the 25 dB of the configuration.
    EXPECT_NE(meter.find("\nOK OVERLOAD state=clear,events=1\nOK IFGAIN state=unavailable,reduction=na\n"
                         "OK TUNER state=ready,gain=25.4"),
              std::string::npos)
        << meter;
    EXPECT_FALSE(err.has("Tuner AGC: 20.7 dB"));  // changes within 5 s of the last line wait
}

TEST(RtlTcpRadio, GainChangeLinesComeAtMostEveryFiveSeconds) {
    TempDir dir;
    write_file(dir / "iq.u8", pairs(rate / 4, 128, 128) + pairs(rate / 4, 0, 255));
    // The pace matters here: unpaced, the server could send everything long before the five
    // seconds between two gain lines have passed.
    FakeRtlTcp fake(dir, "iq=" + (dir / "iq.u8").string() + "\npace=realtime");
    StderrCapture err;
    SampleQueue queue(1 << 23, 1);
    RtlTcpRadio radio(outside(fake.start(rate)));
    radio.start(queue);
    // The filler after the clip is weak: the gain climbs, printed once 5 s have passed.
    std::regex line("Tuner AGC: [0-9]+\\.[0-9] dB \\(samples peak -48 dBFS\\)");
    EXPECT_TRUE(eventually([&] { return std::regex_search(err.text(), line); }, std::chrono::seconds(20)));
    radio.report_health();
    EXPECT_TRUE(err.has("RF overload: the RTL-SDR's samples clipped briefly (events=1)"));
}

TEST(RtlTcpRadio, OverloadReportsWhileClipping) {
    TempDir dir;
    write_file(dir / "iq.u8", pairs(rate / 4, 128, 128) + pairs(rate, 0, 255));
    FakeRtlTcp fake(dir, "iq=" + (dir / "iq.u8").string());
    StderrCapture err;
    RtlTcpConfig config = outside(fake.start());
    // With the AGC off nothing lowers the gain by itself, so the report has to tell the user to do
    // it.
    config.agc = false;
    SampleQueue queue(1 << 22, 1);
    RtlTcpRadio radio(config);
    radio.start(queue);
    collect(queue, rate);
    radio.report_health();
    // A whole second of clipping is still one event: what is counted is the start of an overload,
    // not each block or window that clips.
    EXPECT_TRUE(err.has("RF overload detected (events=1); the RTL-SDR's samples are clipping: lower Tuner gain in SDR Config"));
    EXPECT_EQ(radio.control("RADIO OVERLOAD"), "OK OVERLOAD state=detected,events=1");
    // The gain line belongs to the AGC, so with a fixed gain the meter leaves it out.
    EXPECT_EQ(radio.control("RADIO METER").find("OK TUNER"), std::string::npos);
}

TEST(RtlTcpRadio, HfCheckOfDirectSampling) {
    TempDir dir;
    std::string quiet;
    // Two seconds of pairs that alternate between 127 and 128, exactly the amount the check
    // collects. The length given to each string sets its two bytes explicitly.
    for (int i = 0; i < 2 * rate; ++i) quiet += i % 2 ? std::string("\x80\x80", 2) : std::string("\x7f\x7f", 2);
    write_file(dir / "iq.u8", pairs(rate / 4, 128, 128) + quiet);
    FakeRtlTcp fake(dir, "iq=" + (dir / "iq.u8").string());
    StderrCapture err;
    RtlTcpConfig config = outside(fake.start());
    config.direct_sampling = 2;
    config.direct_sampling_check = true;
    SampleQueue queue(1 << 22, 1);
    RtlTcpRadio radio(config);
    radio.start(queue);
    collect(queue, 2 * rate);
    // The two lines are searched for as one text, which also fixes their order and that nothing is
    // printed between them.
    EXPECT_TRUE(eventually([&] {
        return err.has("RTL-SDR HF check (direct sampling, Q branch): 0.5 LSB RMS, 1 LSB peak to peak over 2 s\n"
                       "This RTL-SDR hears nothing on HF with direct sampling.");
    }));
}

TEST(RtlTcpRadio, LiveControl) {
    TempDir dir;
    StderrCapture err;
    FakeRtlTcp fake(dir, "tuner=5");
    RtlTcpConfig config = outside(fake.start());
    config.agc = false;
    RtlTcpRadio radio(config);
    ASSERT_TRUE(eventually([&] { return fake.commands().size() == 10; }, std::chrono::seconds(3)));
    // An empty list in sent is a check too: that request must be answered without anything going
    // to the dongle.
    struct Step {
        std::string request, answer;
        Lines sent;
    } steps[] = {
        {"RADIO SET rtl-gain=20", "OK RADIO agc=off,ppm=0,rtl-gain=20", {"3 1", "4 200"}},
        {"RADIO SET ppm=1.4", "OK RADIO agc=off,ppm=1,rtl-gain=20", {"5 1"}},
        {"RADIO SET ppm=0.5", "OK RADIO agc=off,ppm=1,rtl-gain=20", {}},
        {"RADIO SET agc=on", "OK RADIO agc=on,ppm=1,rtl-gain=20", {}},
        {"RADIO SET agc=on,rtl-gain=10", "OK RADIO agc=on,ppm=1,rtl-gain=10", {}},
        {"RADIO SET agc=off,rtl-gain=29.7", "OK RADIO agc=off,ppm=1,rtl-gain=29.699999999999999", {"3 1", "4 297"}},
    };
    // The commands reach the fake server a moment after each answer: wait for each step's
    // own, and check at the end that no step sent more than it should.
    std::size_t seen = fake.commands().size();
    // The steps build on each other. ppm=0.5 leaves the correction at 1, so nothing is sent.
    // Switching the AGC on sends nothing either, and a gain set meanwhile is only remembered.
    // Switching it off is what sends gain mode and value again.
    for (const auto& s : steps) {
        EXPECT_EQ(radio.control(s.request), s.answer) << s.request;
        const std::size_t want = seen + s.sent.size();
        EXPECT_TRUE(eventually([&] { return fake.commands().size() >= want; }, std::chrono::seconds(5))) << s.request;
        Lines all = fake.commands();
        // If the wait above ran out there are fewer commands than wanted. The limit keeps the
        // range inside the list, so the step fails on its comparison instead of reading past the
        // end.
        const std::size_t end = std::min(all.size(), want);
        EXPECT_EQ(Lines(all.begin() + static_cast<long>(seen), all.begin() + static_cast<long>(end)), s.sent)
            << s.request;
        seen = end;
    }
    // Surplus commands of the last step would have no later step to appear in, so they get a
    // moment to arrive before the total is compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(fake.commands().size(), seen) << "a step sent more than its commands";
    EXPECT_TRUE(err.has("RTL-SDR settings changed live: tuner gain 20 dB (the dongle uses its nearest step), correction 0 ppm"));
    EXPECT_TRUE(err.has("RTL-SDR settings changed live: Tuner AGC, correction 1 ppm"));
    EXPECT_EQ(radio.control("RADIO STATUS"), "OK RADIO agc=off,ppm=1,rtl-gain=29.699999999999999");
    EXPECT_EQ(radio.control("RADIO IFGAIN"), "OK IFGAIN state=unavailable,reduction=na");
    // start() was never called, so there are no samples to measure, and the levels say so instead
    // of showing zeros.
    EXPECT_EQ(radio.control("RADIO LEVELS").rfind("OK LEVELS state=waiting,", 0), 0u);
    // Requests are matched exactly: a single trailing space turns the known RADIO STATUS into an
    // unsupported one.
    for (const char* refused : {"RADIO STATUS ", "RADIO RETUNE CHECK 7074000"})
        EXPECT_EQ(error_of([&] { radio.control(refused); }), "This receiver backend does not support live hardware control");
    EXPECT_EQ(error_of([&] { radio.control("RADIO SET antenna=A"); }),
              "Setting requires restart or is unsupported live: antenna");
    EXPECT_EQ(error_of([&] { radio.retune(7e6); }), "Live RF retuning is currently supported for local SDRplay receivers");

    // After the stop a setting can no longer reach the dongle and is refused, while the device
    // name, known since the connection was made, is still answered.
    radio.stop();
    EXPECT_EQ(error_of([&] { radio.control("RADIO SET ppm=2"); }), "The RTL-SDR is not streaming");
    EXPECT_EQ(radio.control("RADIO DEVICE"), "OK DEVICE RTL-SDR R820T/R820T2");
}

TEST(RtlTcpRadio, LiveControlWithoutTableOrTuner) {
    TempDir dir;
    StderrCapture err;
    FakeRtlTcp fake(dir, "tuner=4");
    RtlTcpConfig config = outside(fake.start());
    config.agc = false;
    {
        RtlTcpRadio radio(config);
        // Without a gain table "on" means the dongle's own automatic gain, so unlike the table
        // case a command goes out at once.
        EXPECT_EQ(radio.control("RADIO SET agc=on"), "OK RADIO agc=on,ppm=0,rtl-gain=25");
        EXPECT_TRUE(eventually([&] {
            auto sent = fake.commands();
            return !sent.empty() && sent.back() == "3 0";
        }, std::chrono::seconds(3)));
        // The dongle doesn't report which gain it picked, so there is no tuner line even though
        // automatic gain is on.
        EXPECT_EQ(radio.control("RADIO METER").find("OK TUNER"), std::string::npos);
    }

    config.direct_sampling = 1;
    RtlTcpRadio hf(config);
    // Both requests only repeat values that are already set, off and 25 dB, and are refused all
    // the same: naming a gain setting is enough. The correction doesn't depend on the tuner and
    // still works on its own.
    for (const char* request : {"RADIO SET agc=off", "RADIO SET rtl-gain=25,ppm=1"})
        EXPECT_EQ(error_of([&] { hf.control(request); }),
                  "With direct sampling (HF) the RTL-SDR's tuner is off, so it has no gain to set; an attenuator in "
                  "front of it lowers the signal");
    EXPECT_EQ(hf.control("RADIO SET ppm=4"), "OK RADIO agc=off,ppm=4,rtl-gain=25");
}

// The local server, run by the radio for one dongle of a fixture USB tree.
class LocalServer : public ::testing::Test {
protected:
    // dir has to be declared before root, whose initializer takes its path. Members are destroyed
    // in reverse, so the variable goes before the directory it points to.
    TempDir dir;
    ScopedEnv root{"MORLITH_USB_ROOT", (dir / "usb").string()};
    StderrCapture err;

    void SetUp() override {
        add_usb_device(dir / "usb", {.location = "1-2", .serial = "SDR1", .product = "RTL2838UHIDIR",
                                     .manufacturer = "Realtek", .devnum = 4});
    }
    // Naming a serial is what makes the radio look the dongle up in the USB tree and run rtl_tcp
    // itself, instead of connecting to a server that is already there.
    RtlTcpConfig config(const std::string& program) {
        RtlTcpConfig c;
        c.sample_rate = rate;
        c.frequency = 14074000;
        c.serial = "SDR1";
        c.rtl_tcp_program = program;
        c.rtl_library = fake_libusb();
        return c;
    }
};

TEST_F(LocalServer, StartsStreamsAndStopsWhenItsInputCloses) {
    FakeRtlTcp fake(dir, "devices=Realtek,RTL2838UHIDIR,SDR1");
    {
        // The constructor returns only once the started program has answered, so its log and
        // messages can be checked right away without waiting.
        RtlTcpRadio radio(config(fake.program()));
        EXPECT_TRUE(fake.logged("start -d 0 -s 240000"));
        EXPECT_EQ(radio.control("RADIO DEVICE"), "OK DEVICE RTL-SDR (RTL2838UHIDIR)");
        // The port is chosen anew for each start, so the pattern accepts any number there. The -d
        // 0 is the dongle's place as counted from the USB tree.
        std::regex started("RTL-SDR \\(RTL2838UHIDIR\\) SDR1 \\(USB 1-2\\): starting " + fake.program() +
                           " -a 127\\.0\\.0\\.1 -p [0-9]+ -d 0 -s 240000\n");
        EXPECT_TRUE(std::regex_search(err.text(), started)) << err.text();
        EXPECT_TRUE(err.has("rtl_tcp: Using device 0: Generic RTL2832U OEM\n"));
        EXPECT_TRUE(err.has("Receiver: RTL-SDR via the bundled rtl_tcp, tuner=R820T/R820T2"));
    }
    // Closing its input is how the server is told to end. The check doesn't wait, so the radio's
    // destructor must have seen the program through to that point.
    EXPECT_TRUE(fake.logged("stdin closed"));
}

TEST_F(LocalServer, OpensTheChosenDongleWhenRtlTcpCountsDifferently) {
    // The USB tree holds only SDR1, which gives number 0, but the program lists SDR9 first. The
    // list it prints is compared with the wanted serial, and the second start uses the number
    // found there.
    FakeRtlTcp fake(dir, "devices=Other,Stick,SDR9;Realtek,RTL2838UHIDIR,SDR1");
    RtlTcpRadio radio(config(fake.program()));
    EXPECT_TRUE(err.has("RTL-SDR SDR1: rtl_tcp numbers it 1, not 0; starting it again with that number"));
    Lines starts;
    for (const auto& line : fake.log())
        if (line.rfind("start", 0) == 0) starts.push_back(line);
    EXPECT_EQ(starts, (Lines{"start -d 0 -s 240000", "start -d 1 -s 240000"}));
}

TEST_F(LocalServer, RefusesToStreamAnotherDongle) {
    // The wanted serial isn't in the program's list at all, so there is no number to try again
    // with. Refusing is better than streaming from someone else's dongle, and the started program
    // must be ended too.
    FakeRtlTcp fake(dir, "devices=Realtek,RTL2838UHIDIR,SOMEONE_ELSE");
    EXPECT_EQ(error_of([&] { RtlTcpRadio radio(config(fake.program())); }),
              "RTL-SDR SDR1: rtl_tcp counts the dongles differently and would open another one. Unplug the other "
              "RTL-SDR dongles or press Refresh receivers, then start again.");
    EXPECT_TRUE(eventually([&] { return fake.logged("stdin closed"); }));
}

TEST_F(LocalServer, FailuresBeforeItAnswers) {
    // The message matches no known problem, so the error can only point to the log, where the
    // program's own line must then appear.
    FakeRtlTcp fake(dir, "exit=3\nprint=something odd");
    EXPECT_EQ(error_of([&] { RtlTcpRadio radio(config(fake.program())); }),
              "RTL-SDR SDR1: rtl_tcp stopped before it was ready; the log has its messages.");
    EXPECT_TRUE(err.has("rtl_tcp: something odd\n"));

    RtlTcpConfig c = config(fake.program());
    // The serial is looked up in the USB tree, so a dongle that isn't there gets its own message
    // and not whatever the program would print.
    c.serial = "NOPE";
    EXPECT_EQ(error_of([&] { RtlTcpRadio radio(c); }),
              "The RTL-SDR NOPE is not plugged in. Plug it in and press Refresh receivers.");
    c.rtl_tcp_program = (dir / "missing").string();
    c.serial = "SDR1";
    EXPECT_EQ(error_of([&] { RtlTcpRadio radio(c); }),
              "The RTL-SDR helper program " + (dir / "missing").string() + " is not there (--rtl-tcp-program)");
}

TEST_F(LocalServer, RealRtlTcpWithoutADongle) {
    if (!std::filesystem::exists("/usr/bin/rtl_tcp")) GTEST_SKIP() << "rtl_tcp is not installed";
    // The fixture tree has SDR1 but the real program finds no such hardware, so its own output is
    // turned into advice and put after the dongle's name.
    EXPECT_EQ(error_of([&] { RtlTcpRadio radio(config("/usr/bin/rtl_tcp")); }),
              "RTL-SDR SDR1: The RTL-SDR is no longer plugged in. Plug it in and press Refresh receivers.");
}

TEST_F(LocalServer, InUseIsWaitedOutForTenSeconds) {
    FakeRtlTcp fake(dir, "exit=1\nprint=usb_claim_interface error -6\nprint=Failed to open rtlsdr device #0.");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of([&] { RtlTcpRadio radio(config(fake.program())); }),
              "RTL-SDR SDR1: The RTL-SDR is in use by another program. Close other SDR programs, then start again.");
    // A dongle in use may be released in a moment, so the start is repeated for ten seconds before
    // the error is passed on. Other failures aren't waited out like this.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    const std::string waiting =
        "The RTL-SDR SDR1 is still in use, probably by the receiver that just stopped; waiting up to 10 seconds for "
        "it to be released";
    std::string text = err.text();
    // The first and the last occurrence being the same means there is no second one. It would also
    // hold if the text were missing, which is why the next check is needed.
    EXPECT_EQ(text.find(waiting), text.rfind(waiting));  // said once
    EXPECT_NE(text.find(waiting), std::string::npos);
}

TEST_F(LocalServer, BusyDongleIsInUseBeforeAnyStart) {
    // The usbfs driver on a device means that some program has claimed it through libusb, so the
    // tree alone shows it is taken.
    add_usb_device(dir / "usb", {.location = "1-3", .serial = "HELD", .driver = "usbfs", .devnum = 5});
    RtlTcpConfig c = config(bin("fake_rtl_tcp"));
    c.serial = "HELD";
    rtl_tcp_net::Socket socket;
    std::string description;
    // Calls a single attempt directly, which skips the ten-second wait and shows the exception
    // type that marks this case apart from other failures.
    EXPECT_THROW(start_local_server_once(c, socket, rate, description), DongleInUse);
}

TEST_F(LocalServer, NoAnswerWithinTwentySeconds) {
    // The program runs but never opens its port, so neither an exit nor an answer ends the wait,
    // only the time limit. The process must not be left behind afterwards.
    FakeRtlTcp fake(dir, "listen=no");
    EXPECT_EQ(error_of([&] { RtlTcpRadio radio(config(fake.program())); }),
              "RTL-SDR SDR1: rtl_tcp did not answer within 20 seconds.");
    EXPECT_TRUE(fake.logged("stdin closed"));
}

TEST(RtlTcpServer, KeepsTheLastOutputAndEchoesWholeLines) {
    StderrCapture err;
    {
        // The second line arrives in two pieces with a pause between them. The echo has to hold
        // "sec" back until the line is complete, while output() keeps the bytes as they came,
        // carriage return and blank line included.
        RtlTcpServer server("/bin/sh", {"-c", "printf 'first\\r\\nsec'; sleep 0.3; printf 'ond\\n\\n'"});
        EXPECT_TRUE(eventually([&] { return !server.running(); }));
        server.stop();
        EXPECT_EQ(server.output(), "first\r\nsecond\n\n");
    }
    EXPECT_TRUE(err.has("rtl_tcp: first\nrtl_tcp: second\n"));
    EXPECT_FALSE(err.has("rtl_tcp: \n"));

    {
        // A server printing without line ends: its line is cut at 1024 bytes.
        RtlTcpServer server("/bin/sh", {"-c", "head -c 3000000 /dev/zero | tr '\\0' x; echo; echo after"});
        EXPECT_TRUE(eventually([&] { return !server.running(); }));
        server.stop();
    }
    // The rest of the overlong line is dropped, not printed as further lines: the next thing after
    // the 1024 bytes is "after". This keeps a runaway program from flooding the log.
    EXPECT_TRUE(err.has("rtl_tcp: " + std::string(1024, 'x') + "\nrtl_tcp: after\n"));
    EXPECT_FALSE(err.has(std::string(1025, 'x')));

    RtlTcpServer big(bin("morlith-test-helper"), {"print", "70000"});
    EXPECT_TRUE(eventually([&] { return !big.running(); }));
    big.stop();
    // The kept output is limited to 64 KiB, so of the 70000 bytes printed 4464 are gone.
    EXPECT_EQ(big.output().size(), 65536u);
}

TEST(RtlTcpServer, AProgramThatIgnoresItsInputIsLeftRunning) {
    TempDir dir;
    StderrCapture err;
    FakeRtlTcp fake(dir, "stubborn=yes\nlisten=no");
    RtlTcpServer server(fake.program(), {"-a", "127.0.0.1", "-p", "0"});
    // The process id is taken before stop(), because the test has to find the program again after
    // the server object has let go of it.
    const unsigned long pid = server.pid();
    // stop() must meet a program that is already up and ignoring its input. The 2048000 is the
    // rate it reports when no -s is given.
    ASSERT_TRUE(eventually([&] { return fake.logged("start -d 0 -s 2048000"); }));
    auto started = std::chrono::steady_clock::now();
    server.stop();
    // stop() waits those four seconds and then returns without killing the program, so a caller is
    // delayed but never blocked for good.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    EXPECT_TRUE(err.has("rtl_tcp has not closed the dongle within 4 seconds; it is left to finish on its own"));
    // Signal 0 delivers nothing and only asks whether the process exists. A zombie still counts as
    // existing, so the last check of this test passes only once the process has been reaped.
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);
    server.stop();  // a second stop finds nothing to do
    ::kill(static_cast<pid_t>(pid), SIGKILL);  // the test's own leftover
    // Once it ends it is reaped at once, not left a zombie until the engine exits.
    EXPECT_TRUE(eventually([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }, std::chrono::seconds(3)));
}

}  // namespace
