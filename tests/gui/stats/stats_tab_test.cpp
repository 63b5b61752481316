// The Stats tab on an Xvfb display: a 10-day log read in the background, then appended
// lines, then a replaced log; every finished read tells the owner.
#include <gtk/gtk.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "engine/decode/spot_gate.hpp"
#include "gui/planner/profile.hpp"
#include "gui/map/model/map_model.hpp"
#include "gui/stats/stats_area.hpp"
#include "support/decode_log.hpp"
#include "support/test_support.hpp"

using namespace testing_support;

namespace {

std::string text_of(GtkWidget* label) { return gtk_label_get_text(GTK_LABEL(label)); }

// Runs the main loop until the tab's read has finished, at most 60 s.
bool wait_idle(stats_gui::StatsArea& area) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        if (!area.busy) return true;
        g_usleep(5000);
    }
    return false;
}

// Runs the main loop until `done`, at most `seconds`; whether it came.
template <typename F>
bool pump_until(F done, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done() && std::chrono::steady_clock::now() < until)
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    return done();
}

// The tab pointed at `log` (home grid FN42), counting its finished reads; no preload.
void point_at(stats_gui::StatsArea& area, const std::string& log, int& refreshed) {
    area.persist = false;
    area.settings = [log] { return std::pair{log, std::string("fn42")}; };
    area.on_refreshed = [&refreshed] { ++refreshed; };
}

// A Stats tab over `log` in an offscreen window.
GtkWidget* open_tab(stats_gui::StatsArea& area, const std::string& log, int& refreshed) {
    point_at(area, log, refreshed);
    GtkWidget* window = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(window), area.build());
    return window;
}

// A decode log of the last 3 hours, 3,000 lines.
struct ThreeHourLog {
    bool toolkit = (gtk_init(nullptr, nullptr), true);
    TempDir dir;
    std::string log = (dir / "ALL.TXT").string();
    double now = static_cast<double>(std::time(nullptr));
    ThreeHourLog() { write_file(log, generated_log(now - 3 * 3600, now, 3000)); }
};

// A Stats tab shown over a 3-hour log, its read started.
struct ThreeHourTab : ThreeHourLog {
    stats_gui::StatsArea area;
    int refreshed = 0;
    GtkWidget* window = nullptr;
    ThreeHourTab() {
        window = open_tab(area, log, refreshed);
        gtk_widget_show_all(window);
        area.visible(true);
    }
    ~ThreeHourTab() { gtk_widget_destroy(window); }
    // One turn at a time, until the read's tables have begun to be shown (at most 60 s).
    bool until_tables_shown() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (area.steps_waiting.empty() && area.busy && std::chrono::steady_clock::now() < until)
            if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
        return !area.steps_waiting.empty();
    }
};

// The texts of a table card's cells, in the order they were attached.
std::vector<std::string> cells(GtkWidget* grid) {
    std::vector<std::string> out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(grid));
    for (GList* c = g_list_last(children); c; c = c->prev)
        if (GTK_IS_LABEL(c->data)) out.push_back(gtk_label_get_text(GTK_LABEL(c->data)));
    g_list_free(children);
    return out;
}

bool holds(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

void save_png(GtkWidget* window, const std::string& name) {
    gtk_widget_queue_draw(window);
    for (int i = 0; i < 50; ++i) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        g_usleep(2000);
    }
    GdkPixbuf* shot = gtk_offscreen_window_get_pixbuf(GTK_OFFSCREEN_WINDOW(window));
    if (shot) {
        gdk_pixbuf_save(shot, (std::string(MORLITH_BUILD_DIR) + "/" + name).c_str(), "png", nullptr, nullptr);
        g_object_unref(shot);
    }
}

// The nice values of this process's threads of the given name.
std::vector<int> nice_of(const std::string& name) {
    std::vector<int> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream comm(it->path() / "comm");
        std::string called;
        std::getline(comm, called);
        if (called != name) continue;
        std::ifstream stat(it->path() / "stat");
        const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 1));
        std::vector<std::string> f;
        for (std::string w; fields >> w;) f.push_back(w);
        if (f.size() > 16) out.push_back(std::stoi(f[16]));  // the 19th field
    }
    return out;
}

}  // namespace

