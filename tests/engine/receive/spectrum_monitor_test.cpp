/*
 * Tests the waterfall monitor from the request text it accepts to the rows it answers with.
 * Bookkeeping tests give it a stub that only records registrations, while signal tests feed
 * synthetic tones through a channelizer and a CPU engine, whose frames reach the monitor's
 * collect. A view is answered with OK WAIT until a frame has filled it, so these tests ask, feed
 * frames and ask again. Most timing runs on a clock the test moves by hand; the threaded test uses
 * the real one.
 */
#include "engine/receive/spectrum_monitor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/receive/channelizer.hpp"
#include "engine/receive/receive_engine.hpp"
#include "support/test_support.hpp"

using testing_support::error_of;
using testing_support::ScopedEnv;

namespace {

using cf = std::complex<float>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Registrations only, for the monitor's bookkeeping.
class StubRows : public SpectrumRows {
public:
    // Ids only grow and are not reused, so live.size() counts the current registrations and the
    // last map entry is the newest one.
    int add_row(double, std::vector<long long> bins, std::vector<cf>) override {
        live[next] = bins.size();
        return next++;
    }
    int add_view(double, std::vector<long long> bins, std::vector<unsigned long long>) override {
        live[next] = bins.size();
        return next++;
    }
    void remove(int id) override { live.erase(id); }
    void want_peak(double, double, double) override {}

    std::map<int, std::size_t> live;  // id -> bins
    int next = 1;
};

// A 64 kS/s capture (frames of 4096) on a real engine, fed through a channelizer whose
// frames go to the monitor, on a clock the test moves.
class Rig {
public:
    explicit Rig(std::vector<std::pair<double, double>> tones = {}) : tones_(std::move(tones)) {
        // The monitor calls this whenever it wants the time, so changing now moves its clock at
        // once without sleeping.
        receive_detail::set_monitor_clock(monitor, [this] { return now; });
        feeder.receive_from(engine, false);
        // The frame arrives const, so a copy is altered before the monitor sees it. The position
        // shift comes first, then tamper, which can therefore override it.
        feeder.spectrum_handler([this](const SpectrumFrame& f) {
            SpectrumFrame shifted = f;
            shifted.position += skip;
            if (tamper) tamper(shifted);
            monitor.collect(shifted);
        });
    }

    // Each frame advances by 2048 samples, half the 4096 frame length, so count frames need 2048 *
    // count new samples. t_ runs on between calls, which keeps the tones continuous in phase;
    // restarting it would put a jump into the signal.
    void frames(int count) {
        std::vector<cf> block(2048 * count);
        for (auto& s : block) {
            std::complex<double> v = 0;
            for (auto [offset, amplitude] : tones_) v += std::polar(amplitude, 2 * M_PI * offset * double(t_) / rate);
            s = cf(v);
            ++t_;
        }
        feeder.process(block);
    }

    // Throws if the monitor does not recognise the line, so use it for SPECTRUM requests only.
    std::string ask(const std::string& line) { return monitor.request(line).value(); }

    static constexpr double rate = 64000, centre = 7.1e6;
    // Must stay ahead of engine, monitor and feeder: members are built in declaration order, and
    // the environment has to be settled before they are.
    ScopedEnv cap{"MORLITH_FRAME_CAP", std::nullopt};
    Clock::time_point now = Clock::time_point(1000h);
    std::string description;
    std::shared_ptr<RawSpectrum> engine = cpu_receive_engine_iq(rate, 4096, 1, description);
    SpectrumMonitor monitor{rate, centre, rate, engine};
    Channelizer feeder{rate, centre, {}, 3000, 1};
    unsigned long long skip = 0;  // added to frame positions: a gap in the capture
    std::function<void(SpectrumFrame&)> tamper;

private:
    std::vector<std::pair<double, double>> tones_;
    unsigned long long t_ = 0;
};

std::string view_line(const std::string& id, double low, double high, int pixels) {
    std::ostringstream out;
    // At the default precision of 6, 7100000 would be written as 7.1e+06 and small offsets would
    // be lost; 17 digits carry a double exactly.
    out.precision(17);
    out << "SPECTRUM " << id << ' ' << low << ' ' << high << ' ' << pixels;
    return out.str();
}

}  // namespace

