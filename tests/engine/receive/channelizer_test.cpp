/*
 * Runs the channelizer on synthetic tones and compares its 12 kHz audio, frame positions, row
 * registrations and error texts with values worked out beforehand. Samples go in through process,
 * process_pcm16, process_raw or fill_zeros; the receive engine turns each hop of half a frame into
 * a spectrum, and the channelizer makes audio from the rows it registered there. It starts with an
 * IQ engine of its own, and receive_from gives it another, whose frame length must match. Tests
 * that watch the rows put CountingEngine between the two.
 */
#include "engine/receive/channelizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/receive/receive_engine.hpp"
#include "support/test_support.hpp"

using testing_support::error_of;
using testing_support::ScopedEnv;

namespace {

using cf = std::complex<float>;
using cd = std::complex<double>;

// The amplitude is the tone's peak value, so a clean cosine of height 0.6 fits as 0.6 with a
// residual near 0. The tests bound the residual as a fraction of it.
struct ToneFit {
    double amplitude;
    double residual;  // RMS of what the tone does not explain
};

// Least-squares fit of one tone of known frequency to audio[from..].
ToneFit fit_tone(const std::vector<float>& audio, double frequency, std::size_t from) {
    // Correlates the audio with a complex exponential at 12000 samples per second. The phase
    // counts from sample 0 and not from `from`, here and in the second loop alike, or the model
    // would be turned against the audio.
    cd sum = 0;
    // Needs `from` below the audio's length: the count is unsigned, and both results are divided
    // by it.
    std::size_t count = audio.size() - from;
    for (std::size_t t = from; t < audio.size(); ++t)
        sum += double(audio[t]) * std::polar(1.0, -2 * M_PI * frequency * double(t) / 12000);
    // A real cosine of amplitude A leaves A / 2 in the correlation, the other half being at the
    // negative frequency, hence the factor 2. That other half cancels over whole periods; at 1500
    // Hz a period is 8 samples.
    cd phasor = 2.0 * sum / double(count);
    double residual = 0;
    for (std::size_t t = from; t < audio.size(); ++t) {
        double model = std::real(phasor * std::polar(1.0, 2 * M_PI * frequency * double(t) / 12000));
        residual += (audio[t] - model) * (audio[t] - model);
    }
    return {std::abs(phasor), std::sqrt(residual / double(count))};
}

// A real engine that keeps count of the rows registered on it.
class CountingEngine : public RawSpectrum {
public:
    // Shares ownership of the wrapped engine and hands out that engine's own ids, so the ids in
    // live can be used on either.
    explicit CountingEngine(std::shared_ptr<RawSpectrum> inner) : inner_(std::move(inner)) {}
    int add_row(double centre, std::vector<long long> bins, std::vector<cf> filter) override {
        // Copied before the move below empties the list.
        registered.push_back(bins);
        int id = inner_->add_row(centre, std::move(bins), std::move(filter));
        // Entered only after the inner engine has accepted the row; when add_row throws, live
        // stays as it was.
        live.insert(id);
        return id;
    }
    int add_view(double c, std::vector<long long> b, std::vector<unsigned long long> s) override {
        return inner_->add_view(c, std::move(b), std::move(s));
    }
    void remove(int id) override {
        // Erasing an id that is not in the set does nothing, so removing a view passes through
        // without upsetting the count.
        live.erase(id);
        inner_->remove(id);
    }
    void want_peak(double c, double w, double g) override { inner_->want_peak(c, w, g); }
    unsigned long long hop() const override { return inner_->hop(); }
    unsigned decimation() const override { return inner_->decimation(); }
    void reset() override { inner_->reset(); }
    short* input() override { return inner_->input(); }
    cf* input_iq() override { return inner_->input_iq(); }
    bool frame(unsigned long long n, const std::function<void(const SpectrumResults&)>& done) override {
        return inner_->frame(n, done);
    }
    // A fixed answer, not the inner engine's.
    int in_flight() const override { return 0; }

