// The live channel path on a real receive engine: each modulation's tone comes out at its
// audio frequency and at the level the demodulator's gain rules give.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/live/channel_dsp.hpp"
#include "engine/live/channel_resampler.hpp"
#include "engine/live/demod.hpp"
#include "engine/live/live_test_rig.hpp"
#include "support/audio_tone.hpp"
#include "support/test_support.hpp"

using namespace testing_support;
using live::ChannelDSP;
using live::ChannelDemod;

namespace {

AudioChannel channel(const std::string& spec) { return parse_audio_channel(spec); }

// Rows that only count; for geometry checks without frames.
class CountingRows : public SpectrumRows {
public:
    // The new count doubles as the row id. Ids start at 1, so a DSP holding a row never reports
    // the -1 that means no row, but they are not unique: after a removal the next row reuses a
    // number.
    int add_row(double, std::vector<long long>, std::vector<std::complex<float>>) override { return ++rows; }
    int add_view(double, std::vector<long long>, std::vector<unsigned long long>) override { return 0; }
    // Ignores which row goes; only the balance of adds and removes is tested.
    void remove(int) override { --rows; }
    void want_peak(double, double, double) override {}
    int rows = 0;
};

// One signal and the tone it must give. A null frame_cap leaves the frame length to the DSP, and
// the test then expects no second stage.
struct ToneCase {
    const char* name;
    const char* spec;
    live_test::Source source;
    double audio_hz;
    double amplitude;
    double tolerance;  // relative
    const char* frame_cap;
};

}  // namespace

