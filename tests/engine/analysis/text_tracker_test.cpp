#include "engine/analysis/text_tracker.hpp"

#include "engine/modems/cw.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

using sig::Candidate;
using sig::EventKind;
using sig::SignalEvent;
using sig::SignalMode;
using sig::TextTracker;

namespace {

// A callsign gate whose answers the test sets; counts the questions.
class FakeGate : public sig::CallGate {
public:
    sig::CallVerdict check(const std::string& call) const override {
        std::lock_guard lock(mutex_);
        ++questions;
        auto it = answers.find(call);
        return it != answers.end() ? it->second : fallback;
    }
    void answer(const std::string& call, bool ok, std::string country, std::string evidence) {
        std::lock_guard lock(mutex_);
        answers[call] = {ok, std::move(country), std::move(evidence)};
    }
    void answer_all(std::string evidence) {
        std::lock_guard lock(mutex_);
        fallback.evidence = std::move(evidence);
    }
    mutable int questions = 0;

private:
    mutable std::mutex mutex_;
    std::map<std::string, sig::CallVerdict> answers;
    sig::CallVerdict fallback{true, "", ""};
};

sig::SignalTrack track(std::uint32_t id, SignalMode mode = SignalMode::RTTY) {
    sig::SignalTrack t;
    t.id = id;
    t.mode = mode;
    t.variant = mode == SignalMode::RTTY ? "45.45/170" : "";
    t.audio_hz = 1500;
    t.bandwidth_hz = 250;
    t.snr_db = 10;
    return t;
}

TextTracker::Config no_gate() {
    TextTracker::Config c;
    c.use_process_gate = false;
    return c;
}

TextTracker::Config with_gate(const std::shared_ptr<FakeGate>& gate) {
    TextTracker::Config c;
    c.gate = gate;
    return c;
}

// One whole line: added and flushed at `t`.
std::vector<SignalEvent> say(TextTracker& tracker, const std::string& text, double t, std::uint32_t id = 1,
                             SignalMode mode = SignalMode::RTTY) {
    auto events = tracker.add(track(id, mode), text, t);
    auto rest = tracker.flush(id, t);
    events.insert(events.end(), rest.begin(), rest.end());
    return events;
}

std::vector<SignalEvent> spots(const std::vector<SignalEvent>& events) {
    std::vector<SignalEvent> out;
    for (const auto& e : events)
        if (e.kind == EventKind::spot) out.push_back(e);
    return out;
}

std::string call_name(int i) {
    return std::string{'Q', static_cast<char>('A' + i % 26), static_cast<char>('0' + (i / 26) % 10),
                       static_cast<char>('A' + (i / 260) % 26), static_cast<char>('A' + (i / 6760) % 26)};
}

}  // namespace

TEST(CallsignShape, Table) {
    for (const char* yes : {"QA1AA", "Q1AAA", "QA1AAAA", "7Q1AA", "QA1AA/P", "QA1AA/M", "QA1AA/MM", "QA1AA/AM",
                            "QA1AA/QRP", "QA1AA/7", "Q1A"})
        EXPECT_TRUE(TextTracker::plausible_callsign(yes)) << yes;
    for (const char* no : {"QAB1A", "QA12A", "QA1AAAAA", "QA1", "QA1AA/X", "QX/QA1AA", "QA1AA/P/M", "QA1AAAA/QRP",
                           "JO65", "JO65AB", "qa1aa", "QA", "DE", "QA1-AA", "/QA1AA", "QA1AA/", "71AA", ""})
        EXPECT_FALSE(TextTracker::plausible_callsign(no)) << no;
}

