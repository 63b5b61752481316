/*
 * Checks the text built from a SignalEvent in three forms: the SIG line, its survey variant and
 * the JSON journal line. Expected strings are written out in full, so a changed key order,
 * rounding or escape fails a test. SIG lines and some survey lines also go through parse_sig_line,
 * which ties the writer and the reader together. The two helpers build inputs with a fixed time,
 * and whatever a test leaves unset keeps the struct's default, which many expected strings rely
 * on. One test drives StderrSink from several threads and checks the captured output line by line.
 */
#include "engine/history/event_log.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "support/stderr_capture.hpp"
#include "support/test_support.hpp"

using sig::EventKind;
using sig::SignalEvent;
using sig::SignalMode;
using testing_support::TempDir;

namespace {

constexpr double t_142233 = 1710512553;  // 2024-03-15 14:22:33 UTC

SignalEvent event(EventKind kind, SignalMode mode, double rf_hz, std::uint32_t track) {
    SignalEvent e;
    e.kind = kind;
    e.mode = mode;
    // The fraction separates the formats: SIG lines drop it and print 142233, while the journal
    // line prints 14:22:33.400.
    e.time = t_142233 + 0.4;
    e.rf_hz = rf_hz;
    e.track = track;
    return e;
}

// The members are filled by position, so the argument order has to match the order in
// sig::Candidate. An empty country or check stands for "none" and leaves its key out of the
// output.
sig::Candidate candidate(std::string call, std::string grid, float conf, std::string evidence, std::string country = "",
                         std::string check = "") {
    return {std::move(call), std::move(grid), conf, std::move(evidence), std::move(country), std::move(check)};
}

}  // namespace

// One row of the table: the input event, its exact line, and the fields the reader must return.
// Field values are unescaped, so a text can be compared with the bytes that went in.
struct SigCase {
    SignalEvent event;
    std::string line;
    std::map<std::string, std::string> fields;
};

