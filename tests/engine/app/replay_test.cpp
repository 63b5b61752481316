// Black-box tests of the wideband run: the real `morlith` program replays recordings made
// by the test-signal tool, with its folders pointed into a temporary folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/decode/all_txt.hpp"
#include "engine/decode/decode.hpp"
#include "engine/decode/decoder_run.hpp"
#include "js8/transmit.hpp"
#include "platform/program.hpp"
#include "support/dsp_test_kit.hpp"
#include "support/modem_run.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

using Args = std::vector<std::string>;

// Runs the built programs as child processes and judges them by exit code, printed text and the
// files they leave in the temporary folder `dir`. Most tests synthesize an IQ recording, replay it
// through `morlith`, then compare ALL.TXT or the printed lines with what was transmitted. Nothing
// is shared between tests but these helpers.
class Replay : public ::testing::Test, protected PrivateFolders {
protected:

    static platform::CapturedRun run(const Args& argv, const fs::path& folder = fs::current_path(),
                                     double limit = 120) {
        platform::Child::Options options;
        // Error lines are looked for in the same text as normal output, so both streams are read
        // as one.
        options.merge_errors = true;
        options.directory = folder;
        return platform::run_captured(argv, options, limit, nullptr, 1 << 24);
    }
    platform::CapturedRun morlith(const Args& args) {
        // A busy machine may take longer than a live period allows for one decoder run.
        Args argv{bin("morlith"), "--mode", "decoder", "--all-txt", (dir / "ALL.TXT").string(), "--decoder-timeout", "60"};
        // The caller's arguments follow the defaults, so a --decoder-timeout of its own, such as
        // the 5 in the hostile decoder test, comes after the 60.
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    }
    // The WAV placed `dt` s into a 64 kHz recording at 14.080 MHz USB at 10 dB, decoded by
    // the engine's one automatic analysis channel there.
    platform::CapturedRun automatic_channel(const fs::path& wav, int seconds, int seed, double dt) {
        // Named after the WAV: psk.wav becomes psk.iq in the same temporary folder.
        const fs::path iq = dir / (wav.stem().string() + ".iq");
        // 64 kHz around 14.090 MHz spans 14.058 to 14.122 MHz, so the 14.080 MHz dial lies inside
        // the recording, 10 kHz below its centre.
        auto made = run({bin("morlith-iq-synth"), "--out", iq.string(), "--iq-rate", "64000", "--center", "14090000",
                         "--start-utc", "20250101_120000", "--seconds", std::to_string(seconds), "--seed",
                         std::to_string(seed), "--signal",
                         "mode=AUDIO,dial=14080000,snr=10,dt=" + std::to_string(dt) + ",wav=" + wav.string()});
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile
        // in a function that returns a result.
        EXPECT_EQ(made.exit_code, 0) << made.output;
        fs::create_directories(dir / "work");
        return run({bin("morlith"), "--mode", "receivers", "--iq-file", iq.string(), "--iq-rate", "64000", "--start-utc",
                    "20250101_120000", "--center-frequency", "14.09M", "--analysis-channel",
                    "id=a,frequency=14.08M,modes=auto", "--work-dir", (dir / "work").string(), "--all-txt",
                    (dir / "ALL.TXT").string(), "--signal-journal", (dir / "journal.jsonl").string()});
    }
};

// Splits at '\n' alone, so a CRLF line keeps its '\r' and the callers deal with it. A final
// newline adds no empty line, and empty text gives an empty vector, on which back() must not be
// called.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The fields of an ALL.TXT line that are compared with jt9's own decode: dial in MHz, SNR in dB,
// audio offset in Hz.
struct Logged {
    double dial;
    int snr;
    int audio;
};

}  // namespace

