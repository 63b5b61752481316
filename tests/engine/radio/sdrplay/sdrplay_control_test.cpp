// RADIO requests, live settings and retuning of the SDRplay radio, against the stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>

#include "engine/core/options.hpp"
#include "engine/radio/iq_levels.hpp"
#include "engine/radio/meters.hpp"
#include "engine/radio/sdrplay/sdrplay.hpp"
#include "engine/radio/sdrplay/sdrplay_api.hpp"
#include "support/fake_sdrplay.hpp"
#include "support/test_support.hpp"

namespace {

using testing_support::error_of;
using testing_support::FakeSdrplay;

// Reduces a journal to its Update lines, so that a test can compare what was sent to the radio
// without the other calls. The result is empty if there was no update. Each line, the last
// included, has to end in a newline, because the search goes on one past the newline it found.
std::string updates(const std::string& journal) {
    std::string out;
    std::size_t from = 0;
    while (from < journal.size()) {
        auto end = journal.find('\n', from);
        std::string line = journal.substr(from, end - from);
        // With position 0, rfind can match only at the start of the line, which makes this a
        // prefix test.
        if (line.rfind("Update ", 0) == 0) out += line + "\n";
        from = end + 1;
    }
    return out;
}

class SdrplayControl : public ::testing::Test {
protected:
    FakeSdrplay fake;
    SampleQueue queue{10000000, 1};
    std::unique_ptr<Radio> radio;

    // Closes the radio while stderr is captured, so that what it prints stays out of the test
    // output. This also runs after a failed ASSERT.
    void TearDown() override {
        testing::internal::CaptureStderr();
        radio.reset();
        testing::internal::GetCapturedStderr();
    }

    // Opens a receiver of hardware version `hw` on 20 m and starts it.
    void open(int hw, const std::string& extra = "", const std::function<void(Options&)>& set = {},
              bool start = true) {
        // Tests call open several times. Closing the old radio first keeps it from meeting the new
        // script, and its closing calls are in the journal before that is cleared below.
        radio.reset();
        fake.script("device hw=" + std::to_string(hw) + " serial=S duo=1\n" + extra);
        Options o = testing_support::sdrplay_wideband();
        // Runs after the wideband defaults so that the test's values win. Here the name means the
        // parameter, which hides the method of the same name.
        if (set) set(o);
        testing::internal::CaptureStderr();
        radio = open_sdrplay(o);
        testing::internal::GetCapturedStderr();
        if (start) radio->start(queue);
        // Removes the calls made by opening and starting. With start false, a later start by the
        // test is still recorded.
        fake.clear_journal();
    }