// One line of every kind: the exact text, and what the reader gets back from it.
TEST(SigLine, EveryKindFormatsAndReadsBack) {
    // The first member is the channel and shows up as ch=cw40. The second is the receiver, which a
    // SIG line does not print; only the journal line carries it.
    const sig::ChannelInfo info{"cw40", "rx1"};
    std::vector<SigCase> cases;
    {
        auto e = event(EventKind::detected, SignalMode::CW, 7030500, 12);
        e.bw_hz = 100;
        e.snr = 14;
        cases.push_back({e, "SIG CW 240315_142233 7.030500 MHz: detected track=12 ch=cw40 bw=100 snr=14.0",
                         {{"track", "12"}, {"ch", "cw40"}, {"bw", "100"}, {"snr", "14.0"}}});
    }
    cases.push_back({event(EventKind::lost, SignalMode::PSK31, 14071500, 3),
                     "SIG PSK31 240315_142233 14.071500 MHz: lost track=3 ch=cw40",
                     {{"track", "3"}, {"ch", "cw40"}}});
    {
        // The quote and the backslash each gain a backslash and the newline becomes \x0A, so the
        // text stays on one line and inside its quotes. The comma and the colon are removed from
        // "Utopia, North:" because they separate entries and names in the countries list. QB2BB
        // has no country and is left out of that list, though it stays in calls.
        auto e = event(EventKind::text, SignalMode::RTTY, 14085000, 4);
        e.variant = "45.45/170";
        e.snr = 7.5;
        e.text = "CQ \"DE\" QA1AA\\\n";
        e.calls = {candidate("QA1AA", "", 0.95f, "DE", "Utopia, North:"), candidate("QB2BB", "", 0.3f, "BARE")};
        cases.push_back(
            {e,
             "SIG RTTY-45.45/170 240315_142233 14.085000 MHz: text track=4 ch=cw40 snr=7.5 "
             "text=\"CQ \\\"DE\\\" QA1AA\\\\\\x0A\" calls=QA1AA:0.95,QB2BB:0.30 countries=\"QA1AA:Utopia North\"",
             {{"track", "4"}, {"ch", "cw40"}, {"snr", "7.5"}, {"text", e.text},
              {"calls", "QA1AA:0.95,QB2BB:0.30"}, {"countries", "QA1AA:Utopia North"}}});
    }
    {
        // Grid, country and check are those of the QA1AA candidate, and nothing of QB2BB reaches a
        // spot line.
        auto e = event(EventKind::spot, SignalMode::PSK63, 7040000, 5);
        e.call = "QA1AA";
        e.conf = 0.95f;
        e.snr = 12;
        e.calls = {candidate("QA1AA", "JO65", 0.95f, "DE", "Utopia", "KNOWN"), candidate("QB2BB", "KO10", 0.3f, "BARE", "X", "SCP")};
        cases.push_back({e,
                         "SIG PSK63 240315_142233 7.040000 MHz: spot track=5 ch=cw40 call=QA1AA conf=0.95 snr=12.0 "
                         "grid=JO65 country=\"Utopia\" check=KNOWN",
                         {{"track", "5"}, {"ch", "cw40"}, {"call", "QA1AA"}, {"conf", "0.95"}, {"snr", "12.0"},
                          {"grid", "JO65"}, {"country", "Utopia"}, {"check", "KNOWN"}}});
    }
    {
        auto e = event(EventKind::wefax_start, SignalMode::WEFAX, 4610000, 6);
        e.variant = "120/576";
        e.lpm = 120;
        e.ioc = 576;
        cases.push_back({e, "SIG WEFAX-120/576 240315_142233 4.610000 MHz: wefax-start track=6 ch=cw40 lpm=120 ioc=576",
                         {{"track", "6"}, {"ch", "cw40"}, {"lpm", "120"}, {"ioc", "576"}}});
    }
    // Both kinds print the same fields, so the expected line takes the kind's name from
    // event_kind_name.
    for (auto kind : {EventKind::wefax_progress, EventKind::wefax_stop}) {
        auto e = event(kind, SignalMode::WEFAX, 4610000, 6);
        e.lines = 812;
        cases.push_back({e,
                         std::string("SIG WEFAX 240315_142233 4.610000 MHz: ") + sig::event_kind_name(kind) +
                             " track=6 ch=cw40 lines=812",
                         {{"track", "6"}, {"ch", "cw40"}, {"lines", "812"}}});
    }
    {
        // For an image the event's text is the file path and is printed under path, not text. The
        // quotes keep the space in the folder name from ending the value.
        auto e = event(EventKind::wefax_image, SignalMode::WEFAX, 4610000, 6);
        e.lines = 1200;
        e.text = "/srv/fax pictures/a.png";
        cases.push_back({e,
                         "SIG WEFAX 240315_142233 4.610000 MHz: wefax-image track=6 ch=cw40 lines=1200 "
                         "path=\"/srv/fax pictures/a.png\"",
                         {{"track", "6"}, {"ch", "cw40"}, {"lines", "1200"}, {"path", e.text}}});
    }
    {
        // A bandwidth or signal ratio that is not finite is printed as 0, so the reader still
        // finds a number there.
        auto e = event(EventKind::updated, SignalMode::OLIVIA, 14072000, 7);
        e.variant = "8/250";
        e.bw_hz = std::numeric_limits<double>::quiet_NaN();
        e.snr = std::numeric_limits<double>::infinity();
        cases.push_back({e, "SIG OLIVIA-8/250 240315_142233 14.072000 MHz: updated track=7 ch=cw40 bw=0 snr=0.0",
                         {{"track", "7"}, {"ch", "cw40"}, {"bw", "0"}, {"snr", "0.0"}}});
    }
    {
        // The variant set here must not show: the line says CW, without a dash and suffix.
        auto e = event(EventKind::decoder_started, SignalMode::CW, 7030500, 8);
        e.variant = "ignored";
        e.bw_hz = 120;
        e.snr = -2.5;
        e.note = "replay 3 s";
        cases.push_back({e,
                         "SIG CW 240315_142233 7.030500 MHz: decoder-started track=8 ch=cw40 bw=120 snr=-2.5 "
                         "note=\"replay 3 s\"",
                         {{"track", "8"}, {"ch", "cw40"}, {"bw", "120"}, {"snr", "-2.5"}, {"note", "replay 3 s"}}});
    }
    {
        // A variant made only of blanks adds no suffix to the mode, and the empty note leaves out
        // the note key that the decoder-started row has.
        auto e = event(EventKind::decoder_skipped, SignalMode::SSTV, 14230000, 9);
        e.variant = " \t ";
        e.bw_hz = 2500;
        cases.push_back({e, "SIG SSTV 240315_142233 14.230000 MHz: decoder-skipped track=9 ch=cw40 bw=2500 snr=0.0",
                         {{"track", "9"}, {"ch", "cw40"}, {"bw", "2500"}, {"snr", "0.0"}}});
    }
    {
        // Seconds are printed as a whole number, 42.4 giving 42. The character count is the
        // largest 64-bit unsigned value, which a signed conversion would turn into -1.
        auto e = event(EventKind::decoder_stopped, SignalMode::VORQ, 14080000, 10);
        e.seconds = 42.4;
        e.chars = 18446744073709551615ull;
        cases.push_back({e,
                         "SIG VORQ 240315_142233 14.080000 MHz: decoder-stopped track=10 ch=cw40 seconds=42 "
                         "chars=18446744073709551615",
                         {{"track", "10"}, {"ch", "cw40"}, {"seconds", "42"}, {"chars", "18446744073709551615"}}});
    }
    {
        // A value outside the named kinds still gives a readable line with the common fields, but
        // its text is dropped. The track is the largest 32-bit unsigned value, which also must not
        // turn negative.
        auto e = event(static_cast<EventKind>(99), SignalMode::MSK144, 50260000, 4294967295u);
        e.text = "not printed";
        cases.push_back({e, "SIG MSK144 240315_142233 50.260000 MHz: unknown track=4294967295 ch=cw40",
                         {{"track", "4294967295"}, {"ch", "cw40"}}});
    }
    // Twelve named kinds and the unknown one; the loop over the two wefax kinds adds two rows. A
    // new kind needs its own row and a new count here.
    ASSERT_EQ(cases.size(), 13u);

    for (const auto& c : cases) {
        const std::string line = sig::format_sig_line(info, c.event);
        EXPECT_EQ(line, c.line);
        // The reader has to strip the line ending, or the last unquoted value would carry it, for
        // example "14.0\r\n".
        auto parsed = sig::parse_sig_line(line + "\r\n");
        ASSERT_TRUE(parsed) << line;
        // A plain SIG line has no HAM or OTHER word before the mode, which the reader reports as
        // an empty survey.
        EXPECT_EQ(parsed->survey, "");
        EXPECT_EQ(parsed->stamp, "240315_142233");
        // Six decimals of a megahertz are steps of 1 Hz, so the whole-hertz frequencies in the
        // table come back unchanged.
        EXPECT_DOUBLE_EQ(parsed->mhz, c.event.rf_hz / 1e6);
        EXPECT_EQ(parsed->kind, sig::event_kind_name(c.event.kind));
        EXPECT_EQ(parsed->fields, c.fields) << line;
    }
}