TEST(SpectrumMonitor, AnswersOnlySpectrumRequestsAndChecksThem) {
    auto rows = std::make_shared<StubRows>();
    SpectrumMonitor monitor(64000, 7.1e6, 64000, rows);
    // An empty optional means the line is not a spectrum request, which differs from a malformed
    // one, where request throws.
    EXPECT_EQ(std::nullopt, monitor.request("STATUS"));
    EXPECT_EQ(std::nullopt, monitor.request("SPECTRUMX 1 2 3"));
    EXPECT_EQ("OK", monitor.request("SPECTRUM OFF").value());
    EXPECT_EQ("OK", monitor.request("SPECTRUM OFF nosuchview").value());
    // The trailing space announces an ID that is then empty, unlike plain SPECTRUM OFF, which
    // drops every view.
    EXPECT_EQ("Invalid spectrum view ID", error_of([&] { monitor.request("SPECTRUM OFF "); }));
    EXPECT_EQ("Invalid spectrum view ID", error_of([&] { monitor.request("SPECTRUM OFF a b"); }));
    EXPECT_EQ("Invalid spectrum view ID", error_of([&] { monitor.request("SPECTRUM OFF " + std::string(33, 'a')); }));

    const std::string range = "SPECTRUM needs ID, a range inside the capture and 16..1024 bins";
    const double c = 7.1e6;
    // Each line breaks one rule: 15 and 1025 are one step outside the pixel limits, and 28801 Hz
    // is 1 Hz past the usable edge of 0.45 * 64000 = 28800. Appending .5 turns the pixel count
    // into 64.5.
    for (const std::string& bad : {view_line("w", c - 1000, c + 1000, 15), view_line("w", c - 1000, c + 1000, 1025),
                                   view_line("w", c, c, 64), view_line("w", c + 10, c, 64),
                                   view_line("w", c - 28801, c, 64), view_line("w", c, c + 28801, 64),
                                   view_line("w!", c - 1000, c + 1000, 64), view_line("w", c - 1000, c + 1000, 64) + " x",
                                   std::string("SPECTRUM w 7099000 7101000"), std::string("SPECTRUM w low 7101000 64"),
                                   view_line("w", c - 1000, c + 1000, 64) + ".5", std::string("SPECTRUM w nan 7101000 64")})
        EXPECT_EQ(range, error_of([&] { monitor.request(bad); })) << bad;
    // A refused request must leave nothing registered on the engine.
    EXPECT_TRUE(rows->live.empty());
    EXPECT_EQ("OK WAIT 7099000 7101000 16", monitor.request(view_line("a", c - 1000, c + 1000, 16)).value());
    // The edge itself is allowed: 7100000 - 28800 = 7071200 and 7100000 + 28800 = 7128800.
    EXPECT_EQ("OK WAIT 7071200 7128800 1024", monitor.request(view_line("b", c - 28800, c + 28800, 1024)).value());
    EXPECT_EQ("OK WAIT 7074000.25 7074010.5 16", monitor.request("SPECTRUM c 7074000.25 7074010.5 16").value());
    EXPECT_EQ(3u, rows->live.size());
    EXPECT_EQ("OK", monitor.request("SPECTRUM OFF b").value());
    EXPECT_EQ(2u, rows->live.size());
    EXPECT_EQ("OK", monitor.request("SPECTRUM OFF").value());
    EXPECT_TRUE(rows->live.empty());

    // Without an engine a view cannot be made, but OFF still succeeds, so a client can clean up
    // without knowing which kind of receiver it has.
    SpectrumMonitor blind(64000, 7.1e6, 64000, nullptr);
    EXPECT_EQ("No waterfall: this receiver has no capture to show",
              error_of([&] { blind.request(view_line("a", c - 1000, c + 1000, 16)); }));
    EXPECT_EQ("OK", blind.request("SPECTRUM OFF").value());
    EXPECT_EQ("OK", blind.request("SPECTRUM OFF a").value());
}

