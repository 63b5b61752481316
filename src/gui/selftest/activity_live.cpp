// The activity scenario's Live dashboard stages: where the totals and the display gear sit,
// the receiver cards and their columns beside the band graphs, results that arrive while
// the Logs tab is hidden, the graph choices and their refresh cadence, and a burst of
// decode summaries.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/modes.hpp"
#include "gui/selftest/activity_tests.hpp"
#include "gui/selftest/harness.hpp"
#include "gui/shell/app.hpp"

namespace activity_look {

namespace {

using harness::require;
using telemetry_gui::LiveArea;

// Seconds since the epoch, the scale the activity history is recorded in. Deadlines and
// graph_computed_at use the monotonic clock in microseconds instead, so the two must not be mixed.
double wall_now() {
    return static_cast<double>(g_get_real_time()) / 1e6;
}

std::string label_text(GtkWidget* label) {
    // A missing label reads as empty text, so a comparison with the expected text fails with its
    // own message instead of crashing.
    return label ? gtk_label_get_text(GTK_LABEL(label)) : "";
}

// Some toolkit changes (a popover closing) finish after an animation: the pause first, then
// a bounded wait, so a busy machine does not fail a change that does happen.
bool settles(const std::function<bool()>& condition) {
    pause_loop();
    // Five seconds in microseconds. The condition is evaluated once more after the loop, so a
    // change made by the last pass still counts; it may run many times and should have no side
    // effects.
    const gint64 end = g_get_monotonic_time() + 5000000;
    while (!condition() && g_get_monotonic_time() < end) settle_events();
    return condition();
}

void resize(App& app, int width, int height) {
    // This is a request: the toolkit keeps the window at least as wide as its content's minimum,
    // which is what window_width_check looks for.
    gtk_window_resize(GTK_WINDOW(app.window()), width, height);
    pause_loop();
}

// The one verdict of the whole run: window_width_check writes it and width_failure reads it. It
// lives in a function so that both share a single string.
std::string& width_verdict() {
    static std::string verdict;
    return verdict;
}

int minimum_width(GtkWidget* widget) {
    // The minimum is what can hold a window wide; the natural width is asked for along with it and
    // dropped.
    int minimum = 0, natural = 0;
    gtk_widget_get_preferred_width(widget, &minimum, &natural);
    return minimum;
}

// The window made 1120 px wide must be narrower than 1121 px. When the Live page itself
// holds it wider, that fails at once with `message`; when other parts of the window do,
// the verdict names them and waits for the end of the scenario, so the later checks still run.
void window_width_check(App& app, const std::string& message) {
    const int width = gtk_widget_get_allocated_width(app.window());
    if (width < 1121) return;
    GtkNotebook* nb = GTK_NOTEBOOK(app.notebook());
    // Room for a page: the window less its border and the notebook's frame.
    const int room = 1120 - (width - gtk_widget_get_allocated_width(gtk_notebook_get_nth_page(
                                         nb, gtk_notebook_get_current_page(nb))));
    // This stands before the early return below, so the Live page is tested on each call that
    // finds the window too wide, even after a verdict has been stored.
    require(minimum_width(app.live().pages[0]) <= room, message);
    // The first verdict is kept; a later call does not overwrite it.
    if (!width_verdict().empty()) return;
    std::vector<std::string> holders;
    // The tab bar needs the totals at its end plus the titles of all pages side by side. A
    // scrollable bar can shrink below that sum, so it is not counted as a holder.
    int tabs = minimum_width(gtk_notebook_get_action_widget(nb, GTK_PACK_END));
    for (int i = 0; i < gtk_notebook_get_n_pages(nb); ++i)
        tabs += minimum_width(gtk_notebook_get_tab_label(nb, gtk_notebook_get_nth_page(nb, i)));
    if (!gtk_notebook_get_scrollable(nb) && tabs > room) holders.push_back("the tab bar");
    for (int i = 0; i < gtk_notebook_get_n_pages(nb); ++i) {
        GtkWidget* child = gtk_notebook_get_nth_page(nb, i);
        if (minimum_width(child) <= room) continue;
        // The name comes from the menu label if one is set, else from a tab title that is a plain
        // label, else from the page number, since a tab title may be a box with more widgets in
        // it.
        const gchar* title = gtk_notebook_get_menu_label_text(nb, child);
        GtkWidget* tab = gtk_notebook_get_tab_label(nb, child);
        if (!title && GTK_IS_LABEL(tab)) title = gtk_label_get_text(GTK_LABEL(tab));
        holders.push_back(std::string("the ") + (title ? title : "page " + std::to_string(i)) +
                          " page");
    }
    std::string names;
    // Joins the names as in a sentence: three holders read "a, b and c", two read "a and b".
    for (std::size_t i = 0; i < holders.size(); ++i)
        names += (i == 0 ? "" : i + 1 == holders.size() ? " and " : ", ") + holders[i];
    width_verdict() =
        "The window stays " + std::to_string(width) + " px wide when made 1120 px wide: " +
        (names.empty() ? std::string("something outside the Live pages") : names) +
        (holders.size() == 1 ? " needs" : " need") +
        " more room (the Live cards do not). A normal window of 1120 px is not part of this "
        "version of Morlith yet.";
}

}  // namespace

namespace {

// Every graph, under a receiver card or not, is as wide as the column it was laid out to
// and ends inside the visible width; every card in the cards grid sits above a graph of
// the same width, 12 px from its neighbour. The first rule broken, or "".
std::string graph_columns_fault(App& app) {
    LiveArea& live = app.live();
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(live.activity_scroll));
    const int visible = gtk_widget_get_allocated_width(view);
    // Positions are measured from the scrolled view, so cards and graphs, which sit in different
    // grids, can be compared directly.
    auto x_of = [view](GtkWidget* w) {
        int x = 0, y = 0;
        gtk_widget_translate_coordinates(w, view, 0, 0, &x, &y);
        return x;
    };
    std::string failure;
    // With the graphs hidden there is nothing to measure here and the list stays null; the cards
    // below are still compared with the graph grid.
    GList* graphs = gtk_widget_get_visible(live.activity_grid)
                        ? gtk_container_get_children(GTK_CONTAINER(live.activity_grid))
                        : nullptr;
    for (GList* it = graphs; it && failure.empty(); it = it->next) {
        GtkWidget* graph = GTK_WIDGET(it->data);
        // The width request is the column width the layout chose, while the allocation is what the
        // graph really got. A wider allocation means something stretched it.
        int column = 0;
        gtk_widget_get_size_request(graph, &column, nullptr);
        const int width = gtk_widget_get_allocated_width(graph);
        if (width > column)
            failure = "A graph card is wider than its column";
        else if (x_of(graph) + width + 16 > visible)
            failure = "A graph extends past the visible width";
    }
    // This frees the list alone; the widgets belong to the grid. The loops stop on a failure
    // instead of returning, so that the list is freed on each way out.
    g_list_free(graphs);
    if (!failure.empty()) return failure;
    GList* cards = gtk_container_get_children(GTK_CONTAINER(live.channel_grid));
    for (GList* it = cards; it && failure.empty(); it = it->next) {
        GtkWidget* card = GTK_WIDGET(it->data);
        int c = 0, r = 0;
        gtk_container_child_get(GTK_CONTAINER(live.channel_grid), card, "left-attach", &c,
                                "top-attach", &r, nullptr);
        // Row 0 stands for the whole column, since all cells of a grid column share their left
        // edge and width.
        GtkWidget* graph = gtk_grid_get_child_at(GTK_GRID(live.activity_grid), c, 0);
        if (!graph) {
            failure = "Receiver column has no matching graph column";
            break;
        }
        const int card_x = x_of(card);
        if (gtk_widget_get_allocated_width(card) != gtk_widget_get_allocated_width(graph)) {
            failure = "SDR and graph card widths differ";
        } else if (card_x != x_of(graph)) {
            failure = "SDR and graph columns are not aligned";
        } else if (c > 0) {
            // The gap runs from the right edge of the left card to this card's left edge: a card
            // at 16 that is 530 wide puts the next one at 558. A column without a left neighbour
            // fails as well.
            GtkWidget* left = gtk_grid_get_child_at(GTK_GRID(live.channel_grid), c - 1, r);
            if (!left || card_x - (x_of(left) + gtk_widget_get_allocated_width(left)) != 12)
                failure = "SDR card spacing exceeds the graph gutter";
        }
    }
    g_list_free(cards);
    return failure;
}

}  // namespace