TEST(SigLine, EdgeForms) {
    // An empty channel name drops the ch key entirely instead of printing "ch=".
    sig::ChannelInfo no_channel{"", "rx"};
    auto e = event(EventKind::text, SignalMode::CW, 7030000, 1);
    // A time that is not a number falls back to the epoch, 700101_000000.
    e.time = std::numeric_limits<double>::quiet_NaN();
    e.text = "QA1AA";
    // The only candidate has no call, so there is nothing to list, yet the candidate list is not
    // empty and the bare "calls=" remains. Its country is dropped too. Once the list is cleared
    // below, the key itself goes.
    e.calls = {candidate("", "", 0.5f, "BARE", "Nowhere")};
    EXPECT_EQ(sig::format_sig_line(no_channel, e),
              "SIG CW 700101_000000 7.030000 MHz: text track=1 snr=0.0 text=\"QA1AA\" calls=");
    e.calls.clear();
    EXPECT_EQ(sig::format_sig_line(no_channel, e), "SIG CW 700101_000000 7.030000 MHz: text track=1 snr=0.0 text=\"QA1AA\"");

    auto spot = event(EventKind::spot, SignalMode::CW, 7030000, 1);
    // An unquoted value may not hold a space, or the reader would split it, so the blank and the
    // colon are removed and QA1AA is left. The conf of 0.00 is the event's own unset value, not
    // the candidate's 0.95.
    spot.call = "QA1 AA:";
    spot.calls = {candidate("QA1AA", "", 0.95f, "DE", "", "SCP")};
    EXPECT_EQ(sig::format_sig_line(no_channel, spot),
              "SIG CW 240315_142233 7.030000 MHz: spot track=1 call=QA1AA conf=0.00 snr=0.0 check=SCP");
}

