// The Modes / Frequencies grid and the SDR Config cards as a user sees them, with no engine
// running: each backend's controls, listing texts as plain text, the table's boxes over its
// model, and the one-click fix of a fixed sample rate.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "gui/shell/self_test_port.hpp"
#include "gui/support/sharing_tab.hpp"
#include "gui/support/tabs.hpp"
#include "vellix/settings/pages.hpp"
#include "station.hpp"

namespace {

using namespace gui_test;

std::set<std::string> keys_of(const std::map<std::string, GtkWidget*>& controls) {
    std::set<std::string> keys;
    for (auto& [key, control] : controls) keys.insert(key);
    return keys;
}

// An RTL-SDR dongle added to the session, as a listing names it.
void add_dongle(launcher::SessionProfile& s, const std::string& serial, const std::string& model) {
    launcher::ReceiverProfile rtl;
    rtl.serial = serial;
    rtl.model = model;
    rtl.values = {{"backend", "rtl-sdr"}};
    s.receivers.push_back(rtl);
}

// Pictures for a person to look at, when MORLITH_SHOT_DIR names a folder.
void picture(App& app, support_gui::Tab tab, const std::string& name) {
    const char* folder = std::getenv("MORLITH_SHOT_DIR");
    if (!folder) return;
    app.show(tab);
    harness::pump(300);
    harness::window_picture(app, std::string(folder) + "/" + name + ".png");
}

struct ThreeBackends {
    Station station;
    App app;
    ThreeBackends() {
        launcher::SessionProfile s = launcher::load_session(station.session_file);
        s.receivers[0].model = "<b>RSPdx</b>";
        add_dongle(s, "RTL1", "RTL2832U");
        launcher::ReceiverProfile rx;
        rx.serial = "RX1";
        rx.model = "RX-888 MkII";
        rx.values = {{"backend", "rx888"}, {"rx888-attenuation", "10.5"}};
        s.receivers.push_back(rx);
        launcher::save_session(station.session_file, s);
        open_window(app, station, bin("morlith"));
    }
};

TEST(ReceiverCards, EachBackendHasItsOwnControlsAndListingTextsStayPlain) {
    ThreeBackends t;
    auto& cards = t.app.pages().area().receiver_widgets;
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(keys_of(cards.at("DX1")),
              (std::set<std::string>{"agc", "antenna", "audio-gain", "bandwidth", "center-frequency", "gain-reduction",
                                     "lna-state", "mw-notch", "ppm", "rf-notch", "sample-rate", "usb-mode"}));
    EXPECT_EQ(keys_of(cards.at("RTL1")),
              (std::set<std::string>{"agc", "audio-gain", "bandwidth", "center-frequency", "direct-sampling", "ppm",
                                     "rtl-bias-t", "rtl-gain", "sample-rate"}));
    EXPECT_EQ(keys_of(cards.at("RX1")),
              (std::set<std::string>{"audio-gain", "bandwidth", "center-frequency", "ppm", "rx888-attenuation",
                                     "rx888-bias-t", "rx888-coverage", "rx888-gain", "rx888-rate", "rx888-reference"}));
    // Filled from the receiver's values over the backend's defaults.
    EXPECT_EQ(t.app.pages().area().card_get("RTL1", "rtl-gain"), "25");
    EXPECT_EQ(t.app.pages().area().card_get("RX1", "rx888-attenuation"), "10.5");
    EXPECT_EQ(t.app.pages().area().card_get("DX1", "sample-rate"), "2000000");
    // An RTL-SDR card has no frequency calibration button; the others have one.
    EXPECT_EQ(t.app.pages().area().calibrate_buttons.count("RTL1"), 0u);
    EXPECT_EQ(t.app.pages().area().calibrate_buttons.count("RX1"), 1u);
    // Nothing runs: every control may be touched, except the tuner gain while Tuner AGC (the default) sets it.
    for (auto& [serial, controls] : cards)
        for (auto& [key, control] : controls)
            if (key != "rf-notch" && key != "mw-notch") {
                EXPECT_EQ(gtk_widget_get_sensitive(control), key != "rtl-gain") << serial << key;
            }
    // A model from a listing is shown as it is, never read as markup.
    GtkWidget* row = gtk_bin_get_child(GTK_BIN(t.app.pages().area().receiver_ticks.at("DX1")));
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(row)), std::string("1 \u00b7 <b>RSPdx</b> \u00b7 DX1"));
    EXPECT_FALSE(gtk_label_get_use_markup(GTK_LABEL(row)));
    // The session the planner gets carries the cards' values.
    auto session = t.app.pages().area().session();
    EXPECT_EQ(session.receivers[2].values.at("rx888-attenuation"), "10.5");
    picture(t.app, support_gui::Tab::sdr_config, "sdr-config-cards");
    // The defaults card holds the SDRplay set, for receivers listed later.
    EXPECT_EQ(keys_of(t.app.pages().area().default_widgets), keys_of(cards.at("DX1")));
    GtkWidget* defaults = gtk_widget_get_ancestor(t.app.pages().area().default_widgets.at("ppm"), GTK_TYPE_EXPANDER);
    ASSERT_NE(defaults, nullptr);
    EXPECT_EQ(gtk_expander_get_label(GTK_EXPANDER(defaults)), std::string("Defaults for new receivers"));
    if (std::getenv("MORLITH_SHOT_DIR")) {
        gtk_expander_set_expanded(GTK_EXPANDER(defaults), TRUE);
        GtkWidget* scroller = gtk_widget_get_ancestor(defaults, GTK_TYPE_SCROLLED_WINDOW);
        harness::pump(300);
        GtkAdjustment* down = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
        gtk_adjustment_set_value(down, gtk_adjustment_get_upper(down));
        harness::pump(300);
        picture(t.app, support_gui::Tab::sdr_config, "sdr-config-defaults");
    }
}