TEST(StatsTab, ReadsSevenDaysThenAppendedLinesThenANewLog) {
    gtk_init(nullptr, nullptr);
    TempDir dir;
    const std::string log = (dir / "ALL.TXT").string();
    const double now = static_cast<double>(std::time(nullptr));
    write_file(log, generated_log(now - 10 * 86400, now, 81000));
    ASSERT_GT(std::filesystem::file_size(log), 5000000u);

    stats_gui::StatsArea area;
    int refreshed = 0;
    GtkWidget* window = open_tab(area, log, refreshed);
    gtk_widget_set_size_request(area.widget, 1300, 1500);
    gtk_widget_show_all(window);
    stats::Summary reading;
    reading.loading = true;
    reading.progress = 0.425;
    area.show(reading);
    EXPECT_EQ(text_of(area.status_label), "Reading the last 7 days of decodes… 42%");
    area.visible(true);
    EXPECT_TRUE(area.busy);
    ASSERT_TRUE(wait_idle(area));
    EXPECT_EQ(refreshed, 1);
    EXPECT_EQ(area.grid, "FN42");
    const auto first = area.stats->lines();
    EXPECT_GT(first, 81000u * 7 / 10 - 10);
    EXPECT_LT(first, 81000u * 7 / 10 + 1200);  // seven days and at most 64 KiB before them
    EXPECT_EQ(text_of(area.status_label).rfind("From " + log + " · decodes since ", 0), 0u) << text_of(area.status_label);
    save_png(window, "stats-wide.png");
    EXPECT_GE(area.columns.size(), 2u);  // the cards stand side by side

    // Appended lines come with the next refresh; nothing is read twice.
    {
        std::ofstream out(log, std::ios::app | std::ios::binary);
        out << generated_log(now - 60, now - 30, 40);
    }
    const auto week = live_map::number(area.summary.decodes_week) + " spots";
    EXPECT_TRUE(holds(cells(area.now_grid), week));
    area.refresh();
    ASSERT_TRUE(wait_idle(area));
    EXPECT_EQ(area.stats->lines(), first + 40);
    EXPECT_EQ(refreshed, 2);
    // The cards show the new counts (their labels are changed in place).
    const auto now_cells = cells(area.now_grid);
    EXPECT_FALSE(holds(now_cells, week));
    EXPECT_TRUE(holds(now_cells, live_map::number(area.summary.decodes_week) + " spots"));

    // A log replaced by a shorter one is read again from the start.
    std::filesystem::path fresh = dir / "new.txt";
    write_file(fresh, generated_log(now - 3600, now, 500));
    std::filesystem::rename(fresh, log);
    area.refresh();
    ASSERT_TRUE(wait_idle(area));
    EXPECT_EQ(area.stats->lines(), 500u);

    area.visible(false);
    gtk_widget_destroy(window);
}

TEST(StatsTab, RateGraphLabelsAndPointer) {
    gtk_init(nullptr, nullptr);
    stats_gui::StatsArea area;
    area.persist = false;
    GtkWidget* window = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(window), area.build());
    gtk_widget_show_all(window);
    area.show_series({});
    EXPECT_EQ(area.graph_heading(), " · Waiting for decodes");
    const double t0 = 1773144000;  // 12:00 UTC
    std::vector<stats::SeriesPoint> points;
    for (int i = 0; i < 60; ++i) points.push_back({t0 + 60 * i, i == 30 ? 1500.0 : 250.0, i >= 10});
    area.show_series(points);
    EXPECT_EQ(area.graph_heading(), "Peak: 1,500 /hr · 250 spots/hour now");
    // Pointer on the peak of a 1000-wide graph: plot from 58 to 990 over 59 minutes.
    const double x = 58 + 30.0 / 59 * (990 - 58);
    EXPECT_EQ(area.pointer_caption(x, 1000), "12:30  1,500 /hr");
    EXPECT_EQ(area.pointer_caption(57, 1000), "");
    EXPECT_EQ(area.pointer_caption(991, 1000), "");
    EXPECT_EQ(area.pointer_caption(-1, 1000), "");
    // Left of the first valid point the nearest valid one answers.
    EXPECT_EQ(area.pointer_caption(58, 1000), "12:10  250 /hr");
    points.back().valid = false;
    area.show_series(points);
    EXPECT_EQ(area.graph_heading(), "Peak: 1,500 /hr · Waiting for decodes");
    area.show_series({});
    // The heading names the band chosen, or the total.
    stats::Summary one;
    one.bands.push_back({});
    one.bands.back().name = "20m";
    area.show(one);
    ASSERT_TRUE(gtk_combo_box_set_active_id(GTK_COMBO_BOX(area.band_combo), "20m"));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(area.heading_label)), "20M SPOTS PER HOUR");
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(area.band_combo), "");
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(area.heading_label)), "TOTAL SPOTS PER HOUR");
    gtk_widget_destroy(window);
}

