// The first-run assistant in the real window under Xvfb: its live hint, its summary, what
// Apply carries into the tabs and the saved session, and what closing records.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "gui/modes_model/known_cost.hpp"
#include "gui/listening/text_modes.hpp"
#include "gui/shell/station.hpp"
#include "vellix/settings/gui.hpp"

namespace {

std::string setup_done() {
    GKeyFile* file = g_key_file_new();
    std::string out;
    if (g_key_file_load_from_file(file, launcher::config_path("activity.ini").c_str(), G_KEY_FILE_NONE, nullptr))
        if (gchar* v = g_key_file_get_string(file, "Setup", "done", nullptr)) out = v, g_free(v);
    g_key_file_unref(file);
    return out;
}

void tick(const std::vector<std::pair<std::string, GtkWidget*>>& boxes, const std::string& key, bool on) {
    for (auto& [k, box] : boxes)
        if (k == key) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(box), on);
}

// The window over a station of its own, and its assistant open.
struct Assistant {
    gui_test::Station station;
    App app;
    FirstRun::Setup* s = nullptr;
    Assistant() {
        gui_test::open_window(app, station, gui_test::bin("morlith"));
        s = app.first_run().open();
    }
};

}  // namespace

TEST(FirstRunSetup, TheHintFollowsWhatIsTyped) {
    gui_test::Station station;
    App app;
    gui_test::open_window(app, station, gui_test::bin("morlith"));
    FirstRun::Setup* s = app.first_run().open();
    struct Case {
        const char *call, *grid, *hint;
    } cases[] = {
        {"", "", "Both are needed to report spots and to appear on quandrel.net's list."},
        {"n0call", "", "Both are needed to report spots and to appear on quandrel.net's list."},
        {"12345", "FN31", "That does not look like a callsign yet."},
        {"N0CALL", "FN3", "A grid square is 4, 6 or 8 characters, e.g. FN31 or FN31pr."},
        {"", "FN31pr", "Both are needed to report spots and to appear on quandrel.net's list."},
        {" n0call\t", "fn31pr ", "✓ Looks right."},
    };
    for (const auto& c : cases) {
        gtk_entry_set_text(GTK_ENTRY(s->callsign), c.call);
        gtk_entry_set_text(GTK_ENTRY(s->grid), c.grid);
        EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(s->hint)), c.hint) << c.call << " " << c.grid;
    }
    EXPECT_EQ(FirstRun::entry_text(s->grid), "FN31PR");
    app.first_run().close(s);
    // Each receiver of SDR Config has its Calibrate button, which tells it has no calibration yet.
    GtkWidget* calibrate = app.frequency().calibrate_buttons().at("DX1");
    EXPECT_TRUE(gtk_widget_get_sensitive(calibrate));
    gchar* tip = gtk_widget_get_tooltip_text(calibrate);
    EXPECT_STREQ(tip, "Not yet calibrated.\nMeasures this receiver against the WWV and CHU time stations and offers "
                      "the correction. Takes from half a minute to about three minutes, with an antenna connected.");
    g_free(tip);
    app.show(support_gui::Tab::modes);
    vellix_test::shoot(app.window(), std::string(MORLITH_BIN_DIR) + "/../sdr-config-calibrate.png");
    EXPECT_EQ(setup_done(), "skipped");
}

