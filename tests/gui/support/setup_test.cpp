// The first-run assistant in the real window under Xvfb: its live hint, its summary, what
// Apply carries into the tabs and the saved session, and what closing records.
#include <gtest/gtest.h>

#include "gui/modes_model/known_cost.hpp"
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
    gtk_notebook_set_current_page(GTK_NOTEBOOK(app.notebook()), 0);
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
    ASSERT_EQ(s->receivers.size(), 1u);
    // Each receiver is named once, with its serial once.
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(s->receivers[0].second)), "RSPdx \u00b7 DX1");
    std::string summary = app.first_run().summary(s);
    EXPECT_NE(summary.find("<b>Station:</b> N0CALL in FN31PR\n<b>Receivers:</b> DX1\n<b>Modes:</b> FT4, JS8   "
                           "<b>Bands:</b> 40m, 20m\n<b>Reporting:</b> PSK Reporter, WSPRnet\n<b>Sharing:</b> on "
                           "quandrel.net, 4 listeners at once"),
              std::string::npos)
        << summary;
    // The Ready page shows the summary when it comes up.
    gtk_assistant_set_current_page(GTK_ASSISTANT(s->assistant), 6);
    EXPECT_EQ(gtk_label_get_label(GTK_LABEL(s->summary)), summary);
    vellix_test::shoot(s->assistant, std::string(MORLITH_BIN_DIR) + "/../first-run-setup.png");
    app.first_run().apply(s);
    EXPECT_EQ(setup_done(), "finished");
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
        if (!left_off.empty())
            EXPECT_NE(summary.find("\n    " + left_off + " left off: more than this PC (" +
                                   std::to_string(config_gui::pc_cores()) + " cores) has room for on these bands."),
                      std::string::npos)
                << summary;
        app.first_run().apply(s);
        const auto& model = app.pages().table().model;
        for (const auto& [key, title] : known_cost::mode_titles()) {
            bool on = std::find(picked.begin(), picked.end(), key) != picked.end();
            if (key == "wefax") {
                for (const auto& f : model.fax()) EXPECT_EQ(model.fax_on(f.id), on) << f.id;
                continue;
            }
            for (const auto& band : modes::TableModel::columns())
                if (model.has_cell(key, band)) EXPECT_EQ(model.cell_on(key, band), on) << key << " " << band;
        }
        app.first_run().close(s);
    }
}
