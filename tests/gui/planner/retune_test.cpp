// Retune planning: which edits running engines can take without a restart, and where a
// running RX-888's capture goes.
#include <cstdio>

#include <gtest/gtest.h>

#include "planner_fixture.hpp"
#include "support/test_support.hpp"

using namespace planner_test;
using launcher::PlanIssue;
using launcher::Values;

namespace {

// Plans a session with plan_receivers to get a list of running receivers, then gives plan_retune
// an edited session with that list and checks the new plan or the PlanError. Results are read by
// the position of the running receiver, so r[0] answers for running[0]. Nothing is started:
// running here means only an earlier plan.
class Retune : public ::testing::Test, public testing_support::PrivateFolders {};

// own is a copy, to which the backend is added, so callers name only extra settings such as ppm.
// With mode and modes fixed, the bands and those extras are all that differs between two sessions.
launcher::SessionProfile rx888(const char* bands, launcher::Values own = {}) {
    own["backend"] = "rx888";
    return session({{"mode", "decoder"}, {"modes", "FT8"}, {"bands", bands}}, {receiver("R", "", own)});
}

// The counterpart of plan_error for a retune. Only PlanError is caught, so any other exception
// reaches GoogleTest and fails the test; issue none means that the retune was planned.
launcher::PlanError retune_error(const launcher::SessionProfile& s, const std::vector<launcher::ReceiverLaunch>& running) {
    try {
        launcher::plan_retune(s, running);
    } catch (const launcher::PlanError& e) {
        return e;
    }
    return launcher::PlanError(PlanIssue::none, "");
}

}  // namespace

TEST_F(Retune, ARunningRx888KeepsItsCentreWhileTheChannelsFit) {
    auto running = launcher::plan_receivers(rx888("40"));
    const auto& o = running[0].options;
    // h is the reach of the usable window on each side of the centre: 45 % of the sample rate, a
    // little less than half of it. The centre stays where it is while every channel lies inside.
    const double h = o.sample_rate * 0.45, old = o.frequency;
    ASSERT_GT(h, 0);
    // For 20 the lowest edge is 14074000 and the highest 14078000, so the centre moves to
    // 14076000. For 160 the middle of the channels lies below h, and the window would reach under
    // 0 Hz, so h itself becomes the centre.
    struct Case {
        const char* bands;
        double centre;
    } cases[] = {
        {"40,30", old},                                 // 10.136 MHz + 4 kHz still lies within h of the centre
        {"30", old},
        {"20", (14074000.0 + 14074000.0 + 4000) / 2},   // the middle of the new channels
        {"160", h},                                     // kept at least h above 0 Hz
    };
    // Each case starts again from the same running list, so no case builds on the centre that
    // another one chose.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bands);
        auto r = launcher::plan_retune(rx888(c.bands), running);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_DOUBLE_EQ(r[0].options.frequency, c.centre);
        // A restart from the profile finds the capture where it runs.
        EXPECT_DOUBLE_EQ(std::stod(r[0].values.at("center-frequency")), r[0].options.frequency);
        EXPECT_EQ(r[0].bands, launcher::list(c.bands, true));
        EXPECT_EQ(r[0].values.at("bands"), c.bands);
    }
    // The ppm correction widens the window and the clamp with it.
    auto corrected = launcher::plan_receivers(rx888("40", {{"ppm", "100"}}));
    // At 100 ppm the factor is 1 + 100 / 1e6 = 1.0001, so the lowest allowed centre is h times
    // 1.0001.
    auto r = launcher::plan_retune(rx888("160", {{"ppm", "100"}}), corrected);
    EXPECT_DOUBLE_EQ(r[0].options.frequency, corrected[0].options.sample_rate * 0.45 * (1 + 100 / 1e6));
}

TEST_F(Retune, AUserCentreChangeIsTakenFromThePlan) {
    auto running = launcher::plan_receivers(rx888("40", {{"center-frequency", "7100000"}}));
    EXPECT_FALSE(running[0].automatic_center);
    // Channels of 40 and 30 could have stayed around 7100000, but a centre that the user sets goes
    // before keeping the old one. The profile keeps the user's own text, and the centre remains
    // marked as not automatic.
    auto r = launcher::plan_retune(rx888("40,30", {{"center-frequency", "8000000"}}), running);
    EXPECT_DOUBLE_EQ(r[0].options.frequency, 8000000);
    EXPECT_EQ(r[0].values.at("center-frequency"), "8000000");
    EXPECT_FALSE(r[0].automatic_center);
}