TEST(FirstRunSetup, ApplyGivesTheStationModesAndBandsAndRecordsItFinished) {
    gui_test::Station station;
    App app;
    gui_test::open_window(app, station, gui_test::bin("morlith"));
    FirstRun::Setup* s = app.first_run().open();
    gtk_entry_set_text(GTK_ENTRY(s->callsign), " n0call");
    gtk_entry_set_text(GTK_ENTRY(s->grid), "fn31pr");
    tick(s->modes, "ft8", false);
    tick(s->modes, "ft4", true);
    tick(s->modes, "JS8", true);
    tick(s->bands, "40", true);
    for (GtkWidget* box : {s->pskreporter, s->wsprnet, s->share})
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(box), TRUE);
    ASSERT_EQ(s->receivers.size(), 1u);
    // Each receiver is named once, with its serial once.
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(s->receivers[0].second)), "RSPdx \u00b7 DX1");
    std::string summary = app.first_run().summary(s);
    EXPECT_NE(summary.find("<b>Station:</b> N0CALL in FN31PR\n<b>Receivers:</b> DX1\n<b>Modes:</b> FT4, JS8   "
                           "<b>Bands:</b> 40m, 20m\n<b>Reporting:</b> PSK Reporter, WSPRnet\n<b>Sharing:</b> on "
                           "quandrel.net once Vellix's service answers, 4 listeners at once"),
              std::string::npos)
        << summary;
    // The Ready page shows the summary when it comes up.
    gtk_assistant_set_current_page(GTK_ASSISTANT(s->assistant), 6);
    EXPECT_EQ(gtk_label_get_label(GTK_LABEL(s->summary)), summary);
    vellix_test::shoot(s->assistant, std::string(MORLITH_BIN_DIR) + "/../first-run-setup.png");
    app.first_run().apply(s);
    EXPECT_EQ(setup_done(), "finished");
    // Saved as Apply and Save saves: the button no longer asks for a save.
    GtkWidget* apply = app.applier().apply_button();
    EXPECT_FALSE(gtk_style_context_has_class(gtk_widget_get_style_context(apply), "primary"));
    gchar* apply_tip = gtk_widget_get_tooltip_text(apply);
    EXPECT_STREQ(apply_tip, "The settings shown are saved and in use.");
    g_free(apply_tip);
    EXPECT_EQ(app.pages().area().get("callsign"), "N0CALL");
    EXPECT_EQ(app.pages().area().get("grid"), "FN31pr");
    EXPECT_EQ(app.pages().area().get("pskreporter"), "true");
    launcher::Values settings = app.pages().area().settings();
    EXPECT_EQ(settings.at("modes"), "FT4,JS8,JS8-FAST,JS8-TURBO,JS8-SLOW");
    EXPECT_EQ(settings.at("bands"), "40,20");
    EXPECT_NE(gui_test::buffer_text(app.logs().buffer(3)).find("Setup applied: N0CALL in FN31PR. Press Start receivers "
                                                              "to begin."),
              std::string::npos);
    // The saved session carries the answers.
    launcher::Values saved;
    harness::wait_until(
        [&] {
            try {
                saved = launcher::load_session(launcher::config_path("session.conf")).values;
            } catch (const std::exception&) {
            }
            return saved.count("callsign") && saved.at("callsign") == "N0CALL" && saved.count("modes") &&
                   saved.at("modes") != "FT8";
        },
        "the session was not saved", 10);
    EXPECT_EQ(saved.at("modes"), "FT4,JS8,JS8-FAST,JS8-TURBO,JS8-SLOW");
    EXPECT_EQ(launcher::upper(saved.at("grid")), "FN31PR");
    app.first_run().close(s);
    EXPECT_EQ(setup_done(), "finished");
}

// Settings that cannot be kept (the configuration folder cannot be made) are an alert at the
// assistant's Apply, as at Apply and Save, not only a line in the Logs.
TEST(FirstRunSetup, ApplyThatCannotSaveAlertsAsApplyAndSave) {
    gui_test::Station station;
    App app;
    auto desktop = std::make_unique<gui_test::ReadingDesktop>();
    gui_test::ReadingDesktop& recording = *desktop;
    app.use_desktop(std::move(desktop));
    app.supervisor().set_engine_program(gui_test::bin("morlith"));
    start_window(app, {station.session_file});
    FirstRun::Setup* s = app.first_run().open();
    gtk_entry_set_text(GTK_ENTRY(s->callsign), "N0CALL");
    gtk_entry_set_text(GTK_ENTRY(s->grid), "FN31pr");
    // Where the folder would be, a file: not even the super-user can make the folder there.
    const std::filesystem::path folder = std::filesystem::path(launcher::config_path("x")).parent_path();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder.parent_path());
    testing_support::write_file(folder, "");
    app.first_run().apply(s);
    ASSERT_EQ(recording.errors.size(), 1u) << gui_test::buffer_text(app.logs().buffer(3));
    EXPECT_EQ(recording.errors[0], "Cannot create the folder " + folder.string());
    harness::wait_until([&] { return !app.operation().busy(); }, "the alert was read", 10);
    app.applier().apply_and_save();
    ASSERT_EQ(recording.errors.size(), 2u) << gui_test::buffer_text(app.logs().buffer(3));
    EXPECT_EQ(recording.errors[1], recording.errors[0]);
    app.first_run().close(s);
}

