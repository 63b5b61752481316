/*
 * Drives the SSTV receiver with made-up audio and judges it by its events, the picture it holds
 * and the PNG it leaves. transmission() joins silence, a header and a test card's picture;
 * receive() feeds that to a new modem and measures the result against the card. The noisy run over
 * the formats happens once, inside all_formats(), and several tests read its results. Events use
 * the weather-fax kinds, with the mode telling SSTV apart. Tests of headers alone build their
 * audio by hand and stop before a picture could finish.
 */
#include <gtest/gtest.h>

#include <map>

#include "engine/imaging/imaging_test_util.hpp"
#include "engine/imaging/png_read.hpp"
#include "engine/imaging/sstv.hpp"
#include "support/test_support.hpp"

using sig::EventKind;
using sig::SstvModem;
using testing_support::TempDir;

namespace {

constexpr double t0 = 1700000000.0;   // 2023-11-14 22:13:20 UTC
constexpr std::size_t lead = 6000;    // half a second before the header

// Throws on an unknown name, so a misspelt format fails its test at once.
const SstvModem::Format& format_named(const std::string& name) {
    for (const auto& f : SstvModem::formats())
        if (name == f.name) return f;
    throw std::runtime_error("no format " + name);
}

dsp_kit::Samples transmission(const SstvModem::Format& f, const std::vector<unsigned char>& card, double offset = 0,
                              double skew = 0) {
    dsp_kit::Samples audio(lead, 0.0f);
    const auto vis = dsp_kit::sstv_vis(f.vis, offset);
    audio.insert(audio.end(), vis.begin(), vis.end());
    const auto picture = dsp_kit::sstv_picture(f.family, f.width, f.lines, f.scan_ms, card, offset, skew);
    audio.insert(audio.end(), picture.begin(), picture.end());
    // A second of silence follows, so audio keeps arriving past the picture's end and a late last
    // line can still be finished.
    audio.resize(audio.size() + 12000, 0.0f);
    return audio;
}

double mean_error(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
    // Missing or wrongly sized pictures get a huge error, so they fail any limit instead of
    // averaging to zero over nothing.
    if (a.size() != b.size() || a.empty()) return 1e9;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
    return sum / double(a.size());
}

struct Received {
    Fed fed;
    SstvModem::Picture picture;
    double error = 0;
};

sig::ModemContext context_in(const TempDir& dir) {
    sig::ModemContext c;
    // This frequency, 14229.6 kHz, is the source of the 14230 in the file names.
    c.dial_hz = 14229600;
    c.picture_folder = dir.path().string();
    return c;
}

Received receive(const TempDir& dir, const dsp_kit::Samples& audio, const std::vector<unsigned char>& card) {
    // A new modem for each call, so nothing carries over from one transmission to the next.
    SstvModem modem({}, context_in(dir));
    Received r;
    feed(modem, audio, t0, r.fed);
    // Copied out, because the modem is gone once this function returns.
    r.picture = modem.last();
    r.error = mean_error(r.picture.rgb, card);
    return r;
}

// Every format once from its test card at 20 dB SNR, shared by the tests below.
struct AllFormats {
    // Held here, not in the constructor, so that the PNG files are still on disk when tests open
    // them later.
    TempDir dir;
    std::map<std::string, Received> by_name;
    AllFormats() {
        // Each format gets its own noise, and the same noise on each run.
        std::uint32_t seed = 40;
        for (const auto& f : SstvModem::formats()) {
            const auto card = dsp_kit::sstv_test_card(f.width, f.lines);
            const auto audio = dsp_kit::add_noise(transmission(f, card), 20, ++seed, 0.5);
            by_name[f.name] = receive(dir, audio, card);
        }
    }
};

const AllFormats& all_formats() {
    // Built by the first caller and kept until the program ends, so the tests work in any order or
    // alone.
    static AllFormats once;
    return once;
}

}  // namespace

