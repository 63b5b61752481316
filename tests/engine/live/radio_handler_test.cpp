// The RADIO handler: live settings checked as a whole before any is applied, the radio's
// own requests, and the retune handler's checks at the radio's capture centre.
#include "engine/live/radio_handler.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "engine/radio/radio.hpp"
#include "engine/report/reporter.hpp"
#include "support/test_support.hpp"

using namespace testing_support;

namespace {

// Hardware cannot exist here: a radio whose capture centre sits 8 kHz above its tuning.
class OffsetRadio : public Radio {
public:
    void start(SampleQueue&) override {}
    void stop() override {}
    double sample_rate() const override { return 64000; }
    // The capture centre is the tuning minus this offset: tuned to 7074000 it lies at 7074000 +
    // 8000 = 7082000, the value the hub check below expects.
    double offset() const override { return -8000; }
    void check_retune(double) override {}
    // Keeps every tuning in order, so a test can tell both what was tuned and how often.
    void retune(double rf) override { tuned.push_back(rf); }
    // Echoes the request, which shows that it arrives whole, with its RADIO prefix.
    std::string control(const std::string& request) override { return "OK radio answered " + request; }
    std::vector<double> tuned;
};

// The callback ignores the bytes it is handed, so no report leaves the test.
std::shared_ptr<PskReporter> psk_reporter() {
    return std::make_shared<PskReporter>("K1ABC", "FN42", [](const std::vector<std::uint8_t>&) {},
                                         std::chrono::milliseconds(300000), nullptr, PskReportPolicy{});
}

}  // namespace

// A setting that cannot be met must stop the whole request, including the parts that could be
// applied. The parts start without a reporter, so switching pskreporter on is refused at first
// while switching it off is accepted.
TEST(RadioHandler, LiveSettingsAreCheckedWholeBeforeAnyIsApplied) {
    OffsetRadio radio;
    RadioHandlerParts parts;
    parts.radio = &radio;
    std::vector<bool> online;
    parts.online_callsign_check = [&](bool on) { online.push_back(on); };
    testing::internal::CaptureStderr();
    EXPECT_EQ(error_of([&] { radio_request(parts, "RADIO SETTING pskreporter=on"); }),
              "pskreporter needs a valid callsign and grid square at the receiver's start: restart it");
    // The callsign check in this request is valid by itself, yet its handler must not be called,
    // since wsprnet is refused.
    EXPECT_EQ(error_of([&] { radio_request(parts, "RADIO SETTING wsprnet=on,online-callsign-check=off"); }),
              "wsprnet needs a valid callsign and grid square at the receiver's start: restart it");
    EXPECT_TRUE(online.empty());
    // "no" and "0" both read as false, and the reply has its own order: online-callsign-check
    // comes first although it was asked for last.
    EXPECT_EQ(radio_request(parts, "RADIO SETTING pskreporter=no,online-callsign-check=0"),
              "OK SETTING online-callsign-check=false,pskreporter=false");
    EXPECT_EQ(online, std::vector<bool>{false});

    parts.psk = psk_reporter();
    EXPECT_EQ(radio_request(parts, "RADIO SETTING pskreporter=yes"), "OK SETTING pskreporter=true");
    EXPECT_TRUE(parts.psk->enabled.load());
    // The refused requests leave no line here; each accepted one leaves exactly one.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Live setting applied: online-callsign-check=false,pskreporter=false\n"
              "Live setting applied: pskreporter=true\n");
}

// The parts hold a radio but no retune handler, so a retune is refused instead of being passed on
// to the radio like METER.
TEST(RadioHandler, OtherRequestsGoToTheRadioAndRetuneNeedsItsHandler) {
    OffsetRadio radio;
    RadioHandlerParts parts;
    parts.radio = &radio;
    EXPECT_EQ(radio_request(parts, "RADIO METER"), "OK radio answered RADIO METER");
    EXPECT_EQ(error_of([&] { radio_request(parts, "RADIO RETUNE CHECK 14074000"); }),
              "Start in decoder or hybrid mode to enable live band changes");
}

TEST(RadioHandler, CheckAndApplyBothValidateTheHubAtTheCaptureCentre) {
    OffsetRadio radio;
    Options current;
    current.capture_width = 2000000;
    RetuneControl control(std::chrono::milliseconds(2000));
    std::vector<double> checked;
    RetuneSteps steps;
    steps.hub_check = [&](double centre) { checked.push_back(centre); };
    bool moved = false;
    // Preparing only returns the move; moved turns true when the returned function is run, not
    // when it is made.
    steps.hub_prepare = [&](double) { return std::function<void()>([&] { moved = true; }); };
    RetuneHandler handler(current, radio, nullptr, control, steps);

    // No thread calls control.process() yet, so this answer shows that a CHECK does not wait for
    // the receive loop.
    EXPECT_EQ(handler("RADIO RETUNE CHECK 7074000"), "OK RETUNE validated");
    // Channels need a decoder pool.
    EXPECT_EQ(error_of([&] { handler("RADIO RETUNE APPLY 7074000 FT8:7074000"); }),
              "Start in decoder or hybrid mode to enable live band changes");
    std::atomic<bool> quit{false};
    // Stands in for the receive loop: an APPLY is answered once some thread calls process().
    std::thread loop([&] {
        while (!quit) {
            control.process();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    testing::internal::CaptureStderr();
    EXPECT_EQ(handler("RADIO RETUNE APPLY 7074000"), "OK RETUNE center=7074000.000000 channels=0");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Retuned receiver: center=7.074e+06 Hz, 0 decoder channels; discarded partial intervals\n");
    quit = true;
    // Joined before the results are read, so the loop's thread can no longer change them.
    loop.join();
    // One entry from the CHECK and one from the accepted APPLY. The APPLY with a channel was
    // refused before it reached the hub check.
    EXPECT_EQ(checked, (std::vector<double>{7082000, 7082000}));
    EXPECT_TRUE(moved);
    // The radio gets the requested centre without the offset, and gets it once: neither the CHECK
    // nor the refused APPLY tuned it.
    EXPECT_EQ(radio.tuned, std::vector<double>{7074000});
    // The handler works on the caller's options, so later checks start from the new frequency.
    EXPECT_EQ(current.frequency, 7074000);
}
