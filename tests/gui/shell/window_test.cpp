// The window built in this process on an Xvfb display: its tabs and counts, and the line
// sink that fills the Logs tab and gui.log.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "gui/shell/app.hpp"
#include "gui/shell/entry.hpp"
#include "gui/selftest/harness.hpp"
#include "station.hpp"
#include "x_input.hpp"
#include "support/test_support.hpp"
#include "gui/selftest/sealed_desktop.hpp"

namespace {

using namespace testing_support;
using gui_test::buffer_text;

class Window : public ::testing::Test {
protected:
    harness::TemporaryHome home{"morlith-window"};
    App app;
    void SetUp() override {
        selftest::seal(app);
        app.supervisor().set_engine_program(bin("morlith"));
        start_window(app, {""});
    }
};

TEST_F(Window, ThirteenTabsTitleAndCounts) {
    const char* names[] = {"Modes / Frequencies", "SDR Config", "Settings", "Audio Receivers", "Sharing",
                           "Live Map", "Live FT8", "Live JS8", "Live WSPR", "Live Text Modes",
                           "Live Images", "Stats", "Logs"};
    GtkNotebook* book = GTK_NOTEBOOK(app.notebook());
    ASSERT_EQ(gtk_notebook_get_n_pages(book), 13);
    EXPECT_EQ(gtk_notebook_get_current_page(book), 0);
    for (int i = 0; i < 13; ++i) {
        GtkWidget* label = gtk_notebook_get_tab_label(book, gtk_notebook_get_nth_page(book, i));
        if (GTK_IS_BOX(label)) {
            GList* children = gtk_container_get_children(GTK_CONTAINER(label));
            label = GTK_WIDGET(children->data);
            g_list_free(children);
        }
        EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), names[i]);
    }
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(app.window())), "Morlith · Quandrel");
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(app.live().metric_label)), "0 spots  /  0 spots/hr  /  PSKR24: 0");
    EXPECT_NE(buffer_text(app.logs().buffer(3)).find(
                  "Z Ready. Start reception explicitly; no receiver or reporting is started by opening this window.\n"),
              std::string::npos);
    // Every page switch moves the Live content only between the three Live pages.
    app.show(support_gui::Tab::live_js8);
    EXPECT_EQ(gtk_widget_get_parent(app.live().activity_box), app.live().pages[1]);
    app.show(support_gui::Tab::logs);
    EXPECT_EQ(gtk_widget_get_parent(app.live().activity_box), app.live().pages[1]);
}

// Nothing in the window draws with GL: no GL driver is loaded for it.
TEST_F(Window, LoadsNoGLDriver) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        EXPECT_EQ(line.find("libGLX"), std::string::npos) << line;
}

TEST_F(Window, LinesGoToTheirBufferTagAndLog) {
    struct Case {
        std::string text;
        int buffer;  // -1: shown nowhere
        std::string shown;
    } cases[] = {
        {"FT8 250101_120000 14.074000 MHz: 12 spots; callsigns=K1ABC,W9XYZ", 0,
         "[RSPdx · DX1] FT8 250101_120000 14.074000 MHz: 12 spots\n"},
        {"FT8 250101_120015 14.074000 MHz: 0 spots", -1, ""},
        {"WSPR 250101_120000 14.095600 MHz: 3 spots", 2, "[RSPdx · DX1] WSPR 250101_120000 14.095600 MHz: 3 spots\n"},
        {"JS8-TURBO 250101_120000 7.078000 MHz: 1 spots", 1,
         "[RSPdx · DX1] JS8-TURBO 250101_120000 7.078000 MHz: 1 spots\n"},
        {"FT8 250101_120000 14.074000 MHz: decoder failed", 3, "[RSPdx · DX1] FT8 250101_120000 14.074000 MHz: decoder failed\n"},
        {"SIG CW 7.030 text", 4, "[RSPdx · DX1] SIG CW 7.030 text\n"},
    };
    std::filesystem::path log = launcher::state_path("gui.log");
    std::filesystem::create_directories(log.parent_path());
    app.logs().open_session_log();
    for (auto& c : cases) {
        std::string before[5];
        for (int i = 0; i < 5; ++i) before[i] = buffer_text(app.logs().buffer(i));
        app.logs().append(c.text, true, "RSPdx · DX1");
        for (int i = 0; i < 5; ++i) {
            std::string now = buffer_text(app.logs().buffer(i));
            if (i == c.buffer)
                EXPECT_TRUE(now.size() > before[i].size() && now.ends_with(c.shown)) << c.text << "\n" << now;
            else
                EXPECT_EQ(now, before[i]) << c.text << " in buffer " << i;
        }
    }
    app.logs().close_session_log();
    std::string written = read_file(log);
    EXPECT_NE(written.find("Z [RSPdx · DX1] FT8 250101_120000 14.074000 MHz: 12 spots; callsigns=K1ABC,W9XYZ\n"),
              std::string::npos);
    EXPECT_EQ(written.find("0 spots"), std::string::npos);
    // Counted: 12 + 3 + 1 spots of this session.
    EXPECT_EQ(app.live().spot_total, 16u);
    EXPECT_EQ(app.live().periods, 4u);

    for (int i = 0; i < 1600; ++i) app.logs().append("program line " + std::to_string(i), false, "");
    EXPECT_EQ(gtk_text_buffer_get_line_count(app.logs().buffer(3)), 1500);
    EXPECT_TRUE(buffer_text(app.logs().buffer(3)).ends_with("program line 1599\n"));
}