// Spots of the first minutes, before a rate can be told from them, are counted at once.
TEST(StatsTab, TheFirstMinutesSpotsAreCountedBeforeTheirRate) {
    gtk_init(nullptr, nullptr);
    TempDir dir;
    const std::string log = (dir / "ALL.TXT").string();
    const double now = static_cast<double>(std::time(nullptr));
    write_file(log, generated_log(now - 300, now - 10, 40));
    stats_gui::StatsArea area;
    int refreshed = 0;
    GtkWidget* window = open_tab(area, log, refreshed);
    gtk_widget_show_all(window);
    area.visible(true);
    ASSERT_TRUE(wait_idle(area));
    ASSERT_EQ(area.summary.decodes_hour, 40u);
    EXPECT_EQ(text_of(area.rate_label), "40 spots in the last hour so far");
    area.visible(false);
    gtk_widget_destroy(window);
}

TEST(StatsTab, ReceiverCardsFromEngineLinesAndOverlapFromTwoEnginesDatabase) {
    gtk_init(nullptr, nullptr);
    TempDir dir;
    const std::string log = (dir / "ALL.TXT").string();
    const double now = static_cast<double>(std::time(nullptr));
    write_file(log, generated_log(now - 3600, now, 300));
    {
        SpotGate a(log + ".dedup.sqlite3"), b(log + ".dedup.sqlite3");
        const auto t = static_cast<std::int64_t>(now) - 120;
        const std::string shared = "0:" + std::to_string(t - 15) + ":14074000:0:1:CQ G4XYZ IO91";
        a.claim({shared, "0:" + std::to_string(t) + ":14074000:0:1:CQ K1ABC FN42"}, t, "0001", 3600);
        b.claim({shared}, t, "0002", 3600);
    }
    stats_gui::StatsArea area;
    area.persist = false;
    area.settings = [&] { return std::pair{log, std::string("FN42")}; };
    area.history_db = (dir / "history.sqlite3").string();
    GtkWidget* window = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(window), area.build());
    gtk_widget_set_size_request(area.widget, 420, 1400);
    gtk_widget_show_all(window);
    EXPECT_TRUE(holds(cells(area.overlap_grid),
                      "Overlap compares two or more receivers on one band: add a second receiver on a band the first covers."));
    area.note_log("PSK Reporter: sent 12 spots", "");
    area.note_log("FT8 261010_120000 14.074000 MHz: 3 spots; callsigns=K1ABC", "RX-888 MKII · 0001");
    area.note_log("RF overload detected (events=1)", "RX-888 MKII · 0001");
    area.refresh();
    ASSERT_TRUE(wait_idle(area));
    auto receivers = cells(area.receivers_grid);
    EXPECT_TRUE(holds(receivers, "RX-888 MKII · 0001"));
    EXPECT_TRUE(holds(receivers, "0 min in 1 episode(s)"));
    EXPECT_TRUE(holds(cells(area.reporting_grid), "12 in 1 uploads"));
    // The interval peaks went into the history database and came back as records.
    auto peaks = cells(area.peaks_grid);
    ASSERT_GE(peaks.size(), 8u);
    EXPECT_EQ(peaks[3], "All-time");
    EXPECT_NE(peaks[4].find(" · FT8"), std::string::npos) << peaks[4];
    EXPECT_FALSE(area.peak_records.empty());
    auto overlap = cells(area.overlap_grid);
    ASSERT_GE(overlap.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(overlap.begin(), overlap.begin() + 4),
              (std::vector<std::string>{"Band", "All", "RX-888 MKII", "0002"}));
    EXPECT_EQ(std::vector<std::string>(overlap.begin() + 5, overlap.begin() + 8),
              (std::vector<std::string>{"1", "1", "0"}));
    EXPECT_NE(overlap[4].find("20m"), std::string::npos);
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(area.overlap_combo), "calls");
    overlap = cells(area.overlap_grid);
    EXPECT_EQ(std::vector<std::string>(overlap.begin() + 5, overlap.begin() + 8),
              (std::vector<std::string>{"1", "1", "0"}));
    save_png(window, "stats-narrow.png");
    EXPECT_EQ(area.columns.size(), 1u);  // one column of cards on a narrow page
    area.session_started();
    area.render_health();
    EXPECT_TRUE(holds(cells(area.receivers_grid), "Nothing yet"));
    gtk_widget_destroy(window);
}