// The columns follow a resize over a layout pass or two, later on a busy machine: the rules
// must hold once the layout has settled.
void check_graph_columns(App& app) {
    std::string failure = graph_columns_fault(app);
    // Up to twenty seconds, measuring again after each pass and stopping at the first clean
    // result. A fault that lasts is reported in the words of the last measurement.
    for (const gint64 end = g_get_monotonic_time() + 20'000'000;
         !failure.empty() && g_get_monotonic_time() < end; failure = graph_columns_fault(app)) {
        // The iteration does not block, so the deadline is still reached when no events come in;
        // the short sleep keeps the wait from spinning.
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(2000);
    }
    require(failure.empty(), failure);
}

namespace {

bool inside(GtkWidget* widget, GtkWidget* container) {
    // A widget counts as inside itself, and a null on either side gives false, so a control that
    // was not created fails the check that uses it.
    return widget && container &&
           (widget == container || gtk_widget_is_ancestor(widget, container));
}

std::string utc_stamp(double t) {
    // The fraction of a second is cut off and the time is given in UTC: 0 becomes 700101_000000.
    const std::time_t s = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&s, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%y%m%d_%H%M%S", &tm);
    return text;
}

// Adds up all mode families, so growth or loss in any one of them changes the number.
std::size_t history_size(const LiveArea& live) {
    std::size_t n = 0;
    for (const auto& h : live.activity) n += h.size();
    return n;
}

// A reference into the dashboard's own data, so a record made through it is what the next graph
// refresh reads.
launcher::ActivityHistory& ft8_history(App& app) {
    return app.live().activity[0];
}

std::string active_id(GtkWidget* combo) {
    // GTK returns null when no entry is selected, and a std::string cannot be built from null.
    const gchar* id = gtk_combo_box_get_active_id(GTK_COMBO_BOX(combo));
    return id ? id : "";
}

void set_toggle(GtkWidget* toggle, bool on) {
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(toggle), on);
}