// Signal events an engine's journal keeps go to the Signals view but not a second time to
// gui.log; those of an engine without a journal, or that never said, are logged. The next
// Start asks again.
TEST_F(Window, SignalEventsTheJournalKeepsStayOutOfGuiLog) {
    struct Case {
        std::string source, started;  // the engine's start line, if any
        bool logged;
    } cases[] = {
        {"RSPdx · DX1", "Signal analysis: 9 channel(s); journal=/s/signal-events.jsonl, wefax-images=/s/wefax", false},
        {"RSPdx · DX2", "Signal analysis: 4 channel(s); journal=off, wefax-images=/s/wefax", true},
        {"RSPdx · DX3", "", true},
    };
    std::filesystem::path log = launcher::state_path("gui.log");
    std::filesystem::create_directories(log.parent_path());
    app.logs().open_session_log();
    for (const auto& c : cases) {
        if (!c.started.empty()) app.logs().append(c.started, false, c.source);
        app.logs().append("SIG CW 261231_034559 7.030000 MHz: detected track=1", false, c.source);
    }
    const std::string signals = buffer_text(app.logs().buffer(Logs::signals));
    app.logs().close_session_log();
    const std::string written = read_file(log);
    for (const auto& c : cases) {
        const std::string line = "[" + c.source + "] SIG CW 261231_034559 7.030000 MHz: detected track=1\n";
        EXPECT_NE(signals.find(line), std::string::npos) << signals;
        EXPECT_EQ(written.find(line) != std::string::npos, c.logged) << c.source << "\n" << written;
        if (!c.started.empty()) {
            EXPECT_NE(written.find(c.started), std::string::npos);
        }
    }
    app.logs().open_session_log();
    app.logs().append("SIG CW 261231_040000 7.030000 MHz: lost track=1", false, "RSPdx · DX1");
    app.logs().close_session_log();
    EXPECT_NE(read_file(log).find("[RSPdx · DX1] SIG CW 261231_040000 7.030000 MHz: lost track=1\n"), std::string::npos);
}

