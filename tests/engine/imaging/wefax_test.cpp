/*
 * Feeds synthetic fax audio at 12000 samples per second to sig::WefaxModem and checks the events,
 * status, stderr lines and PNG files that result. A typical test builds a chart, puts silence
 * before it, passes it to feed(), which gathers the events in a Fed, and calls settle() before
 * looking at pictures, because those are finished on a writer thread. Positions are counted in
 * samples: at 120 lines per minute a line takes 12000 * 60 / 120 = 6000. One complete chart is
 * received once and shared by the tests that only read it.
 */
#include <gtest/gtest.h>

#include "engine/imaging/imaging_test_util.hpp"
#include "engine/imaging/png_read.hpp"
#include "engine/imaging/wefax.hpp"
#include "support/stderr_capture.hpp"
#include "support/test_support.hpp"

using sig::EventKind;
using testing_support::TempDir;

namespace {

constexpr double t0 = 1700000000.0;   // 2023-11-14 22:13:20 UTC

sig::ModemContext context_in(const TempDir& dir, bool usb = true) {
    sig::ModemContext c;
    c.dial_hz = 8000000;
    c.usb = usb;
    c.picture_folder = dir.path().string();
    return c;
}

sig::SignalTrack track_at(double hz) {
    sig::SignalTrack t;
    t.audio_hz = hz;
    return t;
}

// Silence, then `audio` from sample 11520 (a window boundary) on.
dsp_kit::Samples after_lead(const dsp_kit::Samples& audio) {
    // 11520 samples are 0.96 s, so whatever follows begins at t0 + 0.96; the expected event times
    // and file names depend on this.
    dsp_kit::Samples out(11520, 0.0f);
    out.insert(out.end(), audio.begin(), audio.end());
    return out;
}

// One 600-line chart at 120 lpm / IOC 576, received once for the tests that look at it.
struct ReceivedChart {
    TempDir dir;
    std::vector<std::vector<float>> source = dsp_kit::fax_test_picture(600, 1810, 7);
    Fed fed;
    std::string trace;
    ReceivedChart() {
        dsp_kit::FaxChart chart;
        chart.picture = source;
        const auto audio = dsp_kit::add_noise(after_lead(dsp_kit::fax_chart(chart)), 20, 11, 0.5);
        sig::WefaxModem modem(track_at(1900), context_in(dir), "auto");
        // Must be in force while the audio is fed: the phasing test looks for the "wefax fit" line
        // that ends up in `trace`.
        testing_support::ScopedEnv debug("SIG_WEFAX_DEBUG", "1");
        StderrCapture capture(dir / "stderr.txt");
        feed(modem, audio, t0, fed);
        settle(modem, fed);
        // Read after settle() and while the capture still exists, so that output from the whole
        // reception is included.
        trace = capture.text();
    }
};

const ReceivedChart& chart_once() {
    // Built by whichever test calls first and kept until the program exits, so the PNG in its
    // temporary folder stays readable. Tests share it and must not change it.
    static ReceivedChart received;
    return received;
}

}  // namespace

TEST(WefaxReceiver, CentreVariantAndRetune) {
    // Track frequencies outside the accepted range (3000, 999) fall back to 1900 Hz. A variant
    // counts only if the whole text is a known pair: "110/576", "120/300" and "60/288x" all give
    // 120/576.
    struct Case {
        double track_hz;
        const char* variant;
        double centre;
        int lpm, ioc;
    } cases[] = {
        {2400, "auto", 2400, 120, 576}, {3000, "auto", 1900, 120, 576}, {999, "auto", 1900, 120, 576},
        {1900, "90/576", 1900, 90, 576}, {1900, "110/576", 1900, 120, 576}, {1900, "120/300", 1900, 120, 576},
        {1900, "60/288", 1900, 60, 288}, {1900, "60/288x", 1900, 120, 576},
    };
    for (const Case& c : cases) {
        sig::WefaxModem modem(track_at(c.track_hz), {}, c.variant);
        EXPECT_EQ(modem.take_output().audio_hz, c.centre) << c.track_hz;
        EXPECT_EQ(modem.status().lpm, c.lpm) << c.variant;
        EXPECT_EQ(modem.status().ioc, c.ioc) << c.variant;
    }
    sig::WefaxModem modem(track_at(1900), {}, "auto");
    modem.retune(2100);
    EXPECT_EQ(modem.take_output().audio_hz, 2100);
    modem.retune(2900);   // outside 1000..2800: ignored
    EXPECT_EQ(modem.take_output().audio_hz, 2100);
}

