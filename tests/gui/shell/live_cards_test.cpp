// The Live pages in a real window: channel cards built from the plan, counting a real
// engine's decode of a recording, folding that outlives the window, and the band graphs
// with their historical bands.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "station.hpp"
#include "gui/selftest/sealed_desktop.hpp"

namespace {

using namespace gui_test;

std::string text(GtkWidget* label) { return gtk_label_get_text(GTK_LABEL(label)); }

void picture(App& app, const char* name) {
    if (const char* folder = std::getenv("MORLITH_LIVE_SHOT")) {
        harness::pump(300);
        harness::window_picture(app, std::string(folder) + "/" + name + ".png");
    }
}

void show_page(App& app, int family) {
    GtkNotebook* book = GTK_NOTEBOOK(app.notebook());
    gtk_notebook_set_current_page(book, gtk_notebook_page_num(book, app.live().pages[family]));
    harness::pump(100);
}

const std::string card = "RSPdx · DX1";
const telemetry::ChannelKey ft8{"FT8", "14.074000"};

}  // namespace

TEST(LiveCards, ARealEnginesDecodeRaisesItsCardsCount) {
    Station station;
    station.stream_recording();
    App app;
    open_window(app, station, bin("morlith"));
    gtk_window_resize(GTK_WINDOW(app.window()), 1400, 900);
    show_page(app, 0);
    ASSERT_TRUE(app.live().receiver_counters.count(card));
    ASSERT_TRUE(app.live().counter_labels.count({card, ft8}));
    const auto& row = app.live().counter_labels.at({card, ft8});
    EXPECT_EQ(text(row.spots), "0");
    EXPECT_EQ(text(row.unique), "—");
    ASSERT_TRUE(app.live().plots.count("20m"));
    EXPECT_EQ(text(app.live().plots.at("20m").status), "Waiting for decodes");
    start(app);
    try {
        harness::wait_until([&] { return contains(app.logs().buffer(0), "14.074000 MHz: 1 spots"); },
                            "the recording's decode reached the FT8 view", 90);
    } catch (const std::exception& e) {
        app.supervisor().stop();
        FAIL() << e.what() << "\n" << buffer_text(app.logs().buffer(3));
    }
    app.live().flush_counts();
    const auto& counted = app.live().counter_labels.at({card, ft8});
    EXPECT_GE(std::stoi(text(counted.spots)), 1);
    EXPECT_GE(std::stoi(text(counted.decodes)), 1);
    EXPECT_EQ(text(counted.unique), "1");  // K1ABC, however many periods
    EXPECT_NE(text(app.live().receiver_counters.at(card).summary), "0 spots · 0 decodes");
    app.live().refresh_graphs(true);
    EXPECT_TRUE(text(app.live().plots.at("20m").status).ends_with(" spots/hour"))
        << text(app.live().plots.at("20m").status);
    picture(app, "live-ft8-decoded");
    app.supervisor().stop();
    harness::wait_until([&] { return !app.supervisor().receiving(); }, "the engine stopped", 30);
}

TEST(LiveCards, FamiliesFoldingAndHistoricalBands) {
    Station station;
    App app;
    selftest::seal(app).choices = true;
    open_window(app, station, bin("morlith"));
    show_page(app, 0);
    // Lines of the plan's channel count on its row; a channel the plan does not have (from
    // a receiver with settings) counts in the totals only.
    app.logs().append("FT8 250101_120000 14.074000 MHz: 3 spots; callsigns=K1ABC,W9XYZ", true, card);
    app.logs().append("FT8 250101_120000 7.074000 MHz: 5 spots", true, card);
    app.live().flush_counts();
    EXPECT_EQ(text(app.live().counter_labels.at({card, ft8}).spots), "3");
    EXPECT_EQ(text(app.live().counter_labels.at({card, ft8}).unique), "2");
    EXPECT_EQ(text(app.live().receiver_counters.at(card).summary), "3 spots · 1 decodes");
    EXPECT_EQ(app.live().counter_labels.size(), 1u);
    EXPECT_EQ(app.live().spot_total, 8u);

    // The JS8 page has no card for an FT8-only receiver.
    show_page(app, 1);
    EXPECT_TRUE(app.live().receiver_counters.empty());
    EXPECT_FALSE(gtk_widget_get_visible(app.live().channel_grid));
    show_page(app, 0);
    ASSERT_TRUE(app.live().receiver_counters.count(card));
    EXPECT_EQ(text(app.live().counter_labels.at({card, ft8}).spots), "3");  // counts survive rebuilds

    // Folding hides the rows and is remembered for the next window.
    gtk_button_clicked(GTK_BUTTON(app.live().receiver_counters.at(card).fold));
    EXPECT_FALSE(gtk_widget_get_visible(app.live().receiver_counters.at(card).body));
    EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(app.live().receiver_counters.at(card).fold)), std::string("▸"));

    // A band seen within the view but no longer monitored shows only with historical bands.
    const double now = static_cast<double>(std::time(nullptr));
    const double seen = std::floor((now - 1800) / 15) * 15;
    app.live().activity[0].record(now, seen, 15, "FT8:7.074000", 7074000, 4);
    app.live().refresh_graphs(true);
    ASSERT_TRUE(app.live().plots.count("40m"));
    char clock[16];
    const std::time_t end = static_cast<std::time_t>(seen + 15);
    std::strftime(clock, sizeof clock, "%H:%M UTC", std::gmtime(&end));
    EXPECT_EQ(text(app.live().plots.at("40m").status), std::string("Not currently monitored · last seen ") + clock);
    picture(app, "live-ft8-history");
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(app.live().family_gear[0].historical), FALSE);
    EXPECT_FALSE(app.live().plots.count("40m"));
    EXPECT_TRUE(app.live().plots.count("20m"));

    App again;
    selftest::seal(again).choices = true;
    open_window(again, station, bin("morlith"));
    show_page(again, 0);
    ASSERT_TRUE(again.live().receiver_counters.count(card));
    EXPECT_FALSE(gtk_widget_get_visible(again.live().receiver_counters.at(card).body));
    EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(again.live().family_gear[0].historical)));
}