TEST(ReceiverCards, ADongleWithoutItsOwnAgcTakesTheDefaultsCardsNotTheDongleDefault) {
    Station station;
    launcher::SessionProfile s = launcher::load_session(station.session_file);
    s.values["agc"] = "off";  // the defaults for new receivers travel in the shared values
    add_dongle(s, "RTL1", "RTL2832U");
    launcher::save_session(station.session_file, s);
    App app;
    open_window(app, station, bin("morlith"));
    EXPECT_EQ(app.pages().area().default_values().at("agc"), "off");
    EXPECT_EQ(app.pages().area().card_get("RTL1", "agc"), "off");
    EXPECT_EQ(app.pages().area().card_get("RTL1", "rtl-gain"), "25");
}

TEST(ReceiverCards, AFixedSampleRateThatCannotHoldTheBandsOffersItsOneClickFix) {
    ThreeBackends t;
    t.app.pages().area().card_set("DX1", "center-frequency", "");
    // 20 m and 15 m pinned to the one SDRplay receiver at 2 MS/s: too wide for its capture.
    t.app.pages().assign_band("15", "DX1");
    t.app.pages().assign_band("20", "DX1");
    t.app.pages().table().click(t.app.pages().table().band_boxes.at("15"), true);
    t.app.pages().table().click(t.app.pages().table().cells.at("FT8").at("15"), true);
    GtkWidget* fix = t.app.pages().area().fix_button;
    ASSERT_TRUE(gtk_widget_get_visible(fix)) << gtk_label_get_text(GTK_LABEL(t.app.pages().area().plan_warning));
    EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(fix)), std::string("Set Sample rate to Automatic"));
    EXPECT_TRUE(gtk_widget_get_sensitive(fix));
    picture(t.app, support_gui::Tab::modes, "modes-frequencies");
    gtk_button_clicked(GTK_BUTTON(fix));
    EXPECT_EQ(t.app.pages().area().card_get("DX1", "sample-rate"), "");
    EXPECT_FALSE(gtk_widget_get_visible(fix));
}