TEST(WefaxReceiver, StartToneGivesOneStartEventWithItsIoc) {
    // With "auto" the tone chooses the IOC, 300 Hz for 576 and 675 Hz for 288. A variant that
    // names the IOC wins over the tone, as the last case shows.
    struct Case {
        double tone_hz;
        const char* variant;
        int ioc;
    } cases[] = {{300, "auto", 576}, {675, "auto", 288}, {675, "120/576", 576}};
    for (const Case& c : cases) {
        const auto audio = dsp_kit::add_noise(after_lead(dsp_kit::fax_tone(c.tone_hz, 5, 1900, 200)), 20, 3, 0.5);
        sig::WefaxModem modem(track_at(1900), {}, c.variant);
        Fed fed;
        feed(modem, audio, t0, fed);
        const auto starts = fed.of(EventKind::wefax_start);
        ASSERT_EQ(starts.size(), 1u) << c.tone_hz;
        // The tone lasts 5 s, many times longer than detection needs, yet it must be reported once
        // only.
        EXPECT_EQ(fed.events.size(), 1u);
        EXPECT_DOUBLE_EQ(starts[0].time, t0 + 11520 / 12000.0);   // the start of the tone's first window
        EXPECT_EQ(starts[0].ioc, c.ioc);
        EXPECT_EQ(starts[0].lpm, 120);
        EXPECT_EQ(starts[0].lines, 0);
        EXPECT_EQ(starts[0].mode, sig::SignalMode::WEFAX);
        EXPECT_EQ(starts[0].variant, "120/" + std::to_string(c.ioc));
        EXPECT_EQ(starts[0].bw_hz, 800);
        EXPECT_TRUE(modem.status().active);
        EXPECT_EQ(modem.status().ioc, c.ioc);
    }
}

TEST(WefaxReceiver, StopToneWithoutAReceptionChangesNothing) {
    sig::WefaxModem modem(track_at(1900), {}, "auto");
    Fed fed;
    // 450 Hz is the stop tone; with no reception under way there is nothing to end, so not even a
    // stop event may appear.
    feed(modem, after_lead(dsp_kit::fax_tone(450, 5)), t0, fed);
    EXPECT_TRUE(fed.events.empty());
    EXPECT_FALSE(modem.status().active);
}

TEST(WefaxReceiver, PhasingAt120LinesPerMinuteLocks) {
    const auto& r = chart_once();
    // At 120 lines per minute a line is 6000 samples. The final dot in the search text pins the
    // whole part of the fitted period and leaves its decimals free.
    EXPECT_NE(r.trace.find("wefax fit: 6 edges period 6000."), std::string::npos) << r.trace.substr(0, 400);
    const auto starts = r.fed.of(EventKind::wefax_start);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].lpm, 120);
    EXPECT_EQ(starts[0].ioc, 576);
}