TEST(CallsignExtraction, ExampleLines) {
    struct Case {
        const char* line;
        bool late;
        std::vector<Candidate> want;
    };
    auto c = [](const char* call, const char* grid, float conf, const char* evidence) {
        return Candidate{call, grid, conf, evidence, "", ""};
    };
    const Case cases[] = {
        {"CQ CQ DE QA1AA QA1AA K", false, {c("QA1AA", "", 0.95f, "DE")}},
        {"QA1AA QB2BB DE QC3CC", false,
         {c("QB2BB", "", 0.3f, "ADDRESSEE"), c("QA1AA", "", 0.3f, "ADDRESSEE"), c("QC3CC", "", 0.95f, "DE")}},
        {"CQ DX QA1AA", false, {c("QA1AA", "", 0.9f, "CQ")}},
        {"CQ TEST QA1AA", false, {c("QA1AA", "", 0.9f, "CQ")}},
        {"DX QA1AA", false, {c("QA1AA", "", 0.9f, "CQ")}},
        {"QA1AA", false, {c("QA1AA", "", 0.3f, "BARE")}},
        {"QA1AA HELLO QA1AA", false, {c("QA1AA", "", 0.6f, "REPEAT")}},
        {"CQ QA1AA PSE K DE QA1AA", false, {c("QA1AA", "", 0.95f, "DE")}},
        {"DE QA1AA PSE K CQ QA1AA", false, {c("QA1AA", "", 0.95f, "DE")}},
        {"JO65 DE QA1AA KO10", false, {c("QA1AA", "KO10", 0.95f, "DE")}},
        {"JO65 DE QA1AA", false, {c("QA1AA", "JO65", 0.95f, "DE")}},
        {"de qa1aa 73 jo65ab", false, {c("QA1AA", "JO65AB", 0.95f, "DE")}},
        {"<QA1AA>, de: QB2BB, ok", false, {c("QA1AA", "", 0.3f, "ADDRESSEE"), c("QB2BB", "", 0.95f, "DE")}},
        {"QB2BB HELLO QA1AA QA1AA", false, {c("QB2BB", "", 0.3f, "BARE"), c("QA1AA", "", 0.6f, "REPEAT")}},
        {"QA1AA HELLO", true, {}},
        {"QA1AA HELLO QA1AA", true, {c("QA1AA", "", 0.6f, "REPEAT")}},
        {"A1AA HELLO", false, {c("A1AA", "", 0.3f, "BARE")}},
        {"RST 599 JO65 QA1.AA", false, {}},
        {"", false, {}},
    };
    for (const auto& k : cases) {
        auto got = TextTracker::extract_callsigns(k.line, k.late);
        ASSERT_EQ(got.size(), k.want.size()) << k.line;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].call, k.want[i].call) << k.line;
            EXPECT_EQ(got[i].grid, k.want[i].grid) << k.line;
            EXPECT_FLOAT_EQ(got[i].conf, k.want[i].conf) << k.line;
            EXPECT_EQ(got[i].evidence, k.want[i].evidence) << k.line;
            EXPECT_EQ(got[i].country, "");
            EXPECT_EQ(got[i].check, "");
        }
    }
}

TEST(TextTracker, LinesAreCleanedAndCut) {
    TextTracker tracker(no_gate());
    EXPECT_TRUE(tracker.add(track(1), " \t\r\n\x01\x7f", 1).empty());
    EXPECT_TRUE(tracker.flush(1, 2).empty());

    auto events = say(tracker, "  CQ\t\n  TEST\x01  ok  ", 5);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, "CQ TEST ok");

    events = tracker.add(track(1), std::string(80, 'a'), 10);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, std::string(80, 'a'));
    events = tracker.add(track(1), std::string(81, 'b'), 11);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, std::string(80, 'b'));
    events = tracker.flush(1, 12);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, "b");

    events = say(tracker, std::string(41, 'a') + " " + std::string(50, 'b'), 20);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].text, std::string(41, 'a'));
    EXPECT_EQ(events[1].text, std::string(50, 'b'));
    events = say(tracker, std::string(40, 'a') + " " + std::string(50, 'b'), 30);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].text, std::string(40, 'a') + " " + std::string(39, 'b'));
    EXPECT_EQ(events[1].text, std::string(11, 'b'));
}

TEST(TextTracker, TextEventCarriesTheTrack) {
    TextTracker tracker(no_gate());
    auto t = track(7, SignalMode::RTTY);
    t.snr2_db = -899;
    tracker.add(t, "HELLO", 100);
    auto events = tracker.tick(102);
    ASSERT_EQ(events.size(), 1u);
    const auto& e = events[0];
    EXPECT_EQ(e.kind, EventKind::text);
    EXPECT_EQ(e.time, 100);
    EXPECT_EQ(e.mode, SignalMode::RTTY);
    EXPECT_EQ(e.variant, "45.45/170");
    EXPECT_EQ(e.rf_hz, 0);
    EXPECT_EQ(e.audio_hz, 1500);
    EXPECT_EQ(e.bw_hz, 250);
    EXPECT_EQ(e.snr, -899);
    EXPECT_EQ(e.track, 7u);
    tracker.add(track(7), "AGAIN", 110);
    events = tracker.tick(112);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].snr, 10);
}

