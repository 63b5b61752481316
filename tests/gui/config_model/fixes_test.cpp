// The fix each planning problem offers and how its button shows.
#include <gtest/gtest.h>

#include "gui/config_model/config_model.hpp"

namespace {

using launcher::PlanIssue;
using receiver_config::Fix;
using receiver_config::fix_button;
using receiver_config::fix_for;
using receiver_config::FixButton;

// Receiver "A" has a card with controls for the three clearable keys; band 20 has a menu.
bool has_control(const std::string& serial, const std::string& key) {
    // Receiver "B" and keys such as "antenna" have no control here, which sends fix_for down its
    // other path: there is no setting it could offer to clear.
    return serial == "A" && (key == "sample-rate" || key == "center-frequency" || key == "bandwidth");
}
// Bands such as "70cm", and the empty name, have no menu, so no fix can be offered for them.
bool has_menu(const std::string& band) { return band == "20" || band == "40"; }

TEST(OneClickFix, EachProblemOffersItsFix) {
    struct Case {
        PlanIssue issue;
        const char* receiver;
        const char* key;
        const char* band;
        Fix want;
    };
    // Three issues offer to clear a setting when the receiver's card has a control for it. Without
    // one, receiver_unusable falls back to opening SDR Config, while capture_narrowed and
    // out_of_reach offer nothing. A band name starting with "@" leads to the audio page although
    // has_menu knows no such band. The last two rows carry a key and a band that would do for a
    // fix, and still get none because of the issue itself.
    const Case cases[] = {
        {PlanIssue::capture_narrowed, "A", "sample-rate", "", {Fix::clear_setting, "A", "sample-rate", "", "Set Sample rate to Automatic"}},
        {PlanIssue::receiver_unusable, "A", "center-frequency", "", {Fix::clear_setting, "A", "center-frequency", "", "Clear Capture center"}},
        {PlanIssue::out_of_reach, "A", "bandwidth", "", {Fix::clear_setting, "A", "bandwidth", "", "Clear Channel bandwidth"}},
        {PlanIssue::receiver_unusable, "B", "sample-rate", "", {Fix::open_sdr_config, "", "", "", "Open SDR Config"}},
        {PlanIssue::receiver_unusable, "A", "antenna", "", {Fix::open_sdr_config, "", "", "", "Open SDR Config"}},
        {PlanIssue::capture_narrowed, "A", "antenna", "", {}},
        {PlanIssue::out_of_reach, "B", "sample-rate", "", {}},
        {PlanIssue::assignment_blocks, "", "", "@console", {Fix::open_audio, "", "", "", "Open Audio Receivers"}},
        {PlanIssue::assigned_receiver_off, "A", "", "20", {Fix::automatic_band, "", "", "20", "Set 20m to Automatic"}},
        {PlanIssue::assignment_blocks, "", "", "70cm", {}},
        {PlanIssue::assignment_blocks, "", "", "", {}},
        {PlanIssue::too_few_receivers, "A", "sample-rate", "20", {}},
        {PlanIssue::none, "A", "sample-rate", "20", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fix_for(c.issue, c.receiver, c.key, c.band, has_control, has_menu), c.want)
            << static_cast<int>(c.issue) << " " << c.key << " " << c.band;
}

TEST(OneClickFix, SettingFixIsInsensitiveWhileItsReceiverRuns) {
    Fix rate = fix_for(PlanIssue::capture_narrowed, "A", "sample-rate", "", has_control, has_menu);
    // The second argument says whether the receiver is running. The button stays visible with the
    // same text in both states; only its usability and the explanation change.
    EXPECT_EQ(fix_button(rate, false), (FixButton{true, "Set Sample rate to Automatic", true, ""}));
    EXPECT_EQ(fix_button(rate, true),
              (FixButton{true, "Set Sample rate to Automatic", false, "Stop reception to change this setting."}));
    // The running state is asked again when the button is pressed, because the receiver may have
    // started after the button was drawn. Only the first combination lets the setting be cleared.
    EXPECT_TRUE(receiver_config::fix_clears(rate, true, false));
    EXPECT_FALSE(receiver_config::fix_clears(rate, true, true)) << "pressed after the receiver started";
    EXPECT_FALSE(receiver_config::fix_clears(rate, false, false));

    // Setting a band to automatic does not touch a setting of the running receiver, so this button
    // stays usable during reception.
    Fix band = fix_for(PlanIssue::assignment_blocks, "", "", "40", has_control, has_menu);
    EXPECT_EQ(fix_button(band, true), (FixButton{true, "Set 40m to Automatic", true, ""}));
    // A default Fix means that there is nothing to offer, and its button is hidden.
    EXPECT_FALSE(fix_button(Fix{}, false).visible);
    // Only fixes that open a page have a page number: 1 for SDR Config and 3 for Audio Receivers.
    // The key "x" has no control, so the first call gets the fallback. A fix that changes
    // something in place, like the band fix, gives -1.
    EXPECT_EQ(receiver_config::fix_page(fix_for(PlanIssue::receiver_unusable, "B", "x", "", has_control, has_menu)), 1);
    EXPECT_EQ(receiver_config::fix_page(fix_for(PlanIssue::assignment_blocks, "", "", "@a", has_control, has_menu)), 3);
    EXPECT_EQ(receiver_config::fix_page(band), -1);
}

}  // namespace