TEST(SigLine, LongTextIsCutOnAWholeCharacter) {
    std::string euro;
    // Each euro sign takes three bytes in UTF-8, so a cut inside one leaves a text whose length is
    // not a multiple of 3. That is what the remainder check below looks for.
    for (int i = 0; i < 334; ++i) euro += "\xE2\x82\xAC";  // 1002 bytes
    auto e = event(EventKind::text, SignalMode::PSK31, 14070000, 1);
    e.text = euro;
    e.calls = {candidate("QA1AA", "", 0.95f, "DE", "Utopia")};
    auto check = [&](const std::string& line) {
        EXPECT_LE(line.size(), sig::max_sig_line);
        // The lower bound stops the formatter from passing by throwing away much more text than
        // the limit demands.
        EXPECT_GE(line.size(), sig::max_sig_line - 12);
        auto parsed = sig::parse_sig_line(line);
        ASSERT_TRUE(parsed);
        const std::string& text = parsed->fields.at("text");
        EXPECT_EQ(text.size() % 3, 0u);
        // The shortened text must be a prefix of the input: characters are lost from its end only.
        EXPECT_EQ(euro.compare(0, text.size(), text), 0);
        // The countries field comes after the text, so finding it whole shows that room was made
        // inside the text and not by cutting off the end of the line.
        EXPECT_EQ(parsed->fields.at("countries"), "QA1AA:Utopia");
    };
    check(sig::format_sig_line({"sig20m", "rx"}, e));
    check(sig::format_survey_line(e, 7, true, "night"));

    // A long text that is not the event text cannot be shortened by characters.
    auto started = event(EventKind::decoder_started, SignalMode::CW, 7030000, 1);
    // With nothing to shorten by characters, the line is cut at the byte limit, hence an exact
    // size here and not a range.
    started.note = std::string(700, 'n');
    EXPECT_EQ(sig::format_sig_line({}, started).size(), sig::max_sig_line);
}