TEST(TextTracker, IdleLinesEndOnTick) {
    TextTracker tracker(no_gate());
    tracker.add(track(1), "HELLO", 100);
    EXPECT_TRUE(tracker.tick(101.49).empty());
    EXPECT_EQ(tracker.tick(101.5).size(), 1u);
    EXPECT_TRUE(tracker.tick(200).empty());

    tracker.add(track(2, SignalMode::OLIVIA), "SLOW", 100);
    EXPECT_TRUE(tracker.tick(104.9).empty());
    EXPECT_EQ(tracker.tick(105).size(), 1u);

    tracker.late_tracks.insert(3);
    EXPECT_TRUE(tracker.flush(3, 1).empty());
    EXPECT_TRUE(tracker.late_tracks.empty());
}

TEST(TextTracker, AMorseLineWaitsForTheSlowestCharacterAtItsOwnSpeed) {
    // The longest quiet inside a Morse transmission is a word gap (7 dots) followed by a
    // long character such as "0" (19 dots) before any new text comes: at 10 WPM over 3 s.
    // Such quiet never ends the line; one clearly longer does, and no line waits less than
    // the usual 1.5 s.
    struct Case {
        double wpm;
        double ends_after;  // s of quiet that end the line
    };
    for (const Case& c : {Case{5, 7.2}, Case{10, 3.6}, Case{15, 2.4}, Case{25, 1.5}, Case{40, 1.5}}) {
        TextTracker tracker(no_gate());
        auto cw = track(1, SignalMode::CW);
        cw.symbol_rate = c.wpm / 1.2;  // dots a second, as the decoder follows them
        const double dot = 1.2 / c.wpm, inside = std::max(26 * dot, 1.5) - 0.01;
        double t = 100;
        std::string words;
        for (const char* word : {"ZL3", " 127", " 0", " DE", " Q1ABC"}) {
            EXPECT_TRUE(tracker.add(cw, word, t).empty()) << c.wpm;
            words += word;
            t += inside;
            EXPECT_TRUE(tracker.tick(t).empty()) << c.wpm << " WPM: ended after " << inside << " s";
        }
        t -= inside;
        EXPECT_TRUE(tracker.tick(t + c.ends_after - 0.01).empty()) << c.wpm;
        auto events = tracker.tick(t + c.ends_after + 0.001);
        ASSERT_EQ(events.size(), 1u) << c.wpm;
        EXPECT_EQ(events[0].text, words) << c.wpm;
        // Read once: spotted when the track ends without a near-twin read as often.
        events = tracker.flush(1, t + c.ends_after + 1);
        ASSERT_EQ(events.size(), 1u) << c.wpm;
        EXPECT_EQ(events[0].call, "Q1ABC") << c.wpm;
    }

    // Without the decoder's speed a Morse line ends after the usual quiet.
    TextTracker tracker(no_gate());
    tracker.add(track(2, SignalMode::CW), "ZL3", 100);
    EXPECT_EQ(tracker.tick(101.5).size(), 1u);
}

TEST(TextTracker, TheEndOfTheInputEndsEveryLine) {
    // However recent its text and however slow its sender, nothing stays pending.
    TextTracker tracker(no_gate());
    auto cw = track(1, SignalMode::CW);
    cw.symbol_rate = 5 / 1.2;
    tracker.add(cw, "CQ DE Q1ABC", 100);
    tracker.add(track(2, SignalMode::OLIVIA), "SLOW", 100);
    tracker.add(track(3), "FAST", 100);
    EXPECT_TRUE(tracker.tick(101.4).empty());
    auto events = tracker.finish(101.501);
    ASSERT_EQ(events.size(), 4u);  // the line gone quiet first, then the rest by track
    EXPECT_EQ(events[0].text, "FAST");
    EXPECT_EQ(events[1].text, "CQ DE Q1ABC");
    EXPECT_EQ(events[1].time, 100);
    EXPECT_EQ(events[2].call, "Q1ABC");
    EXPECT_EQ(events[3].text, "SLOW");
    EXPECT_TRUE(tracker.finish(102).empty());
}