TEST(ModesGrid, TheBoxesShowTheModelAndClicksGoThroughIt) {
    Station station;
    App app;
    open_window(app, station, bin("morlith"));
    auto& table = app.pages().table();
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(app.pages().area().plan_preview)),
              std::string("RSPdx \u00b7 DX1: 14.0760 MHz \u00b7 2.0000 MS/s \u00b7 usable span 1.3824 MHz"));
    // The session ticks FT8 on 20 m only.
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(table.cells.at("FT8").at("20"))));
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(table.band_boxes.at("20"))));
    EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(table.band_boxes.at("40"))));
    EXPECT_FALSE(gtk_widget_get_sensitive(table.cells.at("FT8").at("40")));
    EXPECT_EQ(gtk_widget_get_tooltip_text(table.cells.at("FT8").at("20")), std::string("FT8 dial 14074 kHz"));
    // A row box ticks the row on covered bands only; the session follows.
    table.click(table.row_boxes.at("FT4"), true);
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(table.cells.at("FT4").at("20"))));
    EXPECT_FALSE(table.model.cell_on("FT4", "40"));
    // The unticked bands keep FT8 alone, as they were left, for the next start.
    const std::string band_modes = app.pages().area().session().values.at("band-modes");
    EXPECT_EQ(band_modes.rfind("20:FT8+FT4,", 0), 0u) << band_modes;
    EXPECT_NE(band_modes.find(",40:FT8,"), std::string::npos) << band_modes;
    EXPECT_TRUE(gtk_toggle_button_get_inconsistent(GTK_TOGGLE_BUTTON(table.every_box)));
    // Weather fax: one station of three frequencies unticked.
    table.click(table.fax_every_box, true);
    std::string three;
    for (auto& station_name : table.model.stations()) {
        int n = 0;
        for (auto& f : table.model.fax()) n += f.station == station_name;
        if (n == 3) three = station_name;
    }
    ASSERT_FALSE(three.empty());
    table.click(table.station_boxes.at(three), false);
    EXPECT_EQ(gtk_expander_get_label(GTK_EXPANDER(table.fax_expander)),
              std::string("Weather fax: 51 of 54 frequencies ticked"));
    // Pinning a band to a receiver through its menu.
    app.pages().assign_band("20", "DX1");
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(gtk_bin_get_child(GTK_BIN(table.choice_buttons.at("20"))))), std::string("1"));
    EXPECT_EQ(app.pages().area().session().assignments.at("20"), "DX1");
    gtk_expander_set_expanded(GTK_EXPANDER(table.fax_expander), FALSE);
    picture(app, support_gui::Tab::modes, "modes-table");
}

std::string tip_of(GtkWidget* w) {
    gchar* t = gtk_widget_get_tooltip_text(w);
    std::string s = t ? t : "";
    g_free(t);
    return s;
}

TEST(ModesGrid, WhileTheOwnerLoadsAClickPropagatesNothing) {
    Station station;
    App app;
    open_window(app, station, bin("morlith"));
    auto& table = app.pages().table();
    int told = 0;
    auto hook = table.changed;
    table.changed = [&](const std::string& band) { ++told, hook(band); };
    app.pages().area().applying = true;
    // A summary box falls back to what it stands for; no cell changes.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(table.row_boxes.at("FT4")), TRUE);
    EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(table.row_boxes.at("FT4"))));
    EXPECT_FALSE(table.model.cell_on("FT4", "20"));
    table.click(table.every_box, true);
    EXPECT_FALSE(table.model.cell_on("FT4", "20"));
    // A cell keeps its new state and only the summaries follow.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(table.cells.at("FT8").at("20")), FALSE);
    EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(table.cells.at("FT8").at("20"))));
    EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(table.row_boxes.at("FT8"))));
    EXPECT_EQ(told, 0);
    app.pages().area().applying = false;
    table.click(table.row_boxes.at("FT4"), true);
    EXPECT_TRUE(table.model.cell_on("FT4", "20"));
    EXPECT_EQ(told, 1);
}

