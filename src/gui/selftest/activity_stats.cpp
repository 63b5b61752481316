// Stage three of the activity scenario: the Stats tab rendering a ready-made summary and
// the engine lines of reporting and receiver health, its graph, band choice, heat map and
// card columns at three window sizes.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "engine/report/wspr_reporter.hpp"
#include "gui/selftest/activity_tests.hpp"
#include "gui/selftest/harness.hpp"
#include "gui/shell/app.hpp"
#include "gui/stats/model/heat.hpp"

namespace activity_look {
namespace {

using harness::require;

// Walks the widget tree depth-first and adds the text of each label with a line break after it, so
// a search cannot match across two labels. Mapping is not looked at, so labels that are not on
// screen count as well.
void collect_text(GtkWidget* w, std::string& out) {
    if (GTK_IS_LABEL(w)) {
        out += gtk_label_get_text(GTK_LABEL(w));
        out += "\n";
    }
    if (GTK_IS_CONTAINER(w))
        gtk_container_forall(
            GTK_CONTAINER(w),
            +[](GtkWidget* c, gpointer d) { collect_text(c, *static_cast<std::string*>(d)); },
            &out);
}

// Lists the drawing areas in tree order; check_graph takes the first one as the graph.
void find_areas(GtkWidget* w, std::vector<GtkWidget*>& out) {
    if (GTK_IS_DRAWING_AREA(w)) out.push_back(w);
    if (GTK_IS_CONTAINER(w))
        gtk_container_forall(
            GTK_CONTAINER(w),
            +[](GtkWidget* c, gpointer d) {
                find_areas(c, *static_cast<std::vector<GtkWidget*>*>(d));
            },
            &out);
}

// The call merely asks for the size. The window and its contents follow in the main loop, so
// callers that depend on the result also wait with settled.
void resize(App& app, int w, int h) {
    gtk_window_resize(GTK_WINDOW(app.window()), w, h);
    pause_loop();
}

// Runs the main loop until `holds` (at most 20 s); the layout follows a resize on idle turns.
bool settled(const std::function<bool()>& holds) {
    // The clock counts in microseconds. The condition runs once per turn and again for the return
    // value, so it must be fit to be called repeatedly.
    const gint64 end = g_get_monotonic_time() + 20000000;
    while (!holds() && g_get_monotonic_time() < end) {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(2000);
    }
    return holds();
}

// The first rule the cards break, or "".
std::string layout_fault(App& app, GtkWidget* page) {
    auto& st = app.stats();
    const int page_width = gtk_widget_get_allocated_width(page);
    struct Box {
        int x, y, w, h;
    };
    std::vector<Box> cards;
    for (GtkWidget* card : st.column_cards) {
        // An unmapped card has no placement worth judging, so it is left out.
        if (!gtk_widget_get_mapped(card)) continue;
        int x = 0, y = 0;
        gtk_widget_translate_coordinates(card, page, 0, 0, &x, &y);
        cards.push_back(
            {x, y, gtk_widget_get_allocated_width(card), gtk_widget_get_allocated_height(card)});
    }
    for (const auto& a : cards)
        if (a.x < 12 || a.x + a.w > page_width - 12) return "A Stats card runs past the page edge";
    for (const auto& a : cards)
        for (const auto& b : cards) {
            if (&a == &b) continue;
            // Cards with the same x share a column, and the lower one must start at least 12
            // pixels below the end of the upper one. A card at y = 10 of height 100 ends at 110;
            // one starting at 115 leaves 5 and is reported, as is a negative gap.
            if (a.x == b.x && b.y > a.y && b.y - (a.y + a.h) < 12) return "Stats cards overlap";
            if (a.y == b.y && b.x > a.x) {
                // Cards side by side must be a whole number of steps apart, a step being card
                // width plus 12, with 3 pixels of tolerance either way. At width 300 a step is
                // 312: a distance of 624 leaves 0 and passes, 311 passes as one short, and 320
                // leaves 8 and fails.
                const int step = (b.x - a.x) % (a.w + 12);
                if (step > 3 && step < a.w + 9) return "Stats columns are not one gap apart";
            }
        }
    return "";
}

// Waits for a sound placement, then the first rule still broken fails.
void check_layout(App& app, GtkWidget* page) {
    std::string fault;
    // `fault` is overwritten at each try, so after the wait it holds the verdict on the final
    // layout, empty if that is sound.
    settled([&] {
        fault = layout_fault(app, page);
        return fault.empty();
    });
    auto& st = app.stats();
    // Setting the variable prints each card's position, width and minimum and natural width,
    // before the check below can fail.
    if (std::getenv("MORLITH_WIDTHS")) {
        std::cerr << "Stats: window " << gtk_widget_get_allocated_width(app.window()) << " page "
                  << gtk_widget_get_allocated_width(page) << " columns " << st.columns.size();
        for (GtkWidget* card : st.column_cards) {
            int minimum = 0, natural = 0;
            gtk_widget_get_preferred_width(card, &minimum, &natural);
            int x = 0, y = 0;
            gtk_widget_translate_coordinates(card, page, 0, 0, &x, &y);
            std::cerr << " [" << x << "+" << gtk_widget_get_allocated_width(card) << " min "
                      << minimum << "/" << natural << "]";
        }
        std::cerr << "\n";
    }
    require(fault.empty(), fault);
}

// A day of activity on 20 m, with the farthest station `best` and the most heard `heard`.
stats::Summary sample_summary(double now, const std::string& best, const std::string& heard) {
    // The figures are fixed because stats_checks looks for their formatted form on the page: 1234
    // must appear as "1,234 spots" and 18505 as "18,505 km". Change both places together.
    stats::Summary s;
    s.now = now;
    s.earliest = now - 86400;
    s.decodes_hour = 1234;
    s.decodes_today = 23456;
    s.decodes_day = 0;
    s.decodes_week = 345678;
    s.stations_hour = 0;
    s.stations_today = 321;
    s.new_today = 0;
    s.squares_today = 0;
    s.has_countries = true;
    s.country_count = 42;
    s.busiest_count = 5;
    stats::BandRow band;
    band.name = "20m";
    band.colour = "#f2c40c";
    band.hour = 900;
    band.day = 9000;
    band.week = 90000;
    band.first = now - 3600;
    band.last = now;
    band.median_snr = -7;
    band.best_snr = -7;
    band.recent = 21;
    band.far_call = best;
    band.far_grid = "OF77";
    band.far_km = 18505;
    band.far_bearing = 275;
    band.active = true;
    s.bands.push_back(band);
    s.modes.push_back({"FT8", 800, 8000, 80000});
    s.heard_most.push_back({heard, 17});
    s.countries.push_back({"Japan", 9});
    s.continents = {"EU", "NA"};
    s.series_bands = {"20m"};
    s.series_colours = {"#f2c40c"};
    // One band with 168 hourly counts, a week of 24-hour days, each of them 3. check_heat_map
    // takes the number of blocks from this length and expects the 3 in its caption.
    s.series = {std::vector<std::uint32_t>(168, 3)};
    s.series_start = 0;
    return s;
}

// The graph's heading and pointer caption, and the heading once the graph is empty.
void check_graph(stats_gui::StatsArea& st, GtkWidget* page, double now) {
    // Three points at 10:00, 11:00 and 11:30 UTC, as `now` is noon. The highest, 1500, has to
    // become the peak, and the last, 250, the rate now.
    st.show_series({{now - 7200, 100, true}, {now - 3600, 1500, true}, {now - 1800, 250, true}});
    std::string heading = st.graph_heading();
    require(heading == "Peak: 1,500 /hr · 250 spots/hour now",
            "Stats graph heading does not show the peak and the rate now: " + heading);
    // On a graph 400 wide, x = 224 is nearest to the 11:00 point, so the caption must give that
    // point's time and count. The positions 10 and 395 tested next lie in the margins.
    std::string caption = st.pointer_caption(224, 400);
    require(caption == "11:00  1,500 /hr",
            "Stats graph pointer does not read the nearest point: " + caption);
    require(st.pointer_caption(10, 400).empty() && st.pointer_caption(395, 400).empty(),
            "Stats graph pointer reads outside the plot");

    std::vector<GtkWidget*> areas;
    find_areas(page, areas);
    require(!areas.empty(), "Stats tab has no graph");
    // A hand-made pointer move over the graph runs its handler and a redraw with the pointer in
    // place. No result is compared; the series is then emptied with the pointer still there. The
    // event holds its own window reference because freeing it releases one.
    GdkEvent* motion = gdk_event_new(GDK_MOTION_NOTIFY);
    if (GdkWindow* w = gtk_widget_get_window(areas.front()))
        motion->motion.window = GDK_WINDOW(g_object_ref(w));
    motion->motion.x = 200;
    motion->motion.y = 50;
    gboolean ignored = FALSE;
    g_signal_emit_by_name(areas.front(), "motion-notify-event", motion, &ignored);
    gdk_event_free(motion);
    pause_loop();
    st.show_series({});
    require(st.graph_heading() == " · Waiting for decodes",
            "Stats graph heading kept a peak with nothing shown");
}

// The band pulldown names the band in the graph's heading, and back to the total.
void check_band_choice(stats_gui::StatsArea& st) {
    require(st.band_combo != nullptr, "Stats tab has no band pulldown");
    // GTK returns false when no row has this id, so the call both makes the choice and proves that
    // the band is listed.
    require(gtk_combo_box_set_active_id(GTK_COMBO_BOX(st.band_combo), "20m"),
            "Stats band pulldown does not list 20m");
    pause_loop();
    GtkWidget* heading_label = st.heading_label;
    // Reads the label anew at each call, since its text changes with the choice. A missing label
    // gives an empty text and so fails the comparison instead of crashing.
    auto heading_text = [&] {
        return heading_label && GTK_IS_LABEL(heading_label)
                   ? std::string(gtk_label_get_text(GTK_LABEL(heading_label)))
                   : std::string();
    };
    require(heading_text() == "20M SPOTS PER HOUR",
            "Stats heading does not name the band: " + heading_text());
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(st.band_combo), "");
    pause_loop();
    require(heading_text() == "TOTAL SPOTS PER HOUR",
            "Stats heading did not go back to the total: " + heading_text());
}

// The heat map reads the hour and count of the block under the pointer, and nothing off the blocks.
void check_heat_map(const stats_gui::StatsArea& st) {
    const double cells =
        static_cast<double>(st.summary.series.empty() ? 0 : st.summary.series.front().size());
    // The blocks fill 336 pixels from x = 58. With 168 of them each is 2 wide, so 5.5 blocks in is
    // x = 69, the middle of the sixth.
    const double x = 58 + (336 / cells) * 5.5;
    char hour[8];
    // The sixth block starts five hours, or 18000 seconds, after the series. With a start of 0
    // that is 05 UTC, so the caption expected is "05-3".
    std::time_t start = static_cast<std::time_t>(st.summary.series_start + 18000);
    std::tm utc{};
    gmtime_r(&start, &utc);
    std::strftime(hour, sizeof hour, "%H", &utc);
    std::string block = stats::heat_caption(st.summary, x, 34, 400);
    require(block == std::string(hour) + "-3",
            "Stats heat map block does not read its hour and count: " + block);
    // The first point lies above the row of blocks, the second to the left of x = 58.
    require(stats::heat_caption(st.summary, x, 14, 400).empty() &&
                stats::heat_caption(st.summary, 20, 34, 400).empty(),
            "Stats heat map reads off the blocks");
}

// Four columns in a wide window, fewer in a narrow one, and cards placed soundly at each size.
void check_columns(App& app, GtkWidget* page) {
    auto& st = app.stats();
    // Starts narrow, so that the four columns asked for next come from a real change of width.
    resize(app, 820, 820);
    resize(app, 1920, 1080);
    require(settled([&] { return st.columns.size() == 4; }),
            "Stats tab does not use four columns in a wide window");
    check_layout(app, page);
    const std::size_t wide = st.columns.size();
    resize(app, 820, 820);
    require(settled([&] { return st.columns.size() < wide; }),
            "Stats tab kept its columns in a narrow window");
    check_layout(app, page);
    // The middle size has no fixed number of columns; only the placement rules are checked.
    resize(app, 1180, 820);
    check_layout(app, page);
}

}  // namespace