TEST(TextTracker, LateTrackReadsOnlyItsFirstLineWithDoubt) {
    TextTracker tracker(no_gate());
    tracker.late_tracks.insert(1);
    auto events = say(tracker, "QA1AA HELLO", 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].calls.empty());
    EXPECT_TRUE(tracker.late_tracks.empty());
    events = say(tracker, "QA1AA HELLO", 2);
    ASSERT_EQ(events[0].calls.size(), 1u);
    EXPECT_EQ(events[0].calls[0].evidence, "BARE");
}

TEST(TextTracker, WithoutAGateCredibleCallsAreSpottedWithAHoldOff) {
    TextTracker tracker(no_gate());
    auto events = say(tracker, "CQ DE QA1AA", 1000);
    ASSERT_EQ(events.size(), 2u);
    const auto& spot = events[1];
    EXPECT_EQ(spot.kind, EventKind::spot);
    EXPECT_EQ(spot.call, "QA1AA");
    EXPECT_FLOAT_EQ(spot.conf, 0.95f);
    EXPECT_EQ(spot.text, "");
    EXPECT_EQ(spot.time, 1000);
    ASSERT_EQ(spot.calls.size(), 1u);
    EXPECT_EQ(spot.calls[0].evidence, "DE");
    EXPECT_EQ(spot.calls[0].check, "");

    EXPECT_TRUE(spots(say(tracker, "CQ DE QA1AA", 1299)).empty());
    EXPECT_EQ(spots(say(tracker, "CQ DE QA1AA", 1300)).size(), 1u);
    EXPECT_EQ(spots(say(tracker, "CQ DE QA1AA", 1301, 2, SignalMode::CW)).size(), 1u);

    events = say(tracker, "QB2BB QC3CC DE QD4DD QE5EE HELLO QE5EE QF6FF", 2000);
    ASSERT_EQ(events[0].calls.size(), 5u);
    auto spotted = spots(events);
    ASSERT_EQ(spotted.size(), 1u);
    EXPECT_EQ(spotted[0].call, "QD4DD");
}

TEST(TextTracker, ShortenedAndRepeatedCalls) {
    TextTracker tracker(no_gate());
    say(tracker, "CQ DE QA1AA", 0);
    auto events = say(tracker, "DE A1AA DE QB2BB/P", 100);
    ASSERT_EQ(events.size(), 2u);
    ASSERT_EQ(events[0].calls.size(), 1u);
    EXPECT_EQ(events[0].calls[0].call, "QB2BB/P");
    EXPECT_EQ(events[1].call, "QB2BB/P");

    // A bare call heard again in a later line counts as repeated.
    say(tracker, "QC3CC", 200);
    events = say(tracker, "HELLO QC3CC", 210);
    ASSERT_EQ(events[0].calls.size(), 1u);
    EXPECT_FLOAT_EQ(events[0].calls[0].conf, 0.6f);
    EXPECT_EQ(events[0].calls[0].evidence, "REPEAT");
    EXPECT_TRUE(spots(events).empty());
}

TEST(TextTracker, GateConfirmationByAnEarlierHearing) {
    auto gate = std::make_shared<FakeGate>();
    gate->answer("QA1AA", true, "Utopia", "");
    TextTracker tracker(with_gate(gate));
    // A call repeated within one line confirms nothing by itself.
    auto events = say(tracker, "CQ DE QA1AA DE QA1AA", 1000);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].calls[0].country, "Utopia");
    EXPECT_EQ(tracker.waiting_size(), 1u);

    events = say(tracker, "QA1AA 73", 1120, 2);
    auto spotted = spots(events);
    ASSERT_EQ(spotted.size(), 1u);
    EXPECT_EQ(spotted[0].time, 1120);
    EXPECT_EQ(spotted[0].call, "QA1AA");
    EXPECT_FLOAT_EQ(spotted[0].conf, 0.95f);
    EXPECT_EQ(spotted[0].calls[0].evidence, "DE");
    EXPECT_EQ(spotted[0].calls[0].check, "REPEAT");
    EXPECT_EQ(spotted[0].calls[0].country, "Utopia");
    EXPECT_EQ(tracker.waiting_size(), 0u);
    // Held off afterwards, and a refused call is never spotted.
    EXPECT_TRUE(spots(say(tracker, "CQ DE QA1AA", 1200)).empty());
    gate->answer("QB2BB", false, "", "KNOWN");
    events = say(tracker, "CQ DE QB2BB", 1300);
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].calls.size(), 1u);
}

