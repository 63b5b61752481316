// The config model over real plans: the planner's own launches and retune verdicts.
#include <gtest/gtest.h>

#include "gui/config_model/config_model.hpp"
#include "gui/planner/planner.hpp"
#include "support/test_support.hpp"

namespace {

using launcher::ReceiverProfile;
using launcher::SessionProfile;
using launcher::Values;
using receiver_config::Pending;

// Runs the config model on launches that plan_receivers really makes, where the other tests build
// them by hand. A session profile is planned once as the running state, edited and planned again,
// and pending_change judges the difference with plan_retune as its callback. The last test passes
// a plan to plan_preview.
class WithPlanner : public ::testing::Test, public testing_support::PrivateFolders {};

// The first values override the session defaults, while own belongs to the receiver alone. The
// serial is fixed at R, so two profiles made here describe the same receiver and differ just in
// their settings.
SessionProfile one_receiver(Values values, Values own = {}, const char* model = "RSPdx") {
    SessionProfile s;
    s.values = {{"mode", "decoder"}, {"modes", "FT8"}, {"bands", "20"}, {"callsign", "N0CALL"}, {"grid", "JO62"}};
    for (auto& [k, v] : values) s.values[k] = v;
    ReceiverProfile r;
    r.serial = "R";
    r.model = model;
    r.values = std::move(own);
    r.enabled = true;
    s.receivers.push_back(r);
    return s;
}

// The retune plan is wrapped in a lambda so that it is worked out only if pending_change asks for
// it.
Pending decide(const SessionProfile& edited, const std::vector<launcher::ReceiverLaunch>& running) {
    auto wanted = launcher::plan_receivers(edited);
    return receiver_config::pending_change(wanted, running, [&] { return launcher::plan_retune(edited, running); });
}

// Planning the same profile again must give nothing. Otherwise differences made by the planner
// itself would look like edits by the user.
TEST_F(WithPlanner, PskReporterAloneGoesLive) {
    auto running = launcher::plan_receivers(one_receiver({{"pskreporter", "true"}}));
    Pending p = decide(one_receiver({{"pskreporter", "false"}}), running);
    EXPECT_EQ(p.kind, Pending::live_only);
    EXPECT_EQ(p.live, (std::map<std::string, std::map<std::string, std::string>>{{"R", {{"pskreporter", "false"}}}}));
    EXPECT_EQ(decide(one_receiver({{"pskreporter", "true"}}), running).kind, Pending::nothing);
}

// Adding 30 m to 40 m on an RX-888 is solved by a retune, so no serial is listed for restart.
// Moving an RTL-SDR from 2 m to 6 m ends in a restart of all receivers.
TEST_F(WithPlanner, ABandThatFitsARunningRx888RetunesAndAnRtlSdrRestarts) {
    Values rx888{{"backend", "rx888"}};
    auto running = launcher::plan_receivers(one_receiver({{"bands", "40"}}, rx888, "RX888 MkII"));
    Pending fits = decide(one_receiver({{"bands", "40,30"}}, rx888, "RX888 MkII"), running);
    EXPECT_EQ(fits.kind, Pending::retuning);
    EXPECT_TRUE(fits.retune);
    EXPECT_TRUE(fits.restart.empty());

    Values rtl{{"backend", "rtl-sdr"}};
    auto dongle = launcher::plan_receivers(one_receiver({{"bands", "2"}}, rtl, ""));
    Pending refused = decide(one_receiver({{"bands", "6"}}, rtl, ""), dongle);
    EXPECT_EQ(refused.kind, Pending::restarting);
    EXPECT_TRUE(refused.all);
}

TEST_F(WithPlanner, PreviewOfAPlannedReceiverNamesItsCapture) {
    auto launches = launcher::plan_receivers(one_receiver({}));
    auto preview = receiver_config::plan_preview(launches);
    // Only the fixed parts of the line are compared, since centre, rate and span are the planner's
    // to choose. The search from position 0 makes this a prefix check.
    EXPECT_EQ(preview.text.rfind("RSPdx · R: ", 0), 0u) << preview.text;
    EXPECT_NE(preview.text.find(" MS/s · usable span "), std::string::npos) << preview.text;
    EXPECT_EQ(preview.channels, (std::vector<receiver_config::ChannelKey>{{"FT8", "14.074000"}}));
}

}  // namespace