TEST_F(Retune, WhatARetuneCannotDo) {
    auto rtl = launcher::plan_receivers(
        session({{"mode", "decoder"}, {"modes", "FT8"}, {"bands", "2"}},
                {receiver("T", "Nooelec NESDR Smart", {{"backend", "rtl-sdr"}})}));
    auto sdrplay = launcher::plan_receivers(session({{"mode", "decoder"}, {"modes", "FT8"}, {"bands", "20"}}, {receiver("A")}));
    const Values ft8{{"mode", "decoder"}, {"modes", "FT8"}};
    // Copies the shared FT8 settings and puts the given keys over them, so a case states only what
    // sets it apart.
    auto with = [&](Values more) {
        Values v = ft8;
        for (auto& [k, x] : more) v[k] = x;
        return v;
    };
    // band and receiver default to empty for errors that point at neither. Where several idle
    // receivers are named in the message, the receiver field holds the first: B for B and C.
    struct Case {
        const char* name;
        launcher::SessionProfile edited;
        std::vector<launcher::ReceiverLaunch> running;
        PlanIssue issue;
        std::string message;
        std::string band = {}, receiver = {};
    } cases[] = {
        {"rtl-sdr", session(with({{"bands", "6"}}), {receiver("T", "", {{"backend", "rtl-sdr"}})}), rtl, PlanIssue::other,
         "Retune works on local SDRplay and RX-888 receivers. Apply and Save restarts the receivers to apply this "
         "selection."},
        {"receivers mode", session({{"mode", "receivers"}}, {receiver("A")}), sdrplay, PlanIssue::other,
         "Retune works in the External Decoder modes. Apply and Save restarts the receivers to change reception mode."},
        {"pinned to idle", session(with({{"bands", "20,40"}}), {receiver("A"), receiver("B", "RSP1A")}, {{"40", "B"}}),
         sdrplay, PlanIssue::running_misfit,
         "40m is assigned to RSP1A \xC2\xB7 B, which is ticked but not running. Apply and Save starts it, or set 40m to "
         "Automatic.",
         "40", "B"},
        {"idle needed", session(with({{"bands", "20,10"}}), {receiver("A"), receiver("B"), receiver("C")}), sdrplay,
         PlanIssue::running_misfit,
         "These bands do not fit the receivers that are running. B and C are ticked but not running: press Stop, then "
         "Start to use them.",
         "", "B"},
        {"one idle", session(with({{"bands", "20,10"}}), {receiver("A"), receiver("B")}), sdrplay,
         PlanIssue::running_misfit,
         "These bands do not fit the receivers that are running. B is ticked but not running: press Stop, then Start "
         "to use it.",
         "", "B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = retune_error(c.edited, c.running);
        EXPECT_EQ(e.issue, c.issue);
        EXPECT_EQ(std::string(e.what()), c.message);
        EXPECT_EQ(e.band, c.band);
        EXPECT_EQ(e.receiver, c.receiver);
    }
    // An empty running list is refused before the equally empty session matters.
    EXPECT_EQ(testing_support::error_of([] { launcher::plan_retune({}, {}); }), "No running receivers to retune");
}

TEST_F(Retune, ARunningSdrplayFollowsThePlanAndAnUntickedOneLosesItsBands) {
    auto running = launcher::plan_receivers(
        session({{"mode", "decoder"}, {"modes", "FT8"}, {"bands", "20,10"}}, {receiver("A"), receiver("B")}));
    // 20 and 10 are too far apart for one receiver, so the plan needs both. The test relies on B
    // running before it is unticked.
    ASSERT_EQ(running.size(), 2u);
    auto r = launcher::plan_retune(
        session({{"mode", "decoder"}, {"modes", "FT8"}, {"bands", "17"}}, {receiver("A"), receiver("B", "", {}, false)}),
        running);
    // The unticked receiver is still running, so it keeps its place in the result, but without
    // bands or decoder channels and with the bands key taken out of its values.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].bands, std::vector<std::string>{"17"});
    EXPECT_TRUE(r[1].bands.empty());
    EXPECT_TRUE(r[1].options.decoder_channels.empty());
    EXPECT_FALSE(r[1].values.count("bands"));
    // The running SDRplay moved to the plan's centre, which still fits its capture.
    EXPECT_EQ(r[0].values.at("bands"), "17");
}

TEST_F(Retune, RunningAudioReceiversStayWithTheirReceivers) {
    Values hybrid{{"mode", "hybrid"}, {"modes", "FT8"}, {"bands", "20"}, {"audio.a1", "id=a1,frequency=14200000"}};
    auto running = launcher::plan_receivers(session(hybrid, {receiver("A")}));
    ASSERT_EQ(running.size(), 1u);
    ASSERT_EQ(running[0].options.audio_channels.size(), 1u);
    Values edited = hybrid;
    edited["bands"] = "20,17";
    // The audio channel is moved to 7000000 in the edit, yet the result must still carry the
    // running 14200000, both in the options and in the profile text. Only the new band 17 takes
    // effect.
    edited["audio.a1"] = "id=a1,frequency=7000000";  // edits of channels wait for Apply and Save
    auto r = launcher::plan_retune(session(edited, {receiver("A")}), running);
    ASSERT_EQ(r[0].options.audio_channels.size(), 1u);
    EXPECT_EQ(r[0].options.audio_channels[0].frequency, 14200000);
    EXPECT_EQ(r[0].bands, (std::vector<std::string>{"20", "17"}));
    EXPECT_EQ(r[0].values.at("audio.a1"), running[0].values.at("audio.a1"));
    // Bands that cannot share the running receiver with its audio receiver: the planner's error.
    edited["bands"] = "10";
    // 10 lies near 28 MHz while the audio channel holds the receiver at 14.2 MHz. The exact issue
    // is left open: it only has to be an error.
    EXPECT_NE(retune_error(session(edited, {receiver("A")}), running).issue, PlanIssue::none);
}
