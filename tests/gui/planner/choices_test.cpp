// Band choices: every preset band judged for the band picker, the captures, and the notes
// about assignments the planner ignores.
#include <gtest/gtest.h>

#include "planner_fixture.hpp"
#include "support/test_support.hpp"

using namespace planner_test;
using launcher::PlanIssue;
using launcher::Values;

namespace {

class Choices : public ::testing::Test, public testing_support::PrivateFolders {};

// The result points into c.choices, so it is valid only while c lives and is not reassigned. A
// band with no entry throws, which fails the test with the band's name instead of comparing
// against a default.
const launcher::BandChoice& choice(const launcher::BandChoices& c, const std::string& band) {
    for (const auto& x : c.choices)
        if (x.band == band) return x;
    throw std::runtime_error("no choice " + band);
}

}  // namespace

TEST_F(Choices, NothingTickedIsIssueTwoAndEveryBandIsStillJudged) {
    // The session has no "bands" key at all, and that counts as nothing ticked. The overall issue
    // does not stop the judging of single bands.
    auto c = launcher::band_choices(session({{"mode", "decoder"}, {"modes", "FT8"}}, {receiver("A")}));
    EXPECT_EQ(c.issue, PlanIssue::nothing_selected);
    EXPECT_EQ(c.message, "Tick at least one band.");
    ASSERT_EQ(c.choices.size(), 13u);
    for (const auto& x : c.choices) {
        EXPECT_FALSE(x.ticked);
        EXPECT_TRUE(x.available) << x.band << ": " << x.message;  // one SDRplay can take any one band
    }
    // ASSERT rather than EXPECT, because the next lines index element 0 and must not run on an
    // empty list.
    ASSERT_EQ(c.captures.size(), 1u);
    EXPECT_EQ(c.captures[0].width, 7200000.0);
    EXPECT_FALSE(c.captures[0].used);
}

TEST_F(Choices, WhenTheTickedBandsDoNotFitNoOtherBandIsAvailable) {
    // FT8 sits at 14.074 MHz on 20 m and 28.074 MHz on 10 m. That is 14 MHz apart against a 7.2
    // MHz capture, so the one receiver cannot hold both.
    auto c = launcher::band_choices(session({{"mode", "decoder"}, {"modes", "FT8"}, {"bands", "20,10"}}, {receiver("A")}));
    EXPECT_EQ(c.issue, PlanIssue::too_few_receivers);
    for (const auto& x : c.choices) {
        if (x.ticked) continue;
        EXPECT_EQ(x.issue, PlanIssue::ticked_do_not_fit) << x.band;
        // The per-band message is a fixed lead sentence plus the overall message, so the
        // expectation is built from c.message and follows its wording.
        EXPECT_EQ(x.message, "Not available until the ticked bands fit. " + c.message);
    }
}

TEST_F(Choices, EachUntickedBandGetsItsOwnVerdict) {
    // 20 m is assigned to the listed receiver A. 40 m is assigned to Z, which is not in the list,
    // but 40 m is not ticked.
    auto c = launcher::band_choices(session({{"mode", "decoder"}, {"modes", "FT8"}, {"bands", "20"}},
                                            {receiver("A", "RSPdx")}, {{"20", "A"}, {"40", "Z"}}));
    EXPECT_EQ(c.issue, PlanIssue::none);
    const auto& twenty = choice(c, "20");
    EXPECT_TRUE(twenty.ticked);
    EXPECT_EQ(twenty.planned_serials, std::vector<std::string>{"A"});
    // Only the ticked band shows up in the capture. 17 m would fit there too, yet being available
    // does not put it in the list.
    EXPECT_EQ(c.captures[0].group_labels, std::vector<std::string>{"20m"});
    EXPECT_TRUE(choice(c, "17").available);  // 14.074 .. 18.1 MHz fits 7.2 MHz
    // From 14.074 to 28.074 MHz is 14 MHz, wider than the 7.2 MHz capture, and there is no second
    // receiver to take 10 m.
    const auto& ten = choice(c, "10");
    EXPECT_FALSE(ten.available);
    EXPECT_EQ(ten.issue, PlanIssue::too_few_receivers);
    // The two escaped bytes are a UTF-8 middle dot. The space after them matters: a hex escape
    // takes in every hex digit that follows, and the A of the serial is one.
    EXPECT_EQ(ten.message,
              "10m needs another receiver.\nRSPdx \xC2\xB7 A: 20m, one capture up to 7.2 MHz wide\nUntick a band or tick "
              "another receiver.");
    // The assignment of an unticked band makes no note; of a ticked band to an unknown serial, one.
    EXPECT_TRUE(c.notes.empty());
}

TEST_F(Choices, ABandBlockedByAnAssignmentNamesIt) {
    // 20 m claims both receivers, so 10 m has none left although two are ticked.
    auto c = launcher::band_choices(session({{"mode", "decoder"}, {"modes", "FT8"}, {"bands", "20"}},
                                            {receiver("A"), receiver("B")}, {{"20", "A,B"}}));
    const auto& ten = choice(c, "10");
    EXPECT_EQ(ten.issue, PlanIssue::assignment_blocks);
    // The value holds the band whose assignment is in the way, 20, not the judged band 10, so that
    // the assignment can be found from it.
    EXPECT_EQ(ten.value, "20");
    EXPECT_EQ(ten.message, "10m does not fit: 20m is assigned to A and B. Set 20m to Automatic.");
    // The detail is the message without its lead "10m does not fit: ".
    EXPECT_EQ(ten.detail, "20m is assigned to A and B. Set 20m to Automatic.");
}