bool same_points(const std::vector<launcher::RatePoint>& a,
                 const std::vector<launcher::RatePoint>& b) {
    if (a.size() != b.size()) return false;
    // Exact comparison is intended: an untouched snapshot has identical values, while a recomputed
    // one may differ slightly. A point without a rate is a gap and does not equal a rate of 0.
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].time != b[i].time || a[i].rate.has_value() != b[i].rate.has_value()) return false;
        if (a[i].rate && *a[i].rate != *b[i].rate) return false;
    }
    return true;
}

int notebook_page(App& app, GtkWidget* child) {
    // A widget that is not a page gives -1, which gtk_notebook_set_current_page takes as the last
    // page.
    return gtk_notebook_page_num(GTK_NOTEBOOK(app.notebook()), child);
}

}  // namespace

std::size_t dashboard_checks(App& app, const launcher::SessionProfile& fixture) {
    // Expects the fixture's three receivers and six bands on screen. It changes the window size
    // and the session, puts the fixture back, and returns the history size taken before the
    // four-band session, the kind of baseline incoming_checks takes as h0.
    LiveArea& live = app.live();
    GtkNotebook* nb = GTK_NOTEBOOK(app.notebook());
    // The Live page must be the current one, because widgets on other pages are not mapped and
    // have no settled sizes.
    gtk_notebook_set_current_page(nb, notebook_page(app, live.pages[0]));
    pause_loop();

    // The tab bar and the gear.
    GtkWidget* totals = live.metric_label;
    require(gtk_widget_get_parent(totals) == gtk_notebook_get_action_widget(nb, GTK_PACK_END) &&
                gtk_widget_get_visible(totals),
            "Spot/decode totals are not at the right end of the tab bar");
    GtkWidget* title = gtk_notebook_get_tab_label(nb, live.pages[0]);
    // The bar is as high as its highest part, so a title at least as high as the totals shows that
    // the totals did not raise it.
    require(gtk_widget_get_allocated_height(title) >= gtk_widget_get_allocated_height(totals),
            "Totals expanded the tab bar vertically");
    const auto& gear = live.family_gear[0];
    require(inside(gear.button, title), "Display gear is not in the Live FT8 tab title");
    for (GtkWidget* control : {gear.show_graphs, gear.view, gear.smoothing, gear.historical})
        require(inside(control, gear.popover),
                "Activity display control is outside the gear popover");
    require(gear.button != live.family_gear[1].button &&
                gear.button != live.family_gear[2].button &&
                gear.popover != live.family_gear[1].popover,
            "Live tabs share a single display gear");
    // Opening and closing go through the toggle button, as a user would do it, and each is waited
    // for, since the popover may be animated.
    require(!gtk_widget_get_visible(gear.popover), "Display popover opened without a request");
    set_toggle(gear.button, true);
    require(settles([&] { return gtk_widget_get_mapped(gear.popover); }),
            "Display gear did not open its controls");
    set_toggle(gear.button, false);
    require(settles([&] { return !gtk_widget_get_visible(gear.popover); }),
            "Display popover did not close");
    require(gtk_widget_get_margin_end(gtk_widget_get_parent(live.activity_grid)) > 15,
            "Dashboard has no clearance from the scrollbar");

    // One card per receiver; folding hides only its rows and outlives a rebuild.
    require(live.receiver_counters.size() == 3, "Activity did not group counters by SDR");
    // A copy of the key, since show_channels rebuilds the cards below. The lambda looks the card
    // up at each use for the same reason: a reference kept from before could point to a card that
    // is gone.
    const std::string first = live.receiver_counters.begin()->first;
    auto card = [&]() -> LiveArea::ReceiverCounters& { return live.receiver_counters.at(first); };
    require(gtk_widget_get_mapped(card().body), "Receiver card started folded");
    gtk_button_clicked(GTK_BUTTON(card().fold));
    settle_events();
    require(!gtk_widget_get_visible(card().body) && gtk_widget_get_visible(card().summary) &&
                gtk_widget_get_mapped(card().summary),
            "Folding did not hide the channel rows only");
    // The channels are passed as a copy, so the argument stays apart from live.activity_channels
    // while the cards are rebuilt. Asking for the same channels again leaves the fold state as the
    // one thing under test.
    live.show_channels(std::vector<telemetry::ChannelKey>(live.activity_channels), false);
    require(live.receiver_counters.count(first) && !gtk_widget_get_visible(card().body),
            "Rebuilding the cards unfolded a folded receiver");
    gtk_button_clicked(GTK_BUTTON(card().fold));
    require(gtk_widget_get_visible(card().body), "Unfolding did not restore the channel rows");
    pause_loop();
    require(live.plots.size() == 6, "Activity did not create one plot per band");
    GList* children = gtk_container_get_children(GTK_CONTAINER(live.channel_grid));
    // Each card must stay under 650 px, so that spare width is not spent on pushing the counters
    // away from their frequencies.
    bool narrow = true;
    for (GList* it = children; it; it = it->next)
        narrow = narrow && gtk_widget_get_allocated_width(GTK_WIDGET(it->data)) < 650;
    g_list_free(children);
    require(narrow, "Wide window stretched counters away from frequency rows");

    // The columns at four window sizes.
    check_graph_columns(app);
    // The first size is the one the window already had. The 1120 px step also tests whether the
    // window can shrink that far, and the last size stays in force for the height check of the
    // four-band session.
    resize(app, 1120, 820);
    check_graph_columns(app);
    window_width_check(app, "Activity columns prevented the window from shrinking");
    resize(app, 820, 820);
    check_graph_columns(app);
    resize(app, 1920, 1080);
    check_graph_columns(app);

    // A receiver with four bands and two rows of graphs fits the page.
    const std::size_t h0 = history_size(live);
    // Four bands go to the first receiver and two to the second, and the third receiver is
    // dropped, so that one card grows tall above two rows of graphs.
    launcher::SessionProfile four = fixture;
    four.values["bands"] = "80,60,40,30,20,17";
    for (const char* band : {"80", "60", "40", "30"}) four.assignments[band] = "RSP1_TEST";
    for (const char* band : {"20", "17"}) four.assignments[band] = "RSP2_TEST";
    four.receivers.resize(2);
    app.pages().apply_session(four);
    pause_loop();
    const auto rsp1 = live.receiver_counters.find("RSP1 · RSP1_TEST");
    // Eight channels on four bands make two per band; fewer would mean that some were planned on
    // the other receiver.
    require(rsp1 != live.receiver_counters.end() && rsp1->second.channels.size() == 8,
            "Four-band fixture did not stay on one SDR");
    GtkAdjustment* v =
        gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(live.activity_scroll));
    // Content no higher than the visible part needs no scrolling; one pixel is allowed for
    // rounding.
    require(gtk_adjustment_get_upper(v) <= gtk_adjustment_get_page_size(v) + 1,
            "Four-band SDR and two graph rows still require scrolling");
    check_graph_columns(app);
    // Later checks count on the fixture's channels, so it is put back before returning.
    app.pages().apply_session(fixture);
    pause_loop();
    return h0;
}