TEST(SpectrumMonitor, AtMost48ViewsAndABudgetOfGathers) {
    auto rows = std::make_shared<StubRows>();
    {
        SpectrumMonitor monitor(64000, 7.1e6, 64000, rows);
        // Each view starts 1 Hz lower than the one before, which keeps them from sharing a
        // registration: 48 views give 48 entries.
        for (int i = 0; i < 48; ++i)
            monitor.request(view_line(std::string("v").append(std::to_string(i)), 7.099e6 - i, 7.101e6, 16));
        EXPECT_EQ("At most 48 waterfall views per SDR",
                  error_of([&] { monitor.request(view_line("v48", 7.099e6, 7.101e6, 16)); }));
        // v7 already exists with this range, so the request renews it and the limit on new views
        // does not apply.
        EXPECT_NO_THROW(monitor.request(view_line("v7", 7.099e6 - 7, 7.101e6, 16)));
        EXPECT_EQ(48u, rows->live.size());
    }
    EXPECT_TRUE(rows->live.empty()) << "a monitor takes its views off the engine when it ends";

    // 10 MS/s: a 1024-pixel view of the whole usable span samples 256 bins per pixel.
    rows->live.clear();
    ScopedEnv cap("MORLITH_FRAME_CAP", std::nullopt);
    SpectrumMonitor wide(10e6, 100e6, 10e6, rows);
    auto span = [](const std::string& id, double edge, int pixels = 1024) {
        return view_line(id, 100e6 - edge, 100e6 + edge, pixels);
    };
    // The edges differ by 1 Hz for the same reason as above. Together the three views take 3 *
    // 262144 = 786432 bins, which leaves too little of the budget for a fourth.
    for (int i = 0; i < 3; ++i) wide.request(span("w" + std::to_string(i), 4.5e6 - i));
    for (const auto& [id, bins] : rows->live) EXPECT_EQ(262144u, bins);
    wide.request(span("medium", 1e6));
    wide.request(span("small", 1e3, 16));
    // A copy of ids and sizes, so the comparison below would also notice a registration that was
    // removed and made again under a new id.
    const auto before = rows->live;
    const std::string budget = "Waterfall gather budget exceeded; reduce spans";
    // The budget is checked both when an existing view grows and when a new one is added.
    EXPECT_EQ(budget, error_of([&] { wide.request(span("medium", 4.5e6)); }));
    EXPECT_EQ(budget, error_of([&] { wide.request(span("new", 4.5e6)); }));
    EXPECT_EQ(before, rows->live) << "a failed reshape keeps the view's registration";
    // The ID refused just above is free to use again once its span fits.
    EXPECT_EQ("OK WAIT 99999000 100001000 16", wide.request(span("new", 1e3, 16)).value());
}