    // Ids of the rows added and not yet removed; views are not entered.
    std::set<int> live;
    // The bin lists in order of registration; they stay here after their row is removed.
    std::vector<std::vector<long long>> registered;

private:
    std::shared_ptr<RawSpectrum> inner_;
};

}  // namespace

TEST(Channelizer, FrameGeometryFollowsTheRateAndTheCap) {
    // Cleared, so that a cap set in the surrounding environment cannot change the expected sizes.
    ScopedEnv cap("MORLITH_FRAME_CAP", std::nullopt);
    // The arguments are sample rate, centre, dial frequencies, common bandwidth and gain. Without
    // any dial the frame geometry is settled all the same.
    Channelizer slow(64000, 0, {}, 3000, 1);
    EXPECT_EQ(4096u, slow.frame_geometry().first);
    // 4096 / 256000 is 16 ms, a quarter of the 64 ms frame.
    EXPECT_DOUBLE_EQ(4096.0 / (4 * 64000), slow.delay_seconds());
    EXPECT_EQ(131072u, Channelizer(2e6, 0, {}, 3000, 1).frame_geometry().first);
    // The cap counts only when the whole text is a power of two that is large enough: 100 is no
    // power of two, 32 is too small and 4096x has a tail, so these leave the uncapped 131072.
    for (auto [text, frame] : {std::pair{"65536", 65536u}, {"100", 131072u}, {"32", 131072u}, {"4096x", 131072u}}) {
        ScopedEnv capped("MORLITH_FRAME_CAP", text);
        EXPECT_EQ(frame, Channelizer(2e6, 0, {}, 3000, 1).frame_geometry().first) << text;
    }
    ScopedEnv tiny("MORLITH_FRAME_CAP", "64");
    // 64 is accepted as a cap, but at 2 MS/s its bins lie 31250 Hz apart, more than a whole 3000
    // Hz channel. The error therefore comes from making the row for the dial, which is why this
    // case has one.
    EXPECT_EQ("Invalid row filter geometry", error_of([] { Channelizer(2e6, 0, {1e5}, 3000, 1); }));
}

// A channel is centred 1500 Hz above its dial, so its upper end is dial + 1500 + half the
// bandwidth, and it must stay strictly inside half the rate. NaN makes every ordered comparison
// false, so range checks have to be written in a way that refuses it.
TEST(Channelizer, RefusesWhatTheCaptureCannotServe) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        // A function, so that the constructor throws inside error_of and not while the table is
        // being built.
        std::function<void()> make;
        std::string message;
    };
    const std::string config = "Invalid channelizer configuration", outside = "Channel outside IQ Nyquist bandwidth";
    for (const Case& c : std::vector<Case>{
             {[] { Channelizer(48000, 0, {}, 3000, 1); }, config},
             {[] { Channelizer(64000001, 0, {}, 3000, 1); }, config},
             {[&] { Channelizer(nan, 0, {}, 3000, 1); }, config},
             {[] { Channelizer(96000, 0, {}, 999, 1); }, config},
             {[] { Channelizer(96000, 0, {}, 3000, 0); }, config},
             {[] { Channelizer(96000, 0, {1000, 2000}, 3000, 1, {3000}); },
              "Channel bandwidth count differs from frequency count"},
             {[] { Channelizer(96000, 0, {1000}, 3000, 1, {6000}); }, "Invalid channel bandwidth"},
             {[&] { Channelizer(96000, 0, {1000}, 3000, 1, {nan}); }, "Invalid channel bandwidth"},
             {[&] { Channelizer(96000, 0, {nan}, 3000, 1); }, outside},
             {[&] { Channelizer(96000, nan, {1000}, 3000, 1); }, outside},
             // 45000 + 1500 + 1500 reaches 48000.
             {[] { Channelizer(96000, 7e6, {7e6 + 45000}, 3000, 1); }, outside},
             {[] { Channelizer(96000, 7e6, {7e6 - 48000}, 3000, 1); }, outside},
         })
        EXPECT_EQ(c.message, error_of(c.make));
    // One hertz below the refused dial: 44999 + 1500 + 1500 = 47999, just inside 48000.
    EXPECT_NO_THROW(Channelizer(96000, 7e6, {7e6 + 44999}, 3000, 1));
}