// The summary and the share page say what the Sharing tab knows: with Vellix's service not
// running, sharing is not promised on quandrel.net.
TEST(FirstRunSetup, SharingIsNotPromisedWhileTheServiceIsNotRunning) {
    gui_test::Station station;
    App app;
    gui_test::open_window(app, station, gui_test::bin("morlith"));
    ASSERT_NE(app.sharing(), nullptr);
    app.sharing()->show_missing(sharing_gui::SharingTab::Missing::service_down);
    FirstRun::Setup* s = app.first_run().open();
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(s->share), TRUE);
    const std::string summary = app.first_run().summary(s);
    EXPECT_NE(summary.find("<b>Sharing:</b> chosen, but not now: Vellix's service is not running (the Sharing tab "
                           "says how to start it).\n"),
              std::string::npos)
        << summary;
    EXPECT_EQ(summary.find("on quandrel.net"), std::string::npos) << summary;
    gtk_assistant_set_current_page(GTK_ASSISTANT(s->assistant), 5);
    EXPECT_TRUE(gtk_widget_get_visible(s->share_state));
    vellix_test::shoot(s->assistant, std::string(MORLITH_BIN_DIR) + "/../first-run-share.png");
    EXPECT_NE(std::string(gtk_label_get_text(GTK_LABEL(s->share_state))).find("Vellix's service is not running"),
              std::string::npos);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(s->share), FALSE);
    EXPECT_NE(app.first_run().summary(s).find("<b>Sharing:</b> off\n"), std::string::npos);
    app.first_run().close(s);
}

// As the Welcome page says, nothing is reported or shared until the owner ticks it: a valid
// station applied with the boxes as they came reports nowhere.
TEST(FirstRunSetup, NothingIsReportedOrSharedUntilTicked) {
    Assistant a;
    App& app = a.app;
    FirstRun::Setup* s = a.s;
    for (GtkWidget* box : {s->pskreporter, s->wsprnet, s->share})
        EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(box))) << gtk_button_get_label(GTK_BUTTON(box));
    gtk_entry_set_text(GTK_ENTRY(s->callsign), "N0CALL");
    gtk_entry_set_text(GTK_ENTRY(s->grid), "FN31pr");
    const std::string summary = app.first_run().summary(s);
    EXPECT_NE(summary.find("<b>Reporting:</b> PSK Reporter off\n<b>Sharing:</b> off\n"), std::string::npos) << summary;
    app.first_run().apply(s);
    EXPECT_EQ(app.pages().area().get("pskreporter"), "false");
    EXPECT_EQ(app.pages().area().get("wsprnet"), "false");
    app.first_run().close(s);
}

// Every question has a way to the Ready page besides Next: the assistant's own Finish, and on
// the last question ours.
TEST(FirstRunSetup, TheLastQuestionHasAFinishToo) {
    Assistant a;
    FirstRun::Setup* s = a.s;
    GtkAssistant* assistant = GTK_ASSISTANT(s->assistant);
    const int share = gtk_assistant_get_n_pages(assistant) - 2;
    gtk_assistant_set_current_page(assistant, share - 1);
    EXPECT_FALSE(gtk_widget_get_visible(s->finish));
    gtk_assistant_set_current_page(assistant, share);
    ASSERT_TRUE(gtk_widget_get_visible(s->finish));
    vellix_test::shoot(s->assistant, std::string(MORLITH_BIN_DIR) + "/../first-run-finish.png");
    gtk_button_clicked(GTK_BUTTON(s->finish));
    EXPECT_EQ(gtk_assistant_get_current_page(assistant), share + 1);
    EXPECT_FALSE(gtk_widget_get_visible(s->finish));
    a.app.first_run().close(s);
}

// A locator keeps its usual form however it is typed: field and square in capitals, the rest
// in small letters, from the assistant and from SDR Config alike.
TEST(FirstRunSetup, TheGridIsSavedInItsUsualForm) {
    gui_test::Station station;
    App app;
    gui_test::open_window(app, station, gui_test::bin("morlith"));
    struct Case {
        const char *typed, *saved;
    } cases[] = {{"EM10ab", "EM10ab"}, {"em10AB ", "EM10ab"}, {"EM10", "EM10"}, {" jo62qn35", "JO62qn35"}};
    for (const auto& c : cases) {
        app.pages().area().set("grid", c.typed);
        EXPECT_EQ(app.pages().area().settings().at("grid"), c.saved) << c.typed;
        FirstRun::Setup* s = app.first_run().open();
        gtk_entry_set_text(GTK_ENTRY(s->callsign), "N0CALL");
        gtk_entry_set_text(GTK_ENTRY(s->grid), c.typed);
        app.first_run().apply(s);
        EXPECT_EQ(app.pages().area().settings().at("grid"), c.saved) << c.typed;
        app.first_run().close(s);
    }
}