TEST(StatsTab, ViewChoicesComeFromAndGoToTheActivityFile) {
    gtk_init(nullptr, nullptr);
    TempDir dir;
    ScopedEnv roaming{"APPDATA", (dir / "roaming").string()};
    ScopedEnv local{"LOCALAPPDATA", (dir / "local").string()};
    const std::string ini = launcher::config_path("activity.ini");
    std::filesystem::create_directories(std::filesystem::path(ini).parent_path());
    write_file(ini, "[Display]\ninterface-size=125\n[Stats]\nperiod=6\nsmoothing=7\nband=6m\n");
    stats_gui::StatsArea area;
    GtkWidget* window = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(window), area.build());
    auto active = [](GtkWidget* c) {
        const gchar* id = gtk_combo_box_get_active_id(GTK_COMBO_BOX(c));
        return std::string(id ? id : "<none>");
    };
    EXPECT_EQ(active(area.period_combo), "6");
    EXPECT_EQ(active(area.smoothing_combo), "15");  // not an offered choice: the default
    stats::Summary s;
    for (const char* name : {"20m", "40m"}) {
        s.bands.push_back({});
        s.bands.back().name = name;
    }
    area.show(s);
    EXPECT_EQ(area.offered_bands, (std::vector<std::string>{"20m", "40m", "6m"}));
    EXPECT_EQ(active(area.band_combo), "6m");
    EXPECT_EQ(read_file(ini).find("smoothing=15"), std::string::npos);  // the tab's own settings save nothing
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(area.period_combo), "168");
    std::string saved = read_file(ini);
    for (const char* line : {"period=168", "smoothing=15", "band=6m", "interface-size=125"})
        EXPECT_NE(saved.find(line), std::string::npos) << line << "\n" << saved;
    // A file that does not parse is never rewritten.
    const std::string broken = "[Display\nnot a key file line\n";
    write_file(ini, broken);
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(area.period_combo), "1");
    EXPECT_EQ(read_file(ini), broken);
    gtk_widget_destroy(window);
}

// A finished read shows its tables over several turns of the main loop. A summary shown
// at once meanwhile stays on screen (no older table lands over it), and the read still
// finishes: the tab takes the next read and the map gets its spots.
TEST(StatsTab, ASummaryShownWhileAReadIsShownStaysAndTheReadStillEnds) {
    ThreeHourTab tab;
    auto& area = tab.area;
    const int& refreshed = tab.refreshed;
    const std::string& log = tab.log;
    ASSERT_TRUE(tab.until_tables_shown()) << "the read's tables were not shown a step at a time";
    stats::Summary mine;
    mine.loading = true;
    mine.progress = 0.5;
    area.show(mine);
    ASSERT_TRUE(wait_idle(area));
    EXPECT_EQ(text_of(area.status_label), "Reading the last 7 days of decodes… 50%");
    EXPECT_EQ(refreshed, 1);
    // The next read runs and shows its own figures.
    area.refresh();
    EXPECT_TRUE(area.busy);
    ASSERT_TRUE(wait_idle(area));
    EXPECT_EQ(refreshed, 2);
    EXPECT_EQ(text_of(area.status_label).rfind("From " + log, 0), 0u) << text_of(area.status_label);
}

