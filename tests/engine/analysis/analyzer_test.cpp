// The analyzer: fixed and detector-driven decoder slots, the input ring and queue, event
// completion and sinks, the Olivia gate, and teardown while the pool works.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <thread>

#include "engine/analysis/analyzer_impl.hpp"
#include "engine/core/known_channels.hpp"
#include "engine/imaging/sstv.hpp"
#include "support/dsp_test_kit.hpp"
#include "support/fake_modem.hpp"
#include "support/minimodem_keyer.hpp"
#include "support/modem_run.hpp"
#include "support/stderr_capture.hpp"
#include "support/test_support.hpp"

namespace {

using namespace sig;
using testing_support::FakeModemLog;
using testing_support::RecordingSink;

struct Channel {
    std::shared_ptr<FakeModemLog> log = std::make_shared<FakeModemLog>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    Analyzer::Config config;
    Channel() {
        config.id = "a";
        config.dial_hz = 7040000;
        config.pooled = false;
        config.sinks = {sink};
        config.modem_factory = testing_support::fake_modem_factory(log);
    }
};

// Pushes x in 1024-sample blocks from t0.
void play(Analyzer& a, const dsp_kit::Samples& x, double t0 = 1000) {
    for (std::size_t at = 0; at < x.size(); at += 1024)
        a.push(x.data() + at, std::min<std::size_t>(1024, x.size() - at), t0 + double(at) / 12000);
}

std::vector<std::string> kinds(const std::vector<SignalEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(std::string(event_kind_name(e.kind)) + " " + mode_name(e.mode));
    return out;
}

TEST(AnalyzerSlots, FixedModesGetSlotsAndAnnounceThemselves) {
    Channel c;
    c.config.selection.auto_modes = false;
    c.config.selection.modes = {SignalMode::CW, SignalMode::WEFAX};
    Analyzer a(c.config);
    auto& impl = a.impl();
    ASSERT_EQ(impl.slots.size(), 2u);
    EXPECT_DOUBLE_EQ(impl.slots.at(0x80000000u).track.audio_hz, 1500);
    EXPECT_DOUBLE_EQ(impl.slots.at(0x80000001u).track.audio_hz, 1900);
    EXPECT_TRUE(impl.detector);
    std::vector<float> block(1024, 0.0f);
    a.push(block.data(), block.size(), 100);
    auto ev = c.sink->events();
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(kinds(ev), (std::vector<std::string>{"detected CW", "decoder-started CW", "detected WEFAX",
                                                   "decoder-started WEFAX"}));
    EXPECT_EQ(ev[1].note, "fixed decoder, steered onto the signal the window finds");
    EXPECT_EQ(ev[3].note, "fixed decoder for the whole window");
    EXPECT_EQ(ev[1].track, 0x80000000u);
}

TEST(AnalyzerSlots, FixedModeWithoutDemodulatorSaysSo) {
    testing_support::TempDir dir;
    Channel c;
    c.config.selection.auto_modes = false;
    c.config.selection.modes = {SignalMode::QPSK31};
    c.log->none = {SignalMode::QPSK31};
    StderrCapture err(dir.path() / "err");
    Analyzer a(c.config);
    std::vector<float> block(1024, 0.0f);
    a.push(block.data(), block.size(), 100);
    EXPECT_EQ(err.text(), "Analysis channel a: no QPSK31 modem is available yet\n");
    EXPECT_TRUE(a.impl().slots.empty());
    EXPECT_FALSE(a.impl().detector);
    EXPECT_TRUE(c.sink->events().empty());
}

TEST(AnalyzerSlots, FixedOliviaEntriesAreGatedUntilTheirBandRises) {
    testing_support::TempDir dir;
    Channel c;
    c.config.selection.olivia = {{"8/250", 1500}, {"16/500", 2200}};
    c.log->quality = 0;  // the demodulator hears nothing: the band's fall alone closes the gate
    Analyzer a(c.config);
    ASSERT_EQ(a.impl().slots.size(), 2u);
    const auto& s = a.impl().slots.at(0x80001000u);
    EXPECT_TRUE(s.gated);
    EXPECT_FALSE(s.modem);
    EXPECT_DOUBLE_EQ(s.track.bandwidth_hz, 250);
    EXPECT_EQ(c.log->alive, 0);  // the trial demodulators are gone again
    // 4 s of noise, a 6 s burst at 1500 Hz, then noise again.
    auto burst = dsp_kit::mfsk(dsp_kit::random_symbols(190, 8, 1), 8, 250, 1500);
    dsp_kit::Samples x = dsp_kit::silence(4);
    dsp_kit::mix_in(x, burst, x.size());
    dsp_kit::mix_in(x, dsp_kit::silence(10), x.size());
    x = dsp_kit::add_noise(x, 5, 3, dsp_kit::mean_power(burst));
    play(a, x);
    double opened = 0, closed = 0;
    for (const auto& e : c.sink->events()) {
        if (e.kind != EventKind::decoder_started && e.kind != EventKind::decoder_stopped) continue;
        EXPECT_EQ(e.track, 0x80001000u);  // the 2200 Hz gate stays shut
        if (e.kind == EventKind::decoder_started) {
            opened = e.time;
            EXPECT_EQ(e.note.rfind("Olivia gate opened (", 0), 0u) << e.note;
            EXPECT_NE(e.note.find(" dB over the noise), replaying "), std::string::npos) << e.note;
        }
        if (e.kind == EventKind::decoder_stopped) closed = e.time;
    }
    EXPECT_GT(opened, 1004.0);
    EXPECT_LT(opened, 1005.5);  // within the averaging time of the burst's start
    EXPECT_GT(closed, 1010.0 + 2.0);  // the hold runs after the band falls
    EXPECT_LT(closed, 1017.0);
    EXPECT_FALSE(a.impl().slots.at(0x80001000u).modem);
}

TEST(AnalyzerSlots, OliviaEntryTheDemodulatorRefusesGetsNoSlot) {
    testing_support::TempDir dir;
    Channel c;
    c.config.selection.olivia = {{"8/250", 1500}};
    c.log->refuse = {SignalMode::OLIVIA};
    StderrCapture err(dir.path() / "err");
    Analyzer a(c.config);
    EXPECT_TRUE(a.impl().slots.empty());
    EXPECT_EQ(err.text(), "Analysis channel a: OLIVIA modem: no such variant\n");
}

// A channel with a CW and a PSK31 signal, decoded by fake demodulators.
TEST(AnalyzerAuto, ClassifiedTracksGetDecodersWithReplayInOrder) {
    Channel c;
    Analyzer a(c.config);
    dsp_kit::Samples x = dsp_kit::silence(1.5);
    dsp_kit::mix_in(x, dsp_kit::cw("CQ CQ DE DL1ABC DL1ABC K", 20, 700), x.size());
    dsp_kit::mix_in(x, dsp_kit::psk(dsp_kit::random_bits(250, 1), 31.25, 1300), 18000);
    x = dsp_kit::add_noise(x, 10, 4, 0.25);
    play(a, x);
    auto ev = c.sink->events();
    std::vector<std::string> cw, psk;
    for (const auto& e : ev) {
        auto line = std::string(event_kind_name(e.kind)) + " " + mode_name(e.mode);
        if (std::abs(e.audio_hz - 700) < 30) cw.push_back(line);
        if (std::abs(e.audio_hz - 1300) < 30) psk.push_back(line);
        if (e.kind == EventKind::decoder_started) {
            EXPECT_EQ(e.note.rfind("classified track, replaying ", 0), 0u) << e.note;
            EXPECT_EQ(a.impl().tracker.late_tracks.count(e.track), 0u);  // the replay reached the start
        }
        EXPECT_DOUBLE_EQ(e.rf_hz, 7040000 + e.audio_hz);
    }
    ASSERT_GE(cw.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(cw.begin(), cw.begin() + 3),
              (std::vector<std::string>{"detected UNKNOWN", "detected CW", "decoder-started CW"}));
    ASSERT_GE(psk.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(psk.begin(), psk.begin() + 3),
              (std::vector<std::string>{"detected UNKNOWN", "detected PSK31", "decoder-started PSK31"}));
    std::lock_guard g(c.log->lock);
    EXPECT_EQ(c.log->made.size(), 2u);
}

SignalTrack classified(std::uint32_t id, SignalMode mode, double hz, double width) {
    SignalTrack t;
    t.id = id;
    t.mode = mode;
    t.audio_hz = hz;
    t.bandwidth_hz = width;
    return t;
}

// A signal is often seen first by another track than the one classified: a picture's header
// tones apart from the picture, a keyed signal's first letters as a track that gave way to
// another. The decoder's replay begins where the signal was first seen at the classified
// track's frequencies (SSTV: a whole header before it), by tracks that ran into it, within
// the 8 s of audio the channel keeps.
TEST(AnalyzerAuto, AReplayReachesBackToTheSignalsFirstSighting) {
    struct Seen {
        double hz, width, first, last;
        bool lost;  // gone before the classification, or still a track
    };
    struct Case {
        const char* name;
        SignalMode mode;
        std::vector<Seen> before;
        double from;  // where the replay should begin
    };
    // The classified track: 1900 Hz, 60 Hz wide, first seen at 1006.5.
    const std::vector<Case> cases = {
        {"no earlier track", SignalMode::PSK31, {}, 1006.5 - 0.7},
        {"an earlier track that ran into it",
         SignalMode::PSK31,
         {{1900, 50, 1003.0, 1006.0, false}},
         1003.0 - 0.7},
        {"the same, gone before",
         SignalMode::PSK31,
         {{1905, 50, 1003.0, 1006.0, true}},
         1003.0 - 0.7},
        {"a chain of two",
         SignalMode::PSK31,
         {{1900, 40, 1004.0, 1006.2, true}, {1890, 40, 1003.2, 1004.5, true}},
         1003.2 - 0.7},
        {"another frequency", SignalMode::PSK31, {{1000, 50, 1003.0, 1006.4, false}}, 1006.5 - 0.7},
        {"the same frequency, ended long before",
         SignalMode::PSK31,
         {{1900, 50, 1002.5, 1004.0, true}},
         1006.5 - 0.7},
        {"older than the audio kept", SignalMode::PSK31, {{1900, 50, 995.0, 1006.0, false}}, 0},
        {"a picture's header tone",
         SignalMode::SSTV,
         {{1200, 100, 1005.0, 1006.2, true}},
         1005.0 - 0.7 - 0.91},
    };
    for (const auto& k : cases) {
        Channel c;
        Analyzer a(c.config);
        play(a, dsp_kit::silence(10));  // blocks of 1024 samples from 1000 s on
        auto& impl = a.impl();
        std::uint32_t id = 1;
        for (const auto& s : k.before) {
            SignalTrack t = classified(id++, SignalMode::UNKNOWN, s.hz, s.width);
            t.first_seen = s.first;
            t.last_seen = s.last;
            if (s.lost)
                impl.remember_sighting(t);
            else
                impl.tracks[t.id] = t;
        }
        SignalTrack t = classified(100, k.mode, 1900, 60);
        t.first_seen = 1006.5;
        t.last_seen = 1007.5;
        impl.tracks[t.id] = t;
        impl.attach(t, true);
        ASSERT_EQ(impl.pending_starts.size(), 1u) << k.name;
        const std::string& note = impl.pending_starts[0].second;
        ASSERT_EQ(note.rfind("classified track, replaying ", 0), 0u) << note;
        const double replayed =
            std::stod(note.substr(std::string("classified track, replaying ").size()));
        // The replay ends where the newest block (the one being processed) begins, and begins
        // with the block that holds `from` (up to 1024 samples before it; the note rounds).
        const double end = impl.audio_history.back().time;
        const double from = k.from > 0 ? k.from : impl.audio_history[impl.history_from(sig::history_limit)].time;
        EXPECT_NEAR(replayed, end - from + 0.043, 0.1) << k.name << ": " << note;
        EXPECT_EQ(impl.tracker.late_tracks.count(t.id), k.from > 0 ? 0u : 1u) << k.name;
    }
}

TEST(AnalyzerAuto, CoveredTracksGetNoDecoder) {
    struct Case {
        double second_hz;
        bool gets_decoder;
    };
    // Two PSK31 tracks 60 Hz wide: covered when strictly closer than half the width.
    for (auto [hz, expect] : {Case{1040, true}, Case{1020, false}, Case{1030, true}}) {
        Channel c;
        Analyzer a(c.config);
        auto& impl = a.impl();
        impl.attach(classified(1, SignalMode::PSK31, 1000, 60), false);
        impl.attach(classified(2, SignalMode::PSK31, hz, 60), false);
        EXPECT_EQ(impl.slots.count(2), expect ? 1u : 0u) << hz;
    }
    // An Olivia track inside a fixed Olivia entry's band is the gate's.
    Channel c;
    c.config.selection.olivia = {{"8/250", 1500}};
    Analyzer a(c.config);
    a.impl().attach(classified(1, SignalMode::OLIVIA, 1400, 250), false);
    a.impl().attach(classified(2, SignalMode::OLIVIA, 1700, 250), false);
    EXPECT_EQ(a.impl().slots.count(1), 0u);
    EXPECT_EQ(a.impl().slots.count(2), 1u);
    // Skipped modes, and RTTY while the pair scan runs, get nothing.
    Channel s;
    s.config.selection.skip = {SignalMode::CW};
    s.config.selection.pairs = true;
    Analyzer b(s.config);
    b.impl().attach(classified(1, SignalMode::CW, 800, 20), false);
    b.impl().attach(classified(2, SignalMode::RTTY, 1500, 230), false);
    EXPECT_TRUE(b.impl().slots.empty());
}

TEST(AnalyzerSlots, FixedTextDecodersFollowTheDetectorsTracks) {
    Channel c;
    c.config.selection.auto_modes = false;
    c.config.selection.modes = {SignalMode::CW, SignalMode::PSK31};
    Analyzer a(c.config);
    auto& impl = a.impl();
    Detector::Update u;
    u.started = {classified(5, SignalMode::PSK31, 1200, 40), classified(6, SignalMode::UNKNOWN, 700, 20),
                 classified(7, SignalMode::UNKNOWN, 1800, 20)};
    impl.steer_fixed(u, 10);
    EXPECT_EQ(impl.slots.at(0x80000001u).steered_track, 5u);  // the PSK31 slot takes the PSK31 track
    EXPECT_EQ(impl.slots.at(0x80000000u).steered_track, 6u);  // the CW slot the next one
    EXPECT_DOUBLE_EQ(impl.slots.at(0x80000000u).tuned_hz, 700);
    std::lock_guard g(c.log->lock);
    EXPECT_EQ(c.log->retunes, (std::vector<double>{1200, 700}));  // track 7: no slot left
}

TEST(AnalyzerAuto, MissingDemodulatorIsReportedOncePerMode) {
    testing_support::TempDir dir;
    Channel c;
    c.log->refuse = {SignalMode::CW};
    StderrCapture err(dir.path() / "err");
    Analyzer a(c.config);
    dsp_kit::Samples x = dsp_kit::cw("CQ CQ DE DL1ABC K", 20, 800);
    dsp_kit::mix_in(x, dsp_kit::cw("TEST TEST DE DL2XYZ", 20, 1300), 0);
    play(a, dsp_kit::add_noise(x, 10, 4, 0.25));
    EXPECT_EQ(err.text(), "Analysis channel a: CW modem: no such variant\n");
}

TEST(AnalyzerInput, RingAndQueueLimits) {
    Channel c;
    c.config.pooled = true;
    {
        Analyzer a(c.config);
        EXPECT_EQ(a.impl().ring.size(), 48001u);
    }
    c.config.ring_seconds = 0.25;
    Analyzer small(c.config);
    EXPECT_EQ(small.impl().ring.size(), 3001u);
    // Hold the work so nothing is consumed while we fill the ring.
    std::vector<float> x(10000, 0.0f);
    {
        std::lock_guard hold(small.impl().work_mutex);
        EXPECT_FALSE(small.push(x.data(), 10000, 100));  // 3000 fit
        EXPECT_EQ(small.stats().dropped, 7000u);
        EXPECT_FALSE(small.impl().queue[0].gap);
        EXPECT_FALSE(small.push(x.data(), 10, 101));  // ring full: dropped whole
        EXPECT_EQ(small.stats().dropped, 7010u);
    }
    small.drain();
    EXPECT_TRUE(small.push(x.data(), 10, 102));
    small.drain();
    EXPECT_TRUE(small.impl().work_block.gap);  // the block after the loss says so
    EXPECT_EQ(small.stats().blocks, 2u);
    // A full queue drops a push whole, ring room or not.
    c.config.ring_seconds = 4;
    Analyzer q(c.config);
    {
        std::lock_guard hold(q.impl().work_mutex);
        for (int i = 0; i < 4095; ++i) ASSERT_TRUE(q.push(x.data(), 1, 100 + i));
        EXPECT_FALSE(q.push(x.data(), 5, 5000));
        EXPECT_EQ(q.stats().dropped, 5u);
    }
    q.drain();
    EXPECT_EQ(q.stats().blocks, 4095u);
}

TEST(AnalyzerInput, EmptyPushWithResetMakesTheNextBlockAResetBlock) {
    Channel c;
    c.config.selection.auto_modes = false;
    c.config.selection.modes = {SignalMode::CW};
    Analyzer a(c.config);
    std::vector<float> x(1024, 0.0f);
    EXPECT_TRUE(a.push(x.data(), 0, 100, true));
    EXPECT_EQ(a.stats().blocks, 0u);
    a.push(x.data(), 1024, 100);
    EXPECT_EQ(c.log->resets, 1);
    a.reset();
    a.push(x.data(), 1024, 101);
    EXPECT_EQ(c.log->resets, 2);
}

struct ThrowingSink : EventSink {
    void emit(const ChannelInfo&, const SignalEvent&) override { throw std::runtime_error("disk full"); }
};

TEST(AnalyzerEvents, CompletionReportAndFailingSinks) {
    testing_support::TempDir dir;
    Channel c;
    c.config.usb = false;
    c.config.selection.rtty = "50/850";
    c.config.selection.report = false;
    auto after = std::make_shared<RecordingSink>();
    c.config.sinks = {std::make_shared<ThrowingSink>(), after};
    StderrCapture err(dir.path() / "err");
    Analyzer a(c.config);
    auto& impl = a.impl();
    SignalTrack t;
    t.id = 7;
    t.mode = SignalMode::RTTY;
    t.audio_hz = 1500;
    t.bandwidth_hz = 250;
    t.snr_db = 12;
    SignalEvent spot;
    spot.kind = EventKind::spot;
    impl.complete(spot, t, 50);
    impl.emit(spot);
    SignalEvent text;
    text.kind = EventKind::text;
    text.snr = -3;
    impl.complete(text, t, 50);
    impl.emit(text);
    impl.emit(text);
    EXPECT_EQ(a.stats().events, 2u);  // the spot was not reported
    EXPECT_EQ(err.text(), "Analysis channel a: sink failed: disk full\n");
    ASSERT_EQ(after->events().size(), 2u);
    const auto e = after->events()[0];
    EXPECT_DOUBLE_EQ(e.rf_hz, 7038500);
    EXPECT_EQ(e.variant, "50/850");
    EXPECT_DOUBLE_EQ(e.snr, -3);
    EXPECT_DOUBLE_EQ(spot.snr, 12);
    EXPECT_EQ(e.track, 7u);
    SignalEvent fax;
    fax.lpm = 120;
    fax.ioc = 576;
    t.mode = SignalMode::WEFAX;
    impl.complete(fax, t, 50);
    EXPECT_EQ(fax.variant, "120/576");
}

TEST(AnalyzerEvents, DemodulatorFailureInThePoolIsReportedOnce) {
    testing_support::TempDir dir;
    Channel c;
    c.config.pooled = true;
    c.config.selection.auto_modes = false;
    c.config.selection.modes = {SignalMode::CW};
    c.log->throw_on_process = true;
    StderrCapture err(dir.path() / "err");
    {
        Analyzer a(c.config);
        std::vector<float> x(1024, 0.0f);
        for (int i = 0; i < 20; ++i) a.push(x.data(), x.size(), 100 + i * 1024 / 12000.0);
        a.drain();
        EXPECT_EQ(a.stats().blocks, 20u);
    }
    auto text = err.text();
    EXPECT_NE(text.find("Analysis channel a: CW modem: boom\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("boom"), text.rfind("boom"));
}

TEST(AnalyzerTeardown, DestroyingWhileThePoolWorksIsClean) {
    Channel c;
    c.config.pooled = true;
    c.config.selection.auto_modes = false;
    c.config.selection.modes = {SignalMode::CW, SignalMode::PSK31};
    std::vector<float> x(512, 0.0f);
    for (int round = 0; round < 30; ++round) {
        auto a = std::make_unique<Analyzer>(c.config);
        for (int i = 0; i < 40; ++i) a->push(x.data(), x.size(), 100 + i * 512 / 12000.0);
        a.reset();
    }
    EXPECT_EQ(c.log->alive, 0);
    // Every started decoder was stopped again.
    int started = 0, stopped = 0;
    for (const auto& e : c.sink->events()) {
        started += e.kind == EventKind::decoder_started;
        stopped += e.kind == EventKind::decoder_stopped;
    }
    EXPECT_EQ(started, stopped);
}

TEST(AnalyzerEvents, FlushEndsPendingLinesAndRefreshesTheSnapshot) {
    Channel c;
    c.config.selection.auto_modes = false;
    c.config.selection.modes = {SignalMode::CW};
    c.log->text_per_block = "AB";
    Analyzer a(c.config);
    a.flush();
    EXPECT_TRUE(c.sink->events().empty());
    std::vector<float> x(1024, 0.0f);
    for (int i = 0; i < 3; ++i) a.push(x.data(), x.size(), 100 + i * 1024 / 12000.0);
    a.flush();
    bool text = false;
    for (const auto& e : c.sink->events())
        if (e.kind == EventKind::text) {
            text = true;
            EXPECT_EQ(e.text, "ABABAB");
        }
    EXPECT_TRUE(text);
    ASSERT_EQ(a.snapshot().size(), 1u);
    EXPECT_EQ(a.snapshot()[0].id, 0x80000000u);
}

TEST(AnalyzerEvents, AStopDeliversThePartialLineBeforeTheDecoderStops) {
    // A live channel is never flushed: ending it must still deliver what was decoded.
    Channel c;
    c.config.selection.auto_modes = false;
    c.config.selection.modes = {SignalMode::CW};
    c.log->text_per_block = "AB";
    {
        Analyzer a(c.config);
        std::vector<float> x(1024, 0.0f);
        for (int i = 0; i < 3; ++i) a.push(x.data(), x.size(), 100 + i * 1024 / 12000.0);
    }
    const auto events = c.sink->events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].kind, EventKind::text);
    EXPECT_EQ(events[events.size() - 2].text, "ABABAB");
    EXPECT_EQ(events.back().kind, EventKind::decoder_stopped);
    EXPECT_EQ(events.back().chars, 6u);
}

TEST(AnalyzerEvents, TheEndOfARecordingDeliversTheWeatherFaxPicture) {
    // A chart ended by its stop tone (the file is written on the picture thread) and one
    // the recording cuts off: both pictures and their stops reach the sinks at the flush.
    for (double stop_seconds : {5.0, 0.0}) {
        SCOPED_TRACE(stop_seconds);
        testing_support::TempDir dir;
        auto sink = std::make_shared<RecordingSink>();
        Analyzer::Config config;
        config.id = "fax";
        config.dial_hz = 8680100;
        config.pooled = false;
        config.blocking = true;
        config.sinks = {sink};
        config.pictures = dir.path().string();
        config.selection.auto_modes = false;
        config.selection.modes = {SignalMode::WEFAX};
        dsp_kit::FaxChart chart;
        chart.picture = dsp_kit::fax_test_picture(60, 1810, 3);
        chart.stop_seconds = stop_seconds;
        dsp_kit::Samples audio = dsp_kit::silence(1);
        dsp_kit::mix_in(audio, dsp_kit::fax_chart(chart), audio.size());
        audio = dsp_kit::add_noise(audio, 20, 11, 0.5);
        Analyzer a(config);
        play(a, audio);
        a.flush();
        std::vector<std::string> seen;
        for (const auto& e : sink->events())
            if (e.kind == EventKind::wefax_image || e.kind == EventKind::wefax_stop) {
                seen.push_back(event_kind_name(e.kind));
                if (e.kind == EventKind::wefax_image) { EXPECT_TRUE(std::filesystem::exists(e.text)) << e.text; }
            }
        EXPECT_EQ(seen, (std::vector<std::string>{"wefax-image", "wefax-stop"}));
    }
}

// An automatic channel with the real demodulators, collecting its events.
struct AutoChannel : Channel {
    testing_support::TempDir dir;
    AutoChannel() {
        config.modem_factory = nullptr;
        config.pictures = dir.path().string();
    }
    std::vector<SignalEvent> run(const dsp_kit::Samples& audio) {
        {
            Analyzer a(config);
            play(a, audio);
            a.flush();
        }
        return sink->events();
    }
};

std::vector<SignalEvent> of_kind(const std::vector<SignalEvent>& events, EventKind kind) {
    std::vector<SignalEvent> out;
    for (const auto& e : events)
        if (e.kind == kind) out.push_back(e);
    return out;
}

dsp_kit::Samples fax_audio(const std::vector<std::vector<float>>& picture, double stop_seconds = 5) {
    dsp_kit::FaxChart chart;
    chart.picture = picture;
    chart.stop_seconds = stop_seconds;
    dsp_kit::Samples audio = dsp_kit::silence(1);
    dsp_kit::mix_in(audio, dsp_kit::fax_chart(chart), audio.size());
    return audio;
}

TEST(AnalyzerPictures, AFaxTrackOutlastsTheBlankStretchesOfItsChart) {
    // 15 s of white paper is one steady tone at the top of the band: the track was lost part-
    // way through the chart and the decoder stopped without its picture.
    auto picture = dsp_kit::fax_test_picture(90, 1810, 3);
    for (int l = 30; l < 60; ++l) std::fill(picture[l].begin(), picture[l].end(), 1.0f);
    AutoChannel c;
    const auto events = c.run(dsp_kit::add_noise(fax_audio(picture), 15, 3, 0.5));
    const auto images = of_kind(events, EventKind::wefax_image);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_GE(images[0].lines, 85);
    EXPECT_TRUE(std::filesystem::exists(images[0].text));
    for (const auto& e : of_kind(events, EventKind::lost)) EXPECT_NE(e.mode, SignalMode::WEFAX) << e.time - 1000;
}

TEST(AnalyzerPictures, AFaxWhoseSignalGoesSavesTheLinesItHas) {
    // The transmission breaks off after 40 of its 90 lines and the band falls silent: the
    // track is lost, and the decoder stopped with it wrote nothing. Now it writes what it
    // received and says how many lines.
    auto audio = fax_audio(dsp_kit::fax_test_picture(90, 1810, 4), 0);
    audio.resize(std::size_t((1 + 5 + 10 + 20) * 12000));
    audio = dsp_kit::add_noise(audio, 15, 5, 0.5);
    dsp_kit::mix_in(audio, dsp_kit::silence(20), audio.size());
    AutoChannel c;
    const auto events = c.run(audio);
    const auto images = of_kind(events, EventKind::wefax_image);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_NEAR(images[0].lines, 40, 2);
    EXPECT_TRUE(std::filesystem::exists(images[0].text));
    std::vector<std::string> order;
    for (const auto& e : events)
        if (e.mode == SignalMode::WEFAX && (e.kind == EventKind::wefax_image || e.kind == EventKind::wefax_stop ||
                                            e.kind == EventKind::lost || e.kind == EventKind::decoder_stopped))
            order.push_back(event_kind_name(e.kind));
    EXPECT_EQ(order, (std::vector<std::string>{"wefax-image", "wefax-stop", "lost", "decoder-stopped"}));
    EXPECT_EQ(of_kind(events, EventKind::wefax_stop).back().lines, images[0].lines);
}

TEST(AnalyzerPictures, AFaxTrackEndsWithItsSignalInNoise) {
    // The transmission breaks off without a stop tone and the noise goes on: the noise's
    // ridges in the band kept the track (whose level had followed them down), which held the
    // band for itself, and the picture came only at the receiver's minute of lost signal.
    auto audio = fax_audio(dsp_kit::fax_test_picture(90, 1810, 4), 0);
    const double ends = 1 + 5 + 10 + 20;
    audio.resize(std::size_t(ends * 12000));
    audio.resize(std::size_t((ends + 40) * 12000), 0.0f);
    audio = dsp_kit::add_noise(audio, 15, 5, 0.5);
    AutoChannel c;
    const auto events = c.run(audio);
    const auto images = of_kind(events, EventKind::wefax_image);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_NEAR(images[0].lines, 40, 2);
    std::vector<double> lost;
    for (const auto& e : of_kind(events, EventKind::lost))
        if (e.mode == SignalMode::WEFAX) lost.push_back(e.time - 1000);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_LT(lost[0], ends + 15) << lost[0];
    EXPECT_LE(images[0].time, events.back().time);
}

TEST(AnalyzerPictures, PictureSignalsStartNoTextDecoder) {
    // Their sync pulses passed for CW, their black and white for 850 Hz RTTY, their colour
    // bars for an Olivia comb: "MDUMDMMM" came out of an SSTV picture.
    auto sstv = [](const char* name) {
        for (const auto& f : SstvModem::formats())
            if (std::string(f.name) == name) {
                dsp_kit::Samples audio = dsp_kit::silence(1);
                dsp_kit::mix_in(audio, dsp_kit::sstv_vis(f.vis), audio.size());
                dsp_kit::mix_in(audio, dsp_kit::sstv_picture(f.family, f.width, f.lines, f.scan_ms,
                                                             dsp_kit::sstv_test_card(f.width, f.lines)),
                                audio.size());
                dsp_kit::mix_in(audio, dsp_kit::silence(3), audio.size());
                return audio;
            }
        return dsp_kit::Samples{};
    };
    struct Case {
        const char* name;
        dsp_kit::Samples audio;
        double snr;
        SignalMode mode;
    };
    const std::vector<Case> cases = {
        {"fax chart", fax_audio(dsp_kit::fax_test_picture(90, 1810, 3)), 10, SignalMode::WEFAX},
        {"SSTV M1", sstv("M1"), 15, SignalMode::SSTV},
        {"SSTV S1", sstv("S1"), 15, SignalMode::SSTV},
        {"SSTV PD90", sstv("PD90"), 30, SignalMode::SSTV},
    };
    for (const auto& k : cases) {
        AutoChannel c;
        const auto events = c.run(dsp_kit::add_noise(k.audio, k.snr, 3, 0.5));
        for (const auto& e : of_kind(events, EventKind::text)) ADD_FAILURE() << k.name << ": " << e.text;
        // One picture decoder; a text decoder that a piece of the picture got before the
        // picture was classified stops when it is.
        std::vector<SignalEvent> pictures;
        std::map<std::uint32_t, double> text_started;
        for (const auto& e : events) {
            if (e.kind == EventKind::decoder_started && e.mode == k.mode) pictures.push_back(e);
            else if (e.kind == EventKind::decoder_started) text_started[e.track] = e.time;
            if (e.kind == EventKind::decoder_stopped && text_started.count(e.track) && !pictures.empty()) {
                EXPECT_LE(e.time, pictures[0].time + 0.2) << k.name;
            }
            if (e.kind == EventKind::decoder_stopped) text_started.erase(e.track);
        }
        ASSERT_EQ(pictures.size(), 1u) << k.name;
        EXPECT_TRUE(text_started.empty()) << k.name;
        EXPECT_EQ(of_kind(events, EventKind::wefax_image).size(), 1u) << k.name;
    }
}

const std::string kRttyQso =
    "VE3KRP DE HJ3IZ HJ3IZ GM OM TNX FER CALL UR RST 599 599 QTH BOGOTA NAME JOSE QRM HR. BTU ANT DIPOLE "
    "RIG 100 W WX 18 C VE3KRP DE HJ3IZ K";

// A minimodem transmission between 1.5 s of noise before and 3 s after, at `snr`, with
// `extra` (a steady carrier, say) added.
dsp_kit::Samples rtty_on_air(const dsp_kit::Samples& keyed, double snr, std::uint32_t seed,
                             const dsp_kit::Samples& extra = {}) {
    dsp_kit::Samples x = dsp_kit::silence(1.5);
    dsp_kit::mix_in(x, keyed, x.size());
    dsp_kit::mix_in(x, dsp_kit::silence(3), x.size());
    dsp_kit::mix_in(x, extra, 0);
    return dsp_kit::add_noise(x, snr, seed, dsp_kit::mean_power(keyed));
}

std::string joined_text(const std::vector<SignalEvent>& events) {
    std::string out;
    for (const auto& e : of_kind(events, EventKind::text)) out += (out.empty() ? "" : " ") + e.text;
    return out;
}

// A strong 850 Hz station with a steady carrier 120 Hz above its mark tone: while the
// station sends one tone the carrier is the nearest thing to the track's centre, and it
// used to walk the track 50 Hz off the tones and back, each move a retune that cost
// characters ("JOSE QRM HR. BTU" lost). The track stays on the station and one decoder
// reads it all.
TEST(AnalyzerAuto, AWideShiftStationKeepsItsTrackBesideASteadyCarrier) {
    const auto keyed = testing_support::minimodem_rtty(kRttyQso, 50, 850);
    const auto spur = dsp_kit::carrier(1075 + 120, double(keyed.size()) / 12000 + 4.5, 0.15);
    for (std::uint32_t seed : {1u, 2u}) {
        AutoChannel c;
        const auto events = c.run(rtty_on_air(keyed, 12, seed, spur));
        const auto started = of_kind(events, EventKind::decoder_started);
        ASSERT_EQ(started.size(), 1u) << seed;
        EXPECT_EQ(started[0].mode, SignalMode::RTTY);
        EXPECT_LE(dsp_kit::char_error_rate(kRttyQso, joined_text(events)), 0.01) << seed << ": " << joined_text(events);
        for (const auto& e : of_kind(events, EventKind::text)) EXPECT_NEAR(e.audio_hz, 1500, 10) << e.text;
    }
}

// The detector's guess at a teleprinter's speed is often a neighbour (45.45 for 50 Bd); the
// decoder's bank finds the right one. The line saying the decoder started names the
// speed the bank found, as the text lines after it do; a line before the bank has found it
// (the signal detected) names none.
TEST(AnalyzerAuto, TheRttyDecoderStartsUnderTheSpeedItsBankFound) {
    struct Case {
        double baud, shift;
        std::string variant;
    };
    for (const Case& k : {Case{50, 850, "50/850"}, Case{50, 450, "50/450"}, Case{45.45, 170, "45.45/170"}}) {
        const auto keyed = testing_support::minimodem_rtty(kRttyQso.substr(0, 60), k.baud, k.shift);
        for (std::uint32_t seed = 1; seed <= 8; ++seed) {  // 0, 4, 8 and 12 dB
            AutoChannel c;
            const auto events = c.run(rtty_on_air(keyed, double(seed % 4) * 4, seed));
            const auto started = of_kind(events, EventKind::decoder_started);
            ASSERT_EQ(started.size(), 1u) << k.variant << " seed " << seed;
            EXPECT_EQ(started[0].variant, k.variant) << "seed " << seed;
            for (const auto& e : of_kind(events, EventKind::text)) {
                EXPECT_EQ(e.variant, k.variant) << e.text;
                EXPECT_GE(e.time, started[0].time);
            }
            for (const auto& e : events)
                if (e.mode == SignalMode::RTTY && !e.variant.empty()) {
                    EXPECT_EQ(e.variant, k.variant) << event_kind_name(e.kind) << " seed " << seed;
                }
        }
    }
}

const std::string kCwQso = "CQ CQ DE HJ3IZ HJ3IZ K VE3KRP DE HJ3IZ UR 599 599 NAME JOSE BTU VE3KRP DE HJ3IZ K";

// What an automatic channel makes of kCwQso keyed at `wpm` by a hand of `jitter`, 1.5 s into
// noise at `snr`.
std::vector<SignalEvent> fast_cw(double wpm, double jitter, double snr, std::uint32_t seed, std::uint32_t noise_seed) {
    const auto clean = dsp_kit::cw(kCwQso, wpm, 800, 1.5, 3, jitter, seed);
    AutoChannel c;
    return c.run(dsp_kit::add_noise(clean, snr, noise_seed, dsp_kit::mean_power(clean)));
}

// Fast CW from its first letter: the decoder learns the dot length on the replayed start
// before it reads it (at 35 WPM it began "FQ" for "CQ"), and a floor learnt while the key
// is going no longer holds the key up for seconds (the first 10 s of text were lost); the
// letter a decoder still holds when the replayed start ends is not read twice ("CCQ").
TEST(AnalyzerAuto, FastCwIsReadFromItsFirstLetter) {
    for (double wpm : {15.0, 20.0, 25.0, 30.0, 35.0, 40.0})
        for (std::uint32_t seed = 1; seed <= 4; ++seed) {
            const std::string got = joined_text(fast_cw(wpm, 0.05, seed % 2 ? 0 : 6, seed, seed * 7919u + 3u));
            EXPECT_EQ(got.rfind("CQ CQ DE HJ3IZ", 0), 0u) << wpm << " WPM seed " << seed << ": " << got;
        }
}

// Code practice: characters at 18 WPM spaced as 4 or 5 WPM overall, whose word gaps last 3.7
// to 4.8 s. The track was lost in every word gap and each new one began a line and a decoder
// that learnt the spacing again ("C Q", calls missed); a replayed start showed the line no
// quiet between characters, and it ended in the first word gap. One track, one line.
TEST(AnalyzerAuto, SlowCodePracticeIsOneTransmission) {
    const std::string text = "CQ CQ DE PY2QRM PY2QRM K";
    for (double overall : {4.0, 5.0})
        for (std::uint32_t seed : {1u, 2u}) {
            dsp_kit::CwStyle style;
            style.jitter = 0.05;
            style.seed = seed;
            style.spacing_wpm = overall;
            const auto clean = dsp_kit::cw(text, 18, 800, 1.5, 3, style);
            AutoChannel c;
            const auto events = c.run(dsp_kit::add_noise(clean, 12, seed * 7919u + 9u, dsp_kit::mean_power(clean)));
            const std::string name = "18 WPM spaced as " + std::to_string(int(overall)) + ", seed " + std::to_string(seed);
            EXPECT_EQ(of_kind(events, EventKind::decoder_started).size(), 1u) << name;
            const auto lines = of_kind(events, EventKind::text);
            ASSERT_EQ(lines.size(), 1u) << name << ": " << joined_text(events);
            EXPECT_EQ(lines[0].text, text) << name;
        }
}

// A first word at slow spacing: its characters passed one by one before the detector held on
// to them, the track was named a word or two later, and the replay began 0.7 s before the
// track was first seen: "TEST DE" came out as "DE" or "ST DE".
TEST(AnalyzerAuto, TheFirstWordAtSlowSpacingIsKept) {
    const std::string text = "TEST DE VK4DOG VK4DOG K";
    for (auto [wpm, overall] : {std::pair{18.0, 5.0}, std::pair{25.0, 12.0}})
        for (std::uint32_t seed : {3u, 4u}) {
            dsp_kit::CwStyle style;
            style.jitter = 0.05;
            style.seed = seed;
            style.spacing_wpm = overall;
            const auto clean = dsp_kit::cw(text, wpm, 800, 1.5, 3, style);
            AutoChannel c;
            const auto events = c.run(dsp_kit::add_noise(clean, 12, seed * 7919u + 9u, dsp_kit::mean_power(clean)));
            EXPECT_EQ(joined_text(events), text) << wpm << " WPM spaced as " << overall << ", seed " << seed;
        }
}

// A station that begins beside one keying for a while already: the replay reached back over
// "keying at its tone" that was the neighbour's key clicks, 20 dB under the neighbour's marks
// but standing over a level taken from the neighbour's long stretch (in a band its text then
// began with a line of E and I). It is replayed and read from its own first letter.
TEST(AnalyzerAuto, AStationBesideOneGoingAlreadyIsReadFromItsOwnStart) {
    const std::string early = "CQ TEST DE I8YY I8YY TEST O1HXE 5NN 432 TU DE I8YY TEST CQ TEST DE I8YY I8YY TEST";
    const std::string late = "TEST A1WA A1WA CQ TEST MB7M 5NN 923 TU DE A1WA TEST";
    struct Case {
        double apart_hz, up_db;  // the neighbour's offset and how much stronger it is
        double wpm[2];
    };
    for (const auto& c : {Case{92, 3, {25, 20}}, Case{120, 0, {28, 18}}, Case{80, 6, {22, 26}}})
        for (std::uint32_t seed : {1u, 2u}) {
            const double hz = 800;
            auto mix = dsp_kit::cw(early, c.wpm[0], hz + c.apart_hz, 0.5, 1, 0.05, seed);
            const auto station = dsp_kit::cw(late, c.wpm[1], hz, 14, 1, 0.05, seed + 10);
            for (auto& v : mix) v *= float(std::pow(10, c.up_db / 20));
            dsp_kit::mix_in(mix, station, 0);
            AutoChannel ch;
            const auto events = ch.run(dsp_kit::add_noise(mix, 16, seed * 7919u + 5u, dsp_kit::mean_power(station)));
            std::string got;
            for (const auto& e : of_kind(events, EventKind::text))
                if (std::abs(e.audio_hz - hz) <= 25) got += (got.empty() ? "" : " ") + e.text;
            const std::string name =
                std::to_string(int(c.apart_hz)) + " Hz under one " + std::to_string(int(c.up_db)) + " dB stronger, seed " +
                std::to_string(seed);
            EXPECT_LE(dsp_kit::char_error_rate(late, got), 0.05) << name << ": " << got;
            // Its decoder's replay begins with the station's first mark (which the audio holds
            // 14 s in), not seconds before it.
            for (const auto& e : of_kind(events, EventKind::decoder_started)) {
                if (std::abs(e.audio_hz - hz) > 25) continue;
                const double replayed = std::stod(e.note.substr(std::string("classified track, replaying ").size()));
                EXPECT_LE(replayed, e.time - 1014 + 1.1) << name << ": " << e.note;
            }
        }
}

// A steady carrier 20-50 Hz from a Morse station and 13 dB under it: the ridge of the two
// put the track between them, or the carrier's own track was named with the station's keying,
// and the station was never named or not read. It is read.
TEST(AnalyzerAuto, AMorseStationBesideASteadyCarrierIsRead) {
    const std::string text = "CQ CQ DE PY2QRM PY2QRM K";
    for (double off : {-50.0, -30.0, 20.0, 30.0, 40.0, 50.0})
        for (std::uint32_t seed : {3u, 4u}) {
            const double db = -13;
            auto x = dsp_kit::cw(text, 18 + 2 * seed, 800, 1.5, 2, 0.05, seed);
            dsp_kit::mix_in(x, dsp_kit::carrier(800 + off, double(x.size()) / 12000, std::pow(10, db / 20)), 0);
            AutoChannel ch;
            const auto events = ch.run(dsp_kit::add_noise(x, 10, 77 + seed, 0.5));
            std::string got;
            for (const auto& e : of_kind(events, EventKind::text))
                if (std::abs(e.audio_hz - 800) <= 25) got += (got.empty() ? "" : " ") + e.text;
            EXPECT_LE(dsp_kit::char_error_rate(text, got), 0.05)
                << "a carrier " << off << " Hz off, " << db << " dB, seed " << seed << ": " << got;
        }
}

// A picture's sharp black-to-white steps throw FM sidebands up to 600 Hz over its white
// tone; pieces of them were taken for Olivia (or CW) and given text decoders while the
// picture came in. Now nothing but the picture's own decoder starts.
TEST(AnalyzerPictures, APicturesSidebandsStartNoTextDecoder) {
    for (const auto& f : SstvModem::formats()) {
        if (std::string(f.name) != "PD90") continue;
        std::vector<unsigned char> checker;
        for (int y = 0; y < f.lines; ++y)
            for (int x = 0; x < f.width; ++x)
                for (int c = 0; c < 3; ++c) checker.push_back(((x / 8 + y / 8) % 2) ? 255 : 0);
        dsp_kit::Samples audio = dsp_kit::silence(1);
        dsp_kit::mix_in(audio, dsp_kit::sstv_vis(f.vis), audio.size());
        dsp_kit::mix_in(audio, dsp_kit::sstv_picture(f.family, f.width, f.lines, f.scan_ms, checker), audio.size());
        dsp_kit::mix_in(audio, dsp_kit::silence(3), audio.size());
        for (std::uint32_t seed : {1u, 2u, 3u}) {
            AutoChannel c;
            const auto events = c.run(dsp_kit::add_noise(audio, 20, seed, dsp_kit::mean_power(audio)));
            EXPECT_EQ(joined_text(events), "") << seed;
            std::vector<std::string> started;
            for (const auto& e : of_kind(events, EventKind::decoder_started)) started.push_back(mode_name(e.mode));
            EXPECT_EQ(started, std::vector<std::string>{"SSTV"}) << seed;
        }
    }
}

// A PSK63 station opening with seconds of idle reversals shows two tones half its rate
// either side of its carrier; the upper one, a track of its own, was taken for Olivia 4/125
// beside the PSK63 decoder. It is a piece of the station and gets no decoder.
TEST(AnalyzerAuto, APskIdlesTonesAreNoStationOfTheirOwn) {
    std::vector<int> bits(std::size_t(5 * 62.5), 0);
    const auto text = testing_support::psk_bits(kRttyQso.substr(0, 40));
    bits.insert(bits.end(), text.begin(), text.end());
    const auto clean = dsp_kit::psk(bits, 62.5, 1000);
    dsp_kit::Samples x = dsp_kit::silence(1.5);
    dsp_kit::mix_in(x, clean, x.size());
    dsp_kit::mix_in(x, dsp_kit::silence(2), x.size());
    for (std::uint32_t seed = 1; seed <= 8; ++seed) {
        AutoChannel c;
        const auto events = c.run(dsp_kit::add_noise(x, seed % 2 ? -8 : -7, seed * 7919u + 3u, dsp_kit::mean_power(clean)));
        std::vector<std::string> started;
        for (const auto& e : of_kind(events, EventKind::decoder_started)) started.push_back(mode_name(e.mode));
        EXPECT_EQ(started, std::vector<std::string>{"PSK63"}) << "seed " << seed;
    }
}

// At 35 to 40 WPM the dots key at about 31 a second, where PSK31 has its keying line, and
// their measured length (a hand's uneven dots, 12 % here) reads over 40 WPM: the
// track stayed unclassified for 10 to 30 s and its start went unread. Named CW within
// seconds of signal time, it is read from its first words.
TEST(AnalyzerAuto, FastCwIsNamedWithinSecondsOfItsStart) {
    for (double wpm : {40.0, 44.0})
        for (std::uint32_t seed = 1; seed <= 4; ++seed) {
            const auto events = fast_cw(wpm, 0.12, -2 + double(seed % 2) * 4, seed, seed * 7919u + 5u);
            const auto started = of_kind(events, EventKind::decoder_started);
            ASSERT_EQ(started.size(), 1u) << wpm << " WPM seed " << seed;
            EXPECT_EQ(started[0].mode, SignalMode::CW);
            EXPECT_LE(started[0].time - 1000, 1.5 + 4) << wpm << " WPM seed " << seed;
            EXPECT_NE(joined_text(events).find("DE HJ3IZ"), std::string::npos) << joined_text(events);
        }
}

// A steady carrier (the receivers' stand-in sends one) carries no symbols: no text mode
// may read it. Its clean tone, 1250 Hz from the Olivia window's decoders, was read as
// Olivia text all day. The known windows with their fixed Olivia decoders and the fixed
// text decoders each hear carriers clean, drifting slowly and in noise: no text, no spot.
TEST(AnalyzerAuto, ACarrierGivesNoText) {
    struct Tone {
        double hz, drift, snr;  // snr above 90: no noise
    };
    auto carrier = [](const Tone& t) {
        dsp_kit::Samples x(std::size_t(12000 * 20));
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double s = double(i) / 12000;
            x[i] = float(0.5 * std::cos(2 * M_PI * (t.hz * s + t.drift * s * s / 2)));
        }
        return t.snr < 90 ? dsp_kit::add_noise(x, t.snr, 23) : x;
    };
    auto no_text = [](const std::vector<SignalEvent>& events, const std::string& what) {
        for (const auto& e : events)
            EXPECT_TRUE(e.kind != EventKind::text && e.kind != EventKind::spot)
                << what << ": " << event_kind_name(e.kind) << " " << mode_name(e.mode) << " \"" << e.text << "\"";
    };
    const Tone tones[] = {{3250, 0, 99}, {2010, 0, 99}, {1000, 0, 99}, {2990, 0.3, 99}, {1010, 0, 20}};
    for (const char* id : {"olw20", "psk20", "dig30"}) {
        const auto channel = analysis_channel(*known_channel(id));
        ASSERT_FALSE(channel.selection.olivia.empty()) << id;
        for (const Tone& t : tones) {
            AutoChannel c;
            c.config.bandwidth_hz = channel.bandwidth;
            c.config.selection = channel.selection;
            no_text(c.run(carrier(t)), std::string(id) + " " + std::to_string(t.hz) + " Hz");
        }
    }
    for (SignalMode mode : {SignalMode::CW, SignalMode::PSK31, SignalMode::PSK63, SignalMode::RTTY})
        for (const Tone& t : {Tone{1500, 0, 99}, Tone{1500, 0.3, 15}}) {
            AutoChannel c;
            c.config.selection.auto_modes = false;
            c.config.selection.modes = {mode};
            no_text(c.run(carrier(t)), std::string(mode_name(mode)) + " " + std::to_string(t.snr) + " dB");
        }
}

