// Every planning problem the user can fix, from a session built to raise it: the sentence
// and the subjects the desktop program offers its one-click fix by.
#include <gtest/gtest.h>

#include "planner_fixture.hpp"
#include "support/test_support.hpp"

using namespace planner_test;
using launcher::PlanIssue;
using launcher::Values;

namespace {

// A UTF-8 middle dot with spaces, as it stands between model and serial. Kept apart from the text
// around it, the escape cannot swallow a following hex digit such as the A of a serial.
const std::string dot = " \xC2\xB7 ";

// The four subjects default to empty and are compared in every case. A row that leaves one out
// therefore asserts that the error leaves it empty too.
struct Case {
    const char* name;
    launcher::SessionProfile session;
    PlanIssue issue;
    std::string message;
    std::string band = {}, receiver = {}, setting = {}, value = {};
};

class PlanErrors : public ::testing::Test, public testing_support::PrivateFolders {};

}  // namespace

TEST_F(PlanErrors, EachIssueHasItsSentenceAndSubjects) {
    const Values decode{{"mode", "decoder"}, {"modes", "FT8"}};
    // Lays the second set over the first, with the second winning on a shared key. Both are taken
    // by value, so the base set stays unchanged for the next row.
    auto with = [](Values v, Values more) {
        for (auto& [k, x] : more) v[k] = x;
        return v;
    };
    std::string frequencies;
    // 33 frequencies from 7000k to 7320k in steps of 10 kHz, one more than the limit of 32 groups.
    for (int i = 0; i < 33; ++i) frequencies += (i ? "," : "") + std::to_string(7000 + 10 * i) + "k";
    // This receiver is ticked but not available. That differs from the false passed to receiver()
    // in the first row, which leaves the receiver unticked.
    auto absent = receiver("A", "RSP1A");
    absent.available = false;

    // Several rows differ only in the cause that must be named. 20 and 17 m span about 4 MHz and
    // would fit a 7.2 MHz capture, so at 2 MS/s the sample rate is blamed, not the number of
    // receivers. 20 and 10 m with two receivers would fit one each, so tying both to A blames the
    // assignment. With A alone the same bands simply need more receivers. An audio receiver at
    // 50.1 MHz lies some 36 MHz above 20 m and so needs a capture of its own.
    Case cases[] = {
        {"no receiver", session(with(decode, {{"bands", "20"}}), {receiver("A", "", {}, false)}), PlanIssue::no_receiver,
         "Tick at least one receiver."},
        {"nothing selected", session(with(decode, {{"bands", ""}}), {receiver("A")}), PlanIssue::nothing_selected,
         "Tick at least one band."},
        {"no audio receiver", session({{"mode", "receivers"}}, {receiver("A")}), PlanIssue::nothing_selected,
         "No audio receiver is switched on. Add or enable one on the Audio Receivers tab."},
        {"no mode", session({{"mode", "decoder"}, {"modes", ""}, {"bands", "20"}}, {receiver("A")}), PlanIssue::no_mode,
         "Tick at least one mode (FT8, FT4, JS8 or WSPR, or a mode to decode on known frequencies)."},
        {"no preset", session({{"mode", "decoder"}, {"modes", "JS8,JS8-FAST"}, {"bands", "60"}}, {receiver("A")}),
         PlanIssue::no_channel, "60m has no JS8 frequency. Tick FT8 or FT4, or untick 60m.", "60"},
        {"no known channel",
         session({{"mode", "decoder"}, {"modes", ""}, {"known-channels", "true"}, {"known-modes", "msk144"}, {"bands", "160"}},
                 {receiver("A")}),
         PlanIssue::no_channel,
         "160m has no known-frequency channel for the ticked modes. Tick FT8, FT4, JS8 or WSPR, or another "
         "known-frequency mode, or untick 160m.",
         "160"},
        {"absent", session(with(decode, {{"bands", "20"}}), {absent}), PlanIssue::receiver_absent,
         "RSP1A" + dot + "A is ticked but is not attached, or is busy. Press Refresh receivers, or untick it.", "", "A"},
        {"notch", session(with(decode, {{"bands", "20"}, {"mw-notch", "on"}}), {receiver("A", "RSP1A")}),
         PlanIssue::receiver_unusable, "Selected hardware notch is unavailable on RSP1A; turn it off in SDR Config", "",
         "A", "mw-notch", "on"},
        {"unusable", session(with(decode, {{"bands", "20"}}), {receiver("A", "RSP1A", {{"antenna", "B"}})}),
         PlanIssue::receiver_unusable,
         "RSP1A" + dot + "A cannot be used: Antenna is unavailable on RSP1A. Change Antenna (now B) in SDR Config.", "",
         "A", "antenna", "B"},
        {"narrowed", session(with(decode, {{"bands", "20,17"}}), {receiver("A", "RSP1A", {{"sample-rate", "2000000"}})}),
         PlanIssue::capture_narrowed,
         "The ticked bands do not fit: RSP1A" + dot +
             "A is set to 2 MS/s and captures only 1.38 MHz. Set its Sample rate to Automatic in SDR Config.",
         "", "A", "sample-rate", "2000000"},
        {"out of reach", session(with(decode, {{"bands", "2"}}), {receiver("R", "", {{"backend", "rx888"}})}),
         PlanIssue::out_of_reach,
         "2m is out of reach: R covers 0-64 MHz at ADC sample rate Full. Tick another receiver, or untick it.", "2"},
        {"assignment", session(with(decode, {{"bands", "20,10"}}), {receiver("A"), receiver("B")}, {{"20", "A"}, {"10", "A"}}),
         PlanIssue::assignment_blocks, "The ticked bands do not fit: 20m is assigned to A. Set 20m to Automatic.", "20",
         "A"},
        {"own capture",
         session({{"mode", "hybrid"}, {"modes", "FT8"}, {"bands", "20"}, {"audio.a1", "id=a1,frequency=50100000"}},
                 {receiver("A")}),
         PlanIssue::own_capture,
         "The ticked bands do not fit: audio receiver a1 at 50.100000 MHz needs its own capture. Retune or remove it in "
         "Audio Receivers, choose External Decoder, or tick another receiver.",
         "", "", "", "audio receiver a1 at 50.100000 MHz"},
        {"too few", session(with(decode, {{"bands", "20,10"}}), {receiver("A")}), PlanIssue::too_few_receivers,
         "The ticked bands need more receivers than are ticked.\nA: idle, one capture up to 7.2 MHz wide\nUntick 10m, "
         "or tick another receiver."},
        {"too many groups", session({{"mode", "decoder"}, {"frequencies", frequencies}}, {receiver("A")}),
         PlanIssue::too_many_groups,
         "Too many channel groups (33); the limit is 32. Untick bands or remove audio receivers."},
        {"audio twice", session({{"mode", "audio"}, {"frequency", "7074000"}}, {receiver("A"), receiver("B")}),
         PlanIssue::other, "Virtual audio uses one receiver. Tick exactly one."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // plan_error hands back the error instead of throwing it. A session that plans without
        // trouble gives PlanIssue::none, as later tests rely on, so a missing error shows up in
        // the issue check.
        launcher::PlanError e = plan_error(c.session);
        EXPECT_EQ(e.issue, c.issue);
        EXPECT_EQ(std::string(e.what()), c.message);
        EXPECT_EQ(e.band, c.band);
        EXPECT_EQ(e.receiver, c.receiver);
        EXPECT_EQ(e.setting, c.setting);
        EXPECT_EQ(e.value, c.value);
    }
}

TEST_F(PlanErrors, HeadedErrorsKeepTheirTextAsDetail) {
    auto e = plan_error(session({{"mode", "decoder"}, {"modes", "FT8"}, {"bands", "20,10"}}, {receiver("A"), receiver("B")},
                                {{"20", "A"}, {"10", "A"}}));
    // The full message puts "The ticked bands do not fit: " in front of this. The detail keeps the
    // bare cause, so that it can be shown under another heading.
    EXPECT_EQ(e.detail, "20m is assigned to A. Set 20m to Automatic.");
    // Copied first and then moved from the copy, so e stays intact for the comparison. Text and
    // subjects must survive both steps.
    launcher::PlanError copy = e;
    launcher::PlanError moved = std::move(copy);
    // Wrapping one side in std::string compares the characters; two char pointers would be
    // compared by address.
    EXPECT_EQ(std::string(moved.what()), e.what());
    EXPECT_EQ(std::tie(moved.issue, moved.band, moved.receiver, moved.detail),
              std::tie(e.issue, e.band, e.receiver, e.detail));
}

TEST_F(PlanErrors, TheReceiverCheckComesBeforeTheNarrowingCheck) {
    // B has a fixed centre that narrows it, but A can take nothing at all: A is named.
    auto e = plan_error(session({{"mode", "decoder"}, {"modes", "FT8"}, {"bands", "20,10"}},
                                {receiver("A", "RSP1A", {{"antenna", "B"}}),
                                 receiver("B", "", {{"center-frequency", "14100000"}})}));
    // The RSP1A refuses an antenna setting, so A can take no band. Blaming the centre of B first
    // would send the user to a setting that does not cure this.
    EXPECT_EQ(e.issue, PlanIssue::receiver_unusable);
    EXPECT_EQ(e.receiver, "A");
    // With A usable the centre of B is the cause.
    e = plan_error(session({{"mode", "decoder"}, {"modes", "FT8"}, {"bands", "20,10,15"}},
                           {receiver("A"), receiver("B", "", {{"center-frequency", "5000000"}})}));
    // With a free centre the bands would fit: 20 and 15 m span about 7.0 MHz on one receiver, and
    // 10 m goes to the other. Fixed at 5 MHz, a 7.2 MHz capture ends near 8.6 MHz and reaches none
    // of the three.
    EXPECT_EQ(e.issue, PlanIssue::capture_narrowed);
    EXPECT_EQ(std::string(e.what()),
              "The ticked bands do not fit: B has Capture center fixed at 5000000. Clear Capture center in SDR Config.");
}

TEST_F(PlanErrors, SlotsAreTheTickedReceiversInSerialOrder) {
    auto planner = launcher::prepare(session({{"rf-notch", "on"}},
                                             {receiver("B2", "RSPduo", {{"mw-notch", "on"}}), receiver("A10", "Unknown RSP"),
                                              receiver("A9", "RSP1", {{"rf-notch", "off"}, {"backend", "rx888"}}),
                                              receiver("C", "", {}, false)}));
    std::vector<std::string> order;
    for (auto* s : planner->all_slots()) order.push_back(s->serial + ":" + std::string(backend_name(*s->backend)));
    // Serials are compared as text, so "A10" comes before "A9" because '1' sorts before '9'. C is
    // not ticked and gets no slot, and a receiver without a backend counts as SDRplay.
    EXPECT_EQ(order, (std::vector<std::string>{"A10:sdrplay", "A9:rx888", "B2:sdrplay"}));
    // Slot 0 is A10, which has no rf-notch of its own and takes "on" from the session. The empty
    // result shows that a variant hides the session's value as well as the receiver's.
    EXPECT_EQ(planner->effective(planner->variant(*planner->all_slots()[0], "rf-notch"), "rf-notch"), "");

    std::vector<launcher::ReceiverProfile> many;
    // 17 receivers are one over the limit. Dropping the last leaves 16, which must be accepted, so
    // both sides of the limit are pinned.
    for (int i = 0; i < 17; ++i) many.push_back(receiver("R" + std::to_string(i)));
    EXPECT_EQ(testing_support::error_of([&] { launcher::prepare(session({}, many)); }), "At most 16 receivers may be ticked");
    many.pop_back();
    EXPECT_EQ(launcher::prepare(session({}, many))->slots.size(), 16u);
    // An empty serial, one with a space and one with a dot are refused even though the receiver is
    // not ticked: the whole list is checked, not just the slots.
    for (const char* serial : {"", "a b", "a.b"})
        EXPECT_EQ(testing_support::error_of([&] { launcher::prepare(session({}, {receiver(serial, "", {}, false)})); }),
                  "Invalid or duplicate receiver serial");
    // Another backend is refused as a session-wide setting, although a single receiver may carry
    // "rx888", as A9 does above.
    EXPECT_EQ(testing_support::error_of([&] { launcher::prepare(session({{"backend", "rx888"}}, {receiver("A")})); }),
              "The launcher supports live SDRplay profiles only");
}

TEST_F(PlanErrors, ModeChecks) {
    // An empty "modes" is a problem only if nothing else gives the engine work: band-modes, known
    // channels switched on, or a mode of "receivers" each make up for it. A missing "modes" key,
    // as in the last row, is not the same as an empty one and passes. Virtual audio passes with
    // one slot and is refused with two.
    struct Case {
        Values values;
        std::size_t slots;
        PlanIssue issue;
    } cases[] = {
        {{{"mode", "audio"}}, 1, PlanIssue::none},
        {{{"mode", "audio"}}, 2, PlanIssue::other},
        {{{"modes", ""}, {"band-modes", "20:FT8"}}, 1, PlanIssue::none},
        {{{"modes", ""}, {"known-channels", "true"}, {"bands", "20"}}, 1, PlanIssue::none},
        {{{"modes", ""}, {"known-channels", "false"}}, 1, PlanIssue::no_mode},
        {{{"mode", "hybrid"}, {"modes", ""}}, 1, PlanIssue::no_mode},
        {{{"mode", "receivers"}, {"modes", ""}}, 1, PlanIssue::none},
        {{}, 1, PlanIssue::none},
    };
    for (const auto& c : cases) {
        std::vector<launcher::ReceiverProfile> receivers;
        for (std::size_t i = 0; i < c.slots; ++i) receivers.push_back(receiver(std::string("R").append(std::to_string(i))));
        auto s = session(c.values, receivers);
        // Stays at none when nothing is thrown. prepare runs inside the try as well, so a
        // PlanError from either call would be recorded.
        PlanIssue got = PlanIssue::none;
        try {
            launcher::check_modes(s, *launcher::prepare(s));
        } catch (const launcher::PlanError& e) {
            got = e.issue;
        }
        EXPECT_EQ(got, c.issue);
    }
}

TEST_F(PlanErrors, ABandWhoseTickedModeHasNoFrequencyStartsNoEngine) {
    // The Modes table's own keys: the JS8 row ticked, which has no box on 60 m, so 60 m is
    // written with nothing to decode.
    Values alone{{"mode", "decoder"},
                 {"bands", "60"},
                 {"modes", "JS8,JS8-FAST,JS8-TURBO,JS8-SLOW"},
                 {"known-channels", "false"},
                 {"band-modes", "60:"}};
    // "60:" names the band with an empty mode list, and known channels are off, so nothing on 60 m
    // could be decoded.
    auto e = plan_error(session(alone, {receiver("A", "RSPdx")}));
    EXPECT_EQ(e.issue, PlanIssue::no_channel);
    EXPECT_EQ(e.band, "60");
    EXPECT_STREQ(e.what(), "60m has no JS8 frequency. Tick FT8 or FT4, or untick 60m.");
    // Beside a band that decodes, 60 m is left out: no receiver runs for it.
    Values beside = alone;
    // 20 m gets its JS8 modes joined by "+", while 60 m keeps its empty list.
    beside["bands"] = "60,20";
    beside["band-modes"] = "60:,20:JS8+JS8-FAST+JS8-TURBO+JS8-SLOW";
    auto plan = launcher::plan_receivers(session(beside, {receiver("A", "RSPdx"), receiver("B", "RSPdx")}));
    // Two receivers are ticked but only one launch may come out. A second one would be an engine
    // started for 60 m with nothing to decode.
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].bands, std::vector<std::string>{"20"});
    // The launch that remains must have channels to decode; the right band name alone would not
    // show that.
    EXPECT_FALSE(plan[0].options.decoder_channels.empty());
    // With known-frequency modes on 60 m, or nothing ticked that 60 m lacks, 60 m is planned.
    Values known = alone;
    // Both keys matter here: the first switches known channels on, the second gives 60 m a mode of
    // that kind, so the band has work although JS8 has no frequency there.
    known["known-channels"] = "true";
    known["known-band-modes"] = "60:cw";
    EXPECT_EQ(plan_error(session(known, {receiver("A", "RSPdx")})).issue, PlanIssue::none);
    Values ft8_only = alone;
    // FT8 does have a frequency on 60 m, so the JS8 complaint does not apply. The session plans
    // even though band-modes still lists nothing for the band.
    ft8_only["modes"] = "FT8";
    EXPECT_EQ(plan_error(session(ft8_only, {receiver("A", "RSPdx")})).issue, PlanIssue::none);
}