// A tone dial + 1500 Hz comes out as a 1500 Hz tone of its amplitude times the gain,
// for channels on odd and even capture bins alike.
TEST(Channelizer, TurnsIqToneIntoAudio) {
    // At 96 kS/s the frame is 4096 samples, 23.4375 Hz a bin. The first passband centre, 21500 Hz,
    // is bin 917.33; the remaining third of a bin, 7.8 Hz, has to be mixed out for the tone to
    // land on 1500 Hz. The second, -28500 Hz, is bin -1216 exactly.
    const double rate = 96000, centre = 14.0e6;
    const std::vector<double> dials = {centre + 20000, centre - 30000};  // rows on bins 917 and -1216
    const std::vector<double> amplitudes = {0.3, 0.2};
    Channelizer channels(rate, centre, dials, 3000, 2);
    std::vector<std::vector<float>> audio(2);
    // Not a multiple of the 2048-sample hop, so blocks end in the middle of a hop and the rest
    // must carry over to the next call.
    std::vector<cf> block(5000);
    // Runs on across the blocks; starting it again would put a phase jump into each tone.
    std::size_t t = 0;
    for (int b = 0; b < 20; ++b) {
        for (auto& s : block) {
            cd v = 0;
            for (int c = 0; c < 2; ++c)
                v += std::polar(amplitudes[c], 2 * M_PI * (dials[c] + 1500 - centre) * double(t) / rate);
            s = cf(v);
            ++t;
        }
        auto out = channels.process(block);
        ASSERT_EQ(2u, out.size());
        for (int c = 0; c < 2; ++c) audio[c].insert(audio[c].end(), out[c].begin(), out[c].end());
    }
    for (int c = 0; c < 2; ++c) {
        // 100000 samples at 96 kS/s make 12500 of audio; the allowance covers the unfinished hop
        // and the filters' delay.
        EXPECT_NEAR(t * 12000.0 / rate, double(audio[c].size()), 600) << "channel " << c;
        // The first 2400 samples, 0.2 s, are left out because they hold the start-up of the
        // filters.
        ToneFit fit = fit_tone(audio[c], 1500, 2400);
        EXPECT_NEAR(amplitudes[c] * 2, fit.amplitude, 0.02 * amplitudes[c] * 2) << "channel " << c;
        EXPECT_LT(fit.residual, 0.01 * fit.amplitude) << "channel " << c;
    }
    // With the gain of 2 the peaks are 0.6 and 0.4, below the limit of 1.
    EXPECT_EQ(0u, channels.clipped());
}