// While only the map is shown, the tab's reads feed the map and leave the Stats page as it
// is: a page filled out of sight makes the window lay out again and repaint the page in
// view. Shown, the page shows the newest read.
TEST(StatsTab, AReadForTheMapAloneWaitsForThePage) {
    const ThreeHourLog three;
    const std::string& log = three.log;
    const double now = three.now;
    stats_gui::StatsArea area;
    int refreshed = 0, maps = 0, laid_out = 0, drawn = 0;
    point_at(area, log, refreshed);
    area.on_map_spots = [&maps](stats::MapSpots) { ++maps; };
    // The window's notebook: a page in view, the Stats page beside it.
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* notebook = gtk_notebook_new();
    GtkWidget* in_view = gtk_drawing_area_new();
    gtk_widget_set_size_request(in_view, 1200, 800);
    gtk_notebook_append_page(GTK_NOTEBOOK(notebook), in_view, nullptr);
    gtk_notebook_append_page(GTK_NOTEBOOK(notebook), area.build(), nullptr);
    gtk_container_add(GTK_CONTAINER(window), notebook);
    gtk_widget_show_all(window);
    gtk_notebook_set_current_page(GTK_NOTEBOOK(notebook), 0);
    g_signal_connect(
        notebook, "size-allocate",
        G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer d) { ++*static_cast<int*>(d); }),
        &laid_out);
    g_signal_connect(in_view, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer d) -> gboolean {
                         ++*static_cast<int*>(d);
                         return FALSE;
                     }),
                     &drawn);
    // A frame of the page in view: whatever was queued before it has been laid out.
    auto next_frame = [&] {
        const int before = drawn;
        gtk_widget_queue_draw(in_view);
        return pump_until([&] { return drawn > before; }, 10);
    };
    area.visible(true);  // the first read fills the page, as the preload does
    ASSERT_TRUE(pump_until([&] { return maps == 1 && !area.busy && area.steps_idle == 0; }, 60));
    const std::string first = live_map::number(area.summary.decodes_week) + " spots";
    ASSERT_TRUE(holds(cells(area.now_grid), first));
    {
        std::ofstream out(log, std::ios::app | std::ios::binary);
        out << generated_log(now - 60, now - 30, 40);
    }
    // The window settled: a frame that lays nothing out.
    bool settled = false;
    for (int frame = 0; frame < 200 && !settled; ++frame) {
        const int before = laid_out;
        ASSERT_TRUE(next_frame());
        settled = laid_out == before && area.layout_idle == 0;
    }
    ASSERT_TRUE(settled) << "the window never settled";
    laid_out = 0;
    area.page(false);  // the map is shown
    area.refresh();
    ASSERT_TRUE(pump_until([&] { return maps == 2 && !area.busy; }, 60)) << "the map got no spots";
    ASSERT_TRUE(next_frame());
    EXPECT_EQ(laid_out, 0);
    EXPECT_TRUE(holds(cells(area.now_grid), first));
    EXPECT_EQ(refreshed, 2);

    area.page(true);
    ASSERT_TRUE(pump_until([&] { return area.steps_idle == 0; }, 60))
        << "the waiting read's tables were not shown";
    EXPECT_FALSE(holds(cells(area.now_grid), first));
    EXPECT_TRUE(
        holds(cells(area.now_grid), live_map::number(area.summary.decodes_week) + " spots"));
    EXPECT_EQ(maps, 2);
    area.visible(false);
    gtk_widget_destroy(window);
}

namespace {

// The cards in a column's box, top to bottom.
std::vector<GtkWidget*> boxed(GtkWidget* box) {
    std::vector<GtkWidget*> out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    for (GList* c = children; c; c = c->next) out.push_back(GTK_WIDGET(c->data));
    g_list_free(children);
    return out;
}

// Runs the main loop until the window has taken `width` and the tab has placed its cards
// for it, at most 20 s.
bool laid_out_at(GtkWidget* window, stats_gui::StatsArea& area, int width) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        if (gtk_widget_get_allocated_width(window) == width && !area.layout_idle) return true;
        g_usleep(5000);
    }
    return false;
}

