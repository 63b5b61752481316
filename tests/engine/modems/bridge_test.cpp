/*
 * Runs the modem bridges against a fake decoder program, a real child process that leaves its
 * arguments and its input as files in a temporary folder. Audio blocks go in through process(),
 * the child's output lines come back as messages from take_output(), and the tests compare both
 * ends. Environment variables choose the program, its behaviour and its output, so they have to be
 * set before the first block starts the child. Restarts and gaps follow the times of the blocks,
 * which lets a test pass through minutes of stream time without waiting.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "engine/modems/bridge.hpp"
#include "engine/modems/vorq.hpp"
#include "support/stderr_capture.hpp"
#include "support/test_support.hpp"

using testing_support::bin;
using testing_support::eventually;
using testing_support::ScopedEnv;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Ends in .9 so that rounding a start time up instead of cutting it shows as a wrong second.
constexpr double kT0 = 1700000123.9;

// Reads what the fake decoder left in its folder. Nothing is kept between calls, so a test can
// poll it while children are still starting or writing.
struct Runs {
    fs::path dir;
    // The argument lists of every start, oldest first, and their input files.
    std::vector<fs::path> starts() const {
        std::vector<fs::path> out;
        for (auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".args") out.push_back(e.path());
        // Sorted by write time, because a directory has no set order and the process numbers in
        // the names need not grow.
        std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return fs::last_write_time(a) < fs::last_write_time(b); });
        return out;
    }
    std::vector<std::string> arguments(std::size_t i) const {
        // at() throws when there was no such start, which fails the test instead of reading past
        // the end.
        std::ifstream in(starts().at(i));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::vector<std::int16_t> input(std::size_t i) const {
        auto p = starts().at(i);
        p.replace_extension(".pcm");
        std::string bytes = testing_support::read_file(p);
        // Two bytes make a sample, the low one first: 00 40 (hex) gives 0x4000 = 16384. The casts
        // to unsigned keep a low byte of 0x80 or more from spreading its sign over the high byte.
        // An odd last byte is left out.
        std::vector<std::int16_t> out(bytes.size() / 2);
        for (std::size_t k = 0; k < out.size(); ++k)
            out[k] = std::int16_t(std::uint8_t(bytes[2 * k]) | (std::uint8_t(bytes[2 * k + 1]) << 8));
        return out;
    }
    // The file name without its extension is four characters followed by the process number.
    int pid(std::size_t i) const { return std::stoi(starts().at(i).stem().string().substr(4)); }
};

void expect_message(const sig::Modem::Output::Message& m, int key, double hz, double snr, double time,
                    const std::string& text) {
    EXPECT_EQ(m.key, key);
    EXPECT_EQ(m.audio_hz, hz);
    EXPECT_EQ(m.snr_db, snr);
    // The time is a sum of the stream's start and the line's offset, so it is compared within
    // rounding; the other numbers must match exactly.
    EXPECT_DOUBLE_EQ(m.time, time);
    EXPECT_EQ(m.text, text);
}

// Points both decoder variables at the fake program. The temporary folder is declared first
// because the members after it use its path, and so it is also removed last.
class Bridge : public testing::Test {
protected:
    TempDir tmp;
    Runs runs{tmp.path()};
    ScopedEnv dir{"FAKE_TEXT_DECODER_DIR", tmp.path().string()};
    ScopedEnv vorq{"MORLITH_VORQ", bin("morlith-fake-text-decoder")};
    ScopedEnv msk{"MORLITH_MSK144", bin("morlith-fake-text-decoder")};
    // Empty until a test sets them, so that the fake's default behaviour applies otherwise.
    std::optional<ScopedEnv> mode, lines;

    // Call before the first block, since a child gets its environment when it starts.
    void script(const std::string& text) {
        testing_support::write_file(tmp / "lines", text);
        lines.emplace("FAKE_TEXT_DECODER_LINES", (tmp / "lines").string());
    }
    void set_mode(const char* m) { mode.emplace("FAKE_TEXT_DECODER_MODE", m); }

    static sig::ModemContext context(double bandwidth = 3000) {
        sig::ModemContext c;
        c.channel = "ch1";
        c.bandwidth_hz = bandwidth;
        return c;
    }
    // The default of 1200 samples is 0.1 s at 12 kHz, the step by which collect() moves its time.
    static sig::AudioBlock block(double time, std::size_t n = 1200, float value = 0) {
        sig::AudioBlock b;
        b.time = time;
        b.samples.assign(n, value);
        return b;
    }
    // Feeds 0.1 s blocks from t until `want` messages came out (at most 5 s of wall time).
    static std::vector<sig::Modem::Output::Message> collect(sig::Modem& modem, double& t, std::size_t want) {
        // Advances the caller's t, so later blocks can follow on without a gap. The result may
        // hold more than `want`, as each batch is added whole, or fewer after the time limit, so
        // callers check its size.
        std::vector<sig::Modem::Output::Message> got;
        eventually([&] {
            modem.process(block(t));
            t += 0.1;
            for (auto& m : modem.take_output().messages) got.push_back(m);
            return got.size() >= want;
        }, std::chrono::seconds(5));
        return got;
    }
};

}  // namespace

TEST(BridgeBand, VorqSearchBandFollowsTheChannel) {
    // The lower edge stays at 200. The upper one is 100 below the bandwidth, cut to a whole number
    // and held within 600 to 2800: 2400.9 gives 2300, 3000 stops at 2800 and 500 is raised to 600.
    const std::pair<double, int> cases[] = {{3000, 2800}, {2400.9, 2300}, {500, 600}, {700, 600}, {5000, 2800}};
    for (auto [bandwidth, high] : cases) EXPECT_EQ(sig::VorqModem::search_band(bandwidth), std::pair(200, high));
}

TEST(BridgeBand, Pcm12kScaling) {
    // Samples are limited to -1..1, scaled by 32767 and rounded: 0.5 gives 16383.5 and so 16384.
    // The negative limit is -32767, not -32768, which keeps the scale symmetric.
    const std::pair<float, std::int16_t> cases[] = {{1.5f, 32767}, {-1.5f, -32767}, {0.5f, 16384}, {-0.5f, -16384},
                                                    {1.0f, 32767}, {-1.0f, -32767}, {0.0f, 0}};
    for (auto [x, want] : cases) EXPECT_EQ(sig::DecoderBridge::to_pcm(x), want) << x;
}

TEST_F(Bridge, VorqGetsItsArgumentsAndLittleEndianAudio) {
    {
        sig::VorqModem modem({}, context(2400.9));
        auto b = block(kT0, 4);
        b.samples = {1.5f, -1.5f, 0.5f, -0.5f};
        modem.process(b);
        // Starts exactly where the four samples before it end, so no silence may appear between
        // the two blocks.
        modem.process(block(kT0 + 4 / 12000.0, 2, 0.25f));
    }  // stopping closes the input
    // The modem has to be gone by now: its end closes the child's input, and until then the
    // recorded audio may be incomplete.
    ASSERT_EQ(runs.starts().size(), 1u);
    EXPECT_EQ(runs.arguments(0), (std::vector<std::string>{"--low", "200", "--high", "2300"}));
    EXPECT_EQ(runs.input(0), (std::vector<std::int16_t>{32767, -32767, 16384, -16384, 8192, 8192}));
    // The stopped decoder was reaped, not left a zombie.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(runs.pid(0))));
}

TEST_F(Bridge, VorqLinesBecomeMessages) {
    // Four of these lines must become messages. The one marked G, the one with another first word,
    // the one with blank text and the noise are passed over, while GG is accepted.
    script("noise before\n"
           "VORQ 4294967301 E 1500.0 -7 0.300 17.250    HELLO WORLD\n"
           "VORQ 9 G 1500.0 -7 0.300 1.0 GHOST\n"
           "VORQ 10 GG 1200.5 3 0.1 2.5 CQ Q1ABC \n"
           "VORQX 11 E 1.0 1 0.1 1.0 NOT ME\n"
           "VORQ 12 E 1.0 1 0.1 1.0    \n"
           "VORQ 13 E 900.0 -1 0.1 3.0 CRLF\r\n"
           "VORQ 14 E 800.0 -2 0.1 4.0 SPL\\c\n"
           "IT LINE\n");
    sig::VorqModem modem({}, context());
    double t = kT0;
    auto got = collect(modem, t, 4);
    ASSERT_EQ(got.size(), 4u);
    // The key 4294967301 is 2^32 + 5 and is kept as its low 32 bits, 5. The time is the line's
    // 17.250 s counted from the first block.
    expect_message(got[0], 5, 1500.0, -7, kT0 + 17.25, "HELLO WORLD");
    EXPECT_EQ(got[1].key, 10);
    EXPECT_EQ(got[1].text, "CQ Q1ABC ");  // trailing blanks stay
    // The carriage return before the line feed is not part of the text.
    EXPECT_EQ(got[2].text, "CRLF");
    EXPECT_EQ(got[3].key, 14);
    EXPECT_EQ(got[3].text, "SPLIT LINE");
}

TEST_F(Bridge, DecoderThatEndsIsRestartedThirtySecondsLaterWithOneWarning) {
    set_mode("exit");
    StderrCapture err(tmp / "stderr");
    sig::VorqModem modem({}, context());
    double t = kT0;
    // The first blocks see it gone (a failed write or the end of its output), with no SIGPIPE.
    eventually([&] {
        // Keeps feeding until the warning appears, because the child ends in its own time and the
        // bridge notices it while handling a block.
        modem.process(block(t));
        t += 0.1;
        return err.text().find("stopped") != std::string::npos;
    }, std::chrono::seconds(5));
    EXPECT_EQ(err.text(), "Analysis channel ch1: the VORQ decoder stopped; starting it again in 30 s\n");
    // t has already moved past the block that noticed the end, so one step back gives the time the
    // 30 s count from.
    const double stop = t - 0.1;
    EXPECT_EQ(runs.starts().size(), 1u);
    modem.process(block(stop + 29.9));
    EXPECT_EQ(runs.starts().size(), 1u);
    modem.process(block(stop + 30));
    // Polled, since the new child writes its argument file itself, some time after it was started.
    EXPECT_TRUE(eventually([&] { return runs.starts().size() == 2u; }));
    // It keeps failing: restarts every 30 s, but one warning per ten minutes at most.
    for (double later = stop + 30; later < stop + 700; later += 1) modem.process(block(later));
    const std::string text = err.text();
    std::size_t warnings = 0;
    for (auto at = text.find("stopped"); at != std::string::npos; at = text.find("stopped", at + 1)) ++warnings;
    // One warning from the first stop and one more after 600 s of stream time; the other restarts
    // are silent.
    EXPECT_EQ(warnings, 2u);
    // The 670 s fed above have room for about 22 restarts; the bound leaves some slack because
    // each end is noticed a little late.
    EXPECT_GE(runs.starts().size(), 20u);
    // None of the ended children may remain, not even as a zombie, which would still have its
    // /proc entry.
    for (auto& p : runs.starts()) EXPECT_FALSE(fs::exists("/proc/" + p.stem().string().substr(4)));
}

TEST_F(Bridge, ProgramThatCannotStartIsNamedInTheWarning) {
    // Overrides the fixture's setting until the end of this test.
    ScopedEnv missing("MORLITH_VORQ", "/nonexistent/vorq-rx");
    StderrCapture err(tmp / "stderr");
    sig::VorqModem modem({}, context());
    modem.process(block(kT0));
    // A second block one second later must not repeat the warning, as the exact comparison below
    // shows.
    modem.process(block(kT0 + 1));
    EXPECT_EQ(err.text(),
              "Analysis channel ch1: cannot run /nonexistent/vorq-rx: Cannot find program /nonexistent/vorq-rx\n");
    EXPECT_TRUE(modem.take_output().messages.empty());
}

TEST_F(Bridge, DefaultProgramNames) {
    // An empty variable counts like an unset one: the default name is used.
    ScopedEnv empty_vorq("MORLITH_VORQ", "");
    ScopedEnv no_msk("MORLITH_MSK144", std::nullopt);
    StderrCapture err(tmp / "stderr");
    // PATH leads to the temporary folder, which holds neither program, so a copy installed on the
    // machine cannot change the result.
    ScopedEnv path("PATH", tmp.path().string());
    sig::VorqModem vorq({}, context());
    vorq.process(block(kT0));
    sig::Msk144Modem msk({}, context());
    msk.process(block(kT0));
    // vorq-rx is found beside the program (its own folder comes before PATH); trevalin is nowhere.
    EXPECT_EQ(err.text().find("cannot run vorq-rx"), std::string::npos) << err.text();
    EXPECT_NE(err.text().find("cannot run trevalin: "), std::string::npos) << err.text();
}

TEST_F(Bridge, HungDecoderIsStoppedAfterTheWriteLimit) {
    // This child never empties its pipe, so without a limit the write would block the receiver for
    // good.
    set_mode("hang");
    StderrCapture err(tmp / "stderr");
    sig::VorqModem modem({}, context());
    double t = kT0;
    const auto began = std::chrono::steady_clock::now();
    // 1 s blocks fill the 64 KiB pipe after three; the next write gives up.
    for (int i = 0; i < 8 && err.text().empty(); ++i) modem.process(block(t += 1, 12000));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    EXPECT_EQ(err.text(), "Analysis channel ch1: the VORQ decoder stopped; starting it again in 30 s\n");
    ASSERT_EQ(runs.starts().size(), 1u);
    // The child must be ended by force if need be, and reaped, as it may never notice that its
    // input was closed.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(runs.pid(0))));
}

TEST_F(Bridge, SlowDecoderIsWaitedForOnARecordingButNotOnALiveFeed) {
    // The child takes 4 KiB every 100 ms: a 4 s block (96 KiB) behind a full pipe needs
    // at least 2.4 s, beyond a live feed's limit, yet it never stops taking input.
    set_mode("slow");
    for (bool blocking : {false, true}) {
        SCOPED_TRACE(blocking ? "recording" : "live");
        // Removes the first pass's files, so that the start count and input(0) belong to the
        // current pass.
        for (auto& f : fs::directory_iterator(tmp.path())) fs::remove(f.path());
        StderrCapture err(tmp / "stderr");
        auto c = context();
        // The one setting that differs between the passes: whether a write may wait as long as the
        // child keeps reading.
        c.blocking = blocking;
        {
            sig::VorqModem modem({}, c);
            modem.process(block(kT0, 48000, 0.25f));
            modem.process(block(kT0 + 4, 48000, 0.25f));
            // Every sample reaches the slow child of a recording, once it has read the pipe.
            if (blocking) eventually([&] { return runs.input(0).size() == 96000u; }, std::chrono::seconds(10));
        }
        ASSERT_EQ(runs.starts().size(), 1u);
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(runs.pid(0))));
        if (blocking) {
            EXPECT_EQ(err.text(), "");
            EXPECT_EQ(runs.input(0).size(), 96000u);
        } else {
            // On a live feed waiting would hold up reception, so the slow child is given up like a
            // hung one and part of the audio is lost.
            EXPECT_EQ(err.text(), "Analysis channel ch1: the VORQ decoder stopped; starting it again in 30 s\n");
            EXPECT_LT(runs.input(0).size(), 96000u);
        }
    }
}

TEST_F(Bridge, GapsKeepTheStreamClockTrue) {
    {
        sig::VorqModem modem({}, context());
        modem.process(block(kT0, 1200, 0.5f));
        // 0.5 s missing: written as silence.
        modem.process(block(kT0 + 0.6, 1200, 0.5f));
        // Back in time: a new stream.
        modem.process(block(kT0 - 5, 1200, 0.5f));
    }
    ASSERT_EQ(runs.starts().size(), 2u);
    auto first = runs.input(0);
    // The first block ends at 0.1 s and the next starts at 0.6 s: 0.5 s * 12000 = 6000 zeros fill
    // indices 1200 to 7199. Without them the child's offsets would no longer match the stream's
    // time.
    ASSERT_EQ(first.size(), 1200u + 6000u + 1200u);
    EXPECT_EQ(first[1199], 16384);
    EXPECT_EQ(first[1200], 0);
    EXPECT_EQ(first[7199], 0);
    EXPECT_EQ(first[7200], 16384);
    // Silence cannot make up for a step back in time, so a second child starts and receives just
    // the last block.
    EXPECT_EQ(runs.input(1).size(), 1200u);
}

TEST_F(Bridge, LongUnendedOutputIsCapped) {
    set_mode("chatter");
    // The first line directly follows the unended output and is lost with it; the second shows
    // that reading recovers.
    script("VORQ 3 E 1000.0 1 0.1 1.0 AFTER\n"
           "VORQ 4 E 1000.0 1 0.1 1.0 NEXT\n");
    sig::VorqModem modem({}, context());
    double t = kT0;
    auto got = collect(modem, t, 1);
    // The 100000 bytes without a line feed and the line they run into are dropped; the
    // next line is read as usual.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "NEXT");
}

TEST_F(Bridge, Msk144StartSecondLinesAndKeys) {
    // Whole seconds since midnight UTC: 1700000123 - 19675 * 86400 = 80123. The next case is
    // exactly a midnight, and times at or before zero also give 0.
    EXPECT_EQ(sig::Msk144Modem::start_second(1700000123.9), 80123);
    EXPECT_EQ(sig::Msk144Modem::start_second(1700006400.5), 0);
    EXPECT_EQ(sig::Msk144Modem::start_second(0), 0);
    EXPECT_EQ(sig::Msk144Modem::start_second(-5), 0);
    // The numbers are time, SNR and audio frequency, in that order. Runs of blanks shrink to one,
    // and the lower-case line is ignored.
    script("MSK144 12.5 -3 1523.4 CQ   Q1ABC    FN42  \n"
           "msk144 1.0 1 1000 LOWER CASE\n"
           "MSK144 13.0 2 1500 CQ NA Q1ABC FN42\n");
    sig::Msk144Modem modem({}, context());
    double t = kT0;
    auto got = collect(modem, t, 2);
    ASSERT_EQ(runs.starts().size(), 1u);
    EXPECT_EQ(runs.arguments(0), (std::vector<std::string>{"--start", "80123"}));
    ASSERT_EQ(got.size(), 2u);
    expect_message(got[0], 1, 1523.4, -3, kT0 + 12.5, "CQ Q1ABC FN42");
    // These lines carry no key, so the modem counts its messages itself; the ignored line does not
    // use up a number.
    EXPECT_EQ(got[1].key, 2);
    EXPECT_EQ(got[1].text, "CQ Q1ABC FN42");
}

TEST(Msk144Text, RewrittenForTheReader) {
    // A word such as NA between CQ or QRZ and a callsign is dropped, but DX and TEST stay, and so
    // does NA with no callsign after it. Two callsigns in a row get DE between them; RRR is not
    // taken for a callsign, so that text keeps its words.
    const std::pair<const char*, const char*> cases[] = {
        {"CQ NA Q1ABC FN42", "CQ Q1ABC FN42"},     {"CQ DX Q1ABC FN42", "CQ DX Q1ABC FN42"},
        {"CQ TEST Q1ABC FN42", "CQ TEST Q1ABC FN42"}, {"QRZ NA Q1ABC", "QRZ Q1ABC"},
        {"CQ NA", "CQ NA"},                         {"CQ Q1ABC FN42", "CQ Q1ABC FN42"},
        {"Q1ABC Q2XYZ FN42", "Q1ABC DE Q2XYZ FN42"}, {"Q1ABC Q2XYZ/P R-07", "Q1ABC DE Q2XYZ/P R-07"},
        {"DE Q1ABC", "DE Q1ABC"},                   {"Q1ABC RRR", "Q1ABC RRR"},
        {"Q1ABC", "Q1ABC"},                         {"Q1ABC   RRR", "Q1ABC RRR"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(sig::Msk144Modem::for_reader(in), want) << in;
}