TEST(ModesGrid, ModesWhoseDecoderIsNotOnThePathAreGreyedWithTheReason) {
    Station station;
    std::filesystem::create_directories(station.dir / "bin");
    auto program = [&](const char* name) {
        auto path = station.dir / "bin" / name;
        write_file(path, "#!/bin/sh\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    };
    program("jt9");
    ScopedEnv path("PATH", (station.dir / "bin").string());
    App app;
    open_window(app, station, bin("morlith"));
    auto& table = app.pages().table();
    app.pages().area().set("decoder", "jt9");
    app.pages().area().set("wspr-decoder", "wsprd");
    app.pages().area().set("js8-decoder", "/bin/sh");
    app.discovery().check_helpers();
    const std::string reason = "WSPR needs wsprd from WSJT-X, which is not installed. Install WSJT-X (the wsjtx "
                               "package), then press Refresh receivers.";
    GtkWidget* wspr20 = table.cells.at("WSPR").at("20");
    EXPECT_FALSE(gtk_widget_get_sensitive(table.row_boxes.at("WSPR")));
    EXPECT_FALSE(gtk_widget_get_sensitive(wspr20));
    EXPECT_EQ(tip_of(wspr20), reason);
    EXPECT_EQ(tip_of(table.row_labels.at("WSPR")), reason);
    EXPECT_EQ(tip_of(table.row_boxes.at("WSPR")), reason);
    EXPECT_TRUE(gtk_widget_get_sensitive(table.cells.at("FT8").at("20")));
    EXPECT_TRUE(gtk_widget_get_sensitive(table.row_boxes.at("FT8")));
    picture(app, support_gui::Tab::modes, "modes-wspr-greyed");
    // The program turns up on the path: the row has its own tooltips again.
    program("wsprd");
    app.discovery().check_helpers();
    EXPECT_TRUE(gtk_widget_get_sensitive(wspr20));
    EXPECT_EQ(tip_of(wspr20), "WSPR dial 14095.6 kHz");
    EXPECT_EQ(tip_of(table.row_labels.at("WSPR")), "");
    EXPECT_EQ(tip_of(table.row_boxes.at("WSPR")), "All covered bands with WSPR, or none");
}

TEST(ModesGrid, BandTicksSayWhereTheBandIsPlacedOrWhyItCannotBe) {
    Station station;
    launcher::SessionProfile s = launcher::load_session(station.session_file);
    launcher::ReceiverProfile second = s.receivers[0];
    second.serial = "DX2";
    second.model = "RSPdxR2";
    second.enabled = false;
    s.receivers.push_back(second);
    launcher::save_session(station.session_file, s);
    App app;
    open_window(app, station, bin("morlith"));
    auto& ticks = app.pages().table().band_boxes;
    EXPECT_EQ(tip_of(ticks.at("20")), "20m is on RSPdx \u00b7 DX1 (automatic).");
    app.pages().assign_band("20", "DX1");
    EXPECT_EQ(tip_of(ticks.at("20")), "20m is on RSPdx \u00b7 DX1 (assigned).");
    // DX1's capture is fixed at 2 MS/s around 14.076 MHz: 40 m cannot be added.
    EXPECT_FALSE(gtk_widget_get_sensitive(ticks.at("40")));
    EXPECT_NE(tip_of(ticks.at("40")).find("Capture center"), std::string::npos) << tip_of(ticks.at("40"));
    // A second receiver on 20 m: both decode it.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(app.pages().area().receiver_ticks.at("DX2")), TRUE);
    app.pages().assign_band("20", "DX1,DX2");
    EXPECT_EQ(tip_of(ticks.at("20")),
              "20m is decoded on RSPdx \u00b7 DX1, RSPdxR2 \u00b7 DX2 (overlap; their spots are reported as a union).");
    EXPECT_TRUE(gtk_widget_get_sensitive(app.pages().table().choice_buttons.at("40")));
}

TEST(CommitApplied, OnlyAnEngineWithSomethingToRunHasItsProfileRewritten) {
    Station station;
    App app;
    open_window(app, station, bin("morlith"));
    const std::string file = (station.dir / "restart.conf").string();
    struct Case {
        const char* name;
        std::function<void(launcher::ReceiverLaunch&)> shape;
        bool rewritten;
    };
    // The planned launch of the station's receiver, stripped to what each case runs.
    const launcher::ReceiverLaunch planned = launcher::plan_receivers(app.pages().area().session()).at(0);
    ASSERT_FALSE(planned.options.decoder_channels.empty());
    auto bare = [](launcher::ReceiverLaunch& l) { l.options.decoder_channels.clear(); };
    const std::vector<Case> cases = {
        {"nothing to run", bare, false},
        {"decoder channels", [](launcher::ReceiverLaunch&) {}, true},
        {"receivers mode", [&](launcher::ReceiverLaunch& l) { bare(l), l.options.receivers_mode = true; }, true},
        {"audio receivers", [&](launcher::ReceiverLaunch& l) { bare(l), l.options.audio_channels.push_back({}); }, true},
    };
    for (const auto& c : cases) {
        launcher::ReceiverLaunch launch = planned;
        c.shape(launch);
        SelfTestPort::launches(app.supervisor()) = {launch};
        SelfTestPort::restarts(app.supervisor())["DX1"].config_path = file;
        write_file(file, "before\n");
        app.supervisor().commit("DX1", [](launcher::ReceiverLaunch& l) { l.values["ppm"] = "1.5"; });
        EXPECT_EQ(app.supervisor().launches()[0].values.at("ppm"), "1.5") << c.name;
        std::string text = read_file(file);
        EXPECT_EQ(text != "before\n", c.rewritten) << c.name << ": " << text;
        if (c.rewritten) { EXPECT_NE(text.find("ppm = '1.5'"), std::string::npos) << c.name << ": " << text; }
    }
    SelfTestPort::restarts(app.supervisor()).clear();
}

}  // namespace

namespace {

// Apply and Save and Calibrate say what a press would do, stopped, changed, as a service
// and while the receivers run.
TEST(ButtonTooltips, ApplyAndSaveAndCalibrateSayWhatAPressWouldDo) {
    Station station;
    App app;
    open_window(app, station, bin("morlith"));
    GtkWidget* apply = app.applier().apply_button();
    GtkWidget* calibrate = app.frequency().calibrate_buttons().at("DX1");
    EXPECT_EQ(tip_of(apply), "The settings shown are saved and in use.");
    EXPECT_EQ(tip_of(calibrate),
              "Not yet calibrated.\nMeasures this receiver against the WWV and CHU time stations and offers the "
              "correction. Takes from half a minute to about three minutes, with an antenna connected.");
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(app.pages().area().widgets.at("decoder-timeout")), 40);
    harness::pump(50);
    EXPECT_EQ(tip_of(apply), "Save the changed settings. The receivers use them when they start.");
    SelfTestPort::service_active(app.support(), true);
    app.applier().refresh();
    EXPECT_EQ(tip_of(apply), "Save the changed settings and re-enable the boot service with them (asks for "
                              "authorization).");
    SelfTestPort::service_active(app.support(), false);
    app.applier().apply_and_save();
    harness::pump(50);
    EXPECT_EQ(tip_of(apply), "The settings shown are saved and in use.");

    start(app);
    harness::wait_until([&] { return app.supervisor().owned("DX1") && !app.operation().busy(); }, "DX1 runs", 20);
    app.frequency().refresh();
    EXPECT_EQ(tip_of(calibrate),
              "Not yet calibrated.\nMeasures this receiver against the WWV, CHU and broadcast frequency standards "
              "inside its capture, through the running receiver, without interrupting reception, and offers the "
              "correction. About twelve seconds a standard, with an antenna connected.");
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(app.pages().area().widgets.at("decoder-timeout")), 45);
    harness::pump(50);
    EXPECT_EQ(tip_of(apply), "Apply the changed settings to the running receivers and save them. Band, frequency "
                              "and mode changes retune them, some settings change live, and other changes restart "
                              "only the receivers they affect.");
    app.supervisor().stop();
    harness::wait_until([&] { return !app.supervisor().receiving(); }, "the receivers stopped", 20);
}