// Listeners on one tuning ask for the same bins: the engine works the view out once per
// frame for all of them, and each still gets its own answers.
TEST(SpectrumMonitor, ViewsOfTheSameBinsShareOneRegistration) {
    const double c = Rig::centre;
    auto rows = std::make_shared<StubRows>();
    SpectrumMonitor monitor(64000, c, 64000, rows);
    monitor.request(view_line("a", c - 20000, c + 20000, 128));
    monitor.request(view_line("b", c - 20000, c + 20000, 128));
    EXPECT_EQ(1u, rows->live.size());
    // Same range but half the pixels, so it cannot share with a and b.
    monitor.request(view_line("c", c - 20000, c + 20000, 64));
    monitor.request(view_line("d", c - 100, c + 100, 64));  // finer than a bin: a zoom of its own
    monitor.request(view_line("e", c - 100, c + 100, 64));
    // One for a and b together, one for c, and one each for d and e, whose ranges are equal but
    // which zoom separately.
    EXPECT_EQ(4u, rows->live.size());
    monitor.request("SPECTRUM OFF a");
    EXPECT_EQ(4u, rows->live.size()) << "b still reads the registration a made";
    // The shared registration goes only with its last reader.
    monitor.request("SPECTRUM OFF b");
    EXPECT_EQ(3u, rows->live.size());

    Rig rig({{5000, 0.5}});
    rig.frames(2);
    for (const char* id : {"x", "y"}) rig.ask(view_line(id, c - 20000, c + 20000, 128));
    rig.frames(1);
    auto x = parse_spectrum_snapshot(rig.ask(view_line("x", c - 20000, c + 20000, 128)));
    auto y = parse_spectrum_snapshot(rig.ask(view_line("y", c - 20000, c + 20000, 128)));
    ASSERT_TRUE(x && y);
    EXPECT_EQ(x->power, y->power);
    // Pixels are 40000 / 128 = 312.5 Hz wide and the tone is 25000 Hz above the low edge, hence
    // pixel 80. Amplitude 0.5 reads as about -6.02 dB.
    EXPECT_NEAR(20 * std::log10(0.5), y->power[80], 0.1);
    EXPECT_NE(x->sequence, y->sequence) << "each view counts its own rows";
}

TEST(SpectrumMonitor, FirstRequestWaitsThenTheToneLandsInItsPixel) {
    const double c = Rig::centre;
    Rig rig({{5000, 0.5}});  // exactly on engine bin 320
    rig.frames(2);           // past the engine's start-up frame
    const std::string request = view_line("wf", c - 20000, c + 20000, 128);
    EXPECT_EQ("OK WAIT 7080000 7120000 128", rig.ask(request));
    rig.frames(1);
    auto first = parse_spectrum_snapshot(rig.ask(request));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(1u, first->sequence);
    EXPECT_EQ(c - 20000, first->low);
    EXPECT_EQ(c + 20000, first->high);
    ASSERT_EQ(128u, first->power.size());
    // 312.5 Hz per pixel: the tone 25000 Hz above the left edge is in pixel 80.
    EXPECT_NEAR(20 * std::log10(0.5), first->power[80], 0.1);
    for (int p = 0; p < 128; ++p) {
        if (std::abs(p - 80) > 2) {
            EXPECT_LT(first->power[p], -60) << p;
        }
    }
    // Asking again without a new frame returns the stored row under its old number, so a client
    // can tell that nothing changed.
    EXPECT_EQ(1u, parse_spectrum_snapshot(rig.ask(request))->sequence) << "no frame in between";
    rig.frames(1);
    EXPECT_EQ(2u, parse_spectrum_snapshot(rig.ask(request))->sequence);
    // Only the first of these three frames makes a row. The view then rests until it is asked
    // again, so the number rises from 2 to 3 and not to 5.
    rig.frames(3);
    EXPECT_EQ(3u, parse_spectrum_snapshot(rig.ask(request))->sequence) << "one update per request";
    // A new pixel count under the same ID discards the old row, so the view waits again.
    EXPECT_EQ("OK WAIT 7080000 7120000 64", rig.ask(view_line("wf", c - 20000, c + 20000, 64)));
    // The reset keeps the view and its outstanding request, so the next frame still fills it. Its
    // number is 4: neither the reshape nor the reset restarts the count.
    rig.monitor.reset();
    rig.frames(1);
    EXPECT_EQ(4u, parse_spectrum_snapshot(rig.ask(view_line("wf", c - 20000, c + 20000, 64)))->sequence);
}