TEST_F(Replay, EveryMessageJt9DecodesFromTheGeneratorAudioLandsInAllTxt) {
    // Eleven FT8 stations from -20 to 0 dB on the 20 m dial, one period.
    Args synth{bin("morlith-iq-synth"), "--out", (dir / "20m.iq").string(), "--iq-rate", "64000", "--center",
               "14076000", "--start-utc", "20250101_120013", "--seconds", "18", "--seed", "3", "--wav-dir",
               (dir / "ref").string()};
    std::map<std::string, int> sent;
    // Station i sends at 400 + 230i Hz and -20 + 2i dB, so the eleven run from 400 Hz at -20 dB to
    // 2700 Hz at 0 dB. The digit repeats at i = 10 but the letter does not: K0AAC and K0AKC stay
    // distinct messages, which matters because the maps below are keyed by message.
    for (int i = 0; i <= 10; ++i) {
        std::string message = "CQ K" + std::to_string(i % 10) + "A" + std::string(1, static_cast<char>('A' + i)) + "C FN42";
        sent[message] = -20 + 2 * i;
        synth.push_back("--signal");
        synth.push_back("mode=FT8,dial=14074000,audio=" + std::to_string(400 + 230 * i) +
                        ",snr=" + std::to_string(-20 + 2 * i) + ",text=" + message);
    }
    // The recording runs from 12:00:13 to 12:00:31, so it holds the whole period from 12:00:15 to
    // 12:00:30 with 2 s before it and 1 s after.
    auto made = run(synth);
    ASSERT_EQ(made.exit_code, 0) << made.output;

    fs::path ref = dir / "ref" / "FT8-14074000";
    Args jt9{"jt9"};  // run as the pool runs it
    // 1735732815 is 2025-01-01 12:00:15 UTC, the same period the WAV file is named after. The name
    // is relative, so jt9 has to run in the `ref` folder.
    for (auto& a : decoder_arguments(DigitalMode::FT8, 1735732815.0, 14074000, 2, 4000, "250101_120015.wav"))
        jt9.push_back(std::move(a));
    auto direct = run(jt9, ref);
    ASSERT_EQ(direct.exit_code, 0) << direct.output;
    std::map<std::string, Decode> expected;
    // Lines that are not decodes parse to nothing and are passed over. A message jt9 prints twice
    // keeps the last of its decodes.
    for (const auto& line : lines_of(direct.output))
        if (auto d = parse_decode(line, 1735732815.0, DigitalMode::FT8, 14074000)) expected[d->message] = *d;
    // The yardstick is what jt9 itself hears in the generator's audio, not what was sent, so one
    // of the eleven stations may be missed. The bound keeps the comparison below from passing on
    // an almost empty list.
    ASSERT_GE(expected.size(), 10u) << direct.output;

    fs::create_directories(dir / "work");
    // A single worker makes busy_workers_max=1 certain in the performance line matched below.
    auto r = morlith({"--iq-file", (dir / "20m.iq").string(), "--iq-rate", "64000", "--start-utc", "20250101_120013",
                      "--frequencies", "FT8:14.074M", "--center-frequency", "14.076M", "--work-dir",
                      (dir / "work").string(), "--workers", "1"});
    ASSERT_EQ(r.exit_code, 0) << r.output;

    std::map<std::string, Logged> logged;
    std::string all = read_file(dir / "ALL.TXT");
    for (auto line : lines_of(all)) {
        // ALL.TXT has CRLF line ends. The '\r' is checked, then removed, so that it does not
        // become part of the message.
        ASSERT_EQ(line.back(), '\r');
        line.pop_back();
        ASSERT_TRUE(parse_all_txt_line(line)) << line;
        std::istringstream words(line);
        std::string stamp, mhz, rx, mode;
        int snr, audio;
        double dt;
        // Reads the seven fields before the message, which may itself hold spaces and so is taken
        // as the rest of the line. That rest begins with the separating space, which substr(1)
        // drops.
        words >> stamp >> mhz >> rx >> mode >> snr >> dt >> audio;
        EXPECT_EQ(stamp, "250101_120015");
        EXPECT_EQ(mode, "FT8");
        std::string message;
        std::getline(words, message);
        logged[message.substr(1)] = {std::stod(mhz), snr, audio};
    }
    // Compares in one direction: whatever jt9 decoded directly must be logged, while a further
    // message in the log is no failure here.
    for (const auto& [message, d] : expected) {
        auto it = logged.find(message);
        ASSERT_NE(it, logged.end()) << message << " (jt9 directly: " << d.snr << " dB) missing from\n" << all;
        // Exact equality holds because the text 14.074 and the literal convert to the same double.
        EXPECT_EQ(it->second.dial, 14.074) << message;
        EXPECT_LE(std::abs(it->second.audio - d.audio_hz), 2) << message;
        EXPECT_LE(std::abs(it->second.snr - d.snr), 2) << message;
    }

    auto out = lines_of(r.output);
    // The callsign list is optional, as a period may decode spots without one. Group 4 is the spot
    // count.
    std::regex summary("^(FT[48]|JS8(?:-FAST|-TURBO|-SLOW)?|WSPR) ([0-9]{6}_[0-9]{6}) ([0-9]+\\.[0-9]+) MHz: ([0-9]+) "
                       "spots(?:; callsigns=([A-Za-z0-9/,]*))?$");
    // Counts that a replay of one period must fix are written out, such as decodes=1 and the zero
    // drops and failures. Whatever depends on the machine's speed is left open: the times,
    // keeping_up, and whether the one decode came late.
    std::regex performance(
        "^Performance: report=final period_s=[0-9]+ keeping_up=(yes|no) capture_backlog_s_max=- capture_buffer_s=- "
        "dropped_samples=0 dropped_samples_total=0 dropped_intervals=0 interval_restarts=0 counter_glitches=- "
        "decode_queue=0 decode_queue_max=[0-9]+ decode_queue_limit=2 decodes=1 decode_failures=0 backlog_drops=0 "
        "late_decodes=[01] workers=1 busy_workers_max=1 decode_ms_min=[0-9]+ decode_ms_median=[0-9]+ "
        "decode_ms_max=[0-9]+ start_ms_median=[0-9]+ start_ms_max=[0-9]+ wav_ms_median=[0-9]+ wav_ms_max=[0-9]+ "
        "wait_ms_median=[0-9]+ wait_ms_max=[0-9]+ latency_ms_median=[0-9]+ latency_ms_max=[0-9]+ iq_engine=[^ ]+ "
        "workdir=.*/work/morlith-decode-[0-9]+-[a-z0-9]{6}$");
    int summaries = 0, finals = 0;
    for (const auto& line : out) {
        std::smatch m;
        if (std::regex_match(line, m, summary)) {
            ++summaries;
            EXPECT_EQ(m[1], "FT8");
            EXPECT_EQ(m[2], "250101_120015");
            EXPECT_EQ(m[3], "14.074000");
            // `logged` is keyed by message, so equality also shows that no message was written
            // twice.
            EXPECT_EQ(std::stoul(m[4]), logged.size());
        }
        // A match adds 1. The whole line has to fit, so a performance line with an extra or
        // missing field is not counted and the total stays 0.
        finals += std::regex_match(line, performance);
    }
    EXPECT_EQ(summaries, 1) << r.output;
    EXPECT_EQ(finals, 1) << r.output;
    EXPECT_TRUE(fs::is_empty(dir / "work"));  // the work folder and every WAV are gone
}