// Needs the main window up and the tab's widgets built. The summary and log lines go in first,
// then the page's text is read, and after that come the checks which change the graph, the band or
// the window size.
void stats_checks(App& app) {
    auto& st = app.stats();
    GtkNotebook* nb = GTK_NOTEBOOK(app.notebook());
    const int stats_page = support_gui::page_of(support_gui::Tab::stats);
    GtkWidget* page = gtk_notebook_get_nth_page(nb, stats_page);
    // Noon UTC, which makes the graph's middle point fall on 11:00 exactly.
    const double now = 1791633600;
    const std::string best = "JA1XYZ", heard = "VK2ABC", spotted = "K1ABC";
    stats::Summary s = sample_summary(now, best, heard);

    st.show(s);
    st.session_started();
    const std::string receiver = "RX-888 MKII · TEST";
    // These are worded as the engine writes them, because note_log gets its figures out of the
    // text: "sent 37 spots" has to come out as "37 in 1 uploads". The session is started before
    // them so that they count towards it.
    for (const std::string& line :
         {"FT8 261010_120000 14.074000 MHz: 3 spots; callsigns=" + spotted,
          std::string("Last hour: 2 interval(s) dropped for gaps, 1 restart(s) of all intervals, "
                      "deepest backlog 0.4 s"),
          std::string(
              "IQ discontinuity: discarded incomplete decoder intervals (resets=1, driver reset)"),
          std::string("PSK Reporter: sent 37 spots"), std::string(wsprnet_failure_line)})
        st.note_log(line, receiver);
    st.show(s);
    gtk_notebook_set_current_page(nb, stats_page);
    // Showing the tab reads the (empty) decode log once; the fixture goes back in after it.
    harness::wait_until([&] { return !st.busy; },
                        "The Stats tab's read of the decode log did not finish");
    pause_loop();
    // Puts the sample back over what the log read has shown; without this the text search would
    // run against an empty summary.
    st.show(s);
    pause_loop();

    std::string text;
    collect_text(page, text);
    for (const std::string& want :
         {std::string("1,234 spots"), std::string("345,678 spots"), std::string("20m"),
          std::string("90,000"), best, std::string("18,505 km"), std::string("275° W"),
          std::string("-7 dB"), std::string("FT8"), heard, std::string("Japan"), std::string("42"),
          std::string("2 · EU NA"), receiver, std::string("2 last hour · 2 this session"),
          std::string("1 · 1"), std::string("37 in 1 uploads")})
        require(text.find(want) != std::string::npos, "Stats tab does not show " + want);

    check_graph(st, page, now);
    check_band_choice(st);
    check_heat_map(st);
    check_columns(app, page);
    // Leaves the Live FT8 tab open in a large window, whatever size check_columns ended with.
    app.show(support_gui::Tab::live_ft8);
    resize(app, 1920, 1080);
}

}  // namespace activity_look