// JS8 ticked on 20 and 60 m, and 60 m has no JS8 frequency: no receiver is started for 60 m
// with nothing to decode, and its tick says why in the planner's words.
TEST(PlanProblems, ABandWhoseTickedModeHasNoFrequencyStartsNoEngineAndSaysWhy) {
    Station station;
    launcher::SessionProfile s = launcher::load_session(station.session_file);
    s.values["bands"] = "60,20";
    s.values["modes"] = "JS8,JS8-FAST,JS8-TURBO,JS8-SLOW";
    s.values.erase("band-modes");
    s.receivers[0].values.erase("center-frequency");
    launcher::save_session(station.session_file, s);
    App app;
    open_window(app, station, bin("morlith"));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(app.supervisor().status_label())), "Ready. Selected bands fit 1 receiver(s).");
    auto plan = launcher::plan_receivers(app.pages().area().session());
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].bands, std::vector<std::string>{"20"});
    EXPECT_EQ(tip_of(app.pages().table().band_boxes.at("60")), "60m has no JS8 frequency. Tick FT8 or FT4, or untick 60m.");
}

}  // namespace

namespace {

// The box as the window draws it, into an image of its own.
std::vector<std::uint32_t> drawn(GtkWidget* box) {
    const int w = gtk_widget_get_allocated_width(box), h = gtk_widget_get_allocated_height(box);
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(image);
    gtk_widget_draw(box, cr);
    cairo_destroy(cr);
    cairo_surface_flush(image);
    std::vector<std::uint32_t> pixels;
    auto* data = cairo_image_surface_get_data(image);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            pixels.push_back(*reinterpret_cast<std::uint32_t*>(data + y * cairo_image_surface_get_stride(image) + x * 4));
    cairo_surface_destroy(image);
    return pixels;
}

// A button-1 press and release on the box's own input window, as the pointer makes them.
void press_on(GtkWidget* box) {
    GdkWindow* input = nullptr;
    GList* children = gdk_window_get_children(gtk_widget_get_parent_window(box));
    for (GList* l = children; l; l = l->next) {
        gpointer owner = nullptr;
        gdk_window_get_user_data(GDK_WINDOW(l->data), &owner);
        if (owner == box) input = GDK_WINDOW(l->data);
    }
    g_list_free(children);
    ASSERT_NE(input, nullptr);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* e = gdk_event_new(type);
        e->button.window = GDK_WINDOW(g_object_ref(input));
        e->button.x = 3;
        e->button.y = 3;
        e->button.button = 1;
        e->button.time = GDK_CURRENT_TIME;
        gdk_event_set_device(e, pointer);
        gdk_event_set_source_device(e, pointer);
        gtk_main_do_event(e);
        gdk_event_free(e);
    }
    harness::pump(50);
}