TEST(FirstRunSetup, WithoutAValidStationNothingIsReported) {
    gui_test::Station station;
    App app;
    gui_test::open_window(app, station, gui_test::bin("morlith"));
    FirstRun::Setup* s = app.first_run().open();
    gtk_entry_set_text(GTK_ENTRY(s->callsign), "N0CALL");
    gtk_entry_set_text(GTK_ENTRY(s->grid), "FN3");
    app.first_run().apply(s);
    EXPECT_EQ(app.pages().area().get("callsign"), "N0CALL");
    EXPECT_EQ(app.pages().area().get("grid"), "");
    EXPECT_EQ(app.pages().area().get("pskreporter"), "false");
    EXPECT_EQ(app.pages().area().get("wsprnet"), "false");
    EXPECT_NE(gui_test::buffer_text(app.logs().buffer(3)).find("Setup applied: no callsign yet. Press Start receivers "
                                                              "to begin."),
              std::string::npos);
    app.first_run().close(s);
}

// The known modes the assistant proposes are the ones this PC has room for on the chosen
// bands: the summary names them and what it leaves off, and Apply ticks exactly those.
TEST(FirstRunSetup, KnownFrequenciesFollowThePcsRoomOnTheChosenBands) {
    gui_test::Station station;
    App app;
    gui_test::open_window(app, station, gui_test::bin("morlith"));
    struct Case {
        std::vector<std::string> bands;
    } cases[] = {{{"20", "40"}}, {{"160", "80", "60", "40", "30", "20", "17", "15", "12", "10", "6", "2", "70cm"}}};
    for (const auto& c : cases) {
        FirstRun::Setup* s = app.first_run().open();
        for (auto& [band, box] : s->bands)
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(box),
                                         std::find(c.bands.begin(), c.bands.end(), band) != c.bands.end());
        auto picked = known_cost::pick(c.bands, config_gui::pc_cores());
        std::string included, left_off;
        for (const auto& [key, title] : known_cost::mode_titles()) {
            std::string& list = std::find(picked.begin(), picked.end(), key) != picked.end() ? included : left_off;
            list += (list.empty() ? "" : ", ") + title;
        }
        std::string summary = app.first_run().summary(s);
        EXPECT_NE(summary.find("\n<b>Known frequencies:</b> " + (included.empty() ? "none" : included)),
                  std::string::npos)
            << summary;
        EXPECT_EQ(summary.find(" left off: more than this PC (") != std::string::npos, !left_off.empty()) << summary;
        if (!left_off.empty()) {
            EXPECT_NE(summary.find("\n    " + left_off + " left off: more than this PC (" +
                                   std::to_string(config_gui::pc_cores()) + " cores) has room for on these bands."),
                      std::string::npos)
                << summary;
        }
        app.first_run().apply(s);
        const auto& model = app.pages().table().model;
        for (const auto& [key, title] : known_cost::mode_titles()) {
            bool on = std::find(picked.begin(), picked.end(), key) != picked.end();
            if (key == "wefax") {
                for (const auto& f : model.fax()) EXPECT_EQ(model.fax_on(f.id), on) << f.id;
                continue;
            }
            for (const auto& band : modes::TableModel::columns())
                if (model.has_cell(key, band)) { EXPECT_EQ(model.cell_on(key, band), on) << key << " " << band; }
        }
        app.first_run().close(s);
    }
}

namespace {

// The tab whose page holds `widget`, or "" when it lies outside the notebook.
std::string tab_of(App& app, GtkWidget* widget) {
    GtkNotebook* book = GTK_NOTEBOOK(app.notebook());
    for (int i = 0; i < gtk_notebook_get_n_pages(book); ++i) {
        GtkWidget* page = gtk_notebook_get_nth_page(book, i);
        if (widget == page || gtk_widget_is_ancestor(widget, page)) {
            const gchar* name = gtk_notebook_get_tab_label_text(book, page);
            if (name) return name;
            GtkWidget* label = gtk_notebook_get_tab_label(book, page);
            if (GTK_IS_BOX(label)) {
                GList* children = gtk_container_get_children(GTK_CONTAINER(label));
                label = GTK_WIDGET(children->data);
                g_list_free(children);
            }
            return GTK_IS_LABEL(label) ? gtk_label_get_text(GTK_LABEL(label)) : "?";
        }
    }
    return "";
}

// Every widget under `root` for which `take` is true.
void collect(GtkWidget* root, const std::function<bool(GtkWidget*)>& take, std::vector<GtkWidget*>& out) {
    if (take(root)) out.push_back(root);
    if (GTK_IS_CONTAINER(root)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(root));
        for (GList* l = children; l; l = l->next) collect(GTK_WIDGET(l->data), take, out);
        g_list_free(children);
    }
}