// A recording's 16-bit pairs, converted into a float engine's frame or taken as they
// are by an engine made for them, give exactly the audio of the same pairs converted
// first, whatever the block lengths, and so does a gap filled with zeros.
TEST(Channelizer, SixteenBitPairsGiveTheAudioOfTheirConvertedSamples) {
    const double rate = 96000, centre = 14.0e6;
    const std::vector<double> dials = {centre + 20000, centre - 30000};
    Channelizer converted(rate, centre, dials, 3000, 2), direct(rate, centre, dials, 3000, 2),
        as_pairs(rate, centre, dials, 3000, 2);
    std::string description;
    // The inner true asks for an engine with 16-bit input, the outer one registers the rows at
    // once. The two checks that follow make sure that as_pairs and direct really take different
    // paths.
    as_pairs.receive_from(cpu_receive_engine_iq(rate, receive_frame_length(rate), 1, description, true), true);
    ASSERT_NE(as_pairs.engine()->input_pcm16(), nullptr);
    ASSERT_EQ(direct.engine()->input_pcm16(), nullptr);
    std::vector<std::vector<float>> a(2), b(2), c(2), out;
    // Reads out, which the next process call fills anew, so it has to follow each call directly.
    auto keep = [&](std::vector<std::vector<float>>& to) {
        for (int k = 0; k < 2; ++k) to[k].insert(to[k].end(), out[k].begin(), out[k].end());
    };
    std::size_t t = 0;
    // A single sample, lengths below a hop and several hops at once. 0 marks the gap, whose 4321
    // zeros leave the following blocks out of step with the hops.
    for (std::size_t length : {5000u, 1u, 12288u, 0u, 777u, 30000u}) {
        if (length == 0) {  // a gap
            for (Channelizer* ch : {&converted, &direct, &as_pairs}) {
                ch->fill_zeros(4321, out);
                keep(ch == &converted ? a : ch == &direct ? b : c);
            }
            continue;
        }
        std::vector<std::int16_t> pairs(2 * length);
        std::vector<cf> samples(length);
        for (std::size_t k = 0; k < length; ++k, ++t) {
            const cd v = std::polar(0.4, 2 * M_PI * (dials[0] + 1500 - centre) * double(t) / rate);
            // All three inputs start from these integers, so the factor 32767 is free. The
            // division by 32768 further down is not: it must be the engine's own scale for the
            // audio to come out equal.
            pairs[2 * k] = static_cast<std::int16_t>(std::lround(v.real() * 32767));
            pairs[2 * k + 1] = static_cast<std::int16_t>(std::lround(v.imag() * 32767));
            samples[k] = cf(pairs[2 * k] / 32768.0f, pairs[2 * k + 1] / 32768.0f);
        }
        converted.process(samples.data(), samples.size(), out);
        keep(a);
        direct.process_pcm16(pairs.data(), length, out);
        keep(b);
        as_pairs.process_pcm16(pairs.data(), length, out);
        keep(c);
    }
    // Without a minimum length and level, three empty or silent outputs would pass as equal.
    ASSERT_GT(a[0].size(), 4000u);
    EXPECT_GT(*std::max_element(a[0].begin(), a[0].end()), 0.1f);
    // No tolerance: one differing float in the conversion is enough to fail.
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
}

TEST(Channelizer, TurnsRawToneIntoAudio) {
    // 512 kS/s ADC, a 128 kS/s capture centred on an odd engine bin, the channel's
    // row an odd number of bins (1377) from it.
    const double adc = 512000, rate = 128000, centre = 100015.625, dial = centre + 20015.625;
    // The frame is 8192 x 4 = 32768 ADC samples, 15.625 Hz a bin. The capture's centre is bin
    // 6401, and the passband centre, 21515.625 Hz above it, lies 1377 bins further on. An odd bin
    // changes sign at each hop, so both have to be made good for a steady tone.
    std::string description;
    auto engine = cpu_receive_engine(adc, 8192, 4, 2, description);
    Channelizer channels(rate, centre, {dial}, 3000, 2);
    channels.receive_from(engine, true);
    // Taken over from the engine, which was made with 2.
    EXPECT_EQ(2u, channels.threads());
    std::vector<float> audio;
    std::vector<short> block(16000);
    std::vector<std::vector<float>> out;
    std::size_t t = 0;
    for (int b = 0; b < 40; ++b) {
        // 8192 of 32768 is 0.25 of full scale; with the gain of 2 the audio should reach 0.5.
        for (auto& s : block) s = static_cast<short>(std::lround(8192 * std::cos(2 * M_PI * (dial + 1500) * double(t++) / adc)));
        channels.process_raw(block.data(), block.size(), out);
        audio.insert(audio.end(), out[0].begin(), out[0].end());
    }
    ToneFit fit = fit_tone(audio, 1500, 2400);
    EXPECT_NEAR(0.25 * 2, fit.amplitude, 0.01);
    EXPECT_LT(fit.residual, 0.01 * fit.amplitude);
    EXPECT_EQ("The capture's receive engine takes raw ADC samples, not IQ",
              error_of([&] { channels.process(std::vector<cf>(10)); }));
    // Silence keeps the timing: count x decimation raw zeros.
    channels.fill_zeros(rate, out);
    // fill_zeros counts capture samples: 128000 are one second, or 512000 at the ADC, and make
    // 12000 of audio.
    EXPECT_NEAR(12000.0, double(out[0].size()), 300);
}