// A decoder stalled past its time limit, as a swamped computer stalls one, costs its own
// period: the next period is decoded and the run ends well.
TEST_F(Replay, ADecoderTimeOutCostsItsPeriodNeverTheRun) {
    // 34 s from 12:00:13 reach 12:00:47, enough for two whole periods, 12:00:15 and 12:00:30. The
    // first is to be lost and the second decoded.
    auto made = run({bin("morlith-iq-synth"), "--out", (dir / "20m.iq").string(), "--iq-rate", "64000", "--center",
                     "14076000", "--start-utc", "20250101_120013", "--seconds", "34", "--signal",
                     "mode=FT8,dial=14074000,audio=1200,snr=0,text=CQ K1ABC FN42"});
    ASSERT_EQ(made.exit_code, 0) << made.output;
    // The script needs the path of the real program, so the test cannot go on where jt9 is not
    // installed.
    const std::string jt9 = platform::find_program("jt9").string();
    ASSERT_FALSE(jt9.empty());
    // The first run is the real jt9, stopped by SIGSTOP until the time limit ends it.
    const fs::path stalling = dir / "stalling-jt9";
    // mkdir succeeds for the first caller alone, which makes the folder a one-time switch. The
    // first run starts jt9 in the background, stops it and waits for it, so it hangs until it is
    // killed. Later runs find the folder there and become the real jt9 through exec.
    write_file(stalling, "#!/bin/sh\nif mkdir '" + (dir / "stalled").string() + "' 2>/dev/null; then\n  '" + jt9 +
                             "' \"$@\" &\n  kill -STOP $!\n  wait $!\n  exit $?\nfi\nexec '" + jt9 + "' \"$@\"\n");
    // The script is started as a program, so it needs the execute permission, which a newly
    // written file lacks.
    fs::permissions(stalling, fs::perms::owner_all);
    // Built without morlith(), so that 20 is the one time limit given. It has to leave the second
    // period's real decode enough time, and the test waits it out in full for the first.
    Args argv{bin("morlith"), "--mode", "decoder", "--all-txt", (dir / "ALL.TXT").string(), "--decoder-timeout", "20",
              "--iq-file", (dir / "20m.iq").string(), "--iq-rate", "64000", "--start-utc", "20250101_120013",
              "--frequencies", "FT8:14.074M", "--center-frequency", "14.076M", "--workers", "1", "--decoder",
              stalling.string()};
    auto r = run(argv);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // Shows that the stalling branch really ran; without it the later checks could say nothing
    // about a time-out.
    EXPECT_TRUE(fs::exists(dir / "stalled"));
    EXPECT_NE(r.output.find("FT8 decoder failed: 250101_120015 14074000.000000 Hz (timeout)\n"), std::string::npos)
        << r.output;
    // A time-out is told as a failed decoder of one period, not as an error of the run.
    EXPECT_EQ(r.output.find("Error: "), std::string::npos) << r.output;
    // The lost period leaves no line at all in ALL.TXT, while the next one is logged under its own
    // time.
    EXPECT_EQ(read_file(dir / "ALL.TXT").find("250101_120015"), std::string::npos);
    EXPECT_NE(read_file(dir / "ALL.TXT").find("250101_120030    14.074 Rx FT8"), std::string::npos)
        << read_file(dir / "ALL.TXT");
    // The failed job counts among the decodes too: two periods, two decodes, one of them a
    // failure.
    EXPECT_NE(r.output.find(" decodes=2 decode_failures=1 "), std::string::npos) << r.output;
}