    // Returns the answer to an accepted request. Refusals arrive as exceptions, so tests that
    // expect one wrap this call in error_of.
    std::string set(const std::string& pairs) { return radio->control("RADIO SET " + pairs); }
};

// The streaming check comes before the request is parsed: RADIO BOGUS gets the "not streaming"
// error first, and the syntax error only after the start.
TEST_F(SdrplayControl, OnlyTheDeviceIsAnsweredWhileNotStreaming) {
    open(4, "", {}, false);
    EXPECT_EQ(radio->control("RADIO DEVICE"), "OK DEVICE SDRplay RSPdx");
    for (const char* request : {"RADIO STATUS", "RADIO METER", "RADIO SET agc=on", "RADIO BOGUS"})
        EXPECT_EQ(error_of([&] { radio->control(request); }), "SDRplay receiver is not streaming") << request;
    radio->start(queue);
    EXPECT_EQ(error_of([&] { radio->control("RADIO BOGUS"); }), "Expected RADIO STATUS or RADIO SET key=value,...");
    EXPECT_EQ(error_of([&] { radio->control("RADIO SET"); }), "Expected RADIO STATUS or RADIO SET key=value,...");
    radio->stop();
    EXPECT_EQ(error_of([&] { radio->control("RADIO STATUS"); }), "SDRplay receiver is not streaming");
}

// The answer leaves out settings the model does not have and lists the others in alphabetical
// order. So hw 1 shows neither antenna nor notch, while hw 3 shows both and mw-notch too.
TEST_F(SdrplayControl, StatusShowsTheModelsSettings) {
    struct Case {
        int hw;
        std::string antenna;
        std::string status;
    };
    const Case cases[] = {
        {255, "", "OK RADIO agc=on,bias-t=off,gain-reduction=50,lna-state=0,ppm=0.000000,rf-notch=off"},
        {1, "", "OK RADIO agc=on,gain-reduction=50,lna-state=0,ppm=0.000000"},
        {2, "HiZ", "OK RADIO agc=on,antenna=HiZ,bias-t=off,gain-reduction=50,lna-state=0,ppm=0.000000,rf-notch=off"},
        {3, "",
         "OK RADIO agc=on,antenna=A,bias-t=off,gain-reduction=50,lna-state=0,mw-notch=off,ppm=0.000000,rf-notch=off"},
        {7, "C", "OK RADIO agc=on,antenna=C,bias-t=off,gain-reduction=50,lna-state=0,ppm=0.000000,rf-notch=off"},
        {5, "", "OK RADIO agc=on,gain-reduction=50,lna-state=0,ppm=0.000000"},
    };
    for (const auto& c : cases) {
        // An empty antenna leaves the choice to the radio: hw 3 then reports A, and hw 255 reports
        // no antenna.
        open(c.hw, "", [&](Options& o) { o.antenna = c.antenna; });
        EXPECT_EQ(radio->control("RADIO STATUS"), c.status);
    }
    // All six values differ from those in the first row, so the status must come from the options
    // and not from fixed defaults.
    open(255, "", [](Options& o) {
        o.agc = false;
        o.ppm = -2.25;
        o.gain_reduction = 33;
        o.lna_state = 4;
        o.bias_t = o.rf_notch = true;
    });
    EXPECT_EQ(radio->control("RADIO STATUS"),
              "OK RADIO agc=off,bias-t=on,gain-reduction=33,lna-state=4,ppm=-2.250000,rf-notch=on");
}

// Values equal to the current ones are accepted and echoed but cause no Update call. The echo is
// sorted by key and keeps the number as it was written, ppm=0, where the status prints 0.000000.
TEST_F(SdrplayControl, NothingIsSentWhenNothingChanges) {
    open(255);
    EXPECT_EQ(set("agc=on"), "OK RADIO agc=on");
    EXPECT_EQ(set("gain-reduction=50,lna-state=0,ppm=0,rf-notch=off,bias-t=off"),
              "OK RADIO bias-t=off,gain-reduction=50,lna-state=0,ppm=0,rf-notch=off");
    EXPECT_EQ(updates(fake.journal()), "");
}

TEST_F(SdrplayControl, ChangesGoOutInOneUpdate) {
    open(255);
    EXPECT_EQ(set("lna-state=3,gain-reduction=40"), "OK RADIO gain-reduction=40,lna-state=3");
    // Both settings share the bit 0x8000, so changing two of them looks the same here as changing
    // one.
    EXPECT_EQ(updates(fake.journal()), "Update tuner=1 reason=0x8000 ext=0x0\n");
    EXPECT_EQ(fake.value("LNAstate"), 3);
    EXPECT_EQ(fake.value("gRdB"), 40);

    fake.clear_journal();
    EXPECT_EQ(set("ppm=0.5"), "OK RADIO ppm=0.5");
    EXPECT_EQ(updates(fake.journal()), "Update tuner=1 reason=0x2 ext=0x0\n");
    EXPECT_EQ(radio->control("RADIO STATUS"),
              "OK RADIO agc=on,bias-t=off,gain-reduction=40,lna-state=3,ppm=0.500000,rf-notch=off");

    fake.clear_journal();
    set("agc=off,lna-state=5,bias-t=on,rf-notch=on");
    // The reason joins the bits of the four changes: 0x1000000 for agc, 0x8000 for the gain, 0x20
    // for the notch and 0x10 for the bias tee give 0x1008030.
    EXPECT_EQ(updates(fake.journal()), "Update tuner=1 reason=0x1008030 ext=0x0\n");
    EXPECT_EQ(fake.value("agc.enable"), 0);
    EXPECT_EQ(fake.value("gRdB"), 40);  // kept with the new LNA state
    set("agc=on");
    EXPECT_EQ(fake.value("agc.enable"), 2);
}

// The same setting uses another bit and field on each model family. The notch is 0x20 on hw 6,
// 0x400 on hw 2 and 0x40000000 on hw 3; on hw 4 the reason stays 0 and the extended mask carries
// 0x8.
TEST_F(SdrplayControl, ReasonsOfEachModel) {
    struct Case {
        int hw;
        std::string pairs;
        std::string update;
        const char* field;
        double value;
    };
    const Case cases[] = {
        {6, "rf-notch=on", "reason=0x20 ext=0x0", "rsp1a.rfNotch", 1},
        {6, "bias-t=on", "reason=0x10 ext=0x0", "rsp1a.biasT", 1},
        {2, "rf-notch=on", "reason=0x400 ext=0x0", "rsp2.rfNotch", 1},
        {2, "bias-t=on", "reason=0x80 ext=0x0", "rsp2.biasT", 1},
        {2, "antenna=B", "reason=0x300 ext=0x0", "rsp2.antennaSel", 6},
        {2, "antenna=HiZ", "reason=0x300 ext=0x0", "rsp2.amPortSel", 1},
        {3, "rf-notch=on", "reason=0x40000000 ext=0x0", "duo.rfNotch", 1},
        {3, "bias-t=on", "reason=0x8000000 ext=0x0", "duo.biasT", 1},
        {3, "mw-notch=on", "reason=0x20000000 ext=0x0", "duo.amNotch", 1},
        {3, "antenna=HiZ", "reason=0x10000000 ext=0x0", "duo.amPortSel", 1},
        {4, "rf-notch=on", "reason=0x0 ext=0x8", "dx.rfNotch", 1},
        {7, "bias-t=on", "reason=0x0 ext=0x2", "dx.biasT", 1},
        {4, "antenna=C", "reason=0x0 ext=0x4", "dx.antennaSel", 2},
        {7, "antenna=B", "reason=0x0 ext=0x4", "dx.antennaSel", 1},
    };
    for (const auto& c : cases) {
        // A fresh radio for each row keeps an earlier change from adding to the next one.
        open(c.hw);
        EXPECT_EQ(set(c.pairs), "OK RADIO " + c.pairs);
        EXPECT_EQ(updates(fake.journal()), "Update tuner=1 " + c.update + "\n") << c.hw << " " << c.pairs;
        EXPECT_EQ(fake.value(c.field), c.value) << c.hw << " " << c.pairs;
    }
    // Leaving HiZ takes two fields: amPortSel, which antenna=HiZ set to 1, must return to 0, and
    // antennaSel must name the new antenna.
    open(2, "", [](Options& o) { o.antenna = "HiZ"; });
    set("antenna=A");
    EXPECT_EQ(fake.value("rsp2.amPortSel"), 0);
    EXPECT_EQ(fake.value("rsp2.antennaSel"), 5);
    EXPECT_EQ(radio->control("RADIO STATUS").rfind("OK RADIO agc=on,antenna=A,", 0), 0u);
    fake.clear_journal();
    set("antenna=A");  // already there
    EXPECT_EQ(updates(fake.journal()), "");
}

// A refused request must leave the status as it was and send nothing. This holds for a whole
// request: with bias-t=on,mw-notch=on on the RSP1 the notch error is the one reported, although
// the bias tee comes first. Turning off a notch that the model lacks is refused too.
TEST_F(SdrplayControl, RefusalsChangeNothing) {
    struct Case {
        int hw;
        std::string pairs;
        std::string error;
    };
    const Case cases[] = {
        {4, "mw-notch=on", "Hardware notch is unavailable on RSPdx"},
        {1, "rf-notch=off", "Hardware notch is unavailable on RSP1"},
        {1, "bias-t=on", "The bias tee is unavailable on RSP1"},
        {1, "bias-t=on,mw-notch=on", "Hardware notch is unavailable on RSP1"},
        {2, "antenna=C", "Antenna is not available on this receiver"},
        {3, "antenna=B", "Antenna is not available on this receiver"},
        {4, "antenna=HiZ", "Antenna is not available on this receiver"},
        {255, "antenna=A", "Antenna is not available on this receiver"},
        {255, "lna-state=7", "RF gain state is unavailable for this frequency and antenna"},
        {4, "lna-state=20", "RF gain state is unavailable for this frequency and antenna"},
        {255, "agc=ON", "agc must be on or off"},
        {255, "rtl-gain=10", "Setting requires restart or is unsupported live: rtl-gain"},
        {255, "gain-reduction=19", "Invalid live SDR value: 19"},
        {255, "agc=on,", "Trailing comma in live SDR settings"},
    };
    for (const auto& c : cases) {
        open(c.hw);
        const std::string before = radio->control("RADIO STATUS");
        EXPECT_EQ(error_of([&] { set(c.pairs); }), c.error) << c.hw << " " << c.pairs;
        EXPECT_EQ(radio->control("RADIO STATUS"), before);
        EXPECT_EQ(updates(fake.journal()), "");
    }
    open(255);
    EXPECT_EQ(set("lna-state=6"), "OK RADIO lna-state=6");  // the last of seven states at 14 MHz

    // The Hi-Z port has five states: a higher current state keeps the antenna where it is.
    open(2, "", [](Options& o) { o.lna_state = 6; });
    EXPECT_EQ(error_of([&] { set("antenna=HiZ"); }), "RF gain state is unavailable for this frequency and antenna");
    // The pairs are judged together, so the new antenna passes when the same request brings the
    // state down to 4, the last of the five.
    EXPECT_EQ(set("antenna=HiZ,lna-state=4"), "OK RADIO antenna=HiZ,lna-state=4");
}

TEST_F(SdrplayControl, ARefusedUpdateIsRolledBack) {
    // With times=1 only the first Update fails. The second one, which puts the old values back,
    // succeeds, so the queue gets no error.
    open(255, "fail Update 5 times=1\n");
    EXPECT_EQ(error_of([&] { set("gain-reduction=30,agc=off"); }), "Apply live SDRplay settings: RF update error");
    // The second call repeats the reason bits of the first, because the same settings have to be
    // put back.
    EXPECT_EQ(updates(fake.journal()),
              "Update tuner=1 reason=0x1008000 ext=0x0 -> 5\nUpdate tuner=1 reason=0x1008000 ext=0x0\n");
    EXPECT_EQ(radio->control("RADIO STATUS"),
              "OK RADIO agc=on,bias-t=off,gain-reduction=50,lna-state=0,ppm=0.000000,rf-notch=off");
    EXPECT_EQ(queue.error(), "");

    // Without times the rollback fails as well. The caller still sees the error of the first
    // Update, and the failed rollback is reported through the queue.
    open(255, "fail Update 5\n");
    EXPECT_EQ(error_of([&] { set("ppm=3"); }), "Apply live SDRplay settings: RF update error");
    EXPECT_EQ(queue.error(), "SDRplay live settings rollback failed");
    EXPECT_EQ(fake.value("ppm"), 0);
}

TEST_F(SdrplayControl, MetersFollowTheRadiosEvents) {
    open(255);
    EXPECT_EQ(radio->control("RADIO IFGAIN"), "OK IFGAIN state=waiting,reduction=na");
    fake.event(sdrplay_api_GainChange, sdrplay_api_Tuner_A, true, 35);
    EXPECT_EQ(radio->control("RADIO IFGAIN"), "OK IFGAIN state=ready,reduction=35");
    fake.event(sdrplay_api_GainChange, sdrplay_api_Tuner_B, true, 20);  // the other tuner
    EXPECT_EQ(radio->control("RADIO IFGAIN"), "OK IFGAIN state=ready,reduction=35");
    // An event for both tuners counts for tuner A too, so the reading moves from 35 to 25.
    fake.event(sdrplay_api_GainChange, sdrplay_api_Tuner_Both, true, 25);
    EXPECT_EQ(radio->control("RADIO IFGAIN"), "OK IFGAIN state=ready,reduction=25");
    fake.event(sdrplay_api_GainChange, sdrplay_api_Tuner_A, false, 0);  // no reading
    EXPECT_EQ(radio->control("RADIO IFGAIN"), "OK IFGAIN state=waiting,reduction=na");
    // An event of an unrelated kind must leave the meters alone: the overload is still unknown
    // below, with no events counted.
    fake.event(sdrplay_api_RspDuoModeChange, sdrplay_api_Tuner_A, true, 0);

    EXPECT_EQ(radio->control("RADIO OVERLOAD"), "OK OVERLOAD state=unknown,events=0");
    fake.event(sdrplay_api_PowerOverloadChange, sdrplay_api_Tuner_A, true, sdrplay_api_Overload_Detected);
    EXPECT_EQ(radio->control("RADIO OVERLOAD"), "OK OVERLOAD state=detected,events=1");

    EXPECT_EQ(radio->control("RADIO LEVELS").rfind("OK LEVELS state=waiting,", 0), 0u);
    fake.stream(0, 5000);
    IQLevels levels = parse_iq_levels(radio->control("RADIO LEVELS"));
    EXPECT_EQ(levels.samples, 5000u);
    // A component of 1000 on a scale of 32768 gives about 0.0305.
    EXPECT_NEAR(levels.peak, 1000.0 / 32768, 1e-6);  // the larger of |I| and |Q|
    EXPECT_TRUE(levels.max_known);
    // Answers with the readings and clears the maximum in one request; the sample count stays at
    // 5000.
    IQLevels reset = parse_iq_levels(radio->control("RADIO LEVELS RESET"));
    EXPECT_FALSE(reset.max_known);  // the reset clears the held maximum
    EXPECT_EQ(reset.samples, 5000u);

    // One answer gathers the separate meters and must agree with them. The IF gain is waiting
    // because the last gain event had no valid reading.
    RadioMeterStatus meter = parse_radio_meter(radio->control("RADIO METER"));
    EXPECT_EQ(meter.overload.state, "detected");
    EXPECT_EQ(meter.if_gain.state, "waiting");
    EXPECT_EQ(meter.tuner.state, "unavailable");
    EXPECT_EQ(meter.levels.samples, 5000u);
}

// check_retune and retune refuse the same input with the same messages. The limits are inclusive:
// 1000 and 2e9 pass, 999 and 2000000001 do not.
TEST_F(SdrplayControl, RetuneValidation) {
    open(255, "", [](Options& o) { o.frequency = 144174000; }, false);
    EXPECT_EQ(error_of([&] { radio->check_retune(7074000); }), "Invalid RF retune or receiver is not streaming");
    radio->start(queue);
    for (double bad : {999.0, 2000000001.0, std::nan(""), HUGE_VAL})
        EXPECT_EQ(error_of([&] { radio->retune(bad); }), "Invalid RF retune or receiver is not streaming") << bad;
    radio->check_retune(1000);
    radio->check_retune(2e9);

    set("lna-state=8");  // ten states at 144 MHz, seven on HF
    // State 8 exists at 144 MHz, where states run from 0 to 9, but HF ends at 6. The retune is
    // refused rather than the state being lowered silently.
    EXPECT_EQ(error_of([&] { radio->check_retune(14074000); }),
              "Choose an RF Gain state available at the new frequency before retuning");
    EXPECT_EQ(error_of([&] { radio->retune(14074000); }),
              "Choose an RF Gain state available at the new frequency before retuning");
    radio->check_retune(430000000);
    // This single update comes from lna-state=8. Neither the start, the checks nor the refused
    // retunes sent one.
    EXPECT_EQ(updates(fake.journal()), "Update tuner=1 reason=0x8000 ext=0x0\n");
}

// The block queued before the call must survive, unlike in a retune that changes the frequency. No
// stream thread is needed, as there is no confirmation to wait for.
TEST_F(SdrplayControl, RetuneToTheSameFrequencyDoesNothing) {
    open(4);
    fake.stream(0, 777);
    radio->retune(14074000);
    EXPECT_EQ(updates(fake.journal()), "");
    IQBlock b;
    ASSERT_TRUE(queue.pop(b));
    EXPECT_EQ(b.samples.size(), 777u);
}

// Delivers small blocks from a thread of its own, as the API's stream thread would.
class Streamer {
public:
    explicit Streamer(FakeSdrplay& fake)
        : thread_([this, &fake] {
              unsigned first = 1000000;
              while (!stop_) {
                  // Each block begins where the last one ended, so the sample numbers have no
                  // gaps.
                  fake.stream(first, 100);
                  first += 100;
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    ~Streamer() {
        stop_ = true;
        thread_.join();
    }

private:
    // Declared before the thread, because members are initialised in this order and the thread
    // reads the flag at once.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// retune blocks until the new frequency is confirmed, so blocks must arrive from another thread
// meanwhile. The 777 samples queued before must be gone afterwards; blocks of 100 may remain.
TEST_F(SdrplayControl, ConfirmedRetuneDropsWhatCameBefore) {
    open(4);
    fake.stream(0, 777);
    {
        // Ends with the inner scope, so that nothing is added while the queue is emptied below.
        Streamer streamer(fake);
        radio->retune(7074000);
    }
    EXPECT_EQ(updates(fake.journal()), "Update tuner=1 reason=0x20000 ext=0x0 rf=7074000\n");
    EXPECT_EQ(fake.value("rfHz"), 7074000);
    IQBlock b;
    while (queue.pop(b)) EXPECT_EQ(b.samples.size(), 100u);
    EXPECT_EQ(queue.error(), "");
}

TEST_F(SdrplayControl, UnconfirmedRetuneRollsBack) {
    // The first confirmation is withheld although the Update itself succeeds, so the failure shows
    // only after a wait of at least two seconds. The return to 14074000 is confirmed, which leaves
    // the queue without an error.
    open(4, "confirm-rf skip=1\n");
    // Keeps running during the rollback, which needs a confirmation too, and is joined before
    // TearDown closes the radio.
    Streamer streamer(fake);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of([&] { radio->retune(7074000); }), "SDRplay retune failed; previous frequency requested");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(updates(fake.journal()),
              "Update tuner=1 reason=0x20000 ext=0x0 rf=7074000\n"
              "Update tuner=1 reason=0x20000 ext=0x0 rf=14074000\n");
    EXPECT_EQ(fake.value("rfHz"), 14074000);
    EXPECT_EQ(queue.error(), "");
}

TEST_F(SdrplayControl, RefusedRetuneRollsBackAtOnce) {
    open(4, "fail Update 5 times=1\n");
    {
        Streamer streamer(fake);
        EXPECT_EQ(error_of([&] { radio->retune(7074000); }), "SDRplay retune failed; previous frequency requested");
    }
    EXPECT_EQ(fake.value("rfHz"), 14074000);
    EXPECT_EQ(queue.error(), "");

    // Both Updates fail here, so there is no confirmation to wait for and no stream thread is
    // needed.
    open(4, "fail Update 5\n");
    EXPECT_EQ(error_of([&] { radio->retune(7074000); }), "SDRplay retune failed; previous frequency requested");
    // The caller gets the same message whether or not the old frequency was restored; the queue's
    // error tells the two cases apart.
    EXPECT_EQ(queue.error(), "SDRplay retune could not confirm RF tuning or restore the previous frequency");
}

}  // namespace