void incoming_checks(App& app, std::size_t h0) {
    // Feeds one day of history and one decode summary per channel while the Logs tab is not shown,
    // then checks the counters, the totals and the graphs.
    LiveArea& live = app.live();
    const auto plan = launcher::plan_receivers(app.pages().area().session());
    const double now = wall_now();
    for (const auto& launch : plan)
        for (const auto& channel : launch.options.decoder_channels) {
            const std::string mode = digital_mode_name(channel.mode);
            const auto key = telemetry::make_channel_key(mode, channel.dial);
            const std::string text = key.first + ":" + key.second;
            auto& history = live.activity[telemetry::mode_family(mode)];
            // The time works out as now minus 60 * m seconds: m = 1440 is a day ago and m = 1 is a
            // minute ago, so the records go in oldest first.
            for (int m = 1440; m >= 1; --m) {
                // The first part runs from 0 to 10 and the sine part from 0 to 30, so a count is
                // between 0 and 40. The dial shifts the sine, which gives each band a curve of its
                // own.
                const double count =
                    (m % 11) + (std::sin(channel.dial / 1e6 + m / 115.0) * 0.5 + 0.5) * 30;
                history.record(now, now - (86400 - 60.0 * (1440 - m)), 15, text, channel.dial,
                               static_cast<std::uint64_t>(count));
            }
            // This takes the path of real program output, through the log text and its parser. The
            // stamp is 30 seconds old, so the spots fall inside the window the rate is taken over.
            app.logs().append(mode + " " + utc_stamp(now - 30) + " " + key.second +
                                  " MHz: 12 spots; callsigns=K1ABC,W1AW",
                              true, telemetry::launch_label(launch));
        }
    // The fixture has 12 channels: 12 summaries of 12 spots make 144 spots and 12 periods.
    require(live.spot_total == 144 && live.periods == 12 && history_size(live) > h0,
            "Hidden log stopped counters/history ingestion");
    // Brings the counts to the labels now, as the next line reads the text without another turn of
    // the main loop. The rate covers five minutes, so 144 spots make 144 * 12 = 1728 an hour.
    live.flush_counts();
    require(label_text(live.metric_label) == "144 spots  /  1728 spots/hr  /  PSKR24: 0",
            "Tab-bar totals/rate did not update with incoming spots");
    // true refreshes at once; with false the smoothing interval is respected, which graph_checks
    // relies on.
    live.refresh_graphs(true);
    pause_loop();
    check_graph_columns(app);
    // The totals belong to the tab bar, not to a page, so they must stay mapped on a tab outside
    // the Live pages.
    app.show(support_gui::Tab::modes);
    pause_loop();
    require(gtk_widget_get_mapped(live.metric_label),
            "Totals disappeared when switching to configuration");
}