TEST(SigLine, EscapeRoundTripsEveryByte) {
    // The fixed seed gives the same corpus on each run, so a failure can be repeated.
    std::mt19937 random(19);
    // Incomplete escapes such as \x and \x4 must survive as plain text. The explicit length of 3
    // keeps the zero byte, where a plain C string would end after "a".
    std::vector<std::string> corpus = {"", "\\", "\"", "\\x", "\\x4", "\x7f\x80\xff", std::string("a\0b", 3)};
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    corpus.push_back(all);
    for (int i = 0; i < 3000; ++i) {
        std::string s(random() % 40, '\0');
        // About a third of the bytes come from the characters that make up escapes. The input then
        // often holds backslashes, quotes and hex digits side by side, which must come back as
        // typed and not be read as an escape.
        for (auto& c : s) c = static_cast<char>(random() % 3 == 0 ? "\\\"x0A\n"[random() % 6] : random() % 256);
        corpus.push_back(s);
    }
    for (const auto& s : corpus) {
        const std::string escaped = sig::escape_text(s);
        // No control byte may remain, since a raw newline would split one event into two lines.
        // Bytes from 0x80 up are allowed through.
        for (unsigned char c : escaped) ASSERT_TRUE(c >= 0x20 && c != 0x7F);
        ASSERT_EQ(sig::unescape_text(escaped), s);
    }
    EXPECT_EQ(sig::escape_text("\\\"\n"), "\\\\\\\"\\x0A");
    struct Case {
        const char* in;
        const char* out;
    };
    // The reader accepts more than the writer produces: lower-case hex and the short forms \n, \r
    // and \t. An unknown or incomplete escape loses only its backslash, so \x4 gives x4, and a
    // lone backslash at the end is kept.
    for (auto c : {Case{"\\x4a\\x4A", "JJ"}, Case{"\\x4", "x4"}, Case{"\\xzz", "xzz"}, Case{"a\\nb\\rc\\td", "a\nb\rc\td"},
                   Case{"end\\", "end\\"}, Case{"\\q\\\\", "q\\"}})
        EXPECT_EQ(sig::unescape_text(c.in), c.out) << c.in;
}

TEST(SigLine, ReaderRejectsAndReadsEdgeForms) {
    // Each entry breaks one rule: the prefix, the digits and underscore of the stamp, the colon
    // after MHz, a kind after it, or a frequency that is a number. The last one, 1e999, is well
    // formed but too large for a double.
    for (const char* bad : {"SIG", "SIG ", "SIG CW 240315_14223 7.0 MHz: lost", "SIG CW 240315_142233 14.07x MHz: lost",
                            "SIG CW 240315_142233 7.0 MHz lost track=1", "SIG CW 240315-142233 7.0 MHz: lost",
                            "SIG CW 240315_142233 7.0 MHz:", "SIG CW 2403a5_142233 7.0 MHz: lost", "XSIG CW",
                            "SIG CW 240315_142233 1e999 MHz: lost"})
        EXPECT_FALSE(sig::parse_sig_line(bad)) << bad;

    // Repeated blanks are skipped, and a word without "=" becomes a field with an empty value. An
    // escaped quote does not end the text, and x=1 starts a new field though no blank follows the
    // closing quote. A quote that is left open takes the rest of the line, less the blank at its
    // end.
    auto parsed = sig::parse_sig_line(
        "SIG  OTHER  UNKNOWN 240315_142233 9.41 MHz:  detected id=17 decoded=1 flag text=\"a \\\"b\\\" c\"x=1 open=\"to the end ");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->survey, "OTHER");
    EXPECT_EQ(parsed->mode, "UNKNOWN");
    EXPECT_EQ(parsed->kind, "detected");
    std::map<std::string, std::string> want{{"id", "17"},          {"decoded", "1"}, {"flag", ""},
                                            {"text", "a \"b\" c"}, {"x", "1"},       {"open", "to the end"}};
    EXPECT_EQ(parsed->fields, want);
}