// The same windows' gated Olivia decoders still read an Olivia transmission in noise.
TEST(AnalyzerSlots, TheKnownWindowsOliviaDecodersReadOlivia) {
    struct Case {
        const char* window;
        int tones, bandwidth;
        double hz;
    };
    const std::string text = "CQ CQ DE Q1ABC Q1ABC PSE K 73";  // 30 characters
    for (const Case& k : {Case{"olw20", 32, 1000, 1000}, Case{"psk20", 8, 250, 3000}, Case{"dig30", 16, 1000, 3000}}) {
        const auto channel = analysis_channel(*known_channel(k.window));
        const int v = std::countr_zero(unsigned(k.tones));
        const std::string sent = text.substr(0, text.size() / std::size_t(v) * std::size_t(v));
        const auto burst = testing_support::olivia_audio(sent, k.tones, k.bandwidth, k.hz);
        dsp_kit::Samples x = dsp_kit::silence(3);
        dsp_kit::mix_in(x, burst, x.size());
        dsp_kit::mix_in(x, dsp_kit::silence(4), x.size());
        AutoChannel c;
        c.config.bandwidth_hz = channel.bandwidth;
        c.config.selection = channel.selection;
        const auto events = c.run(dsp_kit::add_noise(x, 0, 29, dsp_kit::mean_power(burst)));
        EXPECT_LE(dsp_kit::char_error_rate(sent, joined_text(events)), 0.05) << k.window << ": " << joined_text(events);
    }
}

}  // namespace