// A JS8 heartbeat from the JS8 transmit side, recorded by the test-signal tool, goes
// through the real tovrek into ALL.TXT with its frame, flags, sender and grid.
TEST_F(Replay, Js8HeartbeatLandsInAllTxtWithItsFrameFields) {
    // Same call, grid and text as in the --signal argument below, so the frame and flags worked
    // out here are those the decoder must report. One frame is required because the test expects a
    // single line in ALL.TXT.
    const auto frames = gfsk8::message_frames("Q1XYZ", "FN42", "CQ CQ CQ FN42", 0);
    ASSERT_EQ(frames.size(), 1u);
    auto made = run({bin("morlith-iq-synth"), "--out", (dir / "js8.iq").string(), "--iq-rate", "64000", "--center",
                     "14076000", "--start-utc", "20250101_120013", "--seconds", "18", "--seed", "5", "--signal",
                     "mode=JS8,dial=14078000,audio=1200,snr=-8,call=Q1XYZ,grid=FN42,submode=A,text=CQ CQ CQ FN42"});
    ASSERT_EQ(made.exit_code, 0) << made.output;
    // The tool's own account of what it placed: period, mode, dial, audio offset, SNR and text.
    EXPECT_EQ(made.output, "250101_120015 JS8 14078000 1200 -8 CQ CQ CQ FN42\n");

    fs::create_directories(dir / "work");
    auto r = morlith({"--iq-file", (dir / "js8.iq").string(), "--iq-rate", "64000", "--start-utc", "20250101_120013",
                      "--frequencies", "JS8:14.078M", "--center-frequency", "14.076M", "--work-dir",
                      (dir / "work").string(), "--workers", "1", "--js8-decoder", bin("tovrek")});
    ASSERT_EQ(r.exit_code, 0) << r.output;

    const auto lines = lines_of(read_file(dir / "ALL.TXT"));
    ASSERT_EQ(lines.size(), 1u) << read_file(dir / "ALL.TXT") << r.output;
    std::smatch m;
    // The message group is greedy but has to give back the bracketed part, which must close the
    // line. The frame is exactly 12 characters, and '\r' stands in the pattern because lines_of()
    // leaves it on.
    std::regex record("^250101_120015    14\\.078 Rx JS8 +(-?[0-9]+) +(-?[0-9.]+) +([0-9]+) (.*) "
                      "\\[frame=(.{12}) flags=([0-9]+) sender=Q1XYZ grid=FN42\\]\r$");
    ASSERT_TRUE(std::regex_match(lines[0], m, record)) << lines[0];
    // SNR and audio offset are measured by the decoder, so they get a margin: -12 to -4 dB and
    // 1197 to 1203 Hz pass.
    EXPECT_NEAR(std::stoi(m[1]), -8, 4) << lines[0];
    EXPECT_LT(std::abs(std::stod(m[2])), 1.0) << lines[0];
    EXPECT_NEAR(std::stoi(m[3]), 1200, 3) << lines[0];
    EXPECT_NE(m[4].str().find("CQ CQ CQ FN42"), std::string::npos) << lines[0];
    // Frame and flags are data, not measurements, and must come back exactly.
    EXPECT_EQ(m[5], frames[0].first);
    EXPECT_EQ(std::stoi(m[6]), frames[0].second);
    // The line still ends in '\r' here, whereas the FT8 test strips it first, so the parser has to
    // accept both forms.
    ASSERT_TRUE(parse_all_txt_line(lines[0])) << lines[0];
}