TEST(SpectrumMonitor, FineViewsZoomIntoARowForOddAndEvenCentres) {
    const double c = Rig::centre;
    // Zoom bins of 7.8125 Hz; the tones sit 46.875 Hz below each row's centre (bins 80 and 81).
    for (double shift : {0.0, 15.625}) {
        Rig rig({{1203.125 + shift, 0.5}});
        rig.frames(2);
        const std::string request = view_line("fine", c + 1000 + shift, c + 1500 + shift, 64);
        EXPECT_EQ(0u, rig.ask(request).find("OK WAIT "));
        // A zoomed row is built from several successive frames: three after the request are not
        // enough, the fourth completes it.
        rig.frames(3);
        EXPECT_EQ(0u, rig.ask(request).find("OK WAIT ")) << "the ring is not full yet";
        rig.frames(1);
        auto snap = parse_spectrum_snapshot(rig.ask(request));
        ASSERT_TRUE(snap.has_value());
        EXPECT_NEAR(20 * std::log10(0.5), snap->power[26], 0.1) << shift;
        for (int p = 0; p < 64; ++p) {
            if (std::abs(p - 26) > 2) {
                EXPECT_LT(snap->power[p], snap->power[26] - 30) << p;
            }
        }
        // A gap in the frame positions empties the ring.
        rig.skip = 2048 * 7;
        rig.frames(2);
        EXPECT_EQ(0u, rig.ask(request).find("OK WAIT "));
        // With the two frames already collected after the gap, this is more than the four the ring
        // needs.
        rig.frames(4);
        auto again = parse_spectrum_snapshot(rig.ask(request));
        ASSERT_TRUE(again.has_value());
        EXPECT_NEAR(20 * std::log10(0.5), again->power[26], 0.1);
    }
}

TEST(SpectrumMonitor, ViewsExpireThreeSecondsAfterTheLastRequest) {
    Rig rig({{5000, 0.5}});
    const std::string request = view_line("wf", Rig::centre - 20000, Rig::centre + 20000, 128);
    rig.ask(request);
    rig.frames(1);
    EXPECT_EQ(1u, parse_spectrum_snapshot(rig.ask(request))->sequence);
    // Exactly three seconds already counts as expired, while the 2999 ms further down does not.
    rig.now += 3s;
    rig.frames(2);
    rig.monitor.maintenance();
    EXPECT_EQ("OK WAIT 7080000 7120000 128", rig.ask(request)) << "a new view";
    rig.frames(1);
    // The new view carries on from the number of the expired one, so a client polling the same ID
    // does not see it fall back to 1.
    EXPECT_EQ(2u, parse_spectrum_snapshot(rig.ask(request))->sequence);
    // A dead view stops updating at once, before anything drops it.
    rig.now += 2999ms;
    rig.frames(1);
    EXPECT_EQ(3u, parse_spectrum_snapshot(rig.ask(request))->sequence);
    rig.now += 3s;
    rig.frames(1);
    // Moving the clock back shows that the frame itself ended the view: judged by age alone, two
    // seconds after its last request, it would still be valid.
    rig.now -= 1s;  // alive again, but the frame above found it dead
    EXPECT_EQ("OK WAIT 7080000 7120000 128", rig.ask(request));
}

TEST(SpectrumMonitor, IgnoresFramesOfAnotherGeometry) {
    Rig rig({{5000, 0.5}});
    const std::string request = view_line("wf", Rig::centre - 20000, Rig::centre + 20000, 128);
    rig.ask(request);
    // Changes one field at a time, so a wrong length and a wrong group count must each be enough
    // for the frame to be ignored.
    rig.tamper = [](SpectrumFrame& f) { f.length = 8192; };
    rig.frames(1);
    rig.tamper = [](SpectrumFrame& f) { f.groups = 2; };
    rig.frames(1);
    EXPECT_EQ(0u, rig.ask(request).find("OK WAIT "));
    rig.tamper = nullptr;
    rig.frames(1);
    // Row number 1 shows that the two ignored frames used up no numbers.
    EXPECT_EQ(0u, rig.ask(request).find("OK SPECTRUM 1 "));
}

