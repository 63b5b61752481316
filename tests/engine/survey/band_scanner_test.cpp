// The band scanner: its geometry, the pooled input's drop rules and flush deadline, the
// keying rule on synthetic keying and carriers, the tone search and pairing, and a whole
// synthetic band with RTTY at three shifts, steady carriers and an undecodable diddle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "engine/analysis/analysis_pool.hpp"
#include "engine/survey/band_scanner.hpp"
#include "support/dsp_test_kit.hpp"
#include "support/test_support.hpp"

namespace {

using sig::BandScanner;
using sig::EventKind;
using sig::SignalEvent;
using IQ = dsp_kit::IQ;

struct Collect : sig::EventSink {
    std::mutex mutex;
    std::vector<SignalEvent> events;
    void emit(const sig::ChannelInfo&, const SignalEvent& e) override {
        std::lock_guard lock(mutex);
        events.push_back(e);
    }
    std::vector<SignalEvent> of(EventKind kind) {
        std::lock_guard lock(mutex);
        std::vector<SignalEvent> out;
        for (const auto& e : events)
            if (e.kind == kind) out.push_back(e);
        return out;
    }
};

BandScanner::Config config(double rate, double centre, double low, double high, sig::DecoderBudget* budget) {
    BandScanner::Config c;
    c.id = "band20";
    c.receiver = "test";
    c.centre_hz = centre;
    c.rate = rate;
    c.low_hz = low;
    c.high_hz = high;
    c.budget = budget;
    return c;
}

TEST(BandScannerGeometry, FollowsTheRate) {
    struct Case {
        double rate;
        std::uint64_t N, L, H, per_scan;
    } cases[] = {
        {78125, 8192, 1260, 60, 10},  // a 40 kHz band row of a 10 MS/s capture
        {48000, 4096, 1024, 73, 12},
        {12000, 1024, 1024, 73, 12},
        {234375, 32768, 1680, 45, 7},
    };
    sig::DecoderBudget budget(8, false);
    for (const auto& c : cases) {
        BandScanner scanner(config(c.rate, 14.175e6, 14.16e6, 14.19e6, &budget));
        const auto g = scanner.geometry();
        EXPECT_EQ(g.fft_size, c.N) << c.rate;
        EXPECT_EQ(g.hop, c.N / 2);
        EXPECT_DOUBLE_EQ(g.bin_hz, c.rate / double(c.N));
        EXPECT_DOUBLE_EQ(scanner.bin_hz(), g.bin_hz);
        EXPECT_EQ(g.slice, c.L) << c.rate;
        EXPECT_NEAR(g.slice_rate, 12000, 40);
        EXPECT_DOUBLE_EQ(g.ratio, 12000 / g.slice_rate);
        EXPECT_EQ(g.history, c.H) << c.rate;
        EXPECT_EQ(g.frames_per_scan, c.per_scan) << c.rate;
        EXPECT_EQ(g.ring, 2u);  // synchronous
        EXPECT_EQ(scanner.channel().channel, "band20");
        EXPECT_DOUBLE_EQ(scanner.channel().dial_hz, 14.175e6 - c.rate / 2);
        EXPECT_TRUE(scanner.snapshot().empty());
    }
    BandScanner s48(config(48000, 14.175e6, 14.16e6, 14.19e6, &budget));
    const auto g = s48.geometry();
    EXPECT_DOUBLE_EQ(g.edge_hz, 14.151e6);
    EXPECT_EQ(g.scan_low, 768);
    EXPECT_EQ(g.scan_high, 3328);
    EXPECT_EQ(g.stored_low, 254);
    EXPECT_EQ(g.stored_high, 3842);
    auto bad = config(0, 14.175e6, 14.16e6, 14.19e6, &budget);
    try {
        BandScanner none(bad);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Band scanner band20: no sample rate");
    }
}

TEST(FskKeying, AcceptsKeyingAndRejectsSteadyCarriers) {
    const double rate = 1500;
    std::mt19937 gen(3);
    std::vector<int> bits(91);
    for (auto& b : bits) b = int(gen() & 1);
    IQ keyed = dsp_kit::iq_fsk(bits, 45.45, 170, 0, rate);
    dsp_kit::iq_add_noise(keyed, 0.01, 1);
    const auto a = sig::fsk_alternation(keyed.data(), keyed.size(), rate, 0, 170);
    EXPECT_EQ(sig::judge_keying(a, 170), sig::KeyingVerdict::accepted);
    EXPECT_LT(a.correlation, 0);
    EXPECT_NEAR(a.low_offset_hz, -85, 3);
    EXPECT_NEAR(a.high_offset_hz, 85, 3);
    EXPECT_NEAR(a.baud, 45.45, 0.5);

    IQ two = dsp_kit::iq_tone(-85, 2, rate);
    dsp_kit::iq_mix_in(two, dsp_kit::iq_tone(85, 2, rate));
    dsp_kit::iq_add_noise(two, 0.01, 2);
    EXPECT_EQ(sig::judge_keying(sig::fsk_alternation(two.data(), two.size(), rate, 0, 170), 170),
              sig::KeyingVerdict::rejected);
    IQ one = dsp_kit::iq_tone(-85, 2, rate);
    dsp_kit::iq_add_noise(one, 0.01, 3);
    EXPECT_EQ(sig::judge_keying(sig::fsk_alternation(one.data(), one.size(), rate, 0, 170), 170),
              sig::KeyingVerdict::rejected);
    // Well keyed but at a grid of no RTTY speed, with few changes: not yet decided.
    sig::FskAlternation few;
    few.overlap = 0.05;
    few.spread = 0.9;
    few.continuity = 1;
    few.shift_error_hz = 2;
    few.transitions = 20;
    few.coherence = 0.45;  // needs 0.5 with 20 changes
    EXPECT_EQ(sig::judge_keying(few, 170), sig::KeyingVerdict::inconclusive);
    few.coherence = 0.5;
    EXPECT_EQ(sig::judge_keying(few, 170), sig::KeyingVerdict::accepted);
    few.shift_error_hz = 25.5;
    EXPECT_EQ(sig::judge_keying(few, 850), sig::KeyingVerdict::accepted);
    EXPECT_EQ(sig::judge_keying(few, 170), sig::KeyingVerdict::rejected);
}

TEST(ToneSearch, PairsAtTheRttyShifts) {
    using sig::SpectrumPeak;
    // Strength ratio seen only from the tone whose turn it is.
    auto pairs = sig::pair_rtty_tones({{1000, 200}, {1170, 10}});
    ASSERT_EQ(pairs.size(), 1u);  // the weak tone's turn takes the strong one
    EXPECT_DOUBLE_EQ(pairs[0].centre_hz, 1085);
    EXPECT_FLOAT_EQ(pairs[0].strength, 10);
    pairs = sig::pair_rtty_tones({{1000, 200}, {1170, 10}, {1450, 30}});
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_DOUBLE_EQ(pairs[0].shift_hz, 450);
    EXPECT_TRUE(sig::pair_rtty_tones({{1000, 20}, {1195, 20}}).empty());
    pairs = sig::pair_rtty_tones({{1000, 20}, {1185, 20}});
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_DOUBLE_EQ(pairs[0].shift_hz, 170);
    pairs = sig::pair_rtty_tones({{1000, 20}, {1450, 20}, {830, 20}});
    ASSERT_GE(pairs.size(), 1u);
    EXPECT_DOUBLE_EQ(pairs[0].shift_hz, 170);

    // Local floors: a tone over a quiet window counts though the band elsewhere is loud.
    std::vector<float> power(2000, 1.0f);
    for (std::size_t i = 1001; i < 2000; ++i) power[i] = 100.0f;  // from the third 5 kHz window on
    power[300] = 10;   // 10x its window's floor
    power[1500] = 500; // 5x its window's floor: below the factor
    const auto tones = sig::find_tones_local(power, 10, 10, 19980, 6, 5000);
    ASSERT_EQ(tones.size(), 1u);
    EXPECT_DOUBLE_EQ(tones[0].hz, 3000);
    EXPECT_FLOAT_EQ(tones[0].strength, 10);
    EXPECT_TRUE(sig::find_tones_local(power, 10, 10, 80, 6, 5000).empty());
}

// Holds every worker of the shared analysis pool inside a task until released, so that
// pooled scanners' work waits.
class PoolStall {
public:
    PoolStall() : pool_(sig::AnalysisPool::shared()), tasks_(pool_.worker_count()) {
        for (auto& t : tasks_) {
            t.run = [](void* c) {
                auto* self = static_cast<PoolStall*>(c);
                ++self->inside_;
                while (!self->release_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return false;
            };
            t.ready = [](void*) { return false; };
            t.context = this;
            pool_.submit(t);
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (inside_.load() < int(tasks_.size()) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~PoolStall() { release(); }
    void release() {
        release_.store(true);
        for (auto& t : tasks_) pool_.forget(t);
    }
    bool stalled() const { return inside_.load() == int(tasks_.size()); }

private:
    sig::AnalysisPool& pool_;
    std::vector<sig::AnalysisPool::Task> tasks_;
    std::atomic<int> inside_{0};
    std::atomic<bool> release_{false};
};

TEST(BandScannerPooled, AFullQueueOrRingDropsAndSaysSo) {
    sig::DecoderBudget budget(8, false);
    auto c = config(48000, 14.175e6, 14.16e6, 14.19e6, &budget);
    c.pooled = true;
    IQ block(48000);
    {
        PoolStall stall;
        ASSERT_TRUE(stall.stalled());
        BandScanner scanner(c);
        EXPECT_EQ(scanner.geometry().ring, 48001u);
        EXPECT_TRUE(scanner.push(block.data(), 0, 1, true));  // a restart request only
        EXPECT_TRUE(scanner.push(block.data(), 40000, 1, false));
        // 8000 places left: the start is queued with the block's time, the rest dropped.
        EXPECT_FALSE(scanner.push(block.data(), 10000, 2, false));
        EXPECT_EQ(scanner.stats().dropped_samples, 2000u);
        EXPECT_FALSE(scanner.push(block.data(), 10, 3, false));  // ring full: nothing queued
        EXPECT_EQ(scanner.stats().dropped_samples, 2010u);
        EXPECT_EQ(scanner.stats().blocks, 0u);
        stall.release();
        scanner.flush();
        EXPECT_EQ(scanner.stats().blocks, 2u);
    }
    {
        PoolStall stall;
        ASSERT_TRUE(stall.stalled());
        c.ring_seconds = 0;  // raised to a quarter second
        BandScanner scanner(c);
        EXPECT_EQ(scanner.geometry().ring, 12001u);
        for (int i = 0; i < 4095; ++i) ASSERT_TRUE(scanner.push(block.data(), 1, 1, false)) << i;
        EXPECT_FALSE(scanner.push(block.data(), 5, 1, false));  // 4095 blocks wait: the whole block goes
        EXPECT_EQ(scanner.stats().dropped_samples, 5u);
        // Flush gives up after 10 s while the pool cannot run the scanner.
        const auto t0 = std::chrono::steady_clock::now();
        scanner.flush();
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_GE(waited, 9.9);
        EXPECT_LT(waited, 20);
        stall.release();
        scanner.flush();
        EXPECT_EQ(scanner.stats().blocks, 4095u);
    }
}

// Several pooled scanners fed from their own threads while others read and change them
// (run under ThreadSanitizer with -DMORLITH_SANITIZE=thread).
TEST(BandScannerPooled, ConcurrentUseIsClean) {
    std::vector<std::unique_ptr<BandScanner>> scanners;
    auto sink = std::make_shared<Collect>();
    for (int i = 0; i < 3; ++i) {
        auto c = config(48000, 14.175e6, 14.16e6, 14.19e6, nullptr);
        c.pooled = true;
        c.sinks = {sink};
        scanners.push_back(std::make_unique<BandScanner>(c));
    }
    IQ band = dsp_kit::iq_rtty("RYRYRY CQ CQ DE DL1ABC DL1ABC K ", 45.45, 170, 2000, 48000, 0.5);
    dsp_kit::iq_add_noise(band, 0.001, 4);
    std::atomic<bool> done{false};
    std::vector<std::thread> feeders;
    for (auto& s : scanners)
        feeders.emplace_back([&, scanner = s.get()] {
            for (std::size_t at = 0; at + 4800 <= band.size(); at += 4800)
                scanner->push(band.data() + at, 4800, 1000 + double(at) / 48000, at == 0);
        });
    std::thread reader([&] {
        while (!done.load()) {
            for (auto& s : scanners) {
                (void)s->snapshot();
                (void)s->stats();
                s->exclude({{14.18e6, 14.181e6}});
            }
            scanners[0]->reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (auto& f : feeders) f.join();
    for (auto& s : scanners) s->flush();
    done.store(true);
    reader.join();
    for (auto& s : scanners) EXPECT_GT(s->stats().blocks, 0u);
    scanners.clear();
}

// A 48 kS/s band (offsets from the stream's centre): RTTY at 170, 450 and 850 Hz shift, a steady carrier pair 170 Hz apart
// and a 45.45-baud diddle that keys like RTTY but carries no characters.
TEST(BandScannerBand, StartsDecodersForEachShiftAndMutesASilentOne) {
    const double rate = 48000, centre = 14.085e6, edge = centre - rate / 2;
    const std::string text = "RYRYRY CQ CQ CQ DE DL1ABC DL1ABC PSE K ";
    std::string sent;
    while (sent.size() < 100) sent += text;
    IQ band;
    dsp_kit::iq_mix_in(band, dsp_kit::iq_rtty(sent, 45.45, 170, -16000, rate, 0.3));
    dsp_kit::iq_mix_in(band, dsp_kit::iq_rtty(sent, 45.45, 450, -6000, rate, 0.3));
    dsp_kit::iq_mix_in(band, dsp_kit::iq_rtty(sent, 45.45, 850, 4000, rate, 0.3));
    const std::size_t n = band.size();
    dsp_kit::iq_mix_in(band, dsp_kit::iq_tone(12000 - 85, double(n) / rate, rate, 0.3));
    dsp_kit::iq_mix_in(band, dsp_kit::iq_tone(12000 + 85, double(n) / rate, rate, 0.3));
    std::vector<int> diddle(std::size_t(double(n) / rate * 45.45));
    for (std::size_t i = 0; i < diddle.size(); ++i) diddle[i] = int(i & 1);
    dsp_kit::iq_mix_in(band, dsp_kit::iq_fsk(diddle, 45.45, 170, 18000, rate, 0.3));
    band.resize(n + std::size_t(3 * rate));  // three quiet seconds after the signals
    dsp_kit::iq_add_noise(band, 0.003, 5);

    sig::DecoderBudget budget(8, false);
    auto sink = std::make_shared<Collect>();
    auto c = config(rate, centre, edge + 1000, edge + rate - 1000, &budget);
    c.sinks = {sink};
    auto scanner = std::make_unique<BandScanner>(c);
    const double t0 = 1.7e9;
    for (std::size_t at = 0; at < band.size(); at += 4800)
        scanner->push(band.data() + at, std::min<std::size_t>(4800, band.size() - at), t0 + double(at) / rate, false);
    scanner->flush();

    auto started = sink->of(EventKind::decoder_started);
    auto near = [&](const SignalEvent& e, double offset) { return std::abs(e.rf_hz - (centre + offset)) < 40; };
    auto count_near = [&](const std::vector<SignalEvent>& list, double offset) {
        return std::count_if(list.begin(), list.end(), [&](const SignalEvent& e) { return near(e, offset); });
    };
    for (double offset : {-16000.0, -6000.0, 4000.0}) {
        EXPECT_EQ(count_near(started, offset), 1) << offset;
        EXPECT_EQ(count_near(sink->of(EventKind::detected), offset), 1) << offset;
    }
    for (const auto& e : started) {
        EXPECT_EQ(e.mode, sig::SignalMode::RTTY);
        EXPECT_EQ(e.note.rfind("tone pair ", 0), 0u) << e.note;
        EXPECT_NE(e.note.find(" kHz, band scan, replaying "), std::string::npos) << e.note;
        EXPECT_EQ(e.track & 0xff000000u, 0x90000000u);
    }
    // The 450 Hz decoder's note names its tones in kHz.
    for (const auto& e : started)
        if (near(e, -6000)) {
            double low = 0, high = 0, replayed = 0;
            ASSERT_EQ(std::sscanf(e.note.c_str(), "tone pair %lf/%lf kHz, band scan, replaying %lf s", &low, &high,
                                  &replayed),
                      3)
                << e.note;
            EXPECT_NEAR(low, (centre - 6000 - 225) / 1000, 0.02) << e.note;
            EXPECT_NEAR(high - low, 0.45, 1e-9) << e.note;
            EXPECT_GT(replayed, 0);
            EXPECT_LE(replayed, 3.1);
        }
    EXPECT_EQ(count_near(started, 12000), 0);  // steady carriers never start one
    EXPECT_GT(scanner->stats().rejected, 0u);

    // Every real decoder's text holds the sent text.
    for (double offset : {-16000.0, -6000.0, 4000.0}) {
        std::string got;
        for (const auto& e : sink->of(EventKind::text))
            if (near(e, offset)) got += e.text + " ";
        EXPECT_NE(got.find("CQ CQ CQ DE DL1ABC DL1ABC"), std::string::npos) << offset << ": " << got;
    }
    // Text events name the speed and shift the decoder locked on.
    for (auto [offset, variant] : {std::pair{-16000.0, "45.45/170"}, {-6000.0, "45.45/450"}, {4000.0, "45.45/850"}})
        for (const auto& e : sink->of(EventKind::text))
            if (near(e, offset)) { EXPECT_EQ(e.variant, variant) << offset; }
    // The diddle's decoder gets no character: it ends 5 s in and its frequency stays muted.
    const auto diddle_started = count_near(started, 18000);
    EXPECT_EQ(diddle_started, 1);
    bool ended_silent = false;
    for (const auto& e : sink->of(EventKind::decoder_stopped))
        if (near(e, 18000)) {
            ended_silent = e.chars == 0 && e.seconds >= 5 && e.seconds < 6.5;
            EXPECT_TRUE(ended_silent) << e.chars << " chars, " << e.seconds << " s";
        }
    EXPECT_TRUE(ended_silent);
    // lost precedes decoder-stopped for each ended decoder.
    EXPECT_EQ(sink->of(EventKind::lost).size(), sink->of(EventKind::decoder_stopped).size());
    const auto st = scanner->stats();
    EXPECT_EQ(st.replays, started.size());
    EXPECT_GT(st.tests, 0u);
    scanner.reset();  // ends the rest
    EXPECT_EQ(sink->of(EventKind::decoder_stopped).size(), started.size());
    EXPECT_EQ(budget.used(), 0);
}

// A 50-baud station beside a 45.45-baud one on the same shift: each decoder's text names
// the speed it locked on, not the neighbouring one its first guess may have been.
TEST(BandScannerBand, TextNamesTheSpeedOfEachStation) {
    const double rate = 48000, centre = 14.085e6, edge = centre - rate / 2;
    const std::string text = "RYRYRY CQ CQ CQ DE DL1ABC DL1ABC PSE K ";
    std::string sent;
    while (sent.size() < 100) sent += text;
    struct Station {
        double baud, offset;
        const char* variant;
    } stations[] = {{50, -9000, "50/170"}, {45.45, 7000, "45.45/170"}};
    IQ band;
    for (const auto& st : stations) dsp_kit::iq_mix_in(band, dsp_kit::iq_rtty(sent, st.baud, 170, st.offset, rate, 0.3));
    band.resize(band.size() + std::size_t(3 * rate));
    dsp_kit::iq_add_noise(band, 0.003, 9);

    sig::DecoderBudget budget(8, false);
    auto sink = std::make_shared<Collect>();
    auto c = config(rate, centre, edge + 1000, edge + rate - 1000, &budget);
    c.sinks = {sink};
    auto scanner = std::make_unique<BandScanner>(c);
    for (std::size_t at = 0; at < band.size(); at += 4800)
        scanner->push(band.data() + at, std::min<std::size_t>(4800, band.size() - at), 1.7e9 + double(at) / rate, false);
    scanner->flush();
    for (const auto& st : stations) {
        SCOPED_TRACE(st.variant);
        std::string got;
        for (const auto& e : sink->of(EventKind::text))
            if (std::abs(e.rf_hz - (centre + st.offset)) < 40) {
                got += e.text + " ";
                EXPECT_EQ(e.variant, st.variant) << e.text;
            }
        EXPECT_NE(got.find("CQ CQ CQ DE DL1ABC DL1ABC"), std::string::npos) << got;
    }
}

}  // namespace

namespace {

// One decoder for three stations, one much stronger than the others (never pre-empted):
// the two left out are reported once a minute.
TEST(BandScannerBand, AFullBudgetReportsTheSignalsLeftOut) {
    const double rate = 48000, centre = 7.05e6;
    std::string sent;
    while (sent.size() < 400) sent += "CQ CQ CQ DE DL1ABC DL1ABC PSE K ";
    IQ band;
    dsp_kit::iq_mix_in(band, dsp_kit::iq_rtty(sent, 45.45, 170, -10000, rate, 0.4));
    dsp_kit::iq_mix_in(band, dsp_kit::iq_rtty(sent, 45.45, 170, 0, rate, 0.12));
    dsp_kit::iq_mix_in(band, dsp_kit::iq_rtty(sent, 45.45, 170, 10000, rate, 0.1));
    band.resize(std::size_t(62 * rate));
    dsp_kit::iq_add_noise(band, 0.2, 6);  // the strong station 10 dB over the noise in 2500 Hz
    sig::DecoderBudget budget(1, false);
    auto sink = std::make_shared<Collect>();
    auto c = config(rate, centre, centre - 23000, centre + 23000, &budget);
    c.sinks = {sink};
    BandScanner scanner(c);
    for (std::size_t at = 0; at < band.size(); at += 4800)
        scanner.push(band.data() + at, 4800, 1.7e9 + double(at) / rate, false);
    const auto started = sink->of(EventKind::decoder_started);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_NEAR(started[0].rf_hz, centre - 10000, 40);
    const auto skipped = sink->of(EventKind::decoder_skipped);
    ASSERT_EQ(skipped.size(), 1u);
    double low = 0, high = 0;
    const char* head = "decoder budget full (1 RTTY decoders running): 2 signals left out in 60 s, the strongest ";
    ASSERT_EQ(skipped[0].text.rfind(head, 0), 0u) << skipped[0].text;
    ASSERT_EQ(std::sscanf(skipped[0].text.c_str() + std::strlen(head), "tone pair %lf/%lf kHz", &low, &high), 2)
        << skipped[0].text;
    EXPECT_NEAR((low + high) / 2 * 1000, centre, 40) << skipped[0].text;
    EXPECT_EQ(skipped[0].track, 0u);
    EXPECT_EQ(skipped[0].mode, sig::SignalMode::RTTY);
    EXPECT_GT(scanner.stats().skipped, 2u);
    EXPECT_EQ(budget.used(), 1);
}

}  // namespace
