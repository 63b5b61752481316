/*
 * Checks what a receiver backend gets from the base class when it implements only the abstract
 * operations. Optional features answer with a null result and a reason, or with an error, while
 * meter requests still get well-formed lines that say unavailable.
 */
#include "engine/radio/radio.hpp"

#include <gtest/gtest.h>

#include "engine/radio/meters.hpp"
#include "support/test_support.hpp"

namespace {

using testing_support::error_of;

// The smallest radio: only the abstract operations.
class PlainRadio : public Radio {
public:
    void start(SampleQueue&) override {}
    void stop() override {}
    double sample_rate() const override { return 2.4e6; }
    // The offset is subtracted from the wanted frequency: 7074000 - (-8000) gives the capture
    // centre 7082000 expected below.
    double offset() const override { return -8000; }
};

TEST(Radio, DefaultsOfABackendWithoutExtras) {
    PlainRadio radio;
    EXPECT_EQ(radio.capture_center(7074000), 7082000);
    std::string engine;
    EXPECT_EQ(radio.raw_spectrum(65536, engine), nullptr);
    EXPECT_EQ(engine, "not available for this radio");
    EXPECT_EQ(radio.counter_glitches(), 0u);
    // Both members share one signature, so a single loop can call each through a member pointer
    // and expect the same refusal.
    for (auto call : {&Radio::check_retune, &Radio::retune})
        EXPECT_EQ(error_of([&] { (radio.*call)(14074000); }),
                  "Live RF retuning is currently supported for local SDRplay receivers");
}

TEST(Radio, DefaultControlAnswersMetersAsUnavailable) {
    PlainRadio radio;
    EXPECT_EQ(radio.control("RADIO METER"),
              "OK LEVELS state=unavailable,peak=0,rms=0,hold=0,max=na,samples=0,invalid=0,age=0\n"
              "OK OVERLOAD state=unavailable,events=0\n"
              "OK IFGAIN state=unavailable,reduction=na");
    EXPECT_EQ(radio.control("RADIO IFGAIN"), "OK IFGAIN state=unavailable,reduction=na");
    EXPECT_EQ(radio.control("RADIO OVERLOAD"), "OK OVERLOAD state=unavailable,events=0");
    const std::string levels = "OK LEVELS state=unavailable,peak=0,rms=0,hold=0,max=na,samples=0,invalid=0,age=0";
    EXPECT_EQ(radio.control("RADIO LEVELS"), levels);
    EXPECT_EQ(radio.control("RADIO LEVELS RESET"), levels);
    // Requests are matched exactly: a trailing space or lower case is enough to turn a known meter
    // request into an unsupported one.
    for (const char* other : {"RADIO STATUS", "RADIO METER ", "radio meter", "RADIO SET agc=on"})
        EXPECT_EQ(error_of([&] { radio.control(other); }),
                  "This receiver backend does not support live hardware control")
            << other;
}

}  // namespace