TEST_F(Replay, AudioPlacedInTheRecordingIsDecodedByAnAutomaticAnalysisChannel) {
    // Another program's transmitter (here the kit's PSK31) as a WAV: the test-signal tool puts
    // it on the upper sideband of the dial, the receiver's channelizer brings it back, the
    // channel finds, classifies and decodes it at its own frequency.
    const std::string text = "CQ CQ DE HJ3IZ HJ3IZ K";
    // The PSK31 tone at 1000 Hz of audio on a 14.080 MHz dial must come out at 14.081 MHz on the
    // upper sideband.
    dsp_kit::write_wav(dir / "psk.wav", dsp_kit::psk(psk_bits(text), 31.25, 1000));
    auto r = automatic_channel(dir / "psk.wav", 14, 4, 1);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::string got;
    std::smatch m;
    // The frequency pattern accepts 14.080960 to 14.081039 MHz, about 40 Hz either side of 14.081.
    // Text may arrive in several lines, which are joined with spaces. Any other text line, in
    // another mode or at another frequency, is a false decode and fails the test.
    for (const auto& line : lines_of(r.output))
        if (std::regex_search(line, m, std::regex("^SIG PSK31 250101_1200[0-9]{2} 14\\.08(09[6-9][0-9]|10[0-3][0-9]) MHz: "
                                                  "text track=[0-9]+ ch=a .*text=\"([^\"]*)\"")))
            got += m[2].str() + " ";
        else if (line.rfind("SIG ", 0) == 0 && line.find(" text ") != std::string::npos)
            ADD_FAILURE() << line;
    // Asks for the end of the message, so characters lost before the channel settled on the signal
    // do not matter.
    EXPECT_NE(got.find("HJ3IZ HJ3IZ K"), std::string::npos) << r.output;
}