TEST(TextTracker, WaitingSpotIsReleasedOnTheNextTickOrDropped) {
    auto gate = std::make_shared<FakeGate>();
    TextTracker tracker(with_gate(gate));
    EXPECT_TRUE(spots(say(tracker, "CQ DE QA1AA", 10)).empty());
    EXPECT_TRUE(tracker.tick(10.5).empty());
    gate->answer("QA1AA", true, "Utopia", "KNOWN");
    EXPECT_TRUE(tracker.tick(11.4).empty());
    auto events = tracker.tick(11.5);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, EventKind::spot);
    EXPECT_EQ(events[0].time, 10);
    EXPECT_EQ(events[0].calls[0].check, "KNOWN");
    EXPECT_EQ(events[0].calls[0].country, "Utopia");
    EXPECT_EQ(tracker.waiting_size(), 0u);

    say(tracker, "CQ DE QB2BB", 1000);
    EXPECT_TRUE(tracker.tick(1300).empty());
    EXPECT_EQ(tracker.waiting_size(), 1u);
    EXPECT_TRUE(tracker.tick(1301.5).empty());
    EXPECT_EQ(tracker.waiting_size(), 0u);
    gate->answer("QB2BB", true, "", "SCP");
    EXPECT_TRUE(tracker.tick(1310).empty());
}

TEST(TextTracker, TheOldestWaitingSpotMakesRoom) {
    auto gate = std::make_shared<FakeGate>();
    TextTracker tracker(with_gate(gate));
    for (int i = 0; i < 513; ++i) say(tracker, "CQ DE " + call_name(i), 1 + i * 0.1, static_cast<std::uint32_t>(i + 1));
    EXPECT_EQ(tracker.waiting_size(), 512u);
    gate->answer_all("KNOWN");
    auto released = tracker.tick(100);
    ASSERT_EQ(released.size(), 512u);
    for (const auto& e : released) EXPECT_NE(e.call, call_name(0));
}

TEST(TextTracker, MemoryStaysBoundedOverALongRun) {
    TextTracker tracker(no_gate());
    double t = 0;
    for (int i = 0; i < 3000; ++i, t += 10) {
        say(tracker, "CQ DE " + call_name(i), t);
        tracker.tick(t + 5);
    }
    EXPECT_LE(tracker.spot_times_size(), 31u);
    EXPECT_LE(tracker.heard_size(), 61u);
}

TEST(TextTracker, TakesTheProcessGateOnlyWhenAsked) {
    auto gate = std::make_shared<FakeGate>();
    sig::set_call_gate(gate);
    TextTracker from_process;
    TextTracker without(no_gate());
    sig::set_call_gate(nullptr);
    EXPECT_TRUE(spots(say(from_process, "CQ DE QA1AA", 1)).empty());
    EXPECT_EQ(spots(say(without, "CQ DE QA1AA", 1)).size(), 1u);
    EXPECT_EQ(gate->questions, 1);
}