TEST(ModesGrid, GreyBoxesLookGreyAndAPressOnOneSaysWhy) {
    Station station;
    App app;
    open_window(app, station, bin("morlith"));
    app.show(support_gui::Tab::modes);
    harness::pump(200);
    auto& table = app.pages().table();
    // 20 m is ticked, 30 m is not; neither has FT4 ticked.
    GtkWidget* live = table.cells.at("FT4").at("20");
    GtkWidget* grey = table.cells.at("FT8").at("30");
    table.model.set_cell("FT8", "30", false);
    table.refresh();
    harness::pump(50);
    ASSERT_TRUE(gtk_widget_get_sensitive(live));
    ASSERT_FALSE(gtk_widget_get_sensitive(grey));
    ASSERT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(live)));
    ASSERT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(grey)));
    EXPECT_NE(drawn(live), drawn(grey));
    // Ticked and greyed differs from ticked and live too.
    table.model.set_cell("FT8", "30", true);
    table.refresh();
    harness::pump(50);
    EXPECT_NE(drawn(table.cells.at("FT8").at("20")), drawn(grey));

    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(table.bars_message)), "");
    press_on(grey);
    EXPECT_TRUE(gtk_widget_get_visible(table.bars_message));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(table.bars_message)),
                 "30m is not ticked. Tick it first, then choose its modes.");
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(grey)));  // the press changed nothing
    // A press on a live box is the box's own and explains nothing.
    gtk_label_set_text(GTK_LABEL(table.bars_message), "");
    gtk_widget_hide(table.bars_message);
    press_on(live);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(table.bars_message)), "");
}

}  // namespace