TEST(SstvReceiver, EveryFormatFromItsTestCardAt20Db) {
    const auto& all = all_formats();
    for (const auto& f : SstvModem::formats()) {
        SCOPED_TRACE(f.name);
        const Received& r = all.by_name.at(f.name);
        const auto images = r.fed.of(EventKind::wefax_image);
        ASSERT_EQ(images.size(), 1u);
        // The picture starts about 0.5 s of silence and 0.91 s of header after t0, at 22:13:21.41,
        // hence 221321.
        const std::string name = std::string("sstv-20231114-221321-14230-") + f.name + ".png";
        EXPECT_EQ(images[0].text, (all.dir / name).string());
        EXPECT_EQ(images[0].variant, f.name);
        EXPECT_EQ(images[0].lines, f.lines);
        EXPECT_EQ(images[0].mode, sig::SignalMode::SSTV);
        const DecodedPng png = read_png(images[0].text);
        ASSERT_TRUE(png.ok);
        EXPECT_EQ(png.width, f.width);
        EXPECT_EQ(png.height, f.lines);
        // The file must hold exactly the picture in memory, so the error measured below is true of
        // both.
        EXPECT_EQ(png.pixels, r.picture.rgb);
        // Mean absolute error per colour byte against the card; see README for the figures.
        EXPECT_LT(r.error, 12.0) << "mean pixel error " << r.error;
        std::printf("  %s: mean pixel error %.2f\n", f.name, r.error);
        ASSERT_FALSE(r.fed.events.empty());
        EXPECT_EQ(r.fed.events.front().kind, EventKind::wefax_start);
        EXPECT_EQ(r.fed.events.back().kind, EventKind::wefax_stop);
        EXPECT_EQ(r.fed.events.back().lines, f.lines);
        // the first millisecond candidate that passes every test, a few ms before the stop bit ends
        EXPECT_NEAR(r.fed.events.front().time, t0 + (lead + 10920) / 12000.0, 0.01);
    }
}

TEST(SstvReceiver, ProgressEveryThirtyTwoLines) {
    std::vector<int> martin, pd;
    // Nothing is reported at 256, the last line: there the image and stop events take over.
    for (const auto& e : all_formats().by_name.at("M1").fed.of(EventKind::wefax_progress)) martin.push_back(e.lines);
    EXPECT_EQ(martin, (std::vector<int>{32, 64, 96, 128, 160, 192, 224}));
    // These are picture lines, not periods; PD sends two lines in a period, yet the numbers match
    // Martin's.
    for (const auto& e : all_formats().by_name.at("PD50").fed.of(EventKind::wefax_progress)) pd.push_back(e.lines);
    EXPECT_EQ(pd, (std::vector<int>{32, 64, 96, 128, 160, 192, 224}));
}

TEST(SstvReceiver, HeaderToneOffsetUpTo150Hz) {
    const auto& f = format_named("M2");
    struct Case {
        double offset;
        bool found;
    } cases[] = {{150, true}, {-150, true}, {151, false}, {-151, false}};
    for (const Case& c : cases) {
        dsp_kit::Samples audio(lead, 0.0f);
        const auto vis = dsp_kit::sstv_vis(f.vis, c.offset);
        audio.insert(audio.end(), vis.begin(), vis.end());
        // Only 0.2 s follow the header, so a receiver that accepted it is still in mid-picture
        // when receiving() is asked.
        audio.resize(audio.size() + 2400, 0.0f);
        SstvModem modem({}, {});
        Fed fed;
        feed(modem, audio, t0, fed);
        EXPECT_EQ(fed.of(EventKind::wefax_start).size(), c.found ? 1u : 0u) << c.offset;
        EXPECT_EQ(modem.receiving(), c.found);
        // The reported tone is the 1900 Hz leader as heard: an offset of -150 should read 1750,
        // give or take 1 Hz.
        if (c.found) { EXPECT_NEAR(modem.take_output().audio_hz, 1900 + c.offset, 1); }
    }
}

TEST(SstvReceiver, BadParityOrUnknownCodeStartsNothing) {
    // Code 40 is refused for its parity alone; 41 has good parity but no format in the table.
    for (auto [code, parity_error] : {std::pair{40, true}, std::pair{41, false}}) {
        dsp_kit::Samples audio(lead, 0.0f);
        const auto vis = dsp_kit::sstv_vis(code, 0, parity_error);
        audio.insert(audio.end(), vis.begin(), vis.end());
        audio.resize(audio.size() + 2400, 0.0f);
        SstvModem modem({}, {});
        Fed fed;
        feed(modem, audio, t0, fed);
        EXPECT_TRUE(fed.events.empty()) << code;
        EXPECT_FALSE(modem.receiving());
        EXPECT_EQ(modem.take_output().audio_hz, 0);
    }
}