TEST(SpectrumMonitor, StrongestSignalWhileSomeonePolls) {
    Rig rig({{20000, 0.5}, {3000, 0.9}});  // the louder tone is inside the 12 kHz guard
    // Reading the result is also what counts as a poll, so this call starts the period of interest
    // that the 10 s step then lets run out.
    StrongestSignal fresh = rig.monitor.strongest();
    EXPECT_FALSE(fresh.valid);
    EXPECT_EQ(0.0, fresh.frequency);
    EXPECT_EQ(-160.0, fresh.level);
    rig.now += 10s;  // the poll above is stale now
    rig.frames(3);
    // This call polls again, so the next frame is the first that may ask for a search.
    EXPECT_FALSE(rig.monitor.strongest().valid) << "no searches while nobody polls";
    rig.frames(1);  // asks for a peak
    rig.frames(1);  // too soon for the next tick
    // Searches are paced by the clock and not by frames, so time has to pass before the following
    // frame can bring the result.
    rig.now += 250ms;
    rig.frames(1);
    StrongestSignal s = rig.monitor.strongest();
    ASSERT_TRUE(s.valid);
    // The tone at +3000 Hz is louder, but it lies within 12 kHz of the centre and is passed over.
    EXPECT_EQ(Rig::centre + 20000, s.frequency);
    // 20 * log10(0.5) is -6.02, so the exact match shows that the level is reported rounded.
    EXPECT_EQ(-6.0, s.level);
}

TEST(SpectrumMonitor, ClientReadsTheAnswers) {
    // A well-formed WAIT is a normal answer with no snapshot yet. A malformed one throws, as the
    // next checks show: too few pixels, a reversed range, an extra field.
    EXPECT_EQ(std::nullopt, parse_spectrum_snapshot("OK WAIT 7000000 7100000 512"));
    const std::string pending = "Invalid pending waterfall spectrum";
    EXPECT_EQ(pending, error_of([] { parse_spectrum_snapshot("OK WAIT 7000000 7100000 15"); }));
    EXPECT_EQ(pending, error_of([] { parse_spectrum_snapshot("OK WAIT 7100000 7000000 512"); }));
    EXPECT_EQ(pending, error_of([] { parse_spectrum_snapshot("OK WAIT 7000000 7100000 512 1"); }));

    std::string values;
    // Gives 16 values from -90.5 to -75.5. Each takes 6 characters with its leading space, which
    // is why the checks below cut 6 characters to remove one value.
    for (int i = 0; i < 16; ++i) values.append(" ").append(std::to_string(-90 + i)).append(".5");
    auto snap = parse_spectrum_snapshot("OK SPECTRUM 42 7000000 7000100.25 16" + values);
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(42u, snap->sequence);
    EXPECT_EQ(7000100.25, snap->high);
    ASSERT_EQ(16u, snap->power.size());
    EXPECT_EQ(-90.5f, snap->power[0]);

    const std::string header = "Receiver did not supply a valid waterfall spectrum", data = "Invalid waterfall power data";
    EXPECT_EQ(header, error_of([&] { parse_spectrum_snapshot("OK VIEW 42 7000000 7000100 16" + values); }));
    EXPECT_EQ(header, error_of([&] { parse_spectrum_snapshot("ERROR nope"); }));
    // Announces 17 values but supplies 16.
    EXPECT_EQ(data, error_of([&] { parse_spectrum_snapshot("OK SPECTRUM 42 7000000 7000100 17" + values); }));
    // The last value is replaced and the count stays 16, so 20.5 itself is refused; the next check
    // does the same with -161 in first place.
    EXPECT_EQ(data, error_of([&] { parse_spectrum_snapshot("OK SPECTRUM 42 7000000 7000100 16" + values.substr(0, values.size() - 6) + " 20.5"); }));
    EXPECT_EQ(data, error_of([&] { parse_spectrum_snapshot("OK SPECTRUM 42 7000000 7000100 16 -161" + values.substr(6)); }));
    EXPECT_EQ("Unexpected waterfall spectrum data",
              error_of([&] { parse_spectrum_snapshot("OK SPECTRUM 42 7000000 7000100 16" + values + " 3"); }));
}