// Each line's calls were read from that line alone: a "DE" or "CQ" the 80-character cut left
// at the end of one line gave the call at the start of the next no context, and it was
// never spotted.
TEST(TextTracker, ACallAfterTheLineCutKeepsItsDeOrCq) {
    struct Case {
        const char* tail;  // the end of the first line
        const char* next;  // what follows the cut
        const char* call;
        const char* evidence;
    };
    const Case cases[] = {
        {"I1CM DE", "KJ0WC TNX FER CALL", "KJ0WC", "DE"},
        {"QRZ CQ", "QB2XYZ QB2XYZ K", "QB2XYZ", "CQ"},
        {"73 TEST", "QA1AA/P 599", "QA1AA/P", "CQ"},
    };
    for (const auto& c : cases) {
        TextTracker tracker(no_gate());
        auto cw = track(1, SignalMode::CW);
        // The first line fills the limit exactly, so the cut falls right after its last word.
        const std::string base = "UR RST 599 599 NAME JOSE QTH BOGOTA WX SUNNY RIG 100 W ANT DIPOLE";
        const std::string tail = c.tail;
        const std::string first = base + " " + std::string(80 - base.size() - 2 - tail.size(), 'X') + " " + tail;
        ASSERT_EQ(first.size(), 80u);
        auto events = tracker.add(cw, first + " " + c.next, 100);
        auto rest = tracker.flush(1, 101);
        events.insert(events.end(), rest.begin(), rest.end());
        ASSERT_EQ(events.size(), 3u) << c.call;  // two lines and the spot
        EXPECT_EQ(events[0].text, first) << c.call;
        EXPECT_EQ(events[1].text, c.next) << c.call;
        ASSERT_EQ(events[1].calls.size(), 1u) << c.call;  // the first line's calls are not listed again
        EXPECT_EQ(events[1].calls[0].call, c.call);
        EXPECT_EQ(events[1].calls[0].evidence, c.evidence);
        EXPECT_EQ(events[2].kind, EventKind::spot);
        EXPECT_EQ(events[2].call, c.call);
    }
    // A line ended by quiet begins the next transmission: its first words have no context.
    TextTracker tracker(no_gate());
    tracker.add(track(1, SignalMode::CW), "QRZ DE", 100);
    EXPECT_EQ(tracker.tick(110).size(), 1u);
    tracker.add(track(1, SignalMode::CW), "QB2XYZ K", 120);
    auto events = tracker.flush(1, 121);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].calls.at(0).evidence, "BARE");
}

// A Morse line waited 30 dots at the character speed: Farnsworth spacing (characters at 18
// WPM, spaced for 8 WPM overall) makes a word gap of 2 s and one character with the next
// word more than that, and one transmission came out as a dozen lines.
TEST(TextTracker, AMorseLineWaitsForTheStationsOwnWordGap) {
    for (double overall : {8.0, 10.0, 15.0}) {
        TextTracker tracker(no_gate());
        auto cw = track(1, SignalMode::CW);
        const double chars = 18;
        cw.symbol_rate = chars / 1.2;
        const double dot = 1.2 / chars, spacing = (60 * chars - 37.2 * overall) / (overall * chars) / 19;
        // Each character comes out a little after its last element, the word's space with the
        // next word's first character.
        const std::string sent = "CQ CQ DE Q1ABC Q1ABC 0 K";
        double t = 100, end = t;
        std::vector<SignalEvent> events;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            if (sent[i] == ' ') continue;
            const bool new_word = i > 0 && sent[i - 1] == ' ';
            double dots = -1;
            for (char e : sig::CwModem::morse_encode(sent[i])) dots += e == '-' ? 4 : 2;
            t = end + (i == 0 ? 0 : (new_word ? 7 : 3) * spacing) + dots * dot;
            end = t;
            for (double at = t - (new_word ? 7 : 3) * spacing; at < t; at += 0.05)
                for (auto& e : tracker.tick(at)) events.push_back(e);
            for (auto& e : tracker.add(cw, std::string(new_word ? " " : "") + sent[i], t + 2 * dot)) events.push_back(e);
        }
        EXPECT_TRUE(events.empty()) << overall << " WPM: " << (events.empty() ? "" : events[0].text);
        // The line ends once the quiet is clearly longer than the station's word gap.
        for (double at = t; at < t + 7 * spacing + 2; at += 0.05)
            for (auto& e : tracker.tick(at)) events.push_back(e);
        ASSERT_FALSE(events.empty()) << overall;
        EXPECT_EQ(events[0].text, sent) << overall;
    }
}

