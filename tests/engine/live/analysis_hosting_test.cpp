// Analysis channels hosted by the live-audio hub, end to end: IQ goes through the receive
// engine's rows into each channel's analyzer, in process with stand-in demodulators and
// through the real `morlith` program with the real ones, started with or without a control
// socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <map>

#include "engine/analysis/analyzer.hpp"
#include "engine/history/event_log.hpp"
#include "engine/live/hub.hpp"
#include "engine/receive/channelizer.hpp"
#include "engine/receive/receive_engine.hpp"
#include "platform/program.hpp"
#include "support/dsp_test_kit.hpp"
#include "support/fake_modem.hpp"
#include "support/stderr_capture.hpp"
#include "support/test_support.hpp"

namespace {

using namespace sig;
using testing_support::RecordingSink;

constexpr double iq_rate = 64000, centre = 14076000, dial = 14070000, start_utc = 1.7e9;

// Baseband audio (complex, the dial at 0 Hz) as IQ at the capture rate: upsampled and
// put `at` − centre above the capture centre.
std::vector<std::complex<float>> iq_of(const std::vector<std::complex<float>>& audio, double at = dial) {
    const std::size_t n = std::size_t(double(audio.size()) * iq_rate / 12000);
    std::vector<std::complex<float>> iq(n);
    const double step = 2 * M_PI * (at - centre) / iq_rate;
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

// Runs one analysis channel of a replaying hub over the IQ and returns its events.
std::vector<SignalEvent> run_channel(const AnalysisChannel& channel, const std::vector<std::complex<float>>& iq) {
    auto log = std::make_shared<testing_support::FakeModemLog>();
    auto sink = std::make_shared<RecordingSink>();
    std::string description;
    auto engine = cpu_receive_engine_iq(iq_rate, receive_frame_length(iq_rate), 2, description);
    Channelizer feeder(iq_rate, centre, {}, 3000, 1);
    feeder.receive_from(engine, false);
    AnalysisSettings settings;
    settings.channels = {channel};
    settings.sinks = {sink};
    settings.in_step = true;
    settings.replay_origin = start_utc;
    auto maker = [&](const AnalysisChannel& c) {
        Analyzer::Config config;
        config.id = c.id;
        config.dial_hz = c.frequency;
        config.usb = c.usb;
        config.bandwidth_hz = c.bandwidth;
        config.selection = c.selection;
        config.sinks = {sink};
        config.pooled = false;
        config.blocking = true;
        config.modem_factory = testing_support::fake_modem_factory(log);
        return std::make_shared<Analyzer>(std::move(config));
    };
    {
        LiveAudio hub(iq_rate, centre, 60000, {}, settings, engine, maker);
        EXPECT_EQ(hub.analysis_channels().size(), 1u);
        feeder.spectrum_handler([&](const SpectrumFrame& f) { hub.process(f); });
        for (std::size_t at = 0; at < iq.size(); at += 16384)
            feeder.process(std::vector<std::complex<float>>(iq.begin() + long(at),
                                                            iq.begin() + long(std::min(iq.size(), at + 16384))));
        feeder.spectrum_handler(nullptr);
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
        EXPECT_GT(e.time, start_utc);
        EXPECT_LT(e.time, start_utc + 30);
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

TEST(HubAnalysisChannels, ChannelAudioReachesTheAnalyzerAndStartsDecoders) {
    AnalysisChannel channel;
    channel.id = "a";
    channel.frequency = dial;
    expect_cw_and_psk(run_channel(channel, iq_of(two_signals())), true);
}

TEST(HubAnalysisChannels, LowerSidebandChannelTakesTheMirroredPassband) {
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

// ---- The engine program with the real demodulators ----

constexpr double rtty_dial = 14080000, cw_dial = 14070000;
const std::string rtty_sent = "RYRYRY CQ CQ CQ DE DL1ABC DL1ABC DL1ABC PSE K\nCQ CQ CQ DE DL1ABC DL1ABC DL1ABC PSE K\n";
const std::string cw_sent = "CQ CQ DE G4XYZ G4XYZ K";

// A recording with a clean RTTY station keyed by minimodem (45.45 Bd, 170 Hz) above the
// RTTY dial and a CW station at 700 Hz above the CW dial, both at +10 dB.
std::string recording(const testing_support::TempDir& dir) {
    const auto wav = dir / "rtty.wav", text = dir / "rtty.txt";
    testing_support::write_file(text, rtty_sent);
    platform::Child::Options quiet;
    quiet.merge_errors = true;
    auto tx = platform::run_captured({"sh", "-c", "exec minimodem --tx -q -R 12000 -f \"$0\" rtty < \"$1\"",
                                      wav.string(), text.string()},
                                     quiet, 60, nullptr, 1 << 16);
    EXPECT_EQ(tx.exit_code, 0) << tx.output;
    dsp_kit::Samples rtty = dsp_kit::silence(1.5), cw = dsp_kit::silence(1.5);
    dsp_kit::mix_in(rtty, dsp_kit::read_wav(wav), rtty.size(), 0.5);
    dsp_kit::mix_in(cw, dsp_kit::cw(cw_sent, 20, 700), cw.size());
    const std::size_t n = std::max(rtty.size(), cw.size()) + 24000;
    rtty.resize(n);
    cw.resize(n);
    auto a = iq_of(dsp_kit::analytic(dsp_kit::add_noise(rtty, 10, 7, 0.125)), rtty_dial);
    auto b = iq_of(dsp_kit::analytic(dsp_kit::add_noise(cw, 10, 8, 0.25)), cw_dial);
    std::string bytes;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto v = a[i] + b[i];
        for (float part : {v.real(), v.imag()}) {
            const auto s = static_cast<std::int16_t>(std::lround(std::clamp(part, -1.0f, 0.99997f) * 32768));
            bytes.push_back(char(s & 0xff));
            bytes.push_back(char((s >> 8) & 0xff));
        }
    }
    const auto path = dir / "rec.iq";
    testing_support::write_file(path, bytes);
    return path.string();
}

struct Replay {
    std::string output;
    std::map<std::string, std::string> text;       // channel id -> its decoded text
    std::map<std::string, std::string> started;    // channel id -> mode families given a decoder
    std::map<std::string, std::string> read_as;    // channel id -> the mode label of its text
};

Replay replay(const testing_support::TempDir& dir, const std::string& iq, const std::vector<std::string>& extra) {
    testing_support::ScopedEnv local{"LOCALAPPDATA", (dir / "local").string()};
    testing_support::ScopedEnv roaming{"APPDATA", (dir / "roaming").string()};
    platform::Child::Options options;
    options.merge_errors = true;
    std::vector<std::string> args{testing_support::bin("morlith"), "--mode", "receivers", "--iq-file", iq,
                                  "--iq-rate", "64000", "--start-utc", "20250101_120000", "--center-frequency",
                                  "14.076M", "--analysis-channel", "id=r,frequency=14.08M,modes=auto",
                                  "--analysis-channel", "id=c,frequency=14.07M,modes=auto"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = platform::run_captured(args, options, 180, nullptr, 1 << 24);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    Replay out;
    out.output = r.output;
    for (const auto& line : text_lines(r.output)) {
        auto sig = parse_sig_line(line);
        if (!sig) continue;
        const std::string ch = sig->fields["ch"];
        if (sig->kind == "text") {
            out.text[ch] += unescape_text(sig->fields["text"]);
            out.read_as[ch] = sig->mode;
        }
        if (sig->kind == "decoder-started") out.started[ch] += sig->mode.substr(0, sig->mode.find('-')) + " ";
    }
    return out;
}

std::string words(std::string s) {
    std::replace(s.begin(), s.end(), '\n', ' ');
    std::string out;
    for (char c : s)
        if (c != ' ' || (!out.empty() && out.back() != ' ')) out += c;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

TEST(HubAnalysisChannels, MorlithDecodesARecordingTheSameWithOrWithoutAControlSocket) {
    testing_support::TempDir dir;
    const std::string iq = recording(dir);
    const std::string journal = (dir / "journal.jsonl").string();
    auto plain = replay(dir, iq, {"--signal-journal", journal});
    auto controlled = replay(dir, iq, {"--signal-journal", "off", "--audio-control", (dir / "ctl").string()});

    for (const auto* run : {&plain, &controlled}) {
        EXPECT_NE(run->output.find("Signal analysis: 2 channel(s)"), std::string::npos) << run->output;
        EXPECT_LE(dsp_kit::char_error_rate(words(rtty_sent), words(run->text.at("r"))), 0.02)
            << run->text.at("r") << "\n" << run->output;
        EXPECT_LE(dsp_kit::char_error_rate(cw_sent, words(run->text.at("c"))), 0.02) << run->text.at("c");
        // Each station gets its own decoder, and nothing else is started on it.
        EXPECT_EQ(run->started.at("r"), "RTTY ") << run->output;
        EXPECT_EQ(run->started.at("c"), "CW ") << run->output;
        EXPECT_EQ(run->read_as.at("r"), "RTTY-45.45/170");
    }
    EXPECT_EQ(plain.text, controlled.text);
    EXPECT_NE(controlled.output.find("Live audio control: " + (dir / "ctl").string()), std::string::npos);
    EXPECT_EQ(plain.output.find("Live audio control: "), std::string::npos);

    // Journal lines name the recording as their receiver, and the RTTY station's callsign.
    bool heard_call = false;
    std::size_t lines = 0;
    for (const auto& line : text_lines(testing_support::read_file(journal))) {
        ++lines;
        EXPECT_NE(line.find("\"receiver\":\"rec.iq\""), std::string::npos) << line;
        if (line.find("DL1ABC") != std::string::npos) heard_call = true;
    }
    EXPECT_GT(lines, 4u);
    EXPECT_TRUE(heard_call);
}

}  // namespace