// Engines' figures that come again and again (the statistics a second, the performance a
// minute), three engines' of each kind side by side: each keeps its one place in Program /
// errors, so the error after them stays the last line; gui.log takes each engine's first of
// each kind (then one a quarter hour) and every other line; the final ones are kept whole.
TEST_F(Window, RepeatedFiguresKeepTheirPlaceAndLeaveGuiLogToTheRest) {
    const std::string sources[] = {"RSPdx · DX1", "RSPdx · DX2", "RSPdx · DX3"};
    struct Kind {
        std::string periodic, final;
    } kinds[] = {
        {"Decoder jobs: submitted=R, completed=R, queued=0; input=R, IQ drops=0", "Decoder jobs: submitted=9, completed=9"},
        {"Performance: report=periodic period_s=61 keeping_up=yes round=R", "Performance: report=final period_s=9"},
    };
    auto text = [](const std::string& pattern, int round) {
        std::string t = pattern;
        for (std::size_t at; (at = t.find("=R")) != std::string::npos;) t.replace(at + 1, 1, std::to_string(round));
        return t;
    };
    std::filesystem::path log = launcher::state_path("gui.log");
    std::filesystem::create_directories(log.parent_path());
    app.logs().open_session_log();
    const std::string error = "Error: an error after the first figures";
    for (int round = 1; round <= 4; ++round) {
        for (const auto& kind : kinds)
            for (const auto& source : sources) app.logs().append(text(kind.periodic, round), false, source);
        if (round == 1) app.logs().append(error, false, "");
    }
    const std::string view = buffer_text(app.logs().buffer(Logs::program));
    EXPECT_TRUE(view.ends_with(error + "\n")) << view;
    for (const auto& kind : kinds)
        for (const auto& source : sources) {
            const std::string prefix = "[" + source + "] " + kind.periodic.substr(0, 14);
            std::size_t shown = 0;
            for (std::size_t at = view.find(prefix); at != std::string::npos; at = view.find(prefix, at + 1)) ++shown;
            EXPECT_EQ(shown, 1u) << prefix << "\n" << view;
            EXPECT_NE(view.find("[" + source + "] " + text(kind.periodic, 4) + "\n"), std::string::npos) << view;
        }
    for (const auto& kind : kinds)
        for (const auto& source : sources) app.logs().append(kind.final, false, source);
    app.logs().append("Receiver stopped.", false, "RSPdx · DX1");
    app.logs().close_session_log();
    const std::string written = read_file(log);
    for (const auto& kind : kinds)
        for (const auto& source : sources) {
            EXPECT_NE(written.find("Z [" + source + "] " + text(kind.periodic, 1) + "\n"), std::string::npos);
            for (int round = 2; round <= 4; ++round)
                EXPECT_EQ(written.find("Z [" + source + "] " + text(kind.periodic, round) + "\n"), std::string::npos)
                    << round << "\n" << written;
            EXPECT_NE(written.find("Z [" + source + "] " + kind.final + "\n"), std::string::npos) << written;
        }
    EXPECT_NE(written.find("Z " + error + "\n"), std::string::npos);
    EXPECT_NE(written.find("Z [RSPdx · DX1] Receiver stopped.\n"), std::string::npos);
}

TEST_F(Window, ErrorsThrowInTestsAndHistoriesAreBounded) {
    EXPECT_THROW(app.logs().error("Something went wrong"), std::runtime_error);
    for (int i = 0; i < 130; ++i) app.logs().note_stderr("Performance: " + std::to_string(i), "A");
    for (int i = 0; i < 45; ++i) app.logs().note_stderr("Receive engine: GPU " + std::to_string(i), "A");
    EXPECT_EQ(app.logs().performance_history().at("A").size(), 120u);
    EXPECT_EQ(app.logs().performance_history().at("A").front(), "Performance: 10");
    EXPECT_EQ(app.logs().gpu_history().at("A").size(), 40u);
    EXPECT_EQ(app.logs().output_history().at("A").size(), 45u);
}

}  // namespace

namespace {

// The program's own start: the session is in the window before its first frame, the
// SDR Config cards follow it, and the window then holds what a whole restore gives.
TEST(WindowStart, TheSessionIsInTheFirstFrameAndTheCardsFollowIt) {
    gui_test::Station station;
    const std::string ready = "Ready. Start reception explicitly";
    auto plan_text = [](App& app) {
        return std::string(gtk_label_get_text(GTK_LABEL(app.pages().area().plan_preview)));
    };
    // A whole restore, as the self-tests make it.
    App whole;
    selftest::seal(whole);
    show_window(whole);
    restore_session(whole, {station.session_file});
    const auto whole_session = whole.pages().area().session();
    ASSERT_FALSE(whole.pages().area().card_values("DX1").empty());

    App app;
    selftest::seal(app);
    start_window(app, {station.session_file}, true);  // as the program's own start
    bool drawn = false;
    g_signal_connect(app.window(), "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer d) -> gboolean {
                         *static_cast<bool*>(d) = true;
                         return FALSE;
                     }),
                     &drawn);
    auto& area = app.pages().area();
    EXPECT_TRUE(gtk_widget_get_mapped(app.window()));
    EXPECT_FALSE(drawn);
    EXPECT_NE(buffer_text(app.logs().buffer(3)).find(ready), std::string::npos);
    EXPECT_EQ(area.receiver_ticks.count("DX1"), 1u);
    EXPECT_TRUE(area.card_values("DX1").empty());
    EXPECT_TRUE(area.cards_pending());
    harness::wait_until([&] { return !area.cards_pending(); }, "the cards were never made", 10);
    harness::wait_until([&] { return drawn; }, "the window was never drawn", 10);
    // The views refresh in the turns after the last card's (counted, not timed).
    for (int turn = 0; turn < 100 && g_main_context_iteration(nullptr, FALSE); ++turn) {
    }
    // Nothing was changed: the cards that came later do not make the session unapplied.
    EXPECT_EQ(whole.applier().unapplied(), false);
    EXPECT_EQ(app.applier().unapplied(), false);
    EXPECT_EQ(area.card_values("DX1"), whole.pages().area().card_values("DX1"));
    const auto session = area.session();
    EXPECT_EQ(session.values, whole_session.values);
    ASSERT_EQ(session.receivers.size(), 1u);
    EXPECT_EQ(session.receivers[0].values, whole_session.receivers[0].values);
    EXPECT_EQ(plan_text(app), plan_text(whole));
    // Receivers rebuilt while cards are still to come start them over, cards and all.
    area.cards_later = true;
    area.rebuild_receivers();
    area.cards_later = false;
    area.rebuild_receivers();
    EXPECT_FALSE(area.cards_pending());
    EXPECT_EQ(area.card_values("DX1"), whole.pages().area().card_values("DX1"));

    // A window closed before its cards are made makes none on what is gone.
    App closed;
    selftest::seal(closed);
    show_window(closed);
    restore_session_quickly(closed, {station.session_file});
    ASSERT_TRUE(closed.pages().area().cards_pending());
    gtk_widget_destroy(closed.window());
    harness::pump(300);
    EXPECT_FALSE(closed.pages().area().cards_pending());
}