TEST(Channelizer, ClipsLoudAudioAndCountsIt) {
    const double rate = 64000;
    // The tone at 6500 Hz is 1500 Hz above the dial. Its 0.5 times the gain of 4 would reach 2, so
    // a good part of each cycle lies beyond the limit.
    Channelizer channels(rate, 0, {5000}, 3000, 4);
    std::vector<cf> block(64000);
    for (std::size_t t = 0; t < block.size(); ++t) block[t] = cf(std::polar(0.5, 2 * M_PI * 6500 * double(t) / rate));
    auto out = channels.process(block);
    EXPECT_GT(channels.clipped(), 1000u);
    std::size_t at_limit = 0;
    for (float v : out[0]) {
        ASSERT_LE(std::fabs(v), 1.0f);
        // Clipped samples are set to exactly 1 or -1, so a test for equality finds them and must
        // arrive at the channelizer's own count.
        at_limit += std::fabs(v) == 1.0f;
    }
    EXPECT_EQ(channels.clipped(), at_limit);
}

// Channels share resamplers in groups; each must still come out as it would alone,
// in its own place, with its own clipping.
TEST(Channelizer, ChannelsResampledTogetherComeOutAsEachAlone) {
    // Each dial gets its own audio frequency, from 400 to 1650 Hz, and its own level, so two
    // channels exchanged within a group would show.
    const double rate = 96000, centre = 7.0e6;
    const std::vector<double> dials = {centre - 40000, centre - 25000, centre - 9000, centre + 2000,
                                       centre + 17000, centre + 33000};
    std::vector<cf> block(96000);
    for (std::size_t t = 0; t < block.size(); ++t) {
        cd v = 0;
        for (std::size_t c = 0; c < dials.size(); ++c)  // channel 4 loud enough to clip
            v += std::polar(c == 4 ? 0.6 : 0.05 * double(c + 1), 2 * M_PI * (dials[c] - centre + 400 + 250 * double(c)) * double(t) / rate);
        block[t] = cf(v);
    }
    // With the gain of 3, channel 4 would reach 1.8 and clips, while the next loudest, channel 5,
    // reaches 0.9 and does not.
    Channelizer together(rate, centre, dials, 3000, 3);
    const auto all = together.process(block);
    ASSERT_EQ(dials.size(), all.size());
    unsigned long long clipped_alone = 0;
    for (std::size_t c = 0; c < dials.size(); ++c) {
        Channelizer alone(rate, centre, {dials[c]}, 3000, 3);
        const auto one = alone.process(block);
        clipped_alone += alone.clipped();
        ASSERT_EQ(one[0].size(), all[c].size()) << "channel " << c;
        double worst = 0;
        for (std::size_t k = 0; k < one[0].size(); ++k) worst = std::max(worst, double(std::fabs(one[0][k] - all[c][k])));
        EXPECT_LT(worst, 1e-5) << "channel " << c;
    }
    EXPECT_GT(clipped_alone, 0u);
    // clipped() is one total over all channels, so it must equal the sum of the single runs.
    EXPECT_EQ(clipped_alone, together.clipped());
}

TEST(Channelizer, FeedsTheEngineHopByHopAndHandsOnEveryFrame) {
    // Without dials there is no audio to make, yet the frames are still produced and handed on.
    Channelizer channels(64000, 7e6, {}, 3000, 1);
    std::vector<SpectrumFrame> frames;
    channels.spectrum_handler([&](const SpectrumFrame& f) {
        EXPECT_NE(nullptr, f.results);
        frames.push_back(f);
    });
    std::vector<std::vector<float>> out;
    channels.process(nullptr, 2047, out);  // one short of a hop
    EXPECT_TRUE(frames.empty());
    EXPECT_TRUE(out.empty());
    // One sample completes the first hop and 4096 more make two others, hence three frames, at
    // positions 0, 2048 and 4096.
    channels.process(nullptr, 1 + 2048 * 2, out);
    ASSERT_EQ(3u, frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(4096u, frames[i].length);
        EXPECT_EQ(4u, frames[i].groups);
        EXPECT_EQ(2048u * i, frames[i].position);
        EXPECT_EQ(64000.0, frames[i].rate);
        EXPECT_EQ(7e6, frames[i].centre);
        EXPECT_EQ(0, frames[i].in_flight);
    }
    channels.fill_zeros(4096, out);  // silence keeps the frames coming
    // Two more hops make frames four and five, the last at 4 x 2048 = 8192.
    ASSERT_EQ(5u, frames.size());
    EXPECT_EQ(2048u * 4, frames.back().position);
    channels.reset();
    channels.process(nullptr, 2048, out);
    // After a reset positions count from 0 again, and the unfinished hop is empty.
    EXPECT_EQ(0u, frames.back().position);
    EXPECT_EQ("The capture's receive engine takes IQ, not raw ADC samples",
              error_of([&] { channels.process_raw(nullptr, 10, out); }));
}