// However often the window's width changes, each column shows its cards in the order the
// placement chose, so no later placement can keep a wrong order on screen.
TEST(StatsTab, EveryWidthShowsTheCardsInThePlacedOrder) {
    ThreeHourTab tab;
    auto& area = tab.area;
    GtkWidget* window = tab.window;
    ASSERT_TRUE(wait_idle(area));
    for (int width : {1700, 760, 1300, 420, 1700, 1000, 1300, 760}) {
        SCOPED_TRACE(width);
        gtk_widget_set_size_request(window, width, 900);
        ASSERT_TRUE(laid_out_at(window, area, width));
        ASSERT_EQ(area.column_boxes.size(), area.columns.size());
        std::size_t cards = 0;
        for (std::size_t c = 0; c < area.columns.size(); ++c) {
            EXPECT_EQ(boxed(area.column_boxes[c]), area.columns[c]) << "column " << c;
            cards += area.columns[c].size();
        }
        EXPECT_EQ(cards, area.column_cards.size());
    }
}

// A width given while another page is shown moves no card (the window's resize over the map
// would wait for the cards' labels worked out again); the page shown, its cards take it.
TEST(StatsTab, AWidthGivenOutOfSightIsLaidOutWhenThePageIsShown) {
    ThreeHourTab tab;
    auto& area = tab.area;
    ASSERT_TRUE(wait_idle(area));
    gtk_widget_set_size_request(tab.window, 1700, 900);
    ASSERT_TRUE(laid_out_at(tab.window, area, 1700));
    const auto wide = area.columns;
    ASSERT_GT(wide.size(), 1u);
    area.page(false);
    gtk_widget_set_size_request(tab.window, 420, 900);
    ASSERT_TRUE(laid_out_at(tab.window, area, 420));
    EXPECT_EQ(area.columns, wide);
    area.page(true);
    EXPECT_EQ(area.columns.size(), 1u);
    for (std::size_t c = 0; c < area.columns.size(); ++c)
        EXPECT_EQ(boxed(area.column_boxes[c]), area.columns[c]);
}

}  // namespace

namespace {

// A refresh that comes while a finished read's tables are still being shown is not lost:
// the next read follows, and no progress line is left ticking after it.
TEST(StatsTab, ARefreshWhileTheTablesAreShownReadsAgainAfterThem) {
    ThreeHourTab tab;
    auto& area = tab.area;
    const int& refreshed = tab.refreshed;
    const std::string& log = tab.log;
    ASSERT_TRUE(tab.until_tables_shown()) << "the read's tables were not shown a step at a time";
    area.refresh();
    // The first read's tables and its end shown, the next read is already under way (the
    // tab's own 30 s refresh would start one only much later).
    const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (refreshed < 1 && std::chrono::steady_clock::now() < later)
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    ASSERT_EQ(refreshed, 1);
    EXPECT_TRUE(area.busy);
    while (refreshed < 2 && std::chrono::steady_clock::now() < later)
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    EXPECT_EQ(refreshed, 2);
    ASSERT_TRUE(wait_idle(area));
    EXPECT_EQ(area.progress_timer, 0u);
    EXPECT_EQ(text_of(area.status_label).rfind("From " + log, 0), 0u) << text_of(area.status_label);
}

}  // namespace

namespace {

// Each repaint of a window: the rectangles it redrew.
using Repaints = std::vector<std::vector<cairo_rectangle_t>>;

gboolean note_repaint(GtkWidget*, cairo_t* cr, gpointer data) {
    cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr);
    std::vector<cairo_rectangle_t> rects;
    if (list->status == CAIRO_STATUS_SUCCESS)
        rects.assign(list->rectangles, list->rectangles + list->num_rectangles);
    cairo_rectangle_list_destroy(list);
    static_cast<Repaints*>(data)->push_back(std::move(rects));
    return FALSE;
}