namespace {

// Five receivers of one model: their rows tell them apart, and no page or a long text makes
// the window wider than it opened.
struct FiveReceivers {
    Station station;
    App app;
    FiveReceivers() {
        launcher::SessionProfile s = launcher::load_session(station.session_file);
        for (int i = 2; i <= 5; ++i) {
            launcher::ReceiverProfile r = s.receivers[0];
            r.serial = "DX100" + std::to_string(i);
            r.enabled = i % 2 == 0;
            s.receivers.push_back(r);
        }
        s.receivers[0].serial = "DX1001";
        launcher::save_session(station.session_file, s);
        open_window(app, station, bin("morlith"));
    }
    static void wide(GtkWidget* w, int depth, std::string& out) {
        int minimum = 0, natural = 0;
        gtk_widget_get_preferred_width(w, &minimum, &natural);
        if (minimum < 300 || !gtk_widget_get_visible(w) || depth > 14) return;
        out += std::string(depth, ' ') + G_OBJECT_TYPE_NAME(w) + " " + std::to_string(minimum) +
               (GTK_IS_LABEL(w) ? std::string(" '") + gtk_label_get_text(GTK_LABEL(w)) + "'" : "") + "\n";
        if (GTK_IS_CONTAINER(w)) {
            GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
            for (GList* l = kids; l; l = l->next) wide(GTK_WIDGET(l->data), depth + 1, out);
            g_list_free(kids);
        }
    }
    std::string why() {
        std::string out;
        GtkNotebook* nb = GTK_NOTEBOOK(app.notebook());
        for (int i = 0; i < gtk_notebook_get_n_pages(nb); ++i) {
            int minimum = 0, natural = 0;
            gtk_widget_get_preferred_width(gtk_notebook_get_nth_page(nb, i), &minimum, &natural);
            out += std::to_string(i) + ": " + std::to_string(minimum) + "\n";
        }
        wide(gtk_notebook_get_nth_page(nb, support_gui::page_of(support_gui::Tab::sdr_config)), 0, out);
        return out;
    }
    int narrowest() {
        int minimum = 0, natural = 0;
        gtk_widget_get_preferred_width(app.window(), &minimum, &natural);
        return minimum;
    }
};

TEST(WindowFit, FiveReceiversAreToldApartAndNoPageOrTextWidensTheWindow) {
    FiveReceivers t;
    auto& ticks = t.app.pages().area().receiver_ticks;
    ASSERT_EQ(ticks.size(), 5u);
    for (auto& [serial, tick] : ticks) {
        GtkLabel* label = GTK_LABEL(gtk_bin_get_child(GTK_BIN(tick)));
        EXPECT_NE(std::string(gtk_label_get_text(label)).find(serial), std::string::npos);
        harness::pump(20);
        EXPECT_FALSE(pango_layout_is_ellipsized(gtk_label_get_layout(label))) << serial;
    }
    int opened = 0, opened_height = 0;
    gtk_window_get_size(GTK_WINDOW(t.app.window()), &opened, &opened_height);
    const int pages = gtk_notebook_get_n_pages(GTK_NOTEBOOK(t.app.notebook()));
    for (int page = 0; page < pages; ++page) {
        gtk_notebook_set_current_page(GTK_NOTEBOOK(t.app.notebook()), page);
        harness::pump(100);
        EXPECT_LE(t.narrowest(), opened) << "page " << page << "\n" << t.why();
    }
    picture(t.app, support_gui::Tab::modes, "five-receivers-modes");

    // A raw status of 400 characters, one long word among them, on the Sharing tab.
    t.app.show(support_gui::Tab::sharing);
    harness::pump(100);
    std::string status = "Not on the list yet: " + std::string(120, 'x') + " [asio.netdb:2 at "
                         "/usr/include/boost/asio/detail/resolver_service.hpp:84:5 in function resolve]";
    while (status.size() < 400) status += " try again later";
    vellix::pages::message(status, "warning");
    t.app.sharing()->show_missing(sharing_gui::SharingTab::Missing::service_down);
    harness::pump(200);
    EXPECT_LE(t.narrowest(), opened) << t.why();
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(t.app.window()), &width, &height);
    EXPECT_EQ(width, opened);
}

}  // namespace

