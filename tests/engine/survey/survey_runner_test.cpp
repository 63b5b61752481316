// The survey runner: decimation, taps and rings for the capture rates; its filter; the
// routing of a live run (SIG HAM / SIG OTHER lines, SURVEY summaries, a journal that
// parses, only ham spots to PSK Reporter); and the engine's --survey lines.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cmath>
#include <ctime>
#include <mutex>

#include "engine/history/event_log.hpp"
#include "engine/report/reporter.hpp"
#include "engine/survey/survey_runner.hpp"
#include "platform/program.hpp"
#include "support/dsp_test_kit.hpp"
#include "support/psk_datagram.hpp"
#include "support/stderr_capture.hpp"
#include "support/test_support.hpp"

namespace {

using IQ = dsp_kit::IQ;
using sig::SurveyRunner;

// The table fixes three rules. The survey rate is the capture rate divided by the decimation. The
// filter has eight taps per decimation step plus one, so 6 gives 8 * 6 + 1 = 49, and a single tap
// when nothing is decimated. The ring holds one second of capture plus one slot, kept between
// 131072 and 4194304 samples: 2.4e6 gives 2400001, 100e3 is raised to 131073 and 10e6 is cut to
// 4194305.
TEST(SurveyRunnerGeometry, DecimationTapsAndRings) {
    struct Case {
        double capture;
        int decimation, taps;
        double survey_rate;
        std::size_t ring;
    } cases[] = {
        {10e6, 6, 49, 10e6 / 6, 4194305},
        {2.4e6, 1, 1, 2.4e6, 2400001},
        {1e6, 1, 1, 1e6, 1000001},
        {100e3, 1, 1, 100e3, 131073},
        {8e6, 5, 41, 1.6e6, 4194305},
        {48e6 / 8, 4, 33, 1.5e6, 4194305},
    };
    for (const auto& c : cases) {
        SurveyRunner::Config config;
        config.capture_rate = c.capture;
        SurveyRunner runner(config);
        EXPECT_EQ(runner.decimation(), c.decimation) << c.capture;
        EXPECT_EQ(runner.tap_count(), c.taps) << c.capture;
        // 10e6 / 6 is not a whole number, so the rate gets a tolerance while the counts must match
        // exactly.
        EXPECT_NEAR(runner.survey_rate(), c.survey_rate, 0.01) << c.capture;
        EXPECT_EQ(runner.ring_size(), c.ring) << c.capture;
        // Stopping twice must be harmless: the second call meets a runner that has already
        // stopped.
        runner.stop();
        runner.stop();
    }
}

TEST(SurveyRunnerGeometry, TheDecimatorPassesTheSurveyBandAndStopsAliases) {
    sig::Decimator d(6);
    ASSERT_EQ(d.tap_count(), 49);
    const double in = 10e6, out = in / 6;
    // Measures the RMS output for one tone. Each call builds its own decimator, so no filter
    // history from the previous tone leaks into the result.
    auto gain = [&](double hz) {
        sig::Decimator fresh(6);
        IQ x = dsp_kit::iq_tone(hz, 0.01, in);
        IQ y;
        fresh.process(x.data(), x.size(), y);
        double p = 0;
        // The first 100 outputs are skipped because the filter is still filling. Its 49 taps span
        // about 9 outputs, and 0.01 s at 10 MHz leaves some 16600 outputs to average.
        for (std::size_t i = 100; i < y.size(); ++i) p += std::norm(y[i]);
        return std::sqrt(p / double(y.size() - 100));
    };
    EXPECT_NEAR(gain(0.1 * out), 1.0, 0.01);
    EXPECT_GT(gain(-0.2 * out), 0.95);
    EXPECT_LT(gain(0.75 * out), 0.01);  // would alias onto 0.25 of the survey band
    // Folded by one output rate, -1.3 would land on -0.3, inside the survey band, so the filter
    // has to remove it before samples are dropped.
    EXPECT_LT(gain(-1.3 * out), 0.01);
}

// RTTY stations in and out of the 20 m band, decoded by the survey.
TEST(SurveyRunnerRouting, HamAndOtherLinesJournalAndOnlyHamSpots) {
    testing_support::TempDir dir;
    // Guards the datagram list, which the reporter's callback fills and the end of the test reads
    // while the reporter is still alive.
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> datagrams;
    PskReportPolicy policy;
    auto psk = std::make_shared<PskReporter>(
        "K1ABC", "FN42",
        [&](const std::vector<std::uint8_t>& d) {
            std::lock_guard lock(mutex);
            datagrams.push_back(d);
        },
        std::chrono::hours(1), nullptr, policy);
    psk->enabled = true;

    // The capture spans 14.275 to 14.525 MHz, so it straddles 14.35 MHz, the upper edge of the 20
    // m band. One runner therefore sees a ham and a non-ham station at once.
    const double rate = 250000, centre = 14.4e6;
    SurveyRunner::Config c;
    c.capture_rate = rate;
    c.centre_hz = centre;
    // Nothing in the test makes the folder j, so the journal can only be read back if the runner
    // creates it.
    c.journal_path = (dir / "j" / "survey.jsonl").string();
    c.receiver_label = "rtlsdr 7";
    c.reporter = psk;
    // With blocking set, push waits for room instead of refusing samples. That is what lets the
    // test demand zero dropped samples although it feeds far faster than real time.
    c.blocking = true;
    // The texts repeat up to at least 160 characters: five times 35 gives 175 for the ham station
    // and six times 29 gives 174 for the other, so both stay on the air for a similar time.
    std::string ham_text, other_text;
    while (ham_text.size() < 160) ham_text += "CQ CQ CQ DE DL1ABC DL1ABC DL1ABC K ";
    while (other_text.size() < 160) other_text += "CQ CQ CQ DE W1AW W1AW W1AW K ";
    // The tone generator wants an offset from the centre: 14.3 MHz lies 100 kHz below it, and the
    // second station at 14.45 MHz lies 50 kHz above.
    IQ x = dsp_kit::iq_rtty(ham_text, 45.45, 170, 14.3e6 - centre, rate, 0.05);
    dsp_kit::iq_mix_in(x, dsp_kit::iq_rtty(other_text, 45.45, 170, 14.45e6 - centre, rate, 0.05));
    // Two more seconds follow the stations so that their last lines can end. The noise is added
    // afterwards and therefore covers this tail too.
    x.resize(x.size() + std::size_t(2 * rate));
    dsp_kit::iq_add_noise(x, 0.01, 11);
    std::string err;
    {
        // The capture opens before the runner is built, so lines printed at its start are caught
        // as well.
        StderrCapture capture(dir / "err");
        SurveyRunner runner(c);
        const double t0 = double(std::time(nullptr));  // PSK Reporter takes only fresh spots
        // Blocks of 25000 samples are 0.1 s each, stamped with the time of their first sample.
        for (std::size_t at = 0; at < x.size(); at += 25000)
            runner.push(x.data() + at, std::min<std::size_t>(25000, x.size() - at), t0 + double(at) / rate);
        // The counters and the captured text are read only after the stop, when the ring has been
        // worked off and the last lines are out.
        runner.stop();
        EXPECT_EQ(runner.dropped(), 0u);
        EXPECT_EQ(runner.consumed(), x.size());
        err = capture.text();
    }
    int ham = 0, other = 0, ham_spots = 0, other_spots = 0, summaries = 0;
    for (const auto& line : text_lines(err)) {
        if (line.rfind("SURVEY rtlsdr 7: ", 0) == 0) {
            ++summaries;
            continue;
        }
        // Lines that are not SIG lines parse to nothing and are passed over, so other engine
        // output does not disturb the counts.
        auto parsed = sig::parse_sig_line(line);
        if (!parsed) continue;
        ASSERT_FALSE(parsed->survey.empty()) << line;
        const bool is_ham = parsed->survey == "HAM";
        EXPECT_EQ(is_ham, parsed->mhz < 14.35) << line;
        (is_ham ? ham : other)++;
        // A spot counts twice, once among all lines of its side and once here, so the totals above
        // still match the journal.
        if (parsed->kind == "spot") (is_ham ? ham_spots : other_spots)++;
    }
    EXPECT_GT(ham, 0) << err;
    EXPECT_GT(other, 0) << err;
    EXPECT_EQ(err.find("behind"), std::string::npos) << err;  // a replay waits, it never falls behind
    EXPECT_GE(summaries, 1) << err;
    EXPECT_NE(err.find("SURVEY rtlsdr 7: "), std::string::npos);
    EXPECT_GT(ham_spots, 0) << err;
    // The station outside the band must be spotted as well. Otherwise its absence from the reports
    // below would prove nothing about the filter.
    EXPECT_GT(other_spots, 0) << err;

    // Every journal line is a JSON object of channel "survey".
    const std::string journal = testing_support::read_file(dir / "j" / "survey.jsonl");
    int records = 0;
    for (const auto& line : text_lines(journal)) {
        auto value = boost::json::parse(line);
        ASSERT_TRUE(value.is_object()) << line;
        EXPECT_EQ(value.as_object().at("channel").as_string(), "survey") << line;
        ++records;
    }
    // Each SIG line has exactly one journal record, and the SURVEY summaries add none.
    EXPECT_EQ(records, ham + other);

    // PSK Reporter heard only the ham station.
    std::lock_guard lock(mutex);
    int reported = 0;
    for (const auto& d : datagrams)
        for (const auto& r : testing_support::psk_sender_records(d)) {
            EXPECT_EQ(r.sender, "DL1ABC");
            EXPECT_NEAR(double(r.frequency), 14.3e6, 500);
            ++reported;
        }
    // Without this check an empty list of datagrams would pass the loop above unnoticed.
    EXPECT_GT(reported, 0) << psk->statistics();
}

// A live capture offered faster than the survey takes it: the ring refuses what does not
// fit, the owner is told once that the survey is behind, and at the end how much it lost.
TEST(SurveyRunnerRouting, ALiveRunnerThatFallsBehindSaysSoOnceAndHowMuchItDropped) {
    testing_support::TempDir dir;
    const double rate = 250000;
    // Blocking is left at its default here, so a push into a full ring drops samples instead of
    // waiting.
    SurveyRunner::Config c;
    c.capture_rate = rate;
    c.centre_hz = 14.2e6;
    IQ x(1000000);
    dsp_kit::iq_add_noise(x, 0.01, 5);
    std::string err;
    unsigned long long dropped = 0, consumed = 0;
    const int blocks = 50;  // 200 s of capture, offered in a few milliseconds
    {
        StderrCapture capture(dir / "err");
        SurveyRunner runner(c);
        for (int k = 0; k < blocks; ++k) runner.push(x.data(), x.size(), 1.7e9 + k * double(x.size()) / rate);
        runner.stop();
        dropped = runner.dropped();
        consumed = runner.consumed();
        err = capture.text();
    }
    // The test means nothing unless samples were lost, so it stops here if the survey kept up.
    ASSERT_GT(dropped, 0u);
    // Each offered sample is either taken or counted as dropped: 50 blocks of 1000000 must add up
    // to 50000000.
    EXPECT_EQ(dropped + consumed, blocks * x.size());
    int notices = 0, totals = 0;
    char expected[200];
    // The expected line is built from the runner's own counter, so the printed total has to agree
    // with it. A loss of 49000000, for example, reads as 98.0 %.
    std::snprintf(expected, sizeof expected, "Wideband survey: dropped %llu of %llu capture samples (%.1f %%) while behind",
                  dropped, static_cast<unsigned long long>(blocks * x.size()),
                  100.0 * double(dropped) / double(blocks * x.size()));
    for (const auto& line : text_lines(err)) {
        // Whole lines are compared, and each match adds one, so a repeated notice shows up as a
        // count of two.
        notices += line == "Wideband survey: behind the capture, dropping the samples it cannot take in time; the "
                           "decoder channels are not affected";
        totals += line == expected;
    }
    EXPECT_EQ(notices, 1) << err;
    EXPECT_EQ(totals, 1) << err;
    // The notice says "dropping" and only the total says "dropped ", so the two searches cannot
    // hit the same line.
    EXPECT_LT(err.find("behind the capture"), err.find("dropped ")) << err;
}

TEST(SurveyEngine, TheEngineRunsTheSurveyOnAReplay) {
    testing_support::TempDir dir;
    // A carrier in the 20 m band and an RTTY station above it, from the test-signal tool.
    platform::Child::Options quiet;
    // Error output is merged so that a failed run shows its reason in the assertion message.
    quiet.merge_errors = true;
    auto synth = platform::run_captured(
        {testing_support::bin("morlith-iq-synth"), "--out", (dir / "a.iq").string(), "--iq-rate", "1500000", "--center",
         "14200000", "--start-utc", "20250101_120000", "--seconds", "4.5", "--noise-dbfs", "-30", "--signal",
         "mode=CARRIER,dial=14098500,audio=1500,snr=30", "--signal",
         "mode=RTTY,dial=14598500,audio=1500,snr=30,text=CQ CQ DE W1AW W1AW K"},
        quiet, 120, nullptr, 1 << 20);
    ASSERT_EQ(synth.exit_code, 0) << synth.output;
    // The child inherits these variables, which keep its state below the temporary folder on
    // Windows and on XDG systems alike, away from the user's own files.
    testing_support::ScopedEnv local{"LOCALAPPDATA", (dir / "local").string()};
    testing_support::ScopedEnv roaming{"APPDATA", (dir / "roaming").string()};
    testing_support::ScopedEnv state{"XDG_STATE_HOME", (dir / "state").string()};
    platform::Child::Options options;
    options.merge_errors = true;
    const std::string journal = (dir / "survey.jsonl").string();
    // Rate, centre and start time repeat those given to the signal tool. The stations' dial plus
    // audio frequencies, 14.1 and 14.6 MHz, only come out right if they agree.
    auto r = platform::run_captured({testing_support::bin("morlith"), "--mode", "receivers", "--iq-file",
                                     (dir / "a.iq").string(), "--iq-rate", "1500000", "--start-utc", "20250101_120000",
                                     "--center-frequency", "14.2M", "--signal-journal", "off", "--survey",
                                     "--survey-journal", journal},
                                    options, 240, nullptr, 1 << 24);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("Wideband survey: capture=1.5e+06 Hz -> survey=1.5e+06 Hz (decimation 1), center=1.42e+07 "
                            "Hz, max-decoders=16, min-snr=6 dB, journal=" + journal + "\n"),
              std::string::npos)
        << r.output;
    // Detections are enough here, matched within 10 kHz of each emitter. Decoding is covered by
    // the routing test.
    bool ham = false, other = false;
    for (const auto& line : text_lines(r.output))
        if (auto parsed = sig::parse_sig_line(line); parsed && parsed->kind == "detected") {
            ham = ham || (parsed->survey == "HAM" && std::abs(parsed->mhz - 14.1) < 0.01);
            other = other || (parsed->survey == "OTHER" && std::abs(parsed->mhz - 14.6) < 0.01);
        }
    EXPECT_TRUE(ham) << r.output;
    EXPECT_TRUE(other) << r.output;
    // A replay names its receiver after the recording.
    EXPECT_NE(r.output.find("SURVEY a.iq: "), std::string::npos) << r.output;
    EXPECT_FALSE(testing_support::read_file(journal).empty());
}

}  // namespace