TEST(WefaxReceiver, ChartBecomesAPictureOfItsWidthCloseToTheSource) {
    const auto& r = chart_once();
    const auto images = r.fed.of(EventKind::wefax_image);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].lines, 600);
    // The name holds the UTC start time and the frequency in kHz: 8000000 + 1900 Hz is 8001.9,
    // rounded to 8002. The start at t0 + 0.96 s still falls in second 20.
    EXPECT_EQ(images[0].text, (r.dir / "wefax-20231114-221320-8002.png").string());
    const DecodedPng png = read_png(images[0].text);
    ASSERT_TRUE(png.ok);
    // The width is IOC times pi: 576 * 3.1416 = 1809.6, rounded to 1810.
    EXPECT_EQ(png.width, 1810);
    EXPECT_EQ(png.height, 600);
    // Against the source at 20 dB (the figure is printed; README keeps the baseline).
    const double c = correlation(png.pixels, to_bytes(r.source));
    std::printf("  600-line chart at 20 dB: correlation %.3f\n", c);
    EXPECT_GT(c, 0.85);
    // Events in order, progress every 50 lines, the stop last with the kept lines.
    std::vector<int> progress;
    for (const auto& e : r.fed.of(EventKind::wefax_progress)) progress.push_back(e.lines);
    EXPECT_EQ(progress, (std::vector<int>{50, 100, 150, 200, 250, 300, 350, 400, 450, 500, 550, 600}));
    // front() and back() below need a list that is not empty, hence ASSERT and not EXPECT.
    ASSERT_GE(r.fed.events.size(), 2u);
    EXPECT_EQ(r.fed.events.front().kind, EventKind::wefax_start);
    EXPECT_EQ(r.fed.events.back().kind, EventKind::wefax_stop);
    EXPECT_EQ(r.fed.events.back().lines, 600);
    // The stop carries the time at which the picture ended, the same as the image event, not the
    // later moment when the file was ready.
    EXPECT_NEAR(r.fed.events.back().time, images[0].time, 1e-9);
}

TEST(WefaxReceiver, SlowSenderClockIsFollowedByTheLineFit) {
    TempDir dir;
    dsp_kit::FaxChart chart;
    chart.picture = dsp_kit::fax_test_picture(200, 1810, 5);
    chart.skew = 0.0005;   // 3 samples longer per line: 600 samples (180 px) over the picture
    const auto audio = dsp_kit::add_noise(after_lead(dsp_kit::fax_chart(chart)), 20, 12, 0.5);
    sig::WefaxModem modem(track_at(1900), context_in(dir), "auto");
    Fed fed;
    feed(modem, audio, t0, fed);
    settle(modem, fed);
    const auto images = fed.of(EventKind::wefax_image);
    ASSERT_EQ(images.size(), 1u);
    const DecodedPng png = read_png(images[0].text);
    // Cut at a fixed 6000 samples per line, the picture would lean by about a tenth of its width
    // by the last line, and the correlation with the upright source would collapse.
    EXPECT_GT(correlation(png.pixels, to_bytes(chart.picture)), 0.9);
}

TEST(WefaxReceiver, Ioc288GivesHalfWidthPicture) {
    TempDir dir;
    dsp_kit::FaxChart chart;
    chart.start_hz = 675;
    // 288 * 3.1416 = 904.8, so a line at this IOC is 905 pixels wide.
    chart.picture = dsp_kit::fax_test_picture(60, 905, 2);
    const auto audio = after_lead(dsp_kit::fax_chart(chart));
    sig::WefaxModem modem(track_at(1900), context_in(dir, false), "auto");
    Fed fed;
    feed(modem, audio, t0, fed);
    settle(modem, fed);
    const auto images = fed.of(EventKind::wefax_image);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].ioc, 288);
    // In lower sideband the audio frequency is subtracted: 8000 - 1.9 = 7998.1 kHz, rounded to
    // 7998.
    EXPECT_EQ(images[0].text, (dir / "wefax-20231114-221320-7998.png").string());   // lower sideband
    EXPECT_EQ(read_png(images[0].text).width, 905);
    EXPECT_EQ(modem.status().last_path, images[0].text);
    std::vector<unsigned char> rows;
    // The rows stay available after the picture has ended and must equal the pixels in the file;
    // the return value is the row width.
    EXPECT_EQ(modem.image_rows(0, &rows), 905);
    EXPECT_EQ(rows, read_png(images[0].text).pixels);
}

namespace {

// A picture in progress: start tone, phasing and the first part of a 300-line chart.
struct Partial {
    TempDir dir;
    dsp_kit::Samples audio;
    std::size_t picture_at = 0;   // the first picture sample
    Partial() {
        dsp_kit::FaxChart chart;
        chart.picture = dsp_kit::fax_test_picture(300, 1810, 4);
        // Without a stop tone, the picture ends only through what each test does to it.
        chart.stop_seconds = 0;
        audio = after_lead(dsp_kit::fax_chart(chart));
        // Lead, 5 s of start tone and 20 phasing lines: 11520 + 60000 + 120000 = 191520 samples.
        // This must be kept in step with the defaults of FaxChart, or the cuts made by the tests
        // below move off the line starts.
        picture_at = 11520 + 5 * 12000 + 20 * 6000;
    }
};

}  // namespace

