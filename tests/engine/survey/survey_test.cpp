// The wideband survey: its emitter extraction geometry, tracks found on a 1.5 MS/s capture
// of five emitters of different kinds (confirmed after five detections, nothing before the
// eighth frame), tracks dropped after two silent seconds, and the declined count when more
// tracks are confirmed than there are decoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "engine/survey/exploiter.hpp"
#include "engine/survey/survey.hpp"
#include "support/dsp_test_kit.hpp"

namespace {

using IQ = dsp_kit::IQ;
using sig::WidebandSurvey;

// At this rate a step of 4096 samples lasts about 2.73 ms, the time unit behind the frame counts
// below.
constexpr double rate = 1.5e6;

// The decimation is the input rate over 12000, rounded: 1.25e6 gives 104.17, so 104, which leaves
// 12019.2 Hz and a resampling ratio of 1.0016. Rates that divide evenly need no resampling. The
// taps are eight per step plus one, as 8 * 125 + 1 = 1001, but the 96 kHz row has 151 where that
// rule would give 65.
TEST(SurveyExtractor, DecimatesAndResamplesToTwelveKilohertz) {
    struct Case {
        double in_rate;
        int decimation, taps;
        bool resamples;
    } cases[] = {{1.5e6, 125, 1001, false}, {1.536e6, 128, 1025, false}, {1.25e6, 104, 833, true}, {96000, 8, 151, false}};
    for (const auto& c : cases) {
        sig::Extractor x(c.in_rate, 0, 12000, 7600);
        EXPECT_EQ(x.decimation(), c.decimation) << c.in_rate;
        EXPECT_EQ(x.tap_count(), c.taps) << c.in_rate;
        EXPECT_EQ(x.resamples(), c.resamples) << c.in_rate;
    }
    EXPECT_NEAR(sig::Extractor(1.25e6, 0, 12000, 7600).ratio(), 1.0016, 1e-4);

    // A tone 200 Hz above the extracted offset is heard at 1700 Hz; one 20 kHz away is not.
    sig::Extractor x(rate, 250000, 12000, 7600);
    // The extracted offset itself is heard at 1500 Hz, so 250200 comes out at 1500 + 200 = 1700
    // Hz.
    IQ in = dsp_kit::iq_tone(250200, 1.0, rate, 0.5);
    dsp_kit::iq_mix_in(in, dsp_kit::iq_tone(270000, 1.0, rate, 0.5));
    std::vector<float> audio;
    std::vector<std::complex<float>> baseband;
    // Feeding in blocks checks that the filter state carries over: 150 blocks of 10000 samples
    // give 80 outputs each, 12000 in all.
    for (std::size_t at = 0; at < in.size(); at += 10000)
        x.process(in.data() + at, std::min<std::size_t>(10000, in.size() - at), audio, &baseband);
    EXPECT_EQ(audio.size(), 12000u);
    EXPECT_EQ(baseband.size(), 12000u);
    // The first 2000 outputs are left out so that the filter's start does not count as power
    // beside the tone.
    dsp_kit::Samples tail(audio.begin() + 2000, audio.end());
    // A complex tone of amplitude 0.5 gives a real tone of amplitude 0.5: power 0.125.
    EXPECT_NEAR(dsp_kit::band_power(tail, 1650, 1750), 0.125, 0.01);
    // The bands on both sides of the tone must stay almost empty, which shows that the emitter 20
    // kHz away was removed and not folded in.
    EXPECT_LT(dsp_kit::band_power(tail, 300, 1600) + dsp_kit::band_power(tail, 1800, 5900), 0.001);

    // Resampling: the first output comes one decimated sample later.
    sig::Extractor plain(1.5e6, 0, 12000, 7600), odd(1.25e6, 0, 12000, 7600);
    IQ ones(1000, {1, 0});
    std::vector<float> a1, a2;
    plain.process(ones.data(), 125, a1, nullptr);
    // 104 inputs make one decimated sample, but the resampler cannot interpolate until it has the
    // next one, so the output appears with the second call.
    odd.process(ones.data(), 104, a2, nullptr);
    EXPECT_EQ(a1.size(), 1u);
    EXPECT_EQ(a2.size(), 0u);
    odd.process(ones.data(), 104, a2, nullptr);
    EXPECT_EQ(a2.size(), 1u);
}

// Five emitters: a carrier, Morse-like keying, RTTY, AM and wideband FM.
struct Capture {
    // The offsets must stay in ascending order, because the test compares them by index with the
    // tracks the survey returns.
    std::vector<double> offsets{-400000, -150000, 100000, 300000, 500000};
    IQ make(double seconds, std::uint32_t seed) const {
        const std::size_t n = std::size_t(seconds * rate);
        IQ x = dsp_kit::iq_tone(offsets[0], seconds, rate, 0.02);
        std::mt19937 gen(seed);
        std::vector<int> keys(std::size_t(seconds * 20) + 1);
        // Three keys of four are always down and only the fourth is random. The first three last
        // 0.15 s, so the emitter is on without a gap through the frames in which its track is
        // confirmed.
        for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = i % 4 != 3 ? 1 : int(gen() & 1);
        dsp_kit::iq_mix_in(x, dsp_kit::iq_keyed(keys, 20, offsets[1], rate, 0.02));
        std::vector<int> bits(std::size_t(seconds * 45.45) + 1);
        for (auto& b : bits) b = int(gen() & 1);
        dsp_kit::iq_mix_in(x, dsp_kit::iq_fsk(bits, 45.45, 170, offsets[2], rate, 0.02));
        dsp_kit::iq_mix_in(x, dsp_kit::iq_am(offsets[3], 0.5, 60, seconds, rate, 0.02));
        dsp_kit::iq_mix_in(x, dsp_kit::iq_fm(offsets[4], 3000, 50, seconds, rate, 0.05));
        // The keyed parts run slightly over: 0.3 s gives 7 keys, or 0.35 s, and 14 bits, or 0.308
        // s. The capture is therefore set back to exactly n samples before the noise goes on.
        x.resize(n);
        dsp_kit::iq_add_noise(x, 0.01, seed);
        return x;
    }
};

TEST(WidebandSurvey, FindsFiveEmittersConfirmsThemAndDropsThemWhenSilent) {
    WidebandSurvey::Config c;
    c.sample_rate = rate;
    c.centre_hz = 14.2e6;
    // Fewer decoders than emitters, so that the survey has to decline confirmed tracks.
    c.max_decoders = 2;
    WidebandSurvey survey(c);
    ASSERT_EQ(survey.frame_length(), 8192);
    Capture capture;
    const IQ signal = capture.make(0.3, 7);
    const double t0 = 1.7e9;
    // The position runs on through the silent part, so the time stamps have no gap and the final
    // sample count can be checked against it.
    std::size_t at = 0;
    bool confirmed_all = false;
    std::uint64_t declined_before = 0;
    for (; at + 4096 <= signal.size(); at += 4096) {
        survey.process(signal.data() + at, 4096, t0 + double(at) / rate);
        const auto tracks = survey.tracks();
        const int frames = survey.frames();
        // Frames of 8192 samples advance by 4096. The first block only half fills a frame, so the
        // block at index k completes frame k.
        ASSERT_EQ(frames, int(at / 4096));
        if (frames < 8) {
            ASSERT_TRUE(tracks.empty()) << "frame " << frames;
            continue;
        }
        const auto n_confirmed = std::count_if(tracks.begin(), tracks.end(), [](const auto& t) { return t.confirmed; });
        // Tracks appear at frame 8 and need five detections, in frames 8 to 12, so none may be
        // confirmed earlier.
        if (frames < 12) {
            EXPECT_EQ(n_confirmed, 0) << "frame " << frames;
        }
        if (frames == 12) {
            ASSERT_EQ(tracks.size(), 5u);
            EXPECT_EQ(n_confirmed, 5);
            for (std::size_t i = 0; i < 5; ++i) {
                EXPECT_NEAR(tracks[i].offset_hz, capture.offsets[i], 1500) << i;
                EXPECT_EQ(tracks[i].detections, 5);
            }
            confirmed_all = true;
            // The count is noted at frame 12 and compared at frame 14: two blocks with three
            // declined tracks each add 6.
            declined_before = survey.stats().declined;
        }
        if (frames == 14) {
            // Two decoders for five confirmed tracks: three declined in each block.
            EXPECT_EQ(survey.stats().declined, declined_before + 6);
            const auto decoding = std::count_if(tracks.begin(), tracks.end(), [](const auto& t) { return t.decoding; });
            EXPECT_EQ(decoding, 2);
        }
    }
    // Guards against a run in which frame 12 never came and the checks inside the loop were
    // skipped.
    ASSERT_TRUE(confirmed_all);
    const auto before = survey.tracks();
    ASSERT_EQ(before.size(), 5u);
    // Silence: each track goes at the first frame more than 2 s after its last detection.
    IQ quiet(4096);
    std::mt19937 gen(9);
    std::size_t gone = 0;
    std::vector<double> last(5);
    for (std::size_t i = 0; i < 5; ++i) last[i] = before[i].last_seen;
    // The limit of 1000 blocks is about 2.73 s, enough for the two-second timeout, and keeps the
    // loop finite if a track stays.
    for (int block = 0; block < 1000 && !survey.tracks().empty(); ++block, at += 4096) {
        // The noise is added onto the buffer, so it is cleared first. Otherwise it would grow from
        // block to block.
        std::fill(quiet.begin(), quiet.end(), std::complex<float>{});
        dsp_kit::iq_add_noise(quiet, 0.01, gen());
        // Comparing the tracks before and after a single block shows exactly which ones this block
        // removed.
        const auto prior = survey.tracks();
        survey.process(quiet.data(), quiet.size(), t0 + double(at) / rate);
        const auto now = survey.tracks();
        const double t = survey.latest_frame();
        for (const auto& p : prior) {
            const bool kept = std::any_of(now.begin(), now.end(), [&](const auto& x) { return x.id == p.id; });
            if (kept) {
                EXPECT_LE(t - p.last_seen, 2.0 + 1e-9) << p.id;
                continue;
            }
            // Noise may raise short-lived tracks of its own, so only the ids known before the
            // silence count towards the five.
            gone += std::any_of(before.begin(), before.end(), [&](const auto& b) { return b.id == p.id; });
            EXPECT_GT(t - p.last_seen, 2.0) << p.id;
            // Tracks are checked once per frame, so one may outlive the two seconds by at most one
            // step, about 2.73 ms.
            EXPECT_LT(t - p.last_seen, 2.0 + 4096 / rate + 1e-6) << p.id;
        }
    }
    EXPECT_EQ(gone, 5u);
    EXPECT_TRUE(survey.tracks().empty());
    EXPECT_TRUE(survey.emitters().empty());
    const auto stats = survey.stats();
    EXPECT_EQ(stats.samples, at);
    EXPECT_EQ(stats.blocks, at / 4096);
}

TEST(WidebandSurvey, EmptyBlocksChangeNothingAndShortBlocksAccumulate) {
    WidebandSurvey::Config c;
    c.sample_rate = rate;
    WidebandSurvey survey(c);
    // A null pointer with length zero must be accepted and not even counted as a block.
    survey.process(nullptr, 0, 1);
    EXPECT_EQ(survey.stats().blocks, 0u);
    IQ x(1024);
    for (int i = 0; i < 8; ++i) {
        // Eight blocks of 1024 make the 8192 samples of one frame, so no frame may be complete
        // before the eighth call. The block counter counts calls, not frames.
        EXPECT_EQ(survey.frames(), 0);
        survey.process(x.data(), x.size(), 1 + i * 1024 / rate);
    }
    EXPECT_EQ(survey.frames(), 1);
    EXPECT_EQ(survey.stats().blocks, 8u);
}

TEST(SurveyExploiter, EventsNameTheVariantTheDecoderLockedOn) {
    // The classifier's first guess of an RTTY speed may be off; the decoder's lock decides
    // the variant of the text, the spots and the survey's own record.
    struct Case {
        double baud, shift;
        std::string variant;
    } cases[] = {{45.45, 170, "45.45/170"}, {50, 850, "50/850"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        // The second of silence puts plain noise ahead of the signal. Mixing at audio.size() then
        // appends the transmission instead of overlaying it.
        dsp_kit::Samples audio = dsp_kit::silence(1);
        dsp_kit::mix_in(audio, dsp_kit::rtty("RYRYRY CQ CQ CQ DE DL1ABC DL1ABC DL1ABC PSE K CQ CQ DE DL1ABC K", c.baud,
                                             c.shift, 1500),
                        audio.size());
        dsp_kit::mix_in(audio, dsp_kit::silence(3), audio.size());  // the line ends
        audio = dsp_kit::add_noise(audio, 10, 3, 0.5);
        sig::Exploiter exploiter(14080000, "");
        std::vector<sig::SignalEvent> events;
        // Pieces of 1200 samples are 0.1 s at 12 kHz, each stamped with its own start time.
        for (std::size_t at = 0; at < audio.size(); at += 1200)
            exploiter.feed(std::vector<float>(audio.begin() + long(at), audio.begin() + long(std::min(audio.size(), at + 1200))),
                           1.7e9 + double(at) / 12000, events);
        bool text = false;
        for (const auto& e : events)
            if (e.kind == sig::EventKind::text || e.kind == sig::EventKind::spot) {
                text = true;
                EXPECT_EQ(e.variant, c.variant) << e.text;
            }
        // Without at least one text or spot, the variant checks in the loop would pass without
        // having run.
        EXPECT_TRUE(text);
        EXPECT_EQ(exploiter.decoded().variant, c.variant);
    }
}

TEST(SurveyExploiter, FinishingDeliversTheLineStillBeingSent) {
    // The recording ends while the station is still sending: the decoder's last characters
    // and the pending line must come out at the stop, not be dropped with the decoder.
    const std::string sent = "RYRYRY CQ CQ CQ DE DL1ABC DL1ABC DL1ABC PSE K CQ CQ DE DL1ABC DL1ABC";
    // Unlike the test above, no silence follows the transmission, so the line is still open when
    // the audio ends.
    dsp_kit::Samples audio = dsp_kit::silence(1);
    dsp_kit::mix_in(audio, dsp_kit::rtty(sent, 45.45, 170, 1500), audio.size());
    audio = dsp_kit::add_noise(audio, 10, 5, 0.5);
    sig::Exploiter exploiter(14080000, "");
    std::vector<sig::SignalEvent> events;
    double end = 1.7e9;
    for (std::size_t at = 0; at < audio.size(); at += 1200) {
        const std::size_t n = std::min(audio.size(), at + 1200) - at;
        exploiter.feed(std::vector<float>(audio.begin() + long(at), audio.begin() + long(at + n)), 1.7e9 + double(at) / 12000,
                       events);
        // After the last piece this holds the time just past the final sample, which finish takes
        // as the stop time.
        end = 1.7e9 + double(at + n) / 12000;
    }
    // The events are captured by reference, so the same call shows the texts before and after
    // finish.
    const auto texts = [&events] {
        std::string all;
        for (const auto& e : events)
            if (e.kind == sig::EventKind::text) all += e.text + "|";
        return all;
    };
    // The ending must be missing before finish, or finding it afterwards would not show that
    // finish delivered it.
    ASSERT_EQ(texts().find("PSE K CQ CQ DE"), std::string::npos) << "the line had not ended yet: " << texts();
    exploiter.finish(end, events);
    EXPECT_NE(texts().find("PSE K CQ CQ DE DL1ABC"), std::string::npos) << texts();
    // The decoder is released once its remaining text has been handed over.
    EXPECT_FALSE(exploiter.has_modem());
    for (const auto& e : events)
        if (e.kind == sig::EventKind::text) { EXPECT_EQ(e.variant, "45.45/170"); }
}

}  // namespace