namespace {

// A session that cannot be planned previews no capture but says what to do.
TEST(PlanProblems, ASessionThatCannotBePlannedPreviewsNoCapture) {
    Station station;
    launcher::SessionProfile s = launcher::load_session(station.session_file);
    s.values["bands"] = "20,2";  // 2 m is out of an RSPdx's reach at 14.076 MHz fixed
    launcher::save_session(station.session_file, s);
    App app;
    open_window(app, station, bin("morlith"));
    ASSERT_FALSE(gtk_widget_get_sensitive(app.supervisor().start_button()));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(app.pages().area().plan_preview)),
                 "Select receivers and channels to preview the capture.");
}

}  // namespace

namespace {

// At the default width of a 1920 px screen the Settings tab stands in two columns.
TEST(WindowFit, TheSettingsTabHasTwoColumnsAt1166) {
    Station station;
    App app;
    open_window(app, station, bin("morlith"));
    gtk_window_resize(GTK_WINDOW(app.window()), 1166, 854);
    harness::wait_until([&] { return gtk_widget_get_allocated_width(app.window()) == 1166; }, "the window is 1166 px wide", 10);
    app.show(support_gui::Tab::settings);
    // The page is laid out when it is shown, however long that takes on a busy machine.
    GtkAllocation first{}, second{};
    auto side_by_side = [&] {
        GList* columns = gtk_container_get_children(GTK_CONTAINER(app.pages().area().settings_flow));
        const bool two = g_list_length(columns) >= 2;
        if (two) {
            gtk_widget_get_allocation(GTK_WIDGET(columns->data), &first);
            gtk_widget_get_allocation(GTK_WIDGET(columns->next->data), &second);
        }
        g_list_free(columns);
        return two && gtk_widget_get_mapped(app.pages().area().settings_flow) && first.width > 1 &&
               first.y == second.y && second.x > first.x + first.width / 2;
    };
    try {
        harness::wait_until(side_by_side, "two columns", 30);
    } catch (const std::exception&) {
        FAIL() << "the Settings tab is not two columns side by side: the second at " << second.x << "," << second.y
               << ", the first at " << first.x << "," << first.y << " and " << first.width << " px wide";
    }
}

// Receiver names break only between words, whatever room their row has: two dongles of one
// model, named as a listing may name them, beside the Modes / Frequencies table, at the
// window's default width.
TEST(WindowFit, ReceiverNamesBreakOnlyBetweenWords) {
    Station station;
    launcher::SessionProfile s = launcher::load_session(station.session_file);
    const std::string model = "RTL2838UHIDIR Realtek Semiconductor Corp. RTL2838 DVB-T with R820T2 tuner";
    for (const char* serial : {"00000001", "00000002"}) add_dongle(s, serial, model);
    launcher::save_session(station.session_file, s);
    App app;
    open_window(app, station, bin("morlith"));
    app.show(support_gui::Tab::modes);
    for (const char* serial : {"00000001", "00000002"}) {
        GtkLabel* label = GTK_LABEL(gtk_bin_get_child(GTK_BIN(app.pages().area().receiver_ticks.at(serial))));
        const std::string text = gtk_label_get_text(label);
        ASSERT_NE(text.find(model), std::string::npos) << text;
        // The name is too long for its row: once laid out (not the pixel a label has before
        // its first allocation) it stands on more than one line.
        try {
            harness::wait_until(
                [&] {
                    return gtk_widget_get_mapped(GTK_WIDGET(label)) &&
                           gtk_widget_get_allocated_width(GTK_WIDGET(label)) > 1 &&
                           pango_layout_get_line_count(gtk_label_get_layout(label)) > 1;
                },
                "wrapped", 30);
        } catch (const std::exception&) {
            FAIL() << "the name stands on one line, " << gtk_widget_get_allocated_width(GTK_WIDGET(label))
                   << " px wide: " << text;
        }
        for (GSList* l = pango_layout_get_lines_readonly(gtk_label_get_layout(label)); l; l = l->next) {
            const int start = static_cast<PangoLayoutLine*>(l->data)->start_index;
            EXPECT_TRUE(start == 0 || text[start - 1] == ' ') << "a line begins inside a word at " << start << ": " << text;
        }
    }
}

}  // namespace