TEST(WefaxReceiver, ShortDropIsFilledAndLongOneEndsThePicture) {
    // At two lines per second, 1.5 s is a gap of 3 lines and 3.0 s one of 6; the limit for filling
    // lies between them.
    for (double missing : {1.5, 3.0}) {
        Partial p;
        sig::WefaxModem modem(track_at(1900), context_in(p.dir), "auto");
        Fed fed;
        // The extra 100 samples begin another line without completing it, so the long drop must
        // report 100 lines and not 101.
        const std::size_t cut = p.picture_at + 100 * 6000 + 100;   // after 100 lines
        feed(modem, p.audio, t0, fed, 0, cut);
        // the next block arrives `missing` seconds late, marked as following dropped samples
        const std::size_t resume = cut + std::size_t(missing * 12000);
        // The samples from cut to resume are never fed. The last argument marks the block as
        // following a loss, so the receiver can tell a gap from audio that simply continues.
        feed(modem, p.audio, t0, fed, resume, p.picture_at + 200 * 6000, true);
        settle(modem, fed);
        if (missing < 2) {
            EXPECT_TRUE(fed.of(EventKind::wefax_stop).empty());
            EXPECT_TRUE(modem.status().active);
            // three lines of mid-grey keep the timing: line 101 is grey, line 104 is the source's 101
            std::vector<unsigned char> rows;
            modem.image_rows(0, &rows);
            // Guards the indexing of row 101 below, which would read outside the vector if too few
            // rows had come.
            ASSERT_GE(rows.size(), std::size_t(150) * 1810);
            int grey = 0;
            // The gap runs from about pixel 30 of row 100 (100 of 6000 samples) to the same place
            // in row 103, so row 101 is grey throughout. 1600 pixels are counted and more than
            // 1500 must lie within 2 of 128.
            for (int x = 100; x < 1700; ++x) grey += std::abs(rows[std::size_t(101) * 1810 + x] - 128) <= 2;
            EXPECT_GT(grey, 1500);
        } else {
            const auto stops = fed.of(EventKind::wefax_stop);
            ASSERT_EQ(stops.size(), 1u);
            EXPECT_EQ(stops[0].lines, 100);
            // A picture cut off by a long drop is still written with the lines it had.
            ASSERT_EQ(fed.of(EventKind::wefax_image).size(), 1u);
            EXPECT_FALSE(modem.status().active);
        }
    }
}

TEST(WefaxReceiver, SixtySecondsOfSilenceEndThePictureWhereItBegan) {
    // One second to either side of the limit: 59 s must leave the picture open, 61 s must end it.
    for (double quiet : {59.0, 61.0}) {
        Partial p;
        sig::WefaxModem modem(track_at(1900), context_in(p.dir), "auto");
        Fed fed;
        const std::size_t cut = p.picture_at + 40 * 6000;
        dsp_kit::Samples audio(p.audio.begin(), p.audio.begin() + std::ptrdiff_t(cut));
        // resize() keeps the 40 received lines and appends zeros, which are the silence.
        audio.resize(cut + std::size_t(quiet * 12000), 0.0f);
        feed(modem, audio, t0, fed);
        settle(modem, fed);
        const auto stops = fed.of(EventKind::wefax_stop);
        if (quiet < 60) {
            EXPECT_TRUE(stops.empty());
            EXPECT_TRUE(modem.status().active);
        } else {
            ASSERT_EQ(stops.size(), 1u);
            // By the time the limit is reached, some 120 lines of silence have passed. They must
            // be dropped again, and the stop is dated back to where the silence began, within half
            // a line (0.25 s).
            EXPECT_NEAR(stops[0].lines, 40, 1);
            EXPECT_NEAR(stops[0].time, t0 + double(cut) / 12000, 0.25);
        }
    }
}