TEST_F(Replay, AnSstvPictureWhoseHeaderAnotherTrackSawIsReceivedByAnAutomaticChannel) {
    // A PD90 picture keyed by an independent generator, at 20 dB: the detector tracked its
    // header's tones apart from the picture, and the picture's decoder, replaying from its
    // own track's first sighting, began after the header and never saw the picture start.
    const fs::path wav = dir / "pd90.wav";
    auto keyed =
        run({"/usr/bin/python3", std::string(MORLITH_SOURCE_DIR) + "/bench/independent_signals.py",
             "sstv", wav.string(), "PD90"});
    ASSERT_EQ(keyed.exit_code, 0) << keyed.output;
    // A PD90 picture takes about 90 s. With the 1.5 s delay at the start, 97 s leave room for the
    // header and a short tail.
    auto made =
        run({bin("morlith-iq-synth"), "--out", (dir / "pd90.iq").string(), "--iq-rate", "64000",
             "--center", "14090000", "--start-utc", "20250101_120000", "--seconds", "97", "--seed",
             "2", "--signal", "mode=AUDIO,dial=14080000,snr=20,dt=1.5,wav=" + wav.string()});
    ASSERT_EQ(made.exit_code, 0) << made.output;
    fs::create_directories(dir / "work");
    fs::create_directories(dir / "pictures");
    auto r = run({bin("morlith"), "--mode", "receivers", "--iq-file", (dir / "pd90.iq").string(),
                  "--iq-rate", "64000", "--start-utc", "20250101_120000", "--center-frequency",
                  "14.09M", "--analysis-channel", "id=a,frequency=14.08M,modes=auto",
                  "--wefax-images", (dir / "pictures").string(), "--work-dir",
                  (dir / "work").string(), "--all-txt", (dir / "ALL.TXT").string()});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::vector<std::string> pictures;
    std::smatch m;
    // A PD90 picture has 256 lines, so a picture that was cut short does not match. The group
    // takes the path of the saved file.
    const std::regex image(
        "^SIG SSTV-PD90 .* wefax-image track=[0-9]+ ch=a lines=256 path=\"([^\"]+)\"");
    for (const auto& line : lines_of(r.output))
        if (std::regex_search(line, m, image)) pictures.push_back(m[1]);
    // Exactly one: the header and the picture were tracked apart, and they must not give two
    // pictures or none.
    ASSERT_EQ(pictures.size(), 1u) << r.output;
    // The path is printed during the run, so this checks that the file outlasts it.
    EXPECT_TRUE(fs::exists(pictures[0])) << pictures[0];
}

TEST_F(Replay, SlowMorseInAnAutomaticChannelComesAsOneLineAndItsCallIsSpotted) {
    // At 10 WPM a long character and the gaps around it last over 2 s: the line was cut
    // wherever one came ("ZL3", "1", "27"), the call was read in pieces and never spotted, and
    // the keying stayed unknown for most of a minute.
    const std::string text = "CQ DX DE ZL3QRM ZL3QRM QTH 127 RIG 110 W PSE K";
    // At 10 WPM a dot lasts 120 ms. The digit 1, a dot and four dashes, takes 1 + 4 × 3 + 4 gaps =
    // 17 dots, or 2.04 s, which is why the text holds 127 and 110.
    dsp_kit::write_wav(dir / "cw.wav", dsp_kit::cw(text, 10, 800, 0.2, 0.2, 0.05, 5));
    auto r = automatic_channel(dir / "cw.wav", 64, 5, 1.5);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // The tone is keyed at 800 Hz on a 14.080 MHz dial, so it is expected at 14.0808 MHz; the
    // pattern takes 14.080700 to 14.080899.
    const std::string at = "^SIG CW 250101_12[0-9]{4} 14\\.080[78][0-9]{2} MHz: ";
    const std::regex text_line(at + "text .*text=\"([^\"]*)\""), spot_line(at + "spot .* call=([^ ]+)");
    std::vector<std::string> texts, spots;
    std::smatch m;
    // Text and spot lines at the right place are collected. The same kinds in another mode or at
    // another frequency are false and fail at once; other SIG lines are ignored.
    for (const auto& line : lines_of(r.output)) {
        if (std::regex_search(line, m, text_line)) texts.push_back(m[1]);
        else if (std::regex_search(line, m, spot_line)) spots.push_back(m[1]);
        else if (line.rfind("SIG ", 0) == 0 && (line.find(" text ") != std::string::npos || line.find(" spot ") != std::string::npos))
            ADD_FAILURE() << line;
    }
    // Comparing the whole list checks two things together: the text is complete, and it came as
    // one line, since a cut line would give two entries.
    EXPECT_EQ(texts, std::vector<std::string>{text}) << r.output;
    // The call is sent twice in the message and must still be spotted once.
    EXPECT_EQ(spots, std::vector<std::string>{"ZL3QRM"}) << r.output;
}