// A window closed before its first frame: nothing runs on it afterwards.
TEST(WindowStart, AWindowClosedAtOnceRunsNothingAfter) {
    harness::TemporaryHome home{"morlith-first-frame-closed"};
    App app;
    selftest::seal(app);
    show_window(app);
    bool ran = false;
    after_first_frame(app, [&] { ran = true; });
    gtk_widget_destroy(app.window());
    harness::pump(1500);
    EXPECT_FALSE(ran);
}

// An alert with a long path and a long unbroken word wraps: it stays on a 1366 px screen and
// shows the path whole.
TEST_F(Window, AlertsWrapToStayOnASmallScreen) {
    const std::string path = "/home/station/" + std::string(180, 'x') + "/typo.conf";
    const std::string text = "The configuration file " + path + " is not a text file: it holds binary data, not settings.\n\n" +
                             std::string(400, 'y');
    support_gui::Desktop desktop;
    bool read = false;
    desktop.error(GTK_WINDOW(app.window()), text, [&] { read = true; });
    GtkWidget* dialog = nullptr;
    harness::wait_until(
        [&] {
            GList* windows = gtk_window_list_toplevels();
            for (GList* l = windows; l; l = l->next)
                if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) dialog = GTK_WIDGET(l->data);
            g_list_free(windows);
            return dialog != nullptr;
        },
        "the alert was shown", 10);
    harness::pump(200);
    GtkAllocation size;
    gtk_widget_get_allocation(dialog, &size);
    EXPECT_LE(size.width, 1366 * 2 / 3);
    gchar* shown = nullptr;
    g_object_get(dialog, "text", &shown, nullptr);
    EXPECT_EQ(std::string(shown ? shown : ""), text);
    g_free(shown);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
    harness::wait_until([&] { return read; }, "the alert was read", 10);
}

}  // namespace