TEST_F(Choices, NoPresetFrequencyAndNotes) {
    // B is listed but not ticked, and GONE is not listed at all, so the single assignment "B,GONE"
    // has two serials that fail for different reasons.
    auto s = session({{"mode", "decoder"}, {"modes", "JS8,JS8-FAST"}, {"bands", "60,20"}},
                     {receiver("A"), receiver("B", "RSP1A", {}, false)}, {{"20", "B,GONE"}});
    auto c = launcher::band_choices(s);
    // This reference points into c and must not be read after c is assigned again below. The later
    // checks look the band up afresh.
    const auto& sixty = choice(c, "60");
    EXPECT_EQ(sixty.issue, PlanIssue::no_channel);
    EXPECT_EQ(sixty.message, "60m has no JS8 frequency. Tick FT8 or FT4, or untick 60m.");
    EXPECT_EQ(c.issue, PlanIssue::no_channel);
    EXPECT_EQ(c.band, "60");
    // With 60 m unticked the advice changes its ending from "or untick 60m" to "to use it". The
    // modes it offers depend on the band: FT4 for 60 m, WSPR for 70 cm.
    s.values["bands"] = "20";
    c = launcher::band_choices(s);
    EXPECT_EQ(choice(c, "60").message, "60m has no JS8 frequency. Tick FT8 or FT4 to use it.");
    EXPECT_EQ(choice(c, "70cm").message, "70cm has no JS8 frequency. Tick FT8 or WSPR to use it.");
    // One note for each serial that cannot be used, in the order of the assignment: B first, then
    // GONE.
    ASSERT_EQ(c.notes.size(), 2u);
    EXPECT_EQ(c.notes[0].text,
              "20m is assigned to RSP1A \xC2\xB7 B, which is not ticked, so it is placed automatically. Tick that "
              "receiver or set 20m to Automatic.");
    EXPECT_EQ(c.notes[1].text,
              "20m is assigned to a receiver that is no longer listed (GONE), so it is placed automatically. Set 20m to "
              "Automatic.");
    EXPECT_EQ(c.notes[1].issue, PlanIssue::assigned_receiver_off);
}

TEST_F(Choices, ABandBeyondThirtyTwoGroupsCountsThirtyThree) {
    Values v{{"mode", "hybrid"}, {"modes", "FT8"}, {"bands", ""}};
    // The audio receivers lie 1 kHz apart from 14.000 to 14.031 MHz and each counts as its own
    // group. That makes exactly 32, the limit, so judging one more band gives 33.
    for (int i = 0; i < 32; ++i) {
        std::string id = std::string("a").append(std::to_string(i));
        v["audio." + id] = "id=" + id + ",frequency=" + std::to_string(14000000 + 1000 * i);
    }
    auto c = launcher::band_choices(session(v, {receiver("A"), receiver("B")}));
    EXPECT_EQ(choice(c, "40").issue, PlanIssue::too_many_groups);
    EXPECT_EQ(choice(c, "40").message,
              "Too many channel groups (33); the limit is 32. Untick bands or remove audio receivers.");
}

TEST_F(Choices, CaptureWindowsAndTheirNarrowing) {
    auto planner = launcher::prepare(session({{"mode", "decoder"}, {"bands", "20"}},
                                             {receiver("A", "", {{"sample-rate", "2000000"}, {"center-frequency", "14100000"}}),
                                              receiver("R", "", {{"backend", "rx888"}, {"rx888-coverage", "all"}, {"rx888-rate", "half"}}),
                                              receiver("S", "", {{"backend", "rx888"}, {"rx888-rate", "half"}}),
                                              receiver("T", "", {{"backend", "rtl-sdr"}, {"sample-rate", "99"}})}));
    // Slots come in serial order, so indexes 0 to 3 are A, R, S and T.
    auto slots = planner->all_slots();
    const auto& a = planner->capture(*slots[0]);
    // Both settings narrow A and are listed with a comma. The value belongs to the first one, the
    // sample rate.
    EXPECT_EQ(a.narrowed_by, "sample-rate,center-frequency");
    EXPECT_EQ(a.narrowed_value, "2000000");
    // Addresses are compared, not contents: asking twice for one slot must return the same capture
    // object.
    EXPECT_EQ(&a, &planner->capture(*slots[0]));
    EXPECT_EQ(planner->narrowed_clause(*slots[0], "sample-rate"), "A is set to 2 MS/s and captures only 1.38 MHz");
    EXPECT_EQ(planner->narrowed_clause(*slots[0], "center-frequency"), "A has Capture center fixed at 14100000");
    EXPECT_EQ(planner->capture(*slots[1]).width, 28800000.0);
    EXPECT_EQ(planner->capture(*slots[2]).width, 28800000.0);
    const auto& rtl = planner->capture(*slots[3]);  // a rate the engine refuses: the reason, no width
    EXPECT_GT(rtl.widest, 0);
    EXPECT_EQ(rtl.width, 0);
    EXPECT_FALSE(rtl.problem.empty());
    EXPECT_EQ(rtl.narrowed_by, "");
    // A variant is the slot with one setting taken away. Without its sample rate, A is narrowed by
    // the fixed centre alone. Variants can be stacked, and the suffix gains one key per step in
    // the order they were removed.
    auto& relaxed = planner->variant(*slots[0], "sample-rate");
    EXPECT_EQ(&relaxed, &planner->variant(*slots[0], "sample-rate"));
    EXPECT_EQ(planner->capture(relaxed).narrowed_by, "center-frequency");
    EXPECT_EQ(planner->variant(relaxed, "center-frequency").suffix, "|sample-rate|center-frequency");
}