TEST_F(Replay, BadAndEmptyRecordings) {
    // A PCM16 IQ sample is two 16-bit values, 4 bytes, so 10 bytes end in the middle of the third
    // sample.
    write_file(dir / "ten.iq", std::string(10, '\0'));
    Args common{"--iq-rate", "64000", "--start-utc", "20250101_120000", "--frequencies", "FT8:14.074M",
                "--center-frequency", "14.076M"};
    Args args{"--iq-file", (dir / "ten.iq").string()};
    args.insert(args.end(), common.begin(), common.end());
    auto r = morlith(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(lines_of(r.output).back(), "Error: Invalid PCM16 IQ input");

    write_file(dir / "empty.iq", "");
    // Replaces the path after --iq-file. The rest of the list is kept, and so is each later
    // addition to it.
    args[1] = (dir / "empty.iq").string();
    r = morlith(args);
    // Unlike a broken recording, an empty one is valid input: the run sets up its channel, reports
    // zero jobs and ends with success.
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("FT8: 1 channels, "), std::string::npos) << r.output;
    // 14074000 Hz in the default stream format, which switches to an exponent once a number needs
    // more than six digits.
    EXPECT_NE(r.output.find("\n  Decoder 1: FT8 1.4074e+07 Hz USB, bandwidth=4000 Hz\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\nPerformance: report=final "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\nDecoder jobs: submitted=0, completed=0, queued=0, spots=0, backlog drops=0, failures=0\n"),
              std::string::npos)
        << r.output;

    // A decoder program that is not installed drops its channels before anything is built.
    args.push_back("--decoder");
    args.push_back("no-such-jt9");
    r = morlith(args);
    // A missing decoder is no failure of the run: the engine says what is off, then carries on
    // with no channels and exits with 0.
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("FT8 and FT4 are off on this receiver: no-such-jt9 (WSJT-X) is not installed. Install wsjtx "
                            "and start the receiver again.\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("No FTx/WSPR decoders (known-frequency windows only): 0 channels, "), std::string::npos)
        << r.output;

    // The receivers mode has no decoder pool.
    r = run({bin("morlith"), "--mode", "receivers", "--iq-file", (dir / "empty.iq").string(), "--iq-rate", "64000",
             "--start-utc", "20250101_120000", "--center-frequency", "14.076M"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // No GPU answers here: the line names the CPU engine and why.
    EXPECT_TRUE(std::regex_search(r.output, std::regex(" counter_glitches=- iq_engine=CPU_\\([^ =]+\\) workdir=-\n"
                                                       "Audio-only wideband capture\n")))
        << r.output;
}

// A broken or hostile decoder, and an engine whose output pipe closes early: the run keeps
// its limits and ALL.TXT gets every line it decoded.
TEST_F(Replay, HostileDecodersAndClosedPipes) {
    auto made = run({bin("morlith-iq-synth"), "--out", (dir / "noise.iq").string(), "--iq-rate", "64000", "--center",
                     "14076000", "--start-utc", "20250101_115955", "--seconds", "22"});
    ASSERT_EQ(made.exit_code, 0) << made.output;
    // The time limit has to stay the last argument, because the SIGTERM block below replaces it
    // through argv.back().
    const Args args{"--iq-file", (dir / "noise.iq").string(), "--iq-rate", "64000", "--start-utc", "20250101_115955",
                    "--frequencies", "FT8:14.074M", "--center-frequency", "14.076M", "--decoder",
                    bin("morlith-fake-decoder"), "--decoder-timeout", "5"};
    // The doubled backslash hands the script a backslash and an n, not a line break.
    const std::string line = "{HHMMSS} -12  0.3 1234 ~  CQ K1ABC FN42\\n";
    // Removes ALL.TXT after reading it, so that a line from one block cannot satisfy the next. A
    // file that was never written reads as empty and gives false.
    auto all_txt_has_the_line = [&] {
        std::string text = fs::exists(dir / "ALL.TXT") ? read_file(dir / "ALL.TXT") : "";
        fs::remove(dir / "ALL.TXT");
        return text.find(" 1234 CQ K1ABC FN42\r\n") != std::string::npos;
    };
    using Clock = std::chrono::steady_clock;

    {
        SCOPED_TRACE("a 100 KB line, then a decode");
        // Set in this process and inherited by the engine and the decoder it starts. The variable
        // lasts until the end of the block.
        ScopedEnv script("MORLITH_FAKE_DECODER", "long:100000:" + line);
        auto r = morlith(args);
        EXPECT_EQ(r.exit_code, 0) << r.output.substr(0, 2000);
        EXPECT_TRUE(all_txt_has_the_line());
    }
    {
        SCOPED_TRACE("the decoder exits and leaves a writer behind");
        ScopedEnv script("MORLITH_FAKE_DECODER", "writer:0:" + line);
        auto started = Clock::now();
        auto r = morlith(args);
        EXPECT_EQ(r.exit_code, 0) << r.output.substr(0, 2000);
        // The process left behind must not hold up the end of the run.
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
        EXPECT_TRUE(all_txt_has_the_line());
    }
    {
        SCOPED_TRACE("SIGTERM while the decoder and its writer run");
        auto log = dir / "runs.log";
        ScopedEnv script("MORLITH_FAKE_DECODER", "writer:60:" + line);
        ScopedEnv runs("MORLITH_FAKE_DECODER_LOG", log.string());
        // Started directly, because run() returns after the program has ended and this block needs
        // it alive to signal it.
        Args argv{bin("morlith"), "--mode", "decoder", "--all-txt", (dir / "ALL.TXT").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // Raised from 5 to 30 s, so that the decoder's time limit cannot be what ends the run
        // within the 3 s allowed below.
        argv.back() = "30";
        platform::Child::Options options;
        options.merge_errors = true;
        auto engine = platform::Child::start(argv, options);
        // The log appears once the decoder has started. The pause after it gives the decoder time
        // to bring up its writer, so the signal finds both running.
        ASSERT_TRUE(eventually([&] { return fs::exists(log); }, std::chrono::seconds(30)));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto asked = Clock::now();
        ::kill(static_cast<pid_t>(engine->id()), SIGTERM);
        // Being asked to stop counts as a normal end, so the exit code is 0.
        EXPECT_EQ(engine->wait(), 0);
        EXPECT_LT(Clock::now() - asked, std::chrono::seconds(3));
    }
    {
        SCOPED_TRACE("an ALL.TXT torn by a killed engine");
        // Cut in the middle of a number and without a line end, as a kill during a write leaves
        // it.
        const std::string torn = "250101_115945    14.074 Rx FT8    -12  0.3 12";
        write_file(dir / "ALL.TXT", torn);
        ScopedEnv script("MORLITH_FAKE_DECODER", "print:" + line);
        auto r = morlith(args);
        EXPECT_EQ(r.exit_code, 0) << r.output.substr(0, 2000);
        // The engine closes the torn line with CRLF before adding its own, so the new decode does
        // not run into the fragment. The old text is kept as it was.
        EXPECT_EQ(read_file(dir / "ALL.TXT"),
                  torn + "\r\n250101_120000    14.074 Rx FT8    -12  0.3 1234 CQ K1ABC FN42\r\n");
        fs::remove(dir / "ALL.TXT");
    }
    {
        SCOPED_TRACE("a FIFO for ALL.TXT");
        // Opening a FIFO for writing blocks while nobody reads it, so the engine has to refuse it
        // instead of waiting.
        ASSERT_EQ(::mkfifo((dir / "ALL.TXT").c_str(), 0600), 0);
        auto r = morlith(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.output.find("Error: ALL.TXT output must be a regular file\n"), std::string::npos) << r.output;
        fs::remove(dir / "ALL.TXT");
    }
    {
        SCOPED_TRACE("morlith ... 2>&1 | head -2");
        ScopedEnv script("MORLITH_FAKE_DECODER", "print:" + line);
        // head leaves after two lines, and from then on the engine writes to a closed pipe. Losing
        // its output must not cost it the decode.
        std::string command = "{ '" + bin("morlith") + "' --mode decoder --all-txt '" + (dir / "ALL.TXT").string() + "'";
        for (const auto& a : args) command += " '" + a + "'";
        // A pipeline's exit code is that of its last command, here head, so the engine's own code
        // goes to a file and is checked there.
        command += " 2>&1; echo $? > '" + (dir / "status").string() + "'; } | head -2";
        auto r = run({"/bin/sh", "-c", command});
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(read_file(dir / "status"), "0\n");
        EXPECT_TRUE(all_txt_has_the_line());
    }
}