namespace {

// A made-up call of an amateur call's shape.
std::string random_call(std::mt19937& rng) {
    const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    auto letter = [&] { return letters[rng() % 26]; };
    auto digit = [&] { return char('0' + rng() % 10); };
    std::string call;
    switch (rng() % 3) {
        case 0: call = {letter()}; break;
        case 1: call = {letter(), letter()}; break;
        default: call = {digit(), letter()};
    }
    call += digit();
    for (std::size_t n = 1 + rng() % 3; n-- > 0;) call += letter();
    return call;
}

// One misreading of the word at `at` in `words`: a character read as another, or the word
// gap after it lost.
void misread(std::vector<std::string>& words, std::size_t at, std::mt19937& rng) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string& w = words[at];
    if (rng() % 2 == 0 && at + 1 < words.size()) {
        w += words[at + 1];
        words.erase(words.begin() + long(at) + 1);
        return;
    }
    const std::size_t i = rng() % w.size();
    char c;
    do c = alphabet[rng() % alphabet.size()];
    while (c == w[i]);
    w[i] = c;
}

}  // namespace

// Many calls, each read in three lines of its track, one reading now and then misread (a
// character read as another, a word gap lost): the calls never sent are never spotted, and
// the calls sent are.
TEST(TextTracker, MisreadCallsAreNeverSpotted) {
    const char* templates[] = {"CQ CQ DE # # K", "TEST DE # # TEST", "@ DE # # 5NN K", "@ DE # UR 599 599 NAME HANS # K",
                               "CQ TEST # #", "@ 5NN 14 DE # TU"};
    std::mt19937 rng(7);
    TextTracker tracker(no_gate());
    std::set<std::string> sent;
    std::vector<std::string> calls;
    std::set<std::string> spotted;
    std::size_t misread_lines = 0;
    double t = 1000;
    for (std::uint32_t id = 1; id <= 300; ++id) {
        const std::string call = random_call(rng), partner = random_call(rng);
        sent.insert(call), sent.insert(partner), calls.push_back(call);
        auto cw = track(id, SignalMode::CW);
        // One reading of the call in the track's three lines is wrong, in one of four tracks none.
        const int wrong_line = int(rng() % 4);
        for (int line = 0; line < 3; ++line) {
            std::vector<std::string> words;
            std::istringstream in(templates[rng() % std::size(templates)]);
            for (std::string w; in >> w;) words.push_back(w == "#" ? call : w == "@" ? partner : w);
            if (line == wrong_line) {
                std::vector<std::size_t> at;
                for (std::size_t k = 0; k < words.size(); ++k)
                    if (words[k] == call) at.push_back(k);
                misread(words, at[rng() % at.size()], rng);
                ++misread_lines;
            }
            std::string text;
            for (const auto& w : words) text += w + " ";
            auto events = tracker.add(cw, text, t);
            for (auto& e : tracker.tick(t += 5)) events.push_back(std::move(e));
            for (const auto& s : spots(events)) {
                EXPECT_TRUE(sent.count(s.call)) << s.call << " never sent: " << text;
                spotted.insert(s.call);
            }
        }
        for (const auto& s : spots(tracker.flush(id, t))) {
            EXPECT_TRUE(sent.count(s.call)) << s.call << " never sent";
            spotted.insert(s.call);
        }
    }
    EXPECT_GT(misread_lines, 200u);
    const auto found = std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return spotted.count(c) > 0; });
    EXPECT_GE(found, 285) << "of " << calls.size() << " calls spotted";
}