TEST(SigLine, EightThreadsWriteWholeLines) {
    TempDir dir;
    constexpr int threads = 8, per_thread = 150;
    // Two sink objects write to the same stderr, so lines must stay whole between objects as well
    // as between threads that share one.
    auto shared = std::make_shared<sig::StderrSink>();
    auto other = std::make_shared<sig::StderrSink>();
    std::string text;
    {
        StderrCapture capture(dir / "stderr.txt");
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i) {
                    auto e = event(EventKind::text, SignalMode::CW, 7030000, static_cast<std::uint32_t>(t));
                    // The body can be rebuilt from track and index alone: for thread 2 and i = 5
                    // it is "5" and fifteen times "c". Any bytes mixed in from another thread
                    // break the match. The length wraps at i = 140, where the body is just the
                    // number.
                    e.text = std::to_string(i) + std::string(static_cast<std::size_t>(i * 3 % 420), 'a' + t);
                    (i % 2 ? shared : other)->emit({"ch" + std::to_string(t), "rx"}, e);
                }
            });
        // The workers must be done before the capture is read, or part of the 1200 lines could be
        // absent.
        for (auto& w : workers) w.join();
        text = capture.text();
    }
    auto lines = text_lines(text);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * per_thread));
    std::set<std::string> seen;
    for (const auto& line : lines) {
        auto parsed = sig::parse_sig_line(line);
        ASSERT_TRUE(parsed) << line;
        const std::string& t = parsed->fields.at("track");
        const std::string& body = parsed->fields.at("text");
        // stoi stops at the first letter, so the number in front of the filler gives the index
        // back.
        int i = std::stoi(body);
        EXPECT_EQ(body, std::to_string(i) + std::string(static_cast<std::size_t>(i * 3 % 420), 'a' + std::stoi(t)));
        seen.insert(t + "/" + std::to_string(i));
    }
    // Each pair of track and index is used once. With the line count checked above, equal sizes
    // mean that no line was lost or doubled.
    EXPECT_EQ(seen.size(), lines.size());
}