// A refresh that changes some figures lays out and repaints them within the Stats page. Laid
// out again for a label, the notebook around the page repaints all of itself, its tabs and the
// whole page with them: one card after another, a busy week's read would repaint the window
// once a card.
TEST(StatsTab, ARefreshRepaintsTheFiguresItChangesWithinThePage) {
    const ThreeHourLog three;
    const std::string& log = three.log;
    const double now = three.now;
    stats_gui::StatsArea area;
    int refreshed = 0;
    point_at(area, log, refreshed);
    // As in the program's window: the page in a notebook, below its tab.
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1500, 900);
    GtkWidget* notebook = gtk_notebook_new();
    gtk_notebook_append_page(GTK_NOTEBOOK(notebook), area.build(), gtk_label_new("Stats"));
    gtk_container_add(GTK_CONTAINER(window), notebook);
    Repaints repaints;
    g_signal_connect(window, "draw", G_CALLBACK(note_repaint), &repaints);
    gtk_widget_show_all(window);
    // Whatever was queued before it has been laid out and drawn by the next repaint.
    auto next_repaint = [&] {
        const std::size_t before = repaints.size();
        gtk_widget_queue_draw(area.status_label);
        return pump_until([&] { return repaints.size() > before; }, 10);
    };
    // The read shown and the page placed: a repaint after which nothing is left to lay out.
    auto settled = [&] {
        for (int turn = 0; turn < 200; ++turn) {
            if (!pump_until([&] { return !area.busy && !area.steps_idle && !area.layout_idle; }, 60) ||
                !next_repaint())
                return false;
            if (!area.layout_idle) return true;
        }
        return false;
    };
    area.visible(true);
    ASSERT_TRUE(pump_until([&] { return refreshed == 1; }, 60));
    ASSERT_TRUE(settled());
    {
        std::ofstream out(log, std::ios::app | std::ios::binary);
        out << generated_log(now - 60, now - 30, 40);
    }
    const auto week = live_map::number(area.summary.decodes_week) + " spots";
    repaints.clear();
    area.refresh();
    ASSERT_TRUE(pump_until([&] { return refreshed == 2; }, 60));
    ASSERT_TRUE(settled());
    EXPECT_FALSE(holds(cells(area.now_grid), week));  // the figures did change

    int page_x = 0, page_y = 0;
    ASSERT_TRUE(gtk_widget_translate_coordinates(area.widget, window, 0, 0, &page_x, &page_y));
    const double page_area = double(gtk_widget_get_allocated_width(area.widget)) *
                             gtk_widget_get_allocated_height(area.widget);
    ASSERT_FALSE(repaints.empty());
    for (std::size_t r = 0; r < repaints.size(); ++r) {
        SCOPED_TRACE("repaint " + std::to_string(r));
        double painted = 0;
        for (const auto& rect : repaints[r]) {
            EXPECT_GE(rect.y, page_y) << "the tab row was repainted";
            painted += rect.width * rect.height;
        }
        EXPECT_LT(painted, page_area * 0.9) << "the whole page was repainted";
    }
    area.visible(false);
    gtk_widget_destroy(window);
}

}  // namespace

// The preload reads at the lowest priority; once the owner opens the tab while it runs, the
// rest is read at the window's own priority. One processor, shared with a busy loop, holds the
// lowered read back whatever the machine.
TEST(StatsTab, OpenedWhileThePreloadRunsTheRestIsReadAtTheWindowsPriority) {
    gtk_init(nullptr, nullptr);
    const int ours = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    if (ours >= 19) GTEST_SKIP() << "the test itself runs at the lowest priority";
    TempDir dir;
    const std::string log = (dir / "ALL.TXT").string();
    const double now = static_cast<double>(std::time(nullptr));
    write_file(log, generated_log(now - 6 * 86400, now, 300000));
    cpu_set_t allowed, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) {
            CPU_SET(c, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    std::atomic<bool> spinning{true};
    std::thread busy([&] {
        while (spinning.load(std::memory_order_relaxed)) {
        }
    });
    stats_gui::StatsArea area;
    int refreshed = 0;
    GtkWidget* window = open_tab(area, log, refreshed);
    area.preload();
    auto has = [](const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); };
    const bool lowered = pump_until([&] { return has(nice_of("stats-read"), 19) || !area.busy; }, 120);
    const bool preloading = area.busy;
    gtk_widget_show_all(window);
    area.visible(true);  // the owner opens the tab
    bool at_ours = false;
    const bool ended = pump_until(
        [&] {
            at_ours = at_ours || has(nice_of("stats-read"), ours);
            return !area.busy;
        },
        600);
    spinning = false;
    busy.join();
    sched_setaffinity(0, sizeof allowed, &allowed);
    EXPECT_TRUE(lowered && preloading) << "the preload was not seen reading at nice 19";
    EXPECT_TRUE(ended);
    EXPECT_TRUE(at_ours) << "no reading thread at the window's priority after the tab was opened";
    EXPECT_TRUE(pump_until([&] { return refreshed == 1; }, 60));
    gtk_widget_destroy(window);
}