namespace {

// Every way a Morse decoder may misread `call` once: a dot or dash read wrong, lost or
// gained, a character split in two by a gap read inside it, two characters joined by a gap
// lost between them. Only the readings that still have a call's shape.
std::set<std::string> morse_misreadings(const std::string& call) {
    std::map<std::string, char> letters;
    for (char c : std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")) letters[sig::CwModem::morse_encode(c)] = c;
    auto reads = [&](const std::string& p) { return letters.count(p) ? letters[p] : '\0'; };
    std::set<std::string> out;
    auto keep = [&](const std::string& w) {
        if (w != call && TextTracker::plausible_callsign(w)) out.insert(w);
    };
    for (std::size_t i = 0; i < call.size(); ++i) {
        const std::string p = sig::CwModem::morse_encode(call[i]);
        auto with = [&](const std::string& pattern) {
            if (char c = reads(pattern)) keep(call.substr(0, i) + c + call.substr(i + 1));
        };
        for (std::size_t k = 0; k <= p.size(); ++k) {
            if (k < p.size()) {
                with(p.substr(0, k) + (p[k] == '.' ? '-' : '.') + p.substr(k + 1));
                with(p.substr(0, k) + p.substr(k + 1));
            }
            with(p.substr(0, k) + '.' + p.substr(k));
            with(p.substr(0, k) + '-' + p.substr(k));
            const char a = reads(p.substr(0, k)), b = reads(p.substr(k));
            if (k > 0 && k < p.size() && a && b) keep(call.substr(0, i) + a + b + call.substr(i + 1));
        }
        if (i + 1 < call.size())
            if (char c = reads(p + sig::CwModem::morse_encode(call[i + 1])))
                keep(call.substr(0, i) + c + call.substr(i + 2));
    }
    return out;
}

}  // namespace

// A call and every one of its misreadings on one Morse track, in the lines a station sends
// ("#" the call, "$" the call with a gap read inside it, "@" the misreading, "%" the call
// with a word gap read before its last letter): a misreading, or the front of a call cut
// short, is never spotted, whatever the true call's readings beside it, and the call read
// twice is.
TEST(TextTracker, NoMisreadingOfACallIsSpottedBesideIt) {
    struct Case {
        const char* name;
        std::vector<const char*> lines;
        bool call_spotted;  // the true call must be spotted
        bool cut = false;   // the call's front must not be
    };
    const Case cases[] = {
        {"read twice, then misread", {"CQ DE # # K", "QX1X DE @ K"}, true},
        {"misread, then read twice", {"QX1X DE @ K", "TEST DE # # TEST"}, true},
        {"read once, misread once", {"CQ DE # K", "QX1X DE @ K"}, false},
        {"misread once, read once", {"CQ TEST @ 5NN", "TU DE # TEST"}, false},
        {"misread in the doubled call", {"CQ DE # @ K"}, false},
        {"its word gaps lost, misread once", {"QX1X DE##GM OM TNX", "UR 599 DE @ K"}, false},
        {"read once and once in two, misread once", {"CQ DE $ K", "TU DE # K", "QX1X DE @ K"}, true},
        {"read once beside its misreading, then bare", {"CQ DE # @ K", "HW? QX1X E # K"}, true},
        {"its end cut off by a gap read inside it", {"CQ TEST % 5NN", "TU DE QX1X @ K"}, false, true},
    };
    std::mt19937 rng(11);
    std::size_t tried = 0;
    for (int n = 0; n < 40; ++n) {
        const std::string call = random_call(rng);
        const std::size_t digit = call.find_last_of("0123456789") + 1;
        const std::string in_two = call.substr(0, digit) + " " + call.substr(digit);
        const std::string front = call.substr(0, call.size() - 1), cut_short = front + " " + call.back();
        for (const std::string& wrong : morse_misreadings(call)) {
            for (const auto& c : cases) {
                TextTracker tracker(no_gate());
                const auto cw = track(1, SignalMode::CW);
                std::vector<SignalEvent> events;
                double t = 100;
                for (const std::string line : c.lines) {
                    std::string text;
                    for (char ch : line) text += ch == '#' ? call : ch == '$' ? in_two : ch == '%' ? cut_short : ch == '@' ? wrong : std::string(1, ch);
                    for (auto& e : tracker.add(cw, text, t)) events.push_back(std::move(e));
                    for (auto& e : tracker.tick(t += 10)) events.push_back(std::move(e));
                }
                for (auto& e : tracker.flush(1, t)) events.push_back(std::move(e));
                std::set<std::string> spotted;
                for (const auto& s : spots(events)) spotted.insert(s.call);
                EXPECT_FALSE(spotted.count(wrong)) << c.name << ": " << wrong << " spotted for " << call;
                if (c.cut && TextTracker::plausible_callsign(front) && call.back() != 'K' && call.back() != 'R') {
                    EXPECT_FALSE(spotted.count(front)) << c.name << ": " << front << " spotted for " << call;
                }
                if (c.call_spotted) {
                    EXPECT_TRUE(spotted.count(call)) << c.name << ": " << call << " beside " << wrong;
                }
                ++tried;
            }
        }
    }
    EXPECT_GT(tried, 2000u);
}