namespace {

using support_gui::Tab;

// The first seconds' work waits for the SDR Config cards and takes a main-loop turn a job:
// the device listing, with the pages' refresh it brings, never shares its turn with a card
// or with the rest of that work.
TEST(WindowTurns, TheFirstListingHasATurnOfItsOwnAfterTheCards) {
    gui_test::Station station;
    App app;
    selftest::seal(app);
    app.supervisor().set_engine_program(bin("morlith"));
    show_window(app);
    restore_session_quickly(app, {station.session_file});
    auto& area = app.pages().area();
    ASSERT_TRUE(area.cards_pending());
    app.start_normal_run();
    EXPECT_FALSE(app.operation().busy()) << "the listing ran in the turn that asked for it";
    // Turn by turn (counted, not timed) until the listing starts.
    int turns = 0;
    while (turns < 1000 && !app.operation().busy()) {
        g_main_context_iteration(nullptr, FALSE);
        ++turns;
    }
    ASSERT_TRUE(app.operation().busy()) << "the listing never started";
    EXPECT_FALSE(area.cards_pending()) << "the listing started beside a card";
    harness::wait_until([&] { return !app.operation().busy(); }, "the listing never ended", 30);
}

// Start receivers: the click's turn holds only its own work, and what follows it comes a
// turn each, with the window answering between: the pages' planning that shows the
// operation, then the engines, then the Live page they are shown on.
TEST(WindowTurns, StartsWorkComesATurnEachAfterTheClick) {
    gui_test::Station station;
    App app;
    gui_test::open_window(app, station, bin("morlith"));
    auto& area = app.pages().area();
    GtkWidget* start = app.supervisor().start_button();
    harness::wait_until([&] { return !area.cards_pending() && gtk_widget_get_sensitive(start); },
                        "the window was never ready", 20);
    GtkNotebook* book = GTK_NOTEBOOK(app.notebook());
    const int live = support_gui::page_of(support_gui::Tab::live_ft8);
    ASSERT_NE(gtk_notebook_get_current_page(book), live);
    GtkWidget* remove = area.remove_buttons.at("DX1");
    ASSERT_TRUE(gtk_widget_get_sensitive(remove));
    gtk_button_clicked(GTK_BUTTON(start));
    ASSERT_TRUE(app.operation().busy());
    EXPECT_TRUE(gtk_widget_get_sensitive(remove)) << "the pages were refreshed in the click's turn";
    // Turn by turn (counted, and bounded in time) until the engines are started.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int turns = 0;
    while (app.supervisor().children().empty() && turns < 100000 && std::chrono::steady_clock::now() < until) {
        g_main_context_iteration(nullptr, TRUE);
        ++turns;
    }
    ASSERT_FALSE(app.supervisor().children().empty()) << "the engines never started";
    EXPECT_NE(gtk_notebook_get_current_page(book), live) << "the Live page was shown in the engines' turn";
    for (turns = 0; turns < 1000 && gtk_notebook_get_current_page(book) != live; ++turns)
        g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(gtk_notebook_get_current_page(book), live);
    // Then the pages show the receiver running.
    for (turns = 0; turns < 1000 && gtk_widget_get_sensitive(remove); ++turns)
        g_main_context_iteration(nullptr, FALSE);
    EXPECT_FALSE(gtk_widget_get_sensitive(remove));
    app.supervisor().stop();
    harness::wait_until([&] { return app.supervisor().children().empty(); }, "the engines ended after Stop", 15);
}

// The notebook never takes the focus: each time it took or lost it (a tab clicked, then a
// button), the toolkit restyled every page it holds, over 100 ms with the receivers running.
// A tab clicked still shows its page, and Ctrl+Page Down from inside a page still turns to
// the next tab.
TEST(WindowTurns, AClickedTabLeavesTheFocusOffTheNotebook) {
    gui_test::Station station;
    App app;
    gui_test::open_window(app, station, bin("morlith"));
    GtkNotebook* book = GTK_NOTEBOOK(app.notebook());
    GtkWidget* top = app.window();
    harness::wait_until([&] { return gtk_widget_get_mapped(app.notebook()); }, "the window was shown", 10);
    // Every tab in sight (those past the window's edge are scrolled to), clicked in turn.
    int clicked = 0;
    for (int i = support_gui::page_of(Tab::sdr_config); i < gtk_notebook_get_n_pages(book); ++i) {
        const Tab tab = support_gui::tab_at(i);
        GtkWidget* label = gtk_notebook_get_tab_label(book, gtk_notebook_get_nth_page(book, i));
        if (!gtk_widget_get_mapped(label)) continue;
        ++clicked;
        int x = 0, y = 0;
        ASSERT_TRUE(gtk_widget_translate_coordinates(label, top, 3, 3, &x, &y));
        gui_test::x_click(top, x, y);
        harness::wait_until([&] { return gtk_notebook_get_current_page(book) == support_gui::page_of(tab); },
                            std::string("the click showed ") + support_gui::tab_title(tab), 10);
        EXPECT_FALSE(gtk_widget_has_focus(app.notebook())) << support_gui::tab_title(tab);
        EXPECT_FALSE(gtk_widget_get_state_flags(app.notebook()) & GTK_STATE_FLAG_FOCUSED) << support_gui::tab_title(tab);
    }
    EXPECT_GE(clicked, 4);
    gtk_notebook_set_current_page(book, support_gui::page_of(Tab::settings));
    gtk_widget_grab_focus(app.interface_size_combo());
    gui_test::x_keys({"Control_L", "Page_Down"});
    harness::wait_until([&] { return gtk_notebook_get_current_page(book) == support_gui::page_of(Tab::settings) + 1; },
                        "Ctrl+Page Down turned to the next tab", 10);
}

}  // namespace