void graph_checks(App& app, const launcher::SessionProfile& fixture) {
    // Needs the history and counters that incoming_checks put in. It goes through the display
    // choices, the refresh cadence and the historical bands, and leaves the fixture session in
    // place with the counters reset.
    LiveArea& live = app.live();
    app.show(support_gui::Tab::live_ft8);
    pause_loop();
    for (const auto& [name, card] : live.receiver_counters)
        require(label_text(card.summary).find("0 spots") == std::string::npos,
                "Receiver card total did not update");

    // Looked up at each call, so it follows the Live tab that is current.
    auto gear = [&]() -> const LiveArea::Gear& { return live.family_gear[live.family]; };
    for (unsigned hours : {6u, 1u, 24u}) {
        gtk_combo_box_set_active_id(GTK_COMBO_BOX(gear().view), std::to_string(hours).c_str());
        pause_loop();
        require(live.graph_hours() == hours, "History range did not change");
    }
    // Each pass takes the published graph as a snapshot, adds one observation and shows that the
    // graph stays the same until the interval is over and changes after it.
    for (unsigned smoothing : {3u, 1u, 5u}) {
        const std::string text = std::to_string(smoothing);
        gtk_combo_box_set_active_id(GTK_COMBO_BOX(gear().smoothing), text.c_str());
        pause_loop();
        require(live.graph_smoothing() == smoothing, "Smoothing did not change");
        require(live.plots.count("20m"),
                "A graph with decodes does not show its peak after the band");
        // Looked up anew each time, so that the checks after a refresh read the plot that is in
        // the map by then.
        auto plot = [&]() -> const LiveArea::Plot& { return live.plots.at("20m"); };
        const auto points = plot().points;
        const std::string title = label_text(plot().status);
        const std::int64_t t0 = live.graph_computed_at;
        const double v0 = live.graph_time;
        require(label_text(plot().peak).starts_with("Peak: "),
                "A graph with decodes does not show its peak after the band");
        const double now = wall_now();
        // The observation must be accepted, or an unchanged graph would prove nothing. Its name
        // carries the smoothing value, so the three passes do not repeat one another.
        require(ft8_history(app).record(now, now - 15, 7.5, "refresh-test-" + text, 14074000, 1234),
                "Refresh test observation was rejected");
        live.refresh_graphs(false);
        // A redraw is forced too: drawing must use the published points and not compute new ones.
        gtk_widget_queue_draw(plot().area);
        pause_loop();
        require(live.graph_computed_at == t0 && live.graph_time == v0,
                "Incoming results refreshed graphs before the smoothing interval");
        require(live.plots.count("20m") && label_text(plot().status) == title &&
                    same_points(plot().points, points),
                "Window redraw changed the published graph snapshot");
        const std::int64_t interval = static_cast<std::int64_t>(live.graph_smoothing()) * 60000000;
        // Instead of waiting for minutes, the stamp is moved back. With a smoothing of 3 the
        // interval is 180,000,000 microseconds, and this leaves five seconds of it, so the refresh
        // must still be refused.
        live.graph_computed_at = g_get_monotonic_time() - interval + 5000000;
        live.refresh_graphs(false);
        require(live.graph_time == v0,
                "Graph refreshed before the full smoothing interval elapsed");
        // Now the whole interval has passed. The refresh has to come from the timer, as nothing
        // calls refresh_graphs here, and settles runs the main loop until it does.
        live.graph_computed_at = g_get_monotonic_time() - interval;
        live.schedule_graph_refresh(1000);
        require(settles([&] { return live.graph_computed_at > t0 && live.graph_time > v0; }),
                "Graph did not refresh after the smoothing interval");
        // A refresh that did not arm the timer again would be the last one to come by itself.
        require(live.graph_timer != 0, "Graph timer did not schedule the next smoothing interval");
        // The changed status text shows that the observation recorded during the wait was kept and
        // reached the graph.
        require(live.plots.count("20m") && label_text(plot().status) != title,
                "Scheduled refresh missed accumulated observations");
    }

    set_toggle(gear().show_graphs, false);
    pause_loop();
    require(!gtk_widget_get_visible(live.activity_grid), "Show graphs did not hide plots");
    set_toggle(gear().show_graphs, true);
    // Both choices are set before one pause, so the check also shows that setting the second did
    // not undo the first.
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(gear().view), "6");
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(gear().smoothing), "3");
    pause_loop();
    require(active_id(gear().view) == "6" && active_id(gear().smoothing) == "3",
            "History range did not change");

    const double now = wall_now();
    // A band no receiver is tuned to: 50 MHz appears as the 6m plot and is known from history
    // alone.
    ft8_history(app).record(now, now - 30, 15, "historical-only", 50000000, 12);
    live.refresh_graphs(true);
    require(live.plots.count("6m") > 0, "Historical band absent");
    // One receiver on 20 m is left, so the 6m plot must now outlive a change of session as well as
    // having no receiver.
    launcher::SessionProfile untuned = app.pages().area().session();
    untuned.values["bands"] = "20";
    untuned.receivers.resize(1);
    app.pages().apply_session(untuned);
    require(live.plots.count("6m") > 0, "Untuning erased historical graph");
    // The plot must go and come back with the filter at once; no pause stands between the toggle
    // and the check.
    set_toggle(gear().historical, false);
    require(live.plots.count("6m") == 0, "Historical-band filter did not hide untuned band");
    set_toggle(gear().historical, true);
    app.pages().apply_session(fixture);

    pause_loop();
    check_graph_columns(app);
    const std::size_t before = history_size(live);
    // A reset clears the session for a new reception, but the history spans sessions and must keep
    // its size.
    live.reset();
    require(history_size(live) == before, "New reception erased the rolling graph history");
}

