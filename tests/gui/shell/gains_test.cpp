// The gain rows of a receiver card's level panel over the card's own setting controls, on a
// stopped RSPdx: they follow the settings and the plan, not the engine.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/radio/sdrplay/rf_gain.hpp"
#include "station.hpp"

namespace {

using namespace gui_test;

// Drives one receiver's level panel in a real window and checks it against the card that holds the
// settings. Settings written to the card must show up in the panel's sliders and labels, and
// slider moves must land back in the card's own controls. GTK handles part of this in its main
// loop, so many checks come only after a pump or a bounded wait. The last test also runs an engine
// from a scripted device, to follow the overload badge through its states.
struct Card {
    // Declared before the app because members are destroyed in reverse order: the station's folder
    // and session file outlive the window that uses them.
    Station station;
    App app;
    Card() { open_window(app, station, bin("morlith")); }
    // Throws if the window built no panel for DX1, so a missing panel ends the test here instead
    // of giving a null reference.
    telemetry_gui::LevelPanel& panel() { return *app.meters().panels.at("DX1"); }
    GtkWidget* control(const char* key) { return app.pages().area().receiver_widgets.at("DX1").at(key); }
    std::string value(GtkWidget* w) { return gtk_label_get_text(GTK_LABEL(w)); }
};

TEST(CardGains, TheRfSliderRunsFromTheLargestReductionToMaxAndSetsTheLnaState) {
    Card c;
    harness::pump(200);
    auto& p = c.panel();
    auto table = launcher::rf_gain_reductions("RSPdx", 14076000, c.app.pages().area().card_get("DX1", "antenna"));
    ASSERT_TRUE(table);
    ASSERT_EQ(p.rf_states.size(), table->size());
    // Neighbouring states may share a reduction, so the order is "not rising" rather than strictly
    // falling.
    for (std::size_t i = 1; i < p.rf_states.size(); ++i) EXPECT_GE(p.rf_states[i - 1].second, p.rf_states[i].second);
    EXPECT_EQ(p.rf_states.back().second, 0);
    EXPECT_TRUE(gtk_widget_get_sensitive(p.rf_scale));
    EXPECT_FALSE(gtk_widget_get_visible(gtk_widget_get_parent(c.control("lna-state"))));  // the slider replaces it

    // The card's state 0 sits at the right end and reads "Max"; the left end is the largest reduction.
    c.app.pages().area().card_set("DX1", "lna-state", "0");
    c.app.pages().changed();
    EXPECT_EQ(c.value(p.rf_value), "Max");
    // The slider's value is an index into rf_states, so 0 picks the first entry, the largest
    // reduction. State 0 has just moved it to the right end, which makes this a real change; GTK
    // emits no value-changed signal for an equal value.
    gtk_range_set_value(GTK_RANGE(p.rf_scale), 0);
    harness::pump(100);
    EXPECT_EQ(c.app.pages().area().card_get("DX1", "lna-state"), std::to_string(p.rf_states[0].first));
    // The label uses the true minus sign U+2212, so an ASCII hyphen would not match.
    EXPECT_EQ(c.value(p.rf_value), "\u2212" + std::to_string(p.rf_states[0].second) + " dB");
}

TEST(CardGains, TheIfSliderSetsTheReductionOnlyWithAgcOff) {
    Card c;
    harness::pump(200);
    auto& p = c.panel();
    GtkWidget* reduction = c.control("gain-reduction");
    struct Case {
        bool agc;
        double slider;
        double expected;  // the spin afterwards
        double range_top;
    } cases[] = {{true, -35, 40, 0}, {false, -35, 35, -20}, {false, -52, 52, -20}};
    for (const auto& k : cases) {
        // Puts each case back at 40, so a leftover from the case before cannot pass for a result.
        // With AGC on, the slider's -35 must leave this 40 alone; with AGC off, the same -35
        // becomes 35.
        gtk_spin_button_set_value(GTK_SPIN_BUTTON(reduction), 40);
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(p.agc_check), k.agc);
        harness::pump(50);
        EXPECT_EQ(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(c.control("agc"))), k.agc);
        EXPECT_EQ(gtk_widget_get_sensitive(p.if_scale), !k.agc);
        EXPECT_EQ(gtk_adjustment_get_upper(gtk_range_get_adjustment(GTK_RANGE(p.if_scale))), k.range_top);
        gtk_range_set_value(GTK_RANGE(p.if_scale), k.slider);
        harness::pump(50);
        EXPECT_EQ(gtk_spin_button_get_value(GTK_SPIN_BUTTON(reduction)), k.expected) << "AGC " << k.agc;
        // A stopped receiver shows the setting, or nothing with AGC on.
        EXPECT_EQ(c.value(p.if_value), k.agc ? "\u2014" : "\u2212" + std::to_string(int(k.expected)) + " dB");
    }
}