TEST(Channelizer, KeepsItsRowsOnTheSharedEngine) {
    std::string description;
    auto counting = std::make_shared<CountingEngine>(cpu_receive_engine_iq(96000, 4096, 1, description));
    // Frames of 8192 samples, where a channelizer at 96 kS/s works with 4096.
    auto other = cpu_receive_engine_iq(96000, 8192, 1, description);
    {
        Channelizer channels(96000, 0, {1000, 9000}, 3000, 1);
        EXPECT_EQ("The receive engine's frame differs from the channelizer's",
                  error_of([&] { channels.receive_from(other, true); }));
        // The refused engine before this leaves the channelizer able to take another. With false
        // the rows are registered by the first processed hop or by attach_rows; with true it
        // happens in this call.
        channels.receive_from(counting, false);
        EXPECT_TRUE(counting->live.empty()) << "rows wait for the first frame";
        std::vector<std::vector<float>> out;
        channels.process(nullptr, 2048, out);
        EXPECT_EQ(2u, counting->live.size());
        channels.release_rows();
        EXPECT_TRUE(counting->live.empty());
        channels.attach_rows();
        EXPECT_EQ(2u, counting->live.size());
        channels.release_rows();
        // No attach_rows this time: after a release, processing registers the rows by itself.
        channels.process(nullptr, 4096, out);
        EXPECT_EQ(2u, counting->live.size());
        EXPECT_EQ(2u, out.size());
        EXPECT_FALSE(out[0].empty());
    }
    EXPECT_TRUE(counting->live.empty()) << "a channelizer takes its rows along when it ends";
}

// Rows of L bins in transform order around the capture bin nearest the passband centre.
TEST(Channelizer, RowsFollowTheFrameGeometry) {
    struct Case {
        double rate;
        const char* cap;
        unsigned long long frame, row;
    };
    // A row spans about 32 kHz whatever the frame: 2048 of 4096 bins at 64 kS/s are 32000 Hz, and
    // 1024 of 65536 at 2 MS/s are 31250 Hz. Halving the frame therefore halves the row.
    for (const Case& c : std::vector<Case>{{64000, nullptr, 4096, 2048},
                                           {2e6, nullptr, 131072, 2048},
                                           {2e6, "65536", 65536, 1024}}) {
        ScopedEnv cap("MORLITH_FRAME_CAP", c.cap ? std::optional<std::string>(c.cap) : std::nullopt);
        const double centre = 7e6, dial = centre + 12345;
        std::string description;
        auto counting = std::make_shared<CountingEngine>(cpu_receive_engine_iq(c.rate, c.frame, 1, description));
        Channelizer channels(c.rate, centre, {dial}, 3000, 1);
        ASSERT_EQ(c.frame, channels.frame_geometry().first);
        channels.receive_from(counting, true);
        ASSERT_EQ(1u, counting->registered.size());
        const auto& bins = counting->registered[0];
        ASSERT_EQ(c.row, bins.size()) << c.rate;
        // The passband centre is 13845 Hz above the capture's, bin 886.08 at 64 kS/s, so d is 886
        // and the row lists 886 to 1909 first, then -138 to 885.
        long long d = std::llround((dial + 1500 - centre) * double(c.frame) / c.rate);
        const long long l = static_cast<long long>(c.row);
        for (long long i = 0; i < l; ++i) ASSERT_EQ(i < l / 2 ? d + i : d + i - l, bins[i]) << i;
    }
}