void screen_checks(App& app) {
    // Fills the counters with large numbers, so the cards are near their widest for the layout
    // check, the optional screenshot and the final width check.
    LiveArea& live = app.live();
    std::uint64_t spots = 0, decodes = 0;
    for (const auto& [key, labels] : live.counter_labels) {
        // operator[] adds an entry for a channel that has not counted yet, so each row on screen
        // gets numbers.
        auto& counts = live.counts[key];
        counts.spot_count = 1200;
        counts.decode_count = 240;
        counts.listed = true;
        counts.callsigns.insert({"K1ABC", "W1AW"});
        // The sums are kept beside the rows so that the totals agree with them: 12 channels give
        // 14400 spots and 2880 periods.
        spots += 1200;
        decodes += 240;
    }
    // The totals through the session counter, which the tab bar and later counts read;
    // a period long past, so the rate stays that of the last five minutes.
    live.counter.reset();
    live.counter.count(0, spots);
    live.spot_total = live.counter.total();
    live.periods = decodes;
    live.refresh(wall_now());
    pause_loop();
    check_graph_columns(app);
    // The picture is taken only when the variable is set, and its value is the path of the PNG
    // file.
    if (const char* path = std::getenv("TELLOMAR_GUI_TEST_SCREENSHOT")) {
        GdkWindow* window = gtk_widget_get_window(app.window());
        // A window that is not realized has no GdkWindow; the null picture then fails the check
        // below.
        GdkPixbuf* picture =
            window ? gdk_pixbuf_get_from_window(window, 0, 0,
                                                gtk_widget_get_allocated_width(app.window()),
                                                gtk_widget_get_allocated_height(app.window()))
                   : nullptr;
        require(picture != nullptr, "Activity screenshot capture failed");
        GError* error = nullptr;
        const bool saved = gdk_pixbuf_save(picture, path, "png", &error, nullptr);
        // Released before the result is examined, since both failure ways below leave the function
        // by throwing.
        g_object_unref(picture);
        if (error) {
            // The text belongs to the GError, so it is copied before the error is freed.
            const std::string message = error->message;
            g_error_free(error);
            throw std::runtime_error(message);
        }
        require(saved, "Activity screenshot save failed");
    }
    gtk_notebook_set_current_page(GTK_NOTEBOOK(app.notebook()),
                                  notebook_page(app, app.logs().page()));
    pause_loop();
    require(gtk_widget_get_mapped(app.logs().decodes_view()) &&
                gtk_widget_get_mapped(app.logs().program_view()),
            "Logs tab did not show the decode and program panes");
    // The width is tested again with the large counts on the cards; the borders are measured
    // around the Logs page, which is now the current one.
    resize(app, 1120, 820);
    window_width_check(app, "Activity cards forced the normal window wider");
    // Shows the cards for the plan of the current session again, so the channels on screen match
    // it afterwards.
    app.pages().show_plan(launcher::plan_receivers(app.pages().area().session()));
    pause_loop();
}

