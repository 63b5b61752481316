// The engine's analysis channels end to end: IQ with a CW and a PSK31 signal in an upper
// sideband window goes through the receive engine's rows into the analyzer, in process
// with stand-in demodulators and through the real `morlith` program.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>

#include "engine/analysis/analysis_host.hpp"
#include "engine/history/event_log.hpp"
#include "platform/program.hpp"
#include "support/dsp_test_kit.hpp"
#include "support/fake_modem.hpp"
#include "support/stderr_capture.hpp"
#include "support/test_support.hpp"

namespace {

using namespace sig;
using testing_support::RecordingSink;

constexpr double iq_rate = 64000, centre = 14076000, dial = 14070000;

// Baseband audio (complex, the dial at 0 Hz) as IQ at the capture rate: upsampled and
// put dial − centre above the capture centre.
std::vector<std::complex<float>> iq_of(const std::vector<std::complex<float>>& audio) {
    const std::size_t n = std::size_t(double(audio.size()) * iq_rate / 12000);
    std::vector<std::complex<float>> iq(n);
    const double step = 2 * M_PI * (dial - centre) / iq_rate;
    for (std::size_t i = 0; i < n; ++i) {
        const double pos = double(i) * 12000 / iq_rate;
        const std::size_t k = std::size_t(pos);
        const float u = float(pos - double(k));
        const auto a = k + 1 < audio.size() ? audio[k] * (1 - u) + audio[k + 1] * u : audio[k];
        iq[i] = 0.5f * a * std::complex<float>(std::polar(1.0, step * double(i)));
    }
    return iq;
}

// Real audio at the dial: both sidebands.
std::vector<std::complex<float>> iq_of(const dsp_kit::Samples& audio) {
    return iq_of(std::vector<std::complex<float>>(audio.begin(), audio.end()));
}

dsp_kit::Samples two_signals() {
    dsp_kit::Samples x = dsp_kit::silence(1.5);
    dsp_kit::mix_in(x, dsp_kit::cw("CQ CQ DE DL1ABC DL1ABC K", 20, 700), x.size());
    dsp_kit::mix_in(x, dsp_kit::psk(dsp_kit::random_bits(250, 1), 31.25, 1300), 18000);
    dsp_kit::mix_in(x, dsp_kit::silence(1), x.size());
    return dsp_kit::add_noise(x, 10, 4, 0.25);
}

// Runs one analysis channel over the IQ and returns its events.
std::vector<SignalEvent> run_channel(const AnalysisChannel& channel, const std::vector<std::complex<float>>& iq) {
    auto log = std::make_shared<testing_support::FakeModemLog>();
    auto sink = std::make_shared<RecordingSink>();
    AnalysisHost::Settings s;
    s.channels = {channel};
    s.capture_rate = iq_rate;
    s.capture_centre = centre;
    s.replay = true;
    s.sinks = {sink};
    s.modem_factory = testing_support::fake_modem_factory(log);
    {
        AnalysisHost host(s);
        EXPECT_EQ(host.size(), 1u);
        IQBlock block;
        for (std::size_t at = 0; at < iq.size(); at += 16384) {
            block.samples.assign(iq.begin() + long(at), iq.begin() + long(std::min(iq.size(), at + 16384)));
            block.time = 1.7e9 + double(at) / iq_rate;
            host.process(block, block.time);
        }
    }
    return sink->events();
}

// The CW at 700 Hz and the PSK31 at 1300 Hz of two_signals(): each is detected,
// classified and gets its decoder, in order, at RF dial ± audio.
void expect_cw_and_psk(const std::vector<SignalEvent>& events, bool usb) {
    std::vector<std::string> cw, psk;
    double last = 0;
    for (const auto& e : events) {
        EXPECT_GE(e.time, last - 1e-9);  // in order
        last = e.time;
        EXPECT_GT(e.time, 1.7e9);
        EXPECT_LT(e.time, 1.7e9 + 30);
        std::string line = std::string(event_kind_name(e.kind)) + " " + mode_name(e.mode);
        if (std::abs(e.audio_hz - 700) < 30) cw.push_back(line + (e.note.empty() ? "" : ": " + e.note.substr(0, 28)));
        else if (std::abs(e.audio_hz - 1300) < 30) psk.push_back(line + (e.note.empty() ? "" : ": " + e.note.substr(0, 28)));
        else ADD_FAILURE() << "an event at " << e.audio_hz << " Hz";
        EXPECT_DOUBLE_EQ(e.rf_hz, usb ? dial + e.audio_hz : dial - e.audio_hz);
    }
    ASSERT_GE(cw.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(cw.begin(), cw.begin() + 3),
              (std::vector<std::string>{"detected UNKNOWN", "detected CW", "decoder-started CW: classified track, replaying "}));
    ASSERT_GE(psk.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(psk.begin(), psk.begin() + 3),
              (std::vector<std::string>{"detected UNKNOWN", "detected PSK31",
                                        "decoder-started PSK31: classified track, replaying "}));
}

TEST(AnalysisHost, ChannelAudioReachesTheAnalyzerAndStartsDecoders) {
    AnalysisChannel channel;
    channel.id = "a";
    channel.frequency = dial;
    expect_cw_and_psk(run_channel(channel, iq_of(two_signals())), true);
}

TEST(AnalysisHost, LowerSidebandChannelTakesTheMirroredPassband) {
    // The CW and PSK31 sent in lower sideband (at dial − 700 and dial − 1300 Hz), and a
    // keyed carrier in the upper sideband at dial + 1000 Hz that the channel must not hear.
    auto lsb = dsp_kit::analytic(two_signals());
    for (auto& v : lsb) v = std::conj(v);
    dsp_kit::Samples other = dsp_kit::silence(1.5);
    dsp_kit::mix_in(other, dsp_kit::cw("TEST DE G4XYZ G4XYZ K", 20, 1000), other.size());
    other.resize(lsb.size());
    auto usb = dsp_kit::analytic(dsp_kit::add_noise(other, 10, 5, 0.25));
    for (std::size_t i = 0; i < lsb.size(); ++i) lsb[i] += usb[i];
    AnalysisChannel channel;
    channel.id = "l";
    channel.frequency = dial;
    channel.usb = false;
    expect_cw_and_psk(run_channel(channel, iq_of(lsb)), false);
    // The same IQ in an upper-sideband channel holds only the carrier at 1000 Hz.
    channel.usb = true;
    bool heard = false;
    for (const auto& e : run_channel(channel, iq_of(lsb))) {
        EXPECT_NEAR(e.audio_hz, 1000, 30);
        heard = true;
    }
    EXPECT_TRUE(heard);
}

TEST(AnalysisHost, MorlithEmitsSigLinesForAnAnalysisChannel) {
    testing_support::TempDir dir;
    auto iq = iq_of(two_signals());
    std::string bytes;
    for (const auto& v : iq)
        for (float part : {v.real(), v.imag()}) {
            const auto s = static_cast<std::int16_t>(std::lround(std::clamp(part, -1.0f, 0.99997f) * 32768));
            bytes.push_back(char(s & 0xff));
            bytes.push_back(char((s >> 8) & 0xff));
        }
    testing_support::write_file(dir / "a.iq", bytes);
    testing_support::ScopedEnv local{"LOCALAPPDATA", (dir / "local").string()};
    testing_support::ScopedEnv roaming{"APPDATA", (dir / "roaming").string()};
    platform::Child::Options options;
    options.merge_errors = true;
    auto r = platform::run_captured({testing_support::bin("morlith"), "--mode", "receivers", "--iq-file",
                                     (dir / "a.iq").string(), "--iq-rate", "64000", "--start-utc", "20250101_120000",
                                     "--center-frequency", "14.076M", "--signal-journal", "off", "--analysis-channel",
                                     "id=a,frequency=14.07M,modes=auto"},
                                    options, 120, nullptr, 1 << 24);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::vector<std::string> seen;
    for (const auto& line : text_lines(r.output)) {
        auto sig = parse_sig_line(line);
        if (sig) seen.push_back(sig->kind + " " + sig->mode);
    }
    auto has = [&](const std::string& what) { return std::find(seen.begin(), seen.end(), what) != seen.end(); };
    EXPECT_TRUE(has("detected CW")) << r.output;
    EXPECT_TRUE(has("detected PSK31")) << r.output;
    // The analyzer starts the real demodulators on what it classified.
    EXPECT_TRUE(has("decoder-started CW")) << r.output;
    EXPECT_TRUE(has("decoder-started PSK31")) << r.output;
    EXPECT_EQ(r.output.find("demodulator is not available"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("analysis channels: off"), std::string::npos) << r.output;
}

}  // namespace