GtkWidget* button_labelled(App& app, const std::string& label) {
    std::vector<GtkWidget*> found;
    collect(app.window(), [&](GtkWidget* w) {
        return GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w)) && label == gtk_button_get_label(GTK_BUTTON(w));
    }, found);
    return found.empty() ? nullptr : found.front();
}

// Where `text` sends the owner for the button `label`: the tab it names after it, or "" for
// "at the bottom of the window"; "(nowhere)" when it says neither.
std::string place_said(const std::string& text, const std::string& label) {
    std::size_t at = text.find(label);
    if (at == std::string::npos) return "(not named)";
    std::string rest = text.substr(at + label.size());
    if (rest.rfind("</b>", 0) == 0) rest = rest.substr(4);
    if (rest.rfind(" at the bottom of the window", 0) == 0 || rest.rfind(" to stop it", 0) == 0) return "";
    if (rest.rfind(" on the ", 0) == 0) {
        auto end = rest.find(" tab", 8);
        if (end != std::string::npos) return rest.substr(8, end - 8);
    }
    return "(nowhere)";
}

}  // namespace

// What the window's texts tell the owner to press lies where they say: the button on the tab
// they name, or outside the tabs when they say the bottom of the window.
TEST(FirstRunSetup, TextsSendTheOwnerWhereTheButtonsAre) {
    harness::TemporaryHome home{"morlith-texts"};
    App app;
    selftest::seal(app);
    app.supervisor().set_engine_program(gui_test::bin("morlith"));
    start_window(app, {""});
    ASSERT_TRUE(app.pages().area().receivers.empty());
    FirstRun::Setup* s = app.first_run().open();
    std::vector<GtkWidget*> labels;
    collect(s->assistant, [](GtkWidget* w) {
        return GTK_IS_LABEL(w) && std::string(gtk_label_get_label(GTK_LABEL(w))).find("Refresh receivers") != std::string::npos;
    }, labels);
    ASSERT_EQ(labels.size(), 1u);
    const struct {
        std::string text, button;
    } cases[] = {
        {gtk_label_get_label(GTK_LABEL(labels[0])), "Refresh receivers"},
        {app.first_run().summary(s), "Start receivers"},
        {config_gui::ReceiverPages::boot_service_notice, "Stop"},
    };
    for (const auto& c : cases) {
        GtkWidget* button = button_labelled(app, c.button);
        ASSERT_NE(button, nullptr) << c.button;
        EXPECT_EQ(place_said(c.text, c.button), tab_of(app, button)) << c.text;
    }
    app.first_run().close(s);
}

// The reporting page asks for the station only while it is not entered.
TEST(FirstRunSetup, TheReportingPageAsksForTheStationOnlyWhileItIsMissing) {
    gui_test::Station station;
    App app;
    gui_test::open_window(app, station, gui_test::bin("morlith"));
    FirstRun::Setup* s = app.first_run().open();
    ASSERT_NE(s->reporting_hint, nullptr);
    for (const auto& [call, grid, asks] : {std::tuple{"", "", true}, std::tuple{"N0CALL", "FN3", true},
                                           std::tuple{" n0call", "fn31pr ", false}, std::tuple{"N0CALL", "", true}}) {
        gtk_entry_set_text(GTK_ENTRY(s->callsign), call);
        gtk_entry_set_text(GTK_ENTRY(s->grid), grid);
        EXPECT_EQ(gtk_widget_get_visible(s->reporting_hint), asks) << call << " " << grid;
    }
    app.first_run().close(s);
}

// With the known-frequency channels off the Live Text Modes page says so, rather than wait.
TEST(FirstRunSetup, LiveTextModesSaysWhenItsChannelsAreOff) {
    gui_test::Station station;  // its session has the channels off
    App app;
    gui_test::open_window(app, station, gui_test::bin("morlith"));
    auto& modes = *app.listening().text_modes;
    app.show(support_gui::Tab::text_modes);
    harness::pump(100);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(modes.placeholder)), modes_gui::ModesTab::channels_off);
    launcher::SessionProfile on = app.pages().session();
    on.values["known-channels"] = "true";
    on.values.erase("known-band-modes");
    app.pages().apply_session(on);
    modes.flush();
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(modes.placeholder)), modes_gui::ModesTab::nothing_decoded);
    app.show(support_gui::Tab::modes);
}