TEST(SurveyLine, MatchesTheExampleShapes) {
    // The track of 3 must not show up: a survey line prints the id passed as an argument. The flag
    // after it sets both the leading word and the decoded field, false giving OTHER and 0, true
    // giving HAM and 1.
    auto e = event(EventKind::detected, SignalMode::UNKNOWN, 9410000, 3);
    e.bw_hz = 9000;
    e.snr = 21.5;
    e.signal_class = sig::SignalClass::AM;
    EXPECT_EQ(sig::format_survey_line(e, 17, false, ""),
              "SIG OTHER UNKNOWN 240315_142233 9.410000 MHz: detected id=17 bw=9000 snr=21.5 decoded=0 class=AM");
    // The run label is printed without quotes, so the blanks, comma and colon are removed. An
    // empty label leaves the key out, as in the call above.
    EXPECT_EQ(sig::format_survey_line(e, 17, false, "night run, 2:a"),
              "SIG OTHER UNKNOWN 240315_142233 9.410000 MHz: detected id=17 bw=9000 snr=21.5 run=nightrun2a decoded=0 "
              "class=AM");

    auto lost = event(EventKind::lost, SignalMode::RTTY, 14085000, 3);
    lost.variant = "45.45/170";
    lost.bw_hz = std::numeric_limits<double>::quiet_NaN();
    lost.signal_class = sig::SignalClass::PSK;
    // The id 1 << 40 does not fit in 32 bits and must print in full.
    EXPECT_EQ(sig::format_survey_line(lost, 1ull << 40, true, ""),
              "SIG HAM RTTY-45.45/170 240315_142233 14.085000 MHz: lost id=1099511627776 bw=0 snr=0.0 decoded=1 class=PSK");

    auto spot = event(EventKind::spot, SignalMode::CW, 7030000, 3);
    spot.snr = 9;
    spot.call = "QA1AA";
    spot.conf = 0.9f;
    // Unlike a plain SIG spot line, the survey form also prints bw, because id, bw, snr and
    // decoded lead each survey line whatever the kind.
    spot.calls = {candidate("QA1AA", "JO65", 0.9f, "CQ", "Utopia", "ONLINE")};
    EXPECT_EQ(sig::format_survey_line(spot, 5, true, ""),
              "SIG HAM CW 240315_142233 7.030000 MHz: spot id=5 bw=0 snr=9.0 decoded=1 call=QA1AA conf=0.90 grid=JO65 "
              "country=\"Utopia\" check=ONLINE");

    auto started = event(EventKind::decoder_started, SignalMode::PSK31, 14070000, 3);
    EXPECT_EQ(sig::format_survey_line(started, 5, true, ""),
              "SIG HAM PSK31 240315_142233 14.070000 MHz: decoder-started id=5 bw=0 snr=0.0 decoded=1");
    auto odd = event(static_cast<EventKind>(12), SignalMode::UNKNOWN, 14070000, 3);
    EXPECT_EQ(sig::format_survey_line(odd, 5, false, ""),
              "SIG OTHER UNKNOWN 240315_142233 14.070000 MHz: unknown id=5 bw=0 snr=0.0 decoded=0");

    auto text = event(EventKind::text, SignalMode::PSK31, 14070000, 3);
    text.text = "cq de qa1aa";
    text.calls = {candidate("QA1AA", "", 0.95f, "DE", "Utopia")};
    // Reading a survey line back must give the survey word and the mode as separate values, and
    // the text fields after the common ones.
    auto parsed = sig::parse_sig_line(sig::format_survey_line(text, 5, true, "r"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->survey, "HAM");
    EXPECT_EQ(parsed->mode, "PSK31");
    std::map<std::string, std::string> want{{"id", "5"},    {"bw", "0"},           {"snr", "0.0"},
                                            {"run", "r"},   {"decoded", "1"},      {"text", "cq de qa1aa"},
                                            {"calls", "QA1AA:0.95"}, {"countries", "QA1AA:Utopia"}};
    EXPECT_EQ(parsed->fields, want);
}

TEST(JournalLine, KeysFormatsAndEscapes) {
    auto e = event(EventKind::text, SignalMode::RTTY, 14085000, 4);
    e.variant = "45.45/170";
    // 1500.25 is exact in binary, so rounding to one decimal is a tie, which goes to the even
    // digit: 1500.2.
    e.audio_hz = 1500.25;
    e.bw_hz = 170;
    e.snr = -3.5;
    e.text = "QA1AA \xE2\x82\xAC";
    // The journal keeps a candidate with no call, which the SIG line drops. An empty grid is
    // written as "", while an empty country or check leaves its key out.
    e.calls = {candidate("QA1AA", "JO65", 0.95f, "DE", "Utopia"), candidate("", "", 0.3f, "BARE")};
    EXPECT_EQ(sig::format_json({"rtty20", "rx1"}, e),
              "{\"t\":\"2024-03-15T14:22:33.400Z\",\"receiver\":\"rx1\",\"channel\":\"rtty20\",\"mode\":\"RTTY\","
              "\"variant\":\"45.45/170\",\"rf_hz\":14085000,\"audio_hz\":1500.2,\"bw_hz\":170,\"track\":4,"
              "\"kind\":\"text\",\"snr\":-3.5,\"text\":\"QA1AA \xE2\x82\xAC\",\"calls\":[{\"call\":\"QA1AA\","
              "\"grid\":\"JO65\",\"conf\":0.95,\"evidence\":\"DE\",\"country\":\"Utopia\"},{\"call\":\"\",\"grid\":\"\","
              "\"conf\":0.30,\"evidence\":\"BARE\"}]}");

    // A text event without candidates still writes "calls":[], so a reader of text records can
    // count on the key. An empty variant is left out.
    auto bare = event(EventKind::text, SignalMode::CW, 7030000, 1);
    bare.time = std::numeric_limits<double>::quiet_NaN();
    bare.text = "x";
    EXPECT_EQ(sig::format_json({}, bare),
              "{\"t\":\"1970-01-01T00:00:00.000Z\",\"receiver\":\"\",\"channel\":\"\",\"mode\":\"CW\",\"rf_hz\":7030000,"
              "\"audio_hz\":0.0,\"bw_hz\":0,\"track\":1,\"kind\":\"text\",\"snr\":0.0,\"text\":\"x\",\"calls\":[]}");

    auto spot = event(EventKind::spot, SignalMode::CW, 7030000, 1);
    // 0.9996 s rounds to 1000 ms, which has to carry into the seconds: 14:22:34.000, not
    // 14:22:33.1000.
    spot.time = t_142233 + 0.9996;
    spot.call = "QA1AA";
    spot.conf = 0.95f;
    const std::string head = "{\"t\":\"2024-03-15T14:22:34.000Z\",\"receiver\":\"r\",\"channel\":\"c\",\"mode\":\"CW\","
                             "\"rf_hz\":7030000,\"audio_hz\":0.0,\"bw_hz\":0,\"track\":1,\"kind\":\"spot\",\"snr\":0.0,";
    EXPECT_EQ(sig::format_json({"c", "r"}, spot), head + "\"call\":\"QA1AA\",\"conf\":0.95}");
    // Once a spot has a candidate, grid and evidence are written even when empty, while without
    // one, as above, both keys are absent.
    spot.calls = {candidate("QA1AA", "", 0.95f, "", "", "")};
    EXPECT_EQ(sig::format_json({"c", "r"}, spot), head + "\"call\":\"QA1AA\",\"conf\":0.95,\"grid\":\"\",\"evidence\":\"\"}");
    spot.calls = {candidate("QA1AA", "JO65", 0.95f, "DE", "Utopia", "KNOWN")};
    EXPECT_EQ(sig::format_json({"c", "r"}, spot),
              head + "\"call\":\"QA1AA\",\"conf\":0.95,\"grid\":\"JO65\",\"evidence\":\"DE\",\"country\":\"Utopia\","
                     "\"check\":\"KNOWN\"}");

    auto image = event(EventKind::wefax_image, SignalMode::WEFAX, 4610000, 2);
    image.time = 0;
    image.lines = 800;
    image.text = "a\tb\x01\x7F\xFF\"\\\r\n\xC3\xA9\xF0\x9F\x98\x80\xE2\x82";
    EXPECT_EQ(sig::format_json({}, image),
              "{\"t\":\"1970-01-01T00:00:00.000Z\",\"receiver\":\"\",\"channel\":\"\",\"mode\":\"WEFAX\","
              "\"rf_hz\":4610000,\"audio_hz\":0.0,\"bw_hz\":0,\"track\":2,\"kind\":\"wefax-image\",\"snr\":0.0,"
              "\"lines\":800,\"path\":\"a\\tb\\u0001\\u007F\\uFFFD\\\"\\\\\\r\\n\xC3\xA9\xF0\x9F\x98\x80\\uFFFD\\uFFFD\"}");

    auto stopped = event(EventKind::decoder_stopped, SignalMode::CW, 7030000, 2);
    // 61.5 has to round to 62, where cutting off the fraction would give 61. Only the tail is
    // compared from here on, as the common head is covered above.
    stopped.seconds = 61.5;
    stopped.chars = 12;
    EXPECT_TRUE(sig::format_json({}, stopped).ends_with("\"kind\":\"decoder-stopped\",\"snr\":0.0,\"seconds\":62,\"chars\":12}"));
    auto start = event(EventKind::wefax_start, SignalMode::WEFAX, 4610000, 2);
    start.lpm = 120;
    // A negative ioc is written as it is, not replaced or left out.
    start.ioc = -1;
    EXPECT_TRUE(sig::format_json({}, start).ends_with("\"snr\":0.0,\"lpm\":120,\"ioc\":-1}"));
    auto skipped = event(EventKind::decoder_skipped, SignalMode::CW, 7030000, 2);
    EXPECT_TRUE(sig::format_json({}, skipped).ends_with("\"snr\":0.0}"));
    skipped.note = "busy";
    EXPECT_TRUE(sig::format_json({}, skipped).ends_with("\"snr\":0.0,\"note\":\"busy\"}"));
}