// A stopped RTL-SDR: the note under Tuner gain follows tuner AGC and direct sampling, without
// a reading while the receiver is stopped.
TEST(CardGains, TheRtlNoteFollowsTunerAgcAndDirectSampling) {
    // The dongle has to be in the session file before the window opens, since its card and panel
    // are built from that file.
    Station station;
    launcher::SessionProfile s = launcher::load_session(station.session_file);
    launcher::ReceiverProfile rtl;
    rtl.serial = "RT1";
    rtl.model = "RTL-SDR";
    rtl.enabled = false;
    rtl.values = {{"backend", "rtl-sdr"}};
    s.receivers.push_back(rtl);
    launcher::save_session(station.session_file, s);
    App app;
    open_window(app, station, bin("morlith"));
    harness::pump(200);
    auto& controls = app.pages().area().receiver_widgets.at("RT1");
    // The note hangs on the gain control as named object data; a missing name yields null, which
    // the next check catches.
    GtkWidget* note = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(controls.at("rtl-gain")), "gain-note"));
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(gtk_widget_get_visible(gtk_widget_get_parent(app.meters().panels.at("RT1")->meter)));
    EXPECT_FALSE(gtk_widget_get_visible(app.meters().panels.at("RT1")->gains));  // tuner gain has its own control
    struct Case {
        const char* sampling;
        const char* agc;
        std::string text;
        bool gain_usable;
    } cases[] = {
        {"off", "on", "Tuner AGC sets the gain. Untick it to set Tuner gain yourself.", false},
        {"q", "on",
         "Direct sampling (HF): the dongle's tuner is off, so there is no gain to set; the antenna goes straight to its "
         "converter. If RF ! shows, put an attenuator in front of the dongle.",
         false},
        {"off", "off", "", true},
    };
    // The cases share one card, so each sets both values before changed() is called once. The
    // second keeps AGC on and still expects the direct sampling text, so sampling outranks AGC;
    // the third must clear and hide the note again.
    for (const auto& k : cases) {
        app.pages().area().card_set("RT1", "direct-sampling", k.sampling);
        app.pages().area().card_set("RT1", "agc", k.agc);
        app.pages().changed();
        EXPECT_EQ(gtk_label_get_text(GTK_LABEL(note)), k.text) << k.sampling << " " << k.agc;
        EXPECT_EQ(gtk_widget_get_visible(note), !k.text.empty());
        EXPECT_EQ(gtk_widget_get_sensitive(controls.at("rtl-gain")), k.gain_usable) << k.sampling << " " << k.agc;
    }
}

bool has_class(GtkWidget* w, const char* c) { return gtk_style_context_has_class(gtk_widget_get_style_context(w), c); }

// A running engine whose stand-in reports an overload and then its recovery: the badge goes
// red, then amber; each state is pictured for a look.
TEST(CardGains, TheBadgeFollowsTheEnginesOverloadAndRecovery) {
    Card c;
    // The events are 1500 ms and 12000 ms in, which leaves about ten seconds to see and picture
    // the red badge before it turns amber.
    write_file(c.station.dir / "script",
               "device hw=4 serial=DX1\nstream block=20000\nevent after-ms=1500 kind=1 value=0\n"
               "event after-ms=12000 kind=1 value=1\n");
    c.app.show(support_gui::Tab::sdr_config);
    harness::pump(200);
    // Looks the badge up on every call, so no check keeps an old widget pointer.
    auto badge = [&] { return c.panel().badge; };
    EXPECT_TRUE(has_class(badge(), "muted"));
    const std::string shots = ::testing::TempDir();
    harness::window_picture(c.app, shots + "card-stopped.png");
    start(c.app);
    c.app.meters().start();
    try {
        // The text alone cannot tell the states apart, because a recovered badge still reads "RF
        // !"; the style class decides.
        harness::wait_until([&] { return c.value(badge()) == "RF !" && has_class(badge(), "rf-overload"); },
                            "the badge shows the overload", 30);
    } catch (const std::exception&) {
        // Uses find, as the wait may have failed precisely because no snapshot ever arrived.
        auto s = c.app.meters().snapshots.find("DX1");
        ADD_FAILURE() << "owned " << c.app.supervisor().owned("DX1") << " snapshot "
                      << (s == c.app.meters().snapshots.end() ? std::string("none") : s->second.overload.state)
                      << " badge " << c.value(badge()) << "\n" << buffer_text(c.app.logs().buffer(3));
        // ADD_FAILURE only records the details; rethrowing ends the test before the recovery
        // steps.
        throw;
    }
    c.app.show(support_gui::Tab::sdr_config);
    harness::pump(300);
    harness::window_picture(c.app, shots + "card-overload.png");
    harness::wait_until([&] { return has_class(badge(), "rf-recovered"); }, "the badge shows recovery", 30);
    EXPECT_EQ(c.value(badge()), "RF !");
    EXPECT_NE(std::string(gtk_widget_get_tooltip_text(badge())).find(
                  "Receiver reports recovery. Overload episodes this session: 1"),
              std::string::npos);
    c.app.show(support_gui::Tab::sdr_config);
    harness::pump(300);
    harness::window_picture(c.app, shots + "card-recovered.png");
    // Waits for the child processes to go before the card, and the station with it, is destroyed.
    c.app.supervisor().stop();
    harness::wait_until([&] { return c.app.supervisor().children().empty(); }, "the engine ended", 20);
}

}  // namespace