namespace {

// Receives `lines` lines of the partial chart, then resets the receiver; what it says then.
sig::Modem::Output reset_after(Partial& p, int lines, const sig::ModemContext& context) {
    sig::WefaxModem modem(track_at(1900), context, "auto");
    Fed fed;
    // feed() has already collected the start and progress events in `fed`, so what is taken after
    // the reset holds just the events that end the picture.
    feed(modem, p.audio, t0, fed, 0, p.picture_at + std::size_t(lines) * 6000 + 100);
    modem.reset();
    // The writer thread may still be busy after reset(); taking the output before it is done could
    // miss the image and stop events.
    EXPECT_TRUE(modem.wait_for_pictures(60));
    auto out = modem.take_output();
    EXPECT_TRUE(modem.take_output().events.empty());   // handed over once
    return out;
}

}  // namespace

TEST(WefaxReceiver, ResetDuringAPictureWritesIt) {
    Partial p;
    const auto out = reset_after(p, 60, context_in(p.dir));
    ASSERT_EQ(out.events.size(), 2u);
    EXPECT_EQ(out.events[0].kind, EventKind::wefax_image);
    EXPECT_EQ(out.events[0].lines, 60);
    EXPECT_EQ(out.events[1].kind, EventKind::wefax_stop);
    EXPECT_EQ(read_png(out.events[0].text).height, 60);
}

TEST(WefaxReceiver, UnwritableFolderStillEndsWithAStop) {
    Partial p;
    testing_support::write_file(p.dir / "file", "");
    auto context = context_in(p.dir);
    // The path names an ordinary file, so no folder can be made there. The picture is lost and has
    // no image event, but the stop must still come, or a listener would wait for the end of the
    // reception.
    context.picture_folder = (p.dir / "file").string();
    StderrCapture capture(p.dir / "stderr.txt");
    const auto out = reset_after(p, 10, context);
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_EQ(out.events[0].kind, EventKind::wefax_stop);
    EXPECT_EQ(out.events[0].lines, 10);
    // The comparison is exact, so the failure must be reported once and nothing else may be
    // printed.
    EXPECT_EQ(capture.text(), "wefax: cannot create " + context.picture_folder + ": Not a directory\n");
}

TEST(WefaxReceiver, NewStartToneEndsThePictureAndItsEventsComeFirst) {
    Partial p;
    // Cut exactly at a line start, so the new tone follows 30 complete lines.
    const std::size_t cut = p.picture_at + 30 * 6000;
    dsp_kit::Samples audio(p.audio.begin(), p.audio.begin() + std::ptrdiff_t(cut));
    const auto again = dsp_kit::fax_tone(300, 5);
    audio.insert(audio.end(), again.begin(), again.end());
    sig::WefaxModem modem(track_at(1900), context_in(p.dir), "auto");
    Fed fed;
    feed(modem, audio, t0, fed);   // the picture is finished on the writer thread meanwhile
    settle(modem, fed);
    std::vector<EventKind> kinds;
    for (const auto& e : fed.events) kinds.push_back(e.kind);
    // The second start is detected while the first picture is still being written, yet it must
    // wait until that picture's image and stop events are out, or they would seem to belong to the
    // new reception.
    EXPECT_EQ(kinds, (std::vector<EventKind>{EventKind::wefax_start, EventKind::wefax_image, EventKind::wefax_stop,
                                             EventKind::wefax_start}));
    const auto stops = fed.of(EventKind::wefax_stop);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].lines, 30);   // ended where the new tone began
    EXPECT_NEAR(stops[0].time, t0 + double(cut) / 12000, 0.05);
    EXPECT_TRUE(modem.status().active);
    // The new reception has no file yet, so the status still names the finished picture.
    EXPECT_EQ(modem.status().last_path, fed.of(EventKind::wefax_image)[0].text);
}