TEST(ChannelDsp, EachModulationGivesItsToneAtTheExpectedLevel) {
    const double rate = 64000, centre = 7100000;
    // Expected levels: agc off, SSB = gain x input amplitude; agc on = 0.03 x gain (0.3);
    // narrow FM = 0.03 x gain x 4 x deviation / 5000 through the 300 Hz de-emphasis pole.
    const double deemphasis = 1 / std::sqrt(1 + std::pow(400.0 / 300.0, 2));
    // Every source lies within 32 kHz of the centre, as the 64 kHz rate requires. The audio tone
    // is the offset from the dial: 7106000 - 7105000 = 1000 Hz for USB, 7095000 - 7094300 = 700 Hz
    // for LSB. For FM, 0.03 x 10 x 4 = 1.2, times 2500 / 5000, times a de-emphasis of 0.6 at 400
    // Hz, gives 0.36.
    const ToneCase cases[] = {
        {"USB fixed gain", "id=u,frequency=7105000,modulation=USB,agc=false,audio-gain=5", live_test::tone(7106000, 0.1),
         1000, 0.5, 0.05, nullptr},
        {"LSB agc", "id=l,frequency=7095000,modulation=LSB", live_test::tone(7094300, 0.05), 700, 0.3, 0.05, nullptr},
        {"AM agc", "id=a,frequency=7090000,modulation=AM,bandwidth=6000", live_test::am(7090000, 0.1, 0.5, 800), 800,
         0.3, 0.06, nullptr},
        {"FM narrow", "id=f,frequency=7112000,modulation=FM,bandwidth=12000", live_test::fm(7112000, 0.1, 2500, 400),
         400, 1.2 * 0.5 * deemphasis, 0.12, nullptr},
        {"USB, capped frame with second stage", "id=c,frequency=7105000,modulation=USB,agc=false,audio-gain=5",
         live_test::tone(7106000, 0.1), 1000, 0.5, 0.06, "1024"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the DSP is built, because the frame geometry is already settled when the
        // constructor returns.
        ScopedEnv cap("MORLITH_FRAME_CAP", c.frame_cap ? std::optional<std::string>(c.frame_cap) : std::nullopt);
        live_test::Rig rig(rate, centre, {c.source});
        ChannelDSP dsp(channel(c.spec), rate, centre, rig.engine, true);
        EXPECT_EQ(dsp.has_second_stage(), c.frame_cap != nullptr);
        std::vector<float> audio, block;
        // extract replaces the contents of block on each frame, so the audio has to be gathered
        // separately.
        rig.on_frame = [&](const SpectrumFrame& f) {
            dsp.extract(f, block);
            audio.insert(audio.end(), block.begin(), block.end());
        };
        rig.feed(1.5);
        // Guards the slice below, which would run past the end of a shorter vector.
        ASSERT_GT(audio.size(), 48000u);
        for (float v : audio) ASSERT_LE(std::fabs(v), 1.0f);
        std::vector<float> steady(audio.begin() + 24000, audio.begin() + 48000);  // after 0.5 s
        auto fit = measure_tone(steady, 48000);
        EXPECT_NEAR(fit.frequency, c.audio_hz, 2);
        EXPECT_NEAR(fit.amplitude, c.amplitude, c.amplitude * c.tolerance);
    }
}

TEST(ChannelDsp, GeometryAndConstructionRules) {
    // Shared by all the DSPs below, so the count outlives each of them and shows whether its row
    // was given back.
    auto rows = std::make_shared<CountingRows>();
    {
        ScopedEnv cap("MORLITH_FRAME_CAP", "100");  // not a power of two: ignored
        ChannelDSP d(channel("id=a,frequency=7.1M"), 64000, 7.1e6, rows, true);
        EXPECT_EQ(d.frame_length(), 4096u);
        EXPECT_FALSE(d.has_second_stage());
        EXPECT_EQ(rows->rows, 1);
    }
    EXPECT_EQ(rows->rows, 0) << "the row goes with the DSP";
    {
        ScopedEnv cap("MORLITH_FRAME_CAP", "65536");
        // With false as the last argument the constructor registers no row; attach_row does it
        // later.
        ChannelDSP d(channel("id=a,frequency=7.1M"), 4e6, 7.1e6, rows, false);
        EXPECT_EQ(d.frame_length(), 65536u);
        EXPECT_TRUE(d.has_second_stage());
        EXPECT_EQ(d.row(), -1) << "attached later";
        d.attach_row();
        EXPECT_NE(d.row(), -1);
    }
    EXPECT_EQ(error_of([&] { ChannelDSP(channel("id=f,frequency=7.1M,modulation=FM,bandwidth=150000"), 64000, 7.1e6, rows, true); }),
              "Audio bandwidth exceeds input rate");
    EXPECT_EQ(error_of([&] { ChannelDSP(channel("id=a,frequency=7.1M"), 64000, 7.1e6, nullptr, true); }),
              "Audio receivers need the capture's receive engine");

    // A disabled channel takes no row even though the last argument asks for one.
    ChannelDSP off(channel("id=a,frequency=7.1M,enabled=false"), 64000, 7.1e6, rows, true);
    EXPECT_EQ(off.row(), -1);
    // Starts non-empty to show that extract clears old samples instead of leaving them to be
    // played again.
    std::vector<float> out{1, 2};
    SpectrumFrame frame{4096, 4, 0, 64000, 7.1e6, nullptr, 0};
    off.extract(frame, out);
    EXPECT_TRUE(out.empty());
    // The geometry check applies to a disabled channel too: the same call that just gave silence
    // now throws.
    frame.groups = 8;
    EXPECT_EQ(error_of([&] { off.extract(frame, out); }), "Audio FFT geometry changed");
}

TEST(ChannelDemod, AgcNeverDividesByZeroAndCapsAtTheGainShare) {
    struct Case {
        // The output is 0.03 x gain, limited to 1: a gain of 33 gives 0.99, while 34 would give
        // 1.02 and is held at 1.
        double gain;
        float first;  // output of the first non-zero sample
    } cases[] = {{10, 0.3f}, {33, 0.99f}, {34, 1.0f}, {100, 1.0f}};
    for (const auto& c : cases) {
        ChannelDemod d(Modulation::USB, true, 3000, 24000, 1);
        // Comes before any signal, when the AGC level is still zero and a plain division would
        // give NaN.
        EXPECT_EQ(d.demodulate({0, 0}, c.gain), 0.0f) << "silence";
        EXPECT_NEAR(d.demodulate({0.5f, 0}, c.gain), c.first, 1e-5) << c.gain;
        d.reset();
        // Half the earlier input still gives the full output, which a level kept from the 0.5
        // sample would not.
        EXPECT_NEAR(d.demodulate({-0.25f, 0}, c.gain), -c.first, 1e-5) << "after reset the first sample sets the level";
    }
    ChannelDemod fm(Modulation::FM, true, 12000, 24000, 1);
    // The phase step between samples keeps growing, so the discriminator meets steps all around
    // the circle; at a gain of 1000 only the limiter keeps the result within 1.
    for (int i = 0; i < 1000; ++i)
        ASSERT_LE(std::fabs(fm.demodulate(std::polar(1.0f, float(i * i) * 0.37f), 1000)), 1.0f);
}

TEST(ChannelResampler, KeepsTheToneAndItsLevelAndRejectsImagesAndAliases) {
    struct Case {
        double in, out, tone;
    } cases[] = {{31250, 48000, 3000}, {31250, 48000, 400},  {31250, 12000, 2900}, {312500, 48000, 15000},
                 {24000, 8000, 3000},  {31250.3, 12000, 1000}};  // the last no fraction of small numbers
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out) + " at " + std::to_string(c.tone));
        // The ratio is output over input, such as 48000 / 31250 = 1.536.
        live::ChannelResampler r(c.out / c.in);
        // One second of input, so about c.out samples are due; the check below allows 40 either
        // way.
        std::vector<float> in(static_cast<std::size_t>(c.in)), out;
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.5f * float(std::cos(2 * M_PI * c.tone * double(i) / c.in));
        // Fed in uneven pieces, as frames come.
        for (std::size_t at = 0; at < in.size();) {
            std::size_t n = std::min<std::size_t>(in.size() - at, 977);
            // process appends to out, unlike extract, and must carry its filter history and
            // position across calls, or each join would leave a click in the residual.
            r.process(in.data() + at, n, out);
            at += n;
        }
        EXPECT_NEAR(double(out.size()), c.out, 40);
        // Skips the first quarter second and keeps the next. Each tone is a multiple of 4 Hz, so
        // the slice holds whole cycles (3000 Hz gives 750), which the projection below relies on
        // to separate cosine from sine.
        std::vector<float> steady(out.begin() + out.size() / 4, out.begin() + out.size() / 4 + std::size_t(c.out / 4));
        auto fit = measure_tone(steady, c.out, 50, c.out / 2 - 50);
        EXPECT_NEAR(fit.frequency, c.tone, 1);
        EXPECT_NEAR(fit.amplitude, 0.5, 0.005);
        // What is left once the tone is taken out: images, aliases and interpolation error.
        double residual = 0, signal = 0;
        const double w = 2 * M_PI * c.tone / c.out;
        double cs = 0, sn = 0;
        for (std::size_t i = 0; i < steady.size(); ++i) cs += steady[i] * std::cos(w * double(i)), sn += steady[i] * std::sin(w * double(i));
        // A squared cosine averages one half, so 2 / N turns the sum into an amplitude.
        cs *= 2.0 / double(steady.size());
        sn *= 2.0 / double(steady.size());
        for (std::size_t i = 0; i < steady.size(); ++i) {
            const double clean = cs * std::cos(w * double(i)) + sn * std::sin(w * double(i));
            residual += std::pow(steady[i] - clean, 2);
            signal += clean * clean;
        }
        // A power ratio: the residue must stay below a millionth of the tone's power.
        EXPECT_LT(10 * std::log10(residual / signal), -60);
    }
}