// The control thread asks while the frame thread collects, on the real clock.
TEST(SpectrumMonitor, ControlThreadAndFrameThreadTogether) {
    ScopedEnv cap("MORLITH_FRAME_CAP", std::nullopt);
    std::string description;
    auto engine = cpu_receive_engine_iq(Rig::rate, 4096, 2, description);
    SpectrumMonitor monitor(Rig::rate, Rig::centre, Rig::rate, engine);
    Channelizer feeder(Rig::rate, Rig::centre, {Rig::centre + 1000}, 3000, 1);
    feeder.receive_from(engine, true);
    feeder.spectrum_handler([&](const SpectrumFrame& f) { monitor.collect(f); });
    std::atomic<bool> running{true};
    std::atomic<int> answers{0};
    // The IDs c0 to c2 ask for the same range and so share a registration, while maintenance and
    // OFF c1 remove views in between. That makes views come and go while the other thread is
    // collecting.
    std::thread control([&] {
        int k = 0;
        do {  // at least one round, however late this thread starts
            monitor.request(view_line(std::string("c").append(std::to_string(k % 3)), Rig::centre - 2000, Rig::centre + 2000, 64));
            monitor.request(view_line("fine", Rig::centre + 100, Rig::centre + 400, 64));
            monitor.strongest();
            if (k % 10 == 0) monitor.maintenance();
            if (k % 50 == 0) monitor.request("SPECTRUM OFF c1");
            answers.fetch_add(1);
        } while (running.load() && ++k < 5000);
    });
    std::vector<cf> block(2048 * 40);
    for (std::size_t t = 0; t < block.size(); ++t) block[t] = cf(std::polar(0.3, 0.7 * double(t)));
    // Five rounds of 40 frames, each followed by a reset from the frame thread, so resets also
    // meet requests in progress.
    for (int round = 0; round < 5; ++round) {
        feeder.process(block);
        monitor.reset();
    }
    // The control thread uses the monitor and these locals by reference, so it must be stopped and
    // joined before they are used up here or destroyed.
    running.store(false);
    control.join();
    EXPECT_GT(answers.load(), 0);
    // The monitor comes out of it in working order.
    const std::string request = view_line("c0", Rig::centre - 2000, Rig::centre + 2000, 64);
    monitor.request(request);
    feeder.process(std::vector<cf>(block.begin(), block.begin() + 2048 * 2));
    auto snapshot = parse_spectrum_snapshot(monitor.request(request).value());
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(64u, snapshot->power.size());
}

// The monitor picks the capture's frame length as the channelizer does, cap included.
TEST(SpectrumMonitor, FrameLengthFollowsTheCap) {
    auto rows = std::make_shared<StubRows>();
    // Caps of 100 and 32 leave the length at 131072, while 4096 is applied. The expected bins are
    // 200000 * 131072 / 2000000 = 13107.2 in the first case and 409.6 in the second.
    for (auto [cap, frame] : {std::pair{"100", 131072.0}, {"32", 131072.0}, {"4096", 4096.0}}) {
        ScopedEnv env("MORLITH_FRAME_CAP", cap);
        SpectrumMonitor monitor(2e6, 100e6, 2e6, rows);
        monitor.request(view_line("a", 99.9e6, 100.1e6, 64));
        // A coarse view of 200 kHz gathers every engine bin of it: 200 kHz x N / rate.
        EXPECT_NEAR(200000 * frame / 2e6, double(rows->live.rbegin()->second), 1.0) << cap;
    }
}