TEST(WefaxReceiver, ReceivedChartWithATimingJumpIsStraightenedAndSaysSo) {
    TempDir dir;
    const int lines = 200, w = 1810;
    const auto source = to_bytes(dsp_kit::fax_test_picture(lines, w, 8));
    // the sender's scan jumps 100 px to the right from line 100 on
    auto sent = source;
    // Inserted at a line start, as 100 white pixels; the resize then drops the 100 pixels pushed
    // off the end, so the sent picture keeps its 200 lines.
    sent.insert(sent.begin() + 100 * w, 100, 255);
    sent.resize(source.size(), 255);
    dsp_kit::FaxChart chart;
    for (int y = 0; y < lines; ++y) {
        std::vector<float> row(w);
        // The chart generator takes rows of floats, so bytes from 0 to 255 are scaled to 0 to 1.
        for (int x = 0; x < w; ++x) row[x] = sent[std::size_t(y) * w + x] / 255.0f;
        chart.picture.push_back(row);
    }
    const auto audio = after_lead(dsp_kit::fax_chart(chart));
    sig::WefaxModem modem(track_at(1900), context_in(dir), "auto");
    Fed fed;
    StderrCapture capture(dir / "stderr.txt");
    feed(modem, audio, t0, fed);
    settle(modem, fed);
    EXPECT_NE(capture.text().find("Weather fax 120/576: straightened a sideways step at line 100 (22:14:25 UTC): "
                                  "+100 px, +28 ms of line timing\n"),
              std::string::npos)
        << capture.text();
    const auto images = fed.of(EventKind::wefax_image);
    ASSERT_EQ(images.size(), 1u);
    const DecodedPng png = read_png(images[0].text);
    // the lower part is back in line with the upper part
    EXPECT_GT(correlation(png.pixels, source), 0.95);
}

TEST(WefaxReceiver, PhasingFindsTheLineRate) {
    struct Case {
        double lpm;
        const char* variant;
    } cases[] = {{60, "auto"}, {90, "auto"}, {240, "auto"}, {120, "120/576"}};
    for (const Case& c : cases) {
        TempDir dir;
        dsp_kit::FaxChart chart;
        chart.lpm = c.lpm;
        // Ten phasing lines last 10 s at 60 lines per minute but only 2.5 s at 240, and the rate
        // has to be found within them.
        chart.phasing_lines = 10;
        chart.picture = dsp_kit::fax_test_picture(40, 1810, 6);
        sig::WefaxModem modem(track_at(1900), context_in(dir), c.variant);
        Fed fed;
        feed(modem, dsp_kit::add_noise(after_lead(dsp_kit::fax_chart(chart)), 25, 5, 0.5), t0, fed);
        settle(modem, fed);
        const auto images = fed.of(EventKind::wefax_image);
        ASSERT_EQ(images.size(), 1u) << c.lpm;
        EXPECT_EQ(images[0].lpm, int(c.lpm));
        EXPECT_EQ(images[0].variant, std::to_string(int(c.lpm)) + "/576");
        // At 240 lpm the first line's white margin (50 ms) has a phasing pulse's length, so
        // that line still counts as phasing and the picture starts one line later.
        const int first = c.lpm == 240 ? 1 : 0;
        // At 240 lines per minute 39 of the 40 lines remain, so the first source row is left out
        // below too; otherwise each row would be compared with its neighbour.
        EXPECT_EQ(images[0].lines, 40 - first) << c.lpm;
        const auto source = to_bytes(chart.picture);
        EXPECT_GT(correlation(read_png(images[0].text).pixels,
                              std::vector<unsigned char>(source.begin() + first * 1810, source.end())),
                  0.9)
            << c.lpm;
    }
}

TEST(WefaxReceiver, StartToneAgainDuringPhasingRestartsItQuietly) {
    dsp_kit::Samples audio = after_lead(dsp_kit::fax_tone(300, 5));
    // Phasing with no picture rows after it, so the second tone arrives before any picture has
    // begun.
    const auto phasing = dsp_kit::fax_chart({120, 0, 0, 4, {}, 0});
    audio.insert(audio.end(), phasing.begin(), phasing.end());
    const auto again = dsp_kit::fax_tone(675, 5);
    audio.insert(audio.end(), again.begin(), again.end());
    sig::WefaxModem modem(track_at(1900), {}, "auto");
    Fed fed;
    feed(modem, audio, t0, fed);
    // No picture was open, so the second tone ends nothing and adds neither a stop nor another
    // start; only the status shows the changed IOC.
    EXPECT_EQ(fed.events.size(), 1u);
    EXPECT_EQ(fed.of(EventKind::wefax_start).size(), 1u);
    EXPECT_EQ(modem.status().ioc, 288);   // the second tone's IOC
    EXPECT_TRUE(modem.status().active);
}