std::string width_failure() {
    // Empty as long as no width check stored a verdict. It does not throw, so the caller decides
    // when a stored verdict fails the run.
    return width_verdict();
}

void burst_checks(App& app) {
    LiveArea& live = app.live();
    // The keys are copied first, so the loops below do not walk a dashboard map while log lines
    // are changing the counts.
    std::vector<LiveArea::CountKey> rows;
    for (const auto& [key, labels] : live.counter_labels) rows.push_back(key);
    require(!rows.empty(), "Burst test has no channels on screen");
    std::vector<std::uint64_t> before;
    for (const auto& key : rows) {
        // find instead of operator[], so that reading the baseline does not create a counter that
        // was not there.
        auto it = live.counts.find(key);
        before.push_back(it == live.counts.end() ? 0 : it->second.decode_count);
    }
    const std::uint64_t s0 = live.spot_total;
    const auto started = std::chrono::steady_clock::now();
    for (int r = 0; r < 20; ++r) {
        char stamp[16];
        // The round number becomes the minute, 00 to 19, so each summary of a channel has its own
        // period. The stamp has 13 characters, which fit the buffer with the terminator.
        std::snprintf(stamp, sizeof stamp, "261013_18%02d00", r);
        const std::string result =
            r % 5 == 0 ? "2 spots; callsigns=K1ABC,W1AW" : "0 spots; callsigns=";
        for (const auto& [label, channel] : rows)
            app.logs().append(
                channel.first + " " + stamp + " " + channel.second + " MHz: " + result, true,
                label);
    }
    // Runs what the burst has queued until nothing is pending, so the measured time includes that
    // work. The pause comes after the clock is read and is not part of it.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    const double elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    pause_loop();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto it = live.counts.find(rows[i]);
        const std::uint64_t decodes = it == live.counts.end() ? 0 : it->second.decode_count;
        auto shown = live.counter_labels.find(rows[i]);
        // Three things must agree: the row is still on screen, its label shows the stored count,
        // and that count grew by one for each of the 20 summaries.
        require(shown != live.counter_labels.end() &&
                    label_text(shown->second.decodes) == std::to_string(decodes) &&
                    decodes == before[i] + 20,
                "A burst left a channel's counters wrong on screen");
    }
    // With 12 channels this is 96 more spots than before the burst.
    require(live.spot_total == s0 + 8 * rows.size(), "A burst lost spots");
    // The time is reported and not tested, as it depends on the machine.
    std::printf("Decode burst: %zu summaries over %zu channels ingested in %.1f ms\n",
                rows.size() * 20, rows.size(), elapsed);
    std::fflush(stdout);
}

}  // namespace activity_look