TEST(SstvReceiver, SlowSenderClockIsDrawnUpright) {
    TempDir dir;
    const auto& f = format_named("M2");
    const auto card = dsp_kit::sstv_test_card(f.width, f.lines);
    // 0.05 % slow: 2.7 samples per line, 58 ms (most of a scan) over the picture
    const auto audio = dsp_kit::add_noise(transmission(f, card, 0, 0.0005), 20, 77, 0.5);
    const Received r = receive(dir, audio, card);
    ASSERT_EQ(r.fed.of(EventKind::wefax_image).size(), 1u);
    EXPECT_LT(r.error, 12.0);
    // The limit of 12 alone could let a slight lean pass, so the result must also come within 3 of
    // the same format sent without skew.
    EXPECT_LT(r.error, all_formats().by_name.at("M2").error + 3);
}

TEST(SstvReceiver, GapMidPictureDropsItWithoutEvents) {
    TempDir dir;
    const auto& f = format_named("M2");
    const auto card = dsp_kit::sstv_test_card(f.width, f.lines);
    const auto audio = transmission(f, card);
    SstvModem modem({}, context_in(dir));
    Fed fed;
    const std::size_t half = audio.size() / 2;
    feed(modem, audio, t0, fed, 0, half);
    EXPECT_TRUE(modem.receiving());
    // Leaves out 24000 samples, two seconds. The time stamps jump with them, as feed() derives
    // them from the sample position, and the first block carries the gap mark.
    feed(modem, audio, t0, fed, half + 24000, std::size_t(-1), true);
    EXPECT_FALSE(modem.receiving());
    // The second half has no header, so it cannot start a new picture.
    EXPECT_EQ(fed.of(EventKind::wefax_start).size(), 1u);
    EXPECT_TRUE(fed.of(EventKind::wefax_image).empty());
    EXPECT_TRUE(fed.of(EventKind::wefax_stop).empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(SstvReceiver, TableAndTiming) {
    ASSERT_EQ(SstvModem::formats().size(), 12u);
    EXPECT_NEAR(SstvModem::period_seconds(format_named("M1")), 0.446446, 1e-9);
    EXPECT_NEAR(SstvModem::period_seconds(format_named("S1")), 0.42822, 1e-9);
    EXPECT_NEAR(SstvModem::period_seconds(format_named("PD240")), 1.0, 1e-9);
    // PD120 has 496 lines, two to a period; Scottie sends one line per period.
    EXPECT_EQ(SstvModem::periods(format_named("PD120")), 248);
    EXPECT_EQ(SstvModem::periods(format_named("S2")), 256);
}

TEST(SstvReceiver, PictureWithoutSyncsEndsWithAStopOfNoLines) {
    // a header, then nothing: no sync pulse, no file, a stop of 0 lines at the nominal end
    const auto& f = format_named("M2");
    TempDir dir;
    dsp_kit::Samples audio(lead, 0.0f);
    const auto vis = dsp_kit::sstv_vis(f.vis);
    audio.insert(audio.end(), vis.begin(), vis.end());
    // 62 seconds outlast the roughly 58 of an M2 picture, so the nominal end is reached while
    // audio still flows.
    audio.resize(audio.size() + 62 * 12000, 0.0f);
    SstvModem modem({}, context_in(dir));
    Fed fed;
    feed(modem, audio, t0, fed);
    // At least a start and a stop; this also guards the use of events[0] below.
    ASSERT_GE(fed.events.size(), 2u);
    EXPECT_TRUE(fed.of(EventKind::wefax_image).empty());
    const auto stops = fed.of(EventKind::wefax_stop);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].lines, 0);
    EXPECT_NEAR(stops[0].time - fed.events[0].time, SstvModem::periods(f) * SstvModem::period_seconds(f), 0.001);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    EXPECT_TRUE(modem.last().rgb.empty());
}
