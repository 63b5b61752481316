/*
 * Builds and runs the live view of decode activity for three mode families: cards with spot and
 * decode counters per receiver, and spot-rate graphs per band. One scrolled box is shared by the
 * three family pages and moved to the page on show. Each decode result enters through count_line,
 * which updates the totals and the per-family history, then redraws at once or through a short
 * timer that gathers bursts. Cards and graphs are rebuilt when their set of channels or bands
 * changes; otherwise their labels and points are updated in place. Database reads run on detached
 * threads and hand their results back through idle callbacks. build() must run before cards or
 * graphs can appear.
 */
#include "gui/telemetry/live_area.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <thread>

#include "engine/core/modes.hpp"
#include "engine/history/history_store.hpp"
#include "gtk_shared/ui_scale.hpp"
#include "gui/planner/profile.hpp"
#include "gui/support/choices.hpp"
#include "gui/support/label_text.hpp"
#include "gui/support/page_style.hpp"
#include "gui/telemetry/model/graphs.hpp"

namespace telemetry_gui {

namespace {

// Indexed by family number: 0 is FT8, 1 JS8, 2 WSPR, the same order as page_names, pages and
// family_gear. These strings are also group names in the settings file, so renaming one loses the
// choices saved under it.
const char* const family_groups[3] = {"Activity-FT8", "Activity-JS8", "Activity-WSPR"};
const char* const page_names[3] = {"Live FT8", "Live JS8", "Live WSPR"};

// Microseconds since the Unix epoch turned into seconds with a fraction. Decode times and graph
// axes use this clock; the spacing of graph recomputations uses the monotonic one, which a clock
// change does not move.
double wall_now() {
    return static_cast<double>(g_get_real_time()) / 1e6;
}

GtkWidget* label(const std::string& text, const char* style, bool wrap = true, float x = 0) {
    GtkWidget* l = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(l), x);
    gtk_label_set_line_wrap(GTK_LABEL(l), wrap);
    if (style) gtk_style_context_add_class(gtk_widget_get_style_context(l), style);
    return l;
}

// The first row starts selected, so a combo has a valid id even before a saved choice is applied
// to it.
GtkWidget* id_combo(const std::vector<std::pair<const char*, const char*>>& rows) {
    GtkWidget* c = gtk_combo_box_text_new();
    for (const auto& [id, text] : rows) gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(c), id, text);
    gtk_combo_box_set_active(GTK_COMBO_BOX(c), 0);
    return c;
}

// A missing combo or one with no selection gives an empty string, which graph_hours and
// graph_smoothing turn into their defaults.
std::string combo_id(GtkWidget* c) {
    const gchar* id = c ? gtk_combo_box_get_active_id(GTK_COMBO_BOX(c)) : nullptr;
    return id ? id : "";
}

bool active(GtkWidget* check) {
    return check && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(check));
}

// The period of a mode's decodes in seconds; a mode the engine does not know counts as FT8's.
double mode_period(const std::string& mode) {
    const std::optional<DigitalMode> known = digital_mode_named(mode);
    return period_seconds(known ? *known : DigitalMode::FT8);
}

// The grids themselves stay out of show_all (their visibility follows what they hold).
void show_children(GtkWidget* grid) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(grid));
    for (GList* c = children; c; c = c->next) gtk_widget_show_all(GTK_WIDGET(c->data));
    g_list_free(children);
}

// Records each card's own minimum width for layout_activity_cards. It has to run before the layout
// sets a size request on the card, because that request would raise the minimum and columns could
// then not become narrower again.
void store_minimums(GtkWidget* grid) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(grid));
    for (GList* c = children; c; c = c->next) {
        int minimum = 0, natural = 0;
        gtk_widget_get_preferred_width(GTK_WIDGET(c->data), &minimum, &natural);
        g_object_set_data(G_OBJECT(c->data), "activity-minimum", GINT_TO_POINTER(minimum));
    }
    g_list_free(children);
}

// gtk_container_get_children returns a new list, so destroying the children while walking it does
// not disturb the loop.
void clear(GtkWidget* container) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(container));
    for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
    g_list_free(children);
}

// Formats a time in seconds as UTC. The cast drops the fraction, so 12:34:59.9 prints as 12:34
// with "%H:%M".
std::string utc_clock(double t, const char* format) {
    const std::time_t s = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&s, &tm);
    char text[32];
    std::strftime(text, sizeof text, format, &tm);
    return text;
}

// A Live card whose natural width is its minimum: the layout gives every card of a column
// its width through the size request, so a card never takes more than the graph beside it.
struct ColumnCard {
    GtkBox parent;
};
struct ColumnCardClass {
    GtkBoxClass parent_class;
};
// Generates column_card_get_type and column_card_parent_class, and expects the class_init and init
// functions below under exactly these names.
G_DEFINE_TYPE(ColumnCard, column_card, GTK_TYPE_BOX)

void column_card_preferred_width(GtkWidget* widget, gint* minimum, gint* natural) {
    // The parent box measures its children first; its natural width is then replaced by the
    // minimum. Without that, a long label would ask for more than the column offers.
    GTK_WIDGET_CLASS(column_card_parent_class)->get_preferred_width(widget, minimum, natural);
    *natural = *minimum;
}

void column_card_class_init(ColumnCardClass* c) {
    GTK_WIDGET_CLASS(c)->get_preferred_width = column_card_preferred_width;
}

// Instances hold no state of their own, but G_DEFINE_TYPE needs this function to exist.
void column_card_init(ColumnCard*) {}

GtkWidget* column_card(int spacing) {
    GtkWidget* card =
        GTK_WIDGET(g_object_new(column_card_get_type(), "orientation", GTK_ORIENTATION_VERTICAL,
                                "spacing", spacing, nullptr));
    gtk_style_context_add_class(gtk_widget_get_style_context(card), "card");
    gtk_widget_set_hexpand(card, FALSE);
    gtk_widget_set_valign(card, GTK_ALIGN_START);
    return card;
}

// Attached to each drawing area so that its handlers can find the plot by band name. The name is
// looked up in plots at each event, so no pointer into the map is kept across a rebuild.
struct PlotData {
    LiveArea* area;
    std::string band;
};

}  // namespace

// Timer callbacks receive a raw pointer to this object, so pending ones are removed here. This
// relies on each callback setting its id to 0 when it runs, since a finished source must not be
// removed again. Results from the reader threads are covered separately by the alive token.
LiveArea::~LiveArea() {
    for (guint* t : {&layout_timer, &counts_timer, &graph_timer})
        if (*t) g_source_remove(*t);
}

// An explicit settings_path wins over the default file in the configuration directory. Reads and
// writes of display settings both go through this path.
std::string LiveArea::activity_path() const {
    return settings_path.empty() ? launcher::config_path("activity.ini") : settings_path;
}

// Creates the three pages and the shared content once, with the content placed in page 0 until
// show_family moves it. The cards themselves come later, from show_channels and refresh_graphs.
void LiveArea::build() {
    for (auto*& page : pages) page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    activity_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    activity_scroll = gtk_scrolled_window_new(nullptr, nullptr);
    // With the external policy there is no horizontal scrollbar and the content's width does not
    // hold the window open. The area can therefore shrink below the current cards, which lets the
    // layout drop to fewer columns.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(activity_scroll), GTK_POLICY_EXTERNAL,
                                   GTK_POLICY_AUTOMATIC);
    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    // The end margin is the clearance an overlay scrollbar needs.
    gtk_widget_set_margin_start(content, 16);
    gtk_widget_set_margin_end(content, 16);
    gtk_widget_set_margin_top(content, 12);
    channel_grid = gtk_grid_new();
    activity_grid = gtk_grid_new();
    for (GtkWidget* g : {channel_grid, activity_grid}) {
        gtk_grid_set_column_spacing(GTK_GRID(g), 12);
        gtk_grid_set_row_spacing(GTK_GRID(g), 12);
        // Keeps a show_all on the page from revealing an empty grid or reopening folded card
        // bodies, because show_all stops at a widget with this flag.
        gtk_widget_set_no_show_all(g, TRUE);
        gtk_widget_set_halign(g, GTK_ALIGN_START);
        gtk_box_pack_start(GTK_BOX(content), g, FALSE, FALSE, 0);
    }
    // A page with no channel of its family says why, instead of staying blank.
    empty_note = label("", "muted", false);
    gtk_label_set_line_wrap(GTK_LABEL(empty_note), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(empty_note), 80);
    gtk_widget_set_halign(empty_note, GTK_ALIGN_START);
    gtk_widget_set_no_show_all(empty_note, TRUE);
    gtk_box_pack_start(GTK_BOX(content), empty_note, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(activity_scroll), content);
    gtk_box_pack_start(GTK_BOX(activity_box), activity_scroll, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(pages[0]), activity_box, TRUE, TRUE, 0);
    // Moving cards during an allocation would request a new resize from inside the current one, so
    // the work is put off to an idle callback. The width is stored on every allocation while one
    // callback at most is pending, so several allocations in a row end in a single layout with the
    // latest width.
    g_signal_connect(activity_scroll, "size-allocate",
                     G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer d) {
                         auto* area = static_cast<LiveArea*>(d);
                         area->layout_width = area->scroll_width();
                         if (area->layout_timer) return;
                         area->layout_timer = g_idle_add(
                             +[](gpointer p) -> gboolean {
                                 auto* a = static_cast<LiveArea*>(p);
                                 // Cleared before the layout runs, so that an allocation caused by
                                 // the layout can queue another pass.
                                 a->layout_timer = 0;
                                 if (a->layout_width > 1) a->layout_activity_cards(a->layout_width);
                                 return G_SOURCE_REMOVE;
                             },
                             area);
                     }),
                     this);
    metric_label = gtk_label_new("0 spots  /  0 spots/hr  /  PSKR24: 0");
    for (int f = 0; f < 3; ++f) build_family_gear(f);
}

// The width left for cards: the allocated width less the two 16-pixel side margins set in build().
// An allocation of 800 gives 768. Before the first allocation the result can be negative, hence
// the callers' tests for more than 1.
int LiveArea::scroll_width() const {
    return activity_scroll ? gtk_widget_get_allocated_width(activity_scroll) - 32 : 0;
}

// Moves the shared box to the page of family f and fills it with that family's cards and graphs.
// Numbers outside 0 to 2 are ignored, since family indexes fixed arrays of three.
void LiveArea::show_family(int f) {
    if (f < 0 || f > 2) return;
    // The parent is checked as well because family may already equal f while the box still sits in
    // page 0, where build() put it.
    if (f != family || gtk_widget_get_parent(activity_box) != pages[f]) {
        family = f;
        // Removing a widget drops the container's reference, which may be the last one. The extra
        // reference keeps the box and everything in it alive until the new page holds it.
        g_object_ref(activity_box);
        gtk_container_remove(GTK_CONTAINER(gtk_widget_get_parent(activity_box)), activity_box);
        gtk_box_pack_start(GTK_BOX(pages[f]), activity_box, TRUE, TRUE, 0);
        g_object_unref(activity_box);
        gtk_widget_show_all(activity_box);
    }
    // An empty signature does not match that of a page with cards, so show_channels rebuilds them
    // for the new family.
    card_texts.clear();
    show_channels(activity_channels, true);
    // Zero marks the graphs as not yet computed. If graphs are hidden for this family,
    // refresh_graphs returns before it computes anything and the mark stays, so the next pass that
    // does show them computes at once.
    graph_computed_at = 0;
    refresh_graphs(true);
}

// ---- Counters ----

void LiveArea::count(double period_start, std::uint64_t spots) {
    counter.count(period_start, spots);
    spot_total = counter.total();
    ++periods;
}

// Takes one decode result for a channel. With a start time it also feeds the graph history;
// without one it still counts in the totals and in the card's row, but has no place on a time
// axis.
void LiveArea::count_line(const std::string& source, const std::string& mode, double hz,
                          std::optional<double> start, std::uint64_t spots,
                          const std::string* callsigns) {
    const ChannelKey key = telemetry::make_channel_key(mode, hz);
    if (start)
        activity[telemetry::mode_family(mode)].record(wall_now(), *start, mode_period(mode),
                                                      key.first + ":" + key.second, hz, spots);
    if (start) {
        count(*start, spots);
    } else {
        spot_total += spots;
        ++periods;
    }
    bool planned_channel = false;
    // Looks through each launch of the plan for this channel. Without a plan the flag stays false,
    // but then unplanned below is false too.
    if (planned)
        for (const auto& l : *planned)
            planned_channel = planned_channel || telemetry::launch_has_channel(l, key);
    // A channel is unplanned when a plan exists, no launch in it has the channel, and its source
    // is not one the plan knows. Such a channel needs a card added for it.
    bool unplanned =
        !planned_channel && planned && telemetry::unknown_activity_source(*planned, source);
    // Remembers which receiver reported the channel, so card_groups can place it under that name,
    // as the plan cannot tell.
    if (unplanned && !source.empty()) channel_sources[key] = source;
    // Keyed by source and channel, the same pair that counter_labels uses. The source must equal
    // the card's label for refresh to find these counts. A start of -1 stands for a result without
    // a time.
    counts[{source, key}].add(spots, start ? *start : -1, callsigns);
    if (unplanned) {
        auto list = activity_channels;
        // Results for a channel already in the list leave the list as it was. show_channels then
        // finds the same signature and just refreshes the labels.
        if (std::find(list.begin(), list.end(), key) == list.end()) list.push_back(key);
        show_channels(list, false);
    } else if (!counts_timer) {
        // The first result starts a 250 ms timer and later ones leave it running, so a burst of
        // decodes at the end of a period causes one redraw. The timer is not restarted, so steady
        // input cannot postpone the update.
        counts_timer = g_timeout_add(
            250,
            +[](gpointer d) -> gboolean {
                auto* area = static_cast<LiveArea*>(d);
                area->counts_timer = 0;
                area->refresh(wall_now());
                area->refresh_graphs(false);
                return G_SOURCE_REMOVE;
            },
            this);
    }
}

// Performs the delayed update now instead of waiting for the timer. With no timer pending, no
// result is waiting to be shown and nothing is done.
void LiveArea::flush_counts() {
    if (!counts_timer) return;
    g_source_remove(counts_timer);
    counts_timer = 0;
    refresh(wall_now());
    refresh_graphs(false);
}

// Zeroes the session counters but leaves the graph history and the list of channels alone. The
// cards stay in place and their rows fall back to the texts for empty counts.
void LiveArea::reset() {
    ++counts_epoch;
    counter.reset();
    spot_total = 0;
    periods = 0;
    counts.clear();
    refresh(wall_now());
}

std::string LiveArea::metric_text(double now) {
    // The rate sums the five-minute yields of every channel of every receiver.
    std::uint64_t recent = 0;
    // Old yields are expired first, so the sum covers the recent window alone. Yields whose start
    // lies in the future are left out. Five minutes times 12 gives an hour: 7 recent spots read as
    // 84 spots/hr.
    for (auto& [key, c] : counts) {
        c.expire(now);
        for (const auto& [start, y] : c.yields)
            if (start <= now) recent += y.spot_count;
    }
    // Until a PSKR24 figure has been read, or when the last read gave none, a dash is shown
    // instead of a zero.
    return std::to_string(spot_total) + " spots  /  " + std::to_string(recent * 12) +
           " spots/hr  /  PSKR24: " + (pskr24 ? std::to_string(*pskr24) : std::string("\u2014"));
}

// Writes the current numbers into existing labels without building widgets, so it can run often.
// Time alone changes the texts, as old yields expire even when no new decodes arrive.
void LiveArea::refresh(double now) {
    // Limits database reads to one start every 4 seconds. The poll records its start time, so the
    // refresh that follows a quick read does not launch the next one.
    if (now - pskr_polled_at >= 4) poll_pskr(now);
    if (metric_label)
        support_gui::set_label_text(GTK_LABEL(metric_label), metric_text(now).c_str());
    // metric_text expires the same counts, but it runs just when the metric label exists; this
    // pass keeps the rows right in the other case.
    for (auto& [key, c] : counts) c.expire(now);
    // A row whose channel has no results yet is formatted from this empty object, so lookups here
    // do not add entries to counts.
    static const telemetry::Counts none;
    for (const auto& [key, labels] : counter_labels) {
        auto it = counts.find(key);
        const auto texts = telemetry::row_texts(it == counts.end() ? none : it->second, now);
        support_gui::set_label_text(GTK_LABEL(labels.spots), texts.spots.c_str());
        support_gui::set_label_text(GTK_LABEL(labels.decodes), texts.decodes.c_str());
        support_gui::set_label_text(GTK_LABEL(labels.unique), texts.unique.c_str());
        support_gui::set_label_text(GTK_LABEL(labels.average), texts.average.c_str());
    }
    // The heading of each card sums the counts of its own channels, looked up under the card's
    // label. Channels without results add nothing.
    for (const auto& [label, card] : receiver_counters) {
        if (badge && !card.receiver_key.empty()) badge(card.badge, card.receiver_key);
        std::uint64_t spots = 0, decodes = 0;
        for (const auto& channel : card.channels) {
            auto it = counts.find({label, channel});
            if (it == counts.end()) continue;
            spots += it->second.spot_count;
            decodes += it->second.decode_count;
        }
        support_gui::set_label_text(GTK_LABEL(card.summary),
                                    telemetry::card_summary(spots, decodes).c_str());
    }
}

// Reads the PSKR24 figure on a detached thread, so a slow or locked database cannot freeze the
// window. One read at a time is allowed, and none starts while the program is closing.
void LiveArea::poll_pskr(double now) {
    if (pskr_polling || (closing && closing())) return;
    pskr_polling = true;
    pskr_polled_at = now;
    struct Read {
        LiveArea* area;
        // Lets the idle callback tell whether the area still exists. The raw area pointer must not
        // be used until this has been checked.
        std::weak_ptr<int> alive;
        std::optional<std::uint64_t> figure;
        double now;
    };
    // Owned by the worker thread until g_idle_add passes it on, then by the callback, whose
    // unique_ptr frees it on both return paths. The path is worked out before the thread starts,
    // so the worker does not touch members of the area.
    auto* read = new Read{this, alive, std::nullopt, now};
    std::string path =
        psk_reports_path.empty() ? launcher::state_path("psk-reports.sqlite3") : psk_reports_path;
    std::thread([read, path] {
        read->figure = telemetry::pskr24(path, read->now);
        g_idle_add(
            +[](gpointer d) -> gboolean {
                std::unique_ptr<Read> done(static_cast<Read*>(d));
                if (!done->alive.lock()) return G_SOURCE_REMOVE;
                done->area->pskr_polling = false;
                done->area->pskr24 = done->figure;
                done->area->refresh(wall_now());
                return G_SOURCE_REMOVE;
            },
            read);
    }).detach();
}

// ---- Channel cards ----

void LiveArea::show_channels(std::vector<ChannelKey> channels, bool keep) {
    // Shows the cards for the given channels, reduced to the current family. With keep set, the
    // stored full list is left alone, as when switching families; otherwise the given list
    // replaces it.
    if (!channel_grid) return;
    if (!folded_loaded) {
        // Set before the attempt, so the folded receivers are read at most once. Later clicks
        // change the set in memory, and a second read would bring back older state.
        folded_loaded = true;
        if (preferences()) {
            GKeyFile* file = g_key_file_new();
            if (g_key_file_load_from_file(file, activity_path().c_str(), G_KEY_FILE_NONE,
                                          nullptr)) {
                gsize n = 0;
                // A missing key gives a null list and n = 0, which leaves the set empty;
                // g_strfreev accepts null.
                gchar** list =
                    g_key_file_get_string_list(file, "Activity", "folded-receivers", &n, nullptr);
                for (gsize i = 0; list && i < n; ++i) folded_receivers.insert(list[i]);
                g_strfreev(list);
            }
            g_key_file_unref(file);
        }
    }
    if (!keep) activity_channels = channels;
    static const std::vector<launcher::ReceiverLaunch> no_plan;
    const auto& plan = planned ? *planned : no_plan;
    auto filtered = telemetry::family_channels(channels, family);
    auto groups = telemetry::card_groups(filtered, plan, family, channel_sources);
    auto signature = telemetry::card_signature(groups, plan);
    // Rebuilding destroys widgets and is costly, so it happens just when the filtered channels or
    // the card signature differ from those last shown. New counts alone do not lead here.
    if (!(filtered == shown_channels && signature == card_texts)) {
        clear(channel_grid);
        // Both maps hold raw pointers to widgets inside the cards just destroyed. They must be
        // emptied with the grid, or the next refresh would write to freed labels.
        counter_labels.clear();
        receiver_counters.clear();
        shown_channels = filtered;
        card_texts = signature;
        int index = 0;
        for (const auto& [card_label, keys] : groups) {
            GtkWidget* card = column_card(10);
            GtkWidget* title_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
            GtkWidget* fold = gtk_button_new_with_label("\u25be");
            gtk_style_context_add_class(gtk_widget_get_style_context(fold), "fold");
            gtk_widget_set_valign(fold, GTK_ALIGN_CENTER);
            // The button owns a copy of the label, freed together with it, because the loop
            // variable is gone by the time of a click.
            g_object_set_data_full(G_OBJECT(fold), "receiver", g_strdup(card_label.c_str()),
                                   g_free);
            g_signal_connect(fold, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer d) {
                                 static_cast<LiveArea*>(d)->fold_clicked(static_cast<const char*>(
                                     g_object_get_data(G_OBJECT(b), "receiver")));
                             }),
                             this);
            GtkWidget* summary = label("", "small", false, 1);
            // Growing totals must not widen the card past its column.
            gtk_label_set_ellipsize(GTK_LABEL(summary), PANGO_ELLIPSIZE_END);
            gtk_widget_set_hexpand(summary, TRUE);
            GtkWidget* rf = label("RF", "muted", false);
            gtk_widget_set_size_request(rf, 32, -1);
            gtk_box_pack_start(GTK_BOX(title_row), fold, FALSE, FALSE, 0);
            gtk_box_pack_start(
                GTK_BOX(title_row),
                label(card_label.empty() ? "Unattributed receiver" : card_label, "section", false),
                FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(title_row), summary, TRUE, TRUE, 0);
            gtk_box_pack_start(GTK_BOX(title_row), rf, FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(card), title_row, FALSE, FALSE, 0);
            auto& record = receiver_counters[card_label];
            record.summary = summary;
            record.badge = rf;
            record.body = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
            record.fold = fold;
            record.channels = keys;
            const launcher::ReceiverLaunch* first = nullptr;
            // Several launches can share one label. The first non-empty serial becomes the key for
            // the badge, and the first launch with values supplies the audio line. A card for an
            // unplanned source matches no launch and has neither.
            for (const auto& l : plan)
                if (telemetry::launch_label(l) == card_label) {
                    if (record.receiver_key.empty()) record.receiver_key = l.serial;
                    if (!first && !l.values.empty()) first = &l;
                }
            if (first && !first->options.wideband)
                gtk_box_pack_start(
                    GTK_BOX(record.body),
                    label(first->options.virtual_sink ? "Virtual decoder input: tellomar_rx_input"
                                                      : "Audio output sink: " + first->options.sink,
                          "muted"),
                    FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(card), record.body, FALSE, FALSE, 0);
            GtkWidget* grid = gtk_grid_new();
            gtk_grid_set_column_spacing(GTK_GRID(grid), 14);
            gtk_grid_set_row_spacing(GTK_GRID(grid), 8);
            gtk_box_pack_start(GTK_BOX(record.body), grid, FALSE, FALSE, 0);
            // A receiver that just plays audio has no channels. It still gets a card, with a note
            // in place of the table.
            if (keys.empty()) {
                gtk_box_pack_start(GTK_BOX(record.body),
                                   label("Audio output \u00b7 no digital decode counters", "muted"),
                                   FALSE, FALSE, 0);
            } else {
                const char* heads[] = {"Mode / frequency", "Spots", "Decodes", "Unique\ncallsigns",
                                       "5m Avg/decode"};
                for (int c = 0; c < 5; ++c) {
                    GtkWidget* h = label(heads[c], "small", true, c == 0 ? 0 : 1);
                    gtk_label_set_justify(GTK_LABEL(h),
                                          c == 0 ? GTK_JUSTIFY_LEFT : GTK_JUSTIFY_RIGHT);
                    gtk_grid_attach(GTK_GRID(grid), h, c, 0, 1, 1);
                }
                int row = 1;
                for (const auto& key : keys) {
                    GtkWidget* name = label(key.first + "  " + key.second + " MHz", "muted", false);
                    gtk_widget_set_margin_end(name, 6);
                    gtk_grid_attach(GTK_GRID(grid), name, 0, row, 1, 1);
                    // The rows start with placeholder texts; the refresh at the end of
                    // show_channels replaces them with the real counts.
                    CounterLabels labels{label("0", "good", true, 1), label("0", "muted", true, 1),
                                         label("\u2014", "muted", true, 1),
                                         label("\u2014", "muted", true, 1)};
                    int column = 1;
                    for (GtkWidget* v :
                         {labels.spots, labels.decodes, labels.unique, labels.average})
                        gtk_grid_attach(GTK_GRID(grid), v, column++, row, 1, 1);
                    counter_labels[{card_label, key}] = labels;
                    ++row;
                }
            }
            // Cards are first stacked in one column. The layout later works out each card's row
            // and column from this index.
            g_object_set_data(G_OBJECT(card), "activity-index", GINT_TO_POINTER(index));
            gtk_grid_attach(GTK_GRID(channel_grid), card, 0, index, 1, 1);
            ++index;
        }
        // The order of these three steps matters. Hidden widgets take no space, so the cards must
        // be shown before their minimum widths are stored, and folding must come after both: it
        // hides the body, which would otherwise be missing from the width, and showing the card
        // afterwards would open it again.
        show_children(channel_grid);
        store_minimums(channel_grid);
        for (auto& [card_label, card] : receiver_counters)
            apply_fold(card, folded_receivers.count(card_label) > 0);
    }
    gtk_widget_set_visible(channel_grid, !receiver_counters.empty());
    static const char* const modes[] = {"FT8 or FT4", "JS8", "WSPR"};
    // Two reasons for a blank page are told apart: the plan is empty, or it has receivers but none
    // for this family. The text is set each time but is visible just when there are no cards.
    const std::string why =
        plan.empty() ? std::string(
                           "No receiver is ticked. Tick one on Modes / Frequencies; the "
                           "counts and graphs of its ") +
                           modes[family] + " channels show here once it runs."
                     : std::string("No receiver decodes ") + modes[family] +
                           " in this plan. Tick it on a band on Modes / Frequencies; its "
                           "receivers' counts and graphs show here once they run.";
    support_gui::set_label_text(GTK_LABEL(empty_note), why.c_str());
    gtk_widget_set_visible(empty_note, receiver_counters.empty());
    refresh(wall_now());
    refresh_graphs(false);
    // Before the page has its first allocation there is no usable width, and the size-allocate
    // handler does this layout later.
    if (scroll_width() > 1) layout_activity_cards(scroll_width());
}

void LiveArea::apply_fold(ReceiverCounters& card, bool folded) {
    if (!card.body) return;
    // The title row with its totals stays visible; folding hides the body alone. The widgets in it
    // are kept, so refresh goes on updating their labels.
    gtk_widget_set_visible(card.body, !folded);
    support_gui::set_button_label(GTK_BUTTON(card.fold), folded ? "\u25b8" : "\u25be");
    gtk_widget_set_tooltip_text(
        card.fold, folded ? "Show this receiver's channels" : "Hide this receiver's channels");
}

void LiveArea::fold_clicked(const std::string& card_label) {
    // A toggle: erase returns 0 when the label was not in the set, and then it is added.
    if (!folded_receivers.erase(card_label)) folded_receivers.insert(card_label);
    auto it = receiver_counters.find(card_label);
    if (it != receiver_counters.end())
        apply_fold(it->second, folded_receivers.count(card_label) > 0);
    if (!preferences()) return;
    std::string failed = save_settings([&](GKeyFile* f) {
        std::vector<const gchar*> list;
        // The pointers borrow from the strings in folded_receivers, which does not change while
        // the list is written. The set may also name receivers that have no card now, so their
        // state survives until they return.
        for (const auto& l : folded_receivers) list.push_back(l.c_str());
        g_key_file_set_string_list(f, "Activity", "folded-receivers", list.data(), list.size());
    });
    // An empty string means the save succeeded. A failure is logged and the fold still applies for
    // this session.
    if (!failed.empty() && log) log("Cannot save activity display settings: " + failed);
}

// Applies the edit to the settings file and returns the error text, empty on success.
std::string LiveArea::save_settings(const std::function<void(GKeyFile*)>& edit) const {
    return support_gui::edit_key_file(activity_path(), edit);
}

// Arranges the cards of both grids in as many equal columns as the width allows. The two grids
// share one column width, so graphs line up under the channel cards.
void LiveArea::layout_activity_cards(int width) {
    if (width <= 1 || !channel_grid || !activity_grid) return;
    // The scaled base width is raised to the widest stored minimum of any card in either grid,
    // since all columns are equally wide. With a scale of 1 and a card that needs 400, the column
    // minimum is 400 and not 364.
    int c = static_cast<int>(std::lround(364 * ui_scale::factor()));
    auto each = [](GtkWidget* grid, const std::function<void(GtkWidget*)>& f) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(grid));
        for (GList* it = children; it; it = it->next) f(GTK_WIDGET(it->data));
        g_list_free(children);
    };
    for (GtkWidget* grid : {channel_grid, activity_grid})
        each(grid, [&](GtkWidget* w) {
            c = std::max(c, GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "activity-minimum")));
        });
    const auto layout = telemetry::card_layout(width, c);
    for (GtkWidget* grid : {channel_grid, activity_grid})
        each(grid, [&](GtkWidget* w) {
            // Cards fill row by row. With 3 columns, index 5 goes to column 5 % 3 = 2 and row 5 /
            // 3 = 1.
            const int i = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "activity-index"));
            int requested = 0;
            gtk_widget_get_size_request(w, &requested, nullptr);
            // Size and position are written just when they differ. Each write asks GTK for a new
            // allocation, which schedules this layout again, so unconditional writes would keep it
            // running in a circle.
            if (requested != layout.width) gtk_widget_set_size_request(w, layout.width, -1);
            int left = 0, top = 0;
            gtk_container_child_get(GTK_CONTAINER(grid), w, "left-attach", &left, "top-attach",
                                    &top, nullptr);
            if (left != i % layout.columns)
                gtk_container_child_set(GTK_CONTAINER(grid), w, "left-attach", i % layout.columns,
                                        nullptr);
            if (top != i / layout.columns)
                gtk_container_child_set(GTK_CONTAINER(grid), w, "top-attach", i / layout.columns,
                                        nullptr);
        });
}

// ---- Display settings ----

bool LiveArea::saved_graph_bool(const std::string& group, const std::string& key,
                                bool fallback) const {
    if (!preferences()) return fallback;
    return support_gui::key_file_bool(activity_path(), group, key, fallback);
}

// Reads one saved choice and accepts it just when it is in the allowed list. A missing file or
// key, or a value such as "12" for the view hours, gives the fallback, so the result can be used
// as a combo id.
std::string LiveArea::saved_graph_choice(const std::string& group, const std::string& key,
                                         const std::string& fallback,
                                         const std::vector<std::string>& allowed) const {
    if (!preferences()) return fallback;
    GKeyFile* file = g_key_file_new();
    std::string value = fallback;
    if (g_key_file_load_from_file(file, activity_path().c_str(), G_KEY_FILE_NONE, nullptr)) {
        gchar* v = g_key_file_get_string(file, group.c_str(), key.c_str(), nullptr);
        if (v && std::find(allowed.begin(), allowed.end(), v) != allowed.end()) value = v;
        g_free(v);
    }
    g_key_file_unref(file);
    return value;
}

// Builds the settings button of one family and its popover, and loads the saved choices into the
// controls. The controls themselves hold the settings while the program runs: graph_hours and
// graph_smoothing read them directly.
GtkWidget* LiveArea::build_family_gear(int f) {
    Gear& gear = family_gear[f];
    gear.popover = gtk_popover_new(nullptr);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(box), 12);
    gear.show_graphs = gtk_check_button_new_with_label("Show graphs");
    gtk_box_pack_start(GTK_BOX(box), gear.show_graphs, FALSE, FALSE, 0);
    GtkWidget* rate = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_box_pack_start(GTK_BOX(rate), label("SPOT RATE", "brand", false), FALSE, FALSE, 0);
    gear.view = id_combo({{"1", "1 hour"}, {"6", "6 hours"}, {"24", "24 hours"}});
    // WSPR gets its own, longer smoothing choices, so its ids and default differ from those of the
    // other two families here, in the saved values below and in graph_smoothing. The three places
    // must agree.
    const bool wspr = f == 2;
    gear.smoothing =
        wspr ? id_combo({{"8", "8 minutes"}, {"24", "24 minutes"}, {"40", "40 minutes"}})
             : id_combo({{"1", "1 minute"}, {"3", "3 minutes"}, {"5", "5 minutes"}});
    for (auto [text, combo] :
         {std::pair{"View", gear.view}, std::pair{"Smoothing", gear.smoothing}}) {
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
        GtkWidget* name = label(text, "small");
        gtk_widget_set_hexpand(name, TRUE);
        gtk_box_pack_start(GTK_BOX(row), name, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(row), combo, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(rate), row, FALSE, FALSE, 0);
    }
    gear.historical = gtk_check_button_new_with_label("Include historical bands");
    gtk_box_pack_start(GTK_BOX(rate), gear.historical, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), rate, FALSE, FALSE, 0);
    const std::string group = family_groups[f];
    // Saved values are applied before any signal is connected. Otherwise each of these calls would
    // run gear_changed and write the settings file while it is still being loaded.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(gear.show_graphs),
                                 saved_graph_bool(group, "show-graphs", true));
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(gear.historical),
                                 saved_graph_bool(group, "historical-bands", true));
    gtk_combo_box_set_active_id(
        GTK_COMBO_BOX(gear.view),
        saved_graph_choice(group, "view-hours", "1", {"1", "6", "24"}).c_str());
    gtk_combo_box_set_active_id(
        GTK_COMBO_BOX(gear.smoothing),
        wspr ? saved_graph_choice(group, "smoothing-minutes", "24", {"8", "24", "40"}).c_str()
             : saved_graph_choice(group, "smoothing-minutes", "3", {"1", "3", "5"}).c_str());
    const bool graphs = active(gear.show_graphs);
    gtk_widget_set_sensitive(gear.view, graphs);
    gtk_widget_set_sensitive(gear.smoothing, graphs);
    auto changed = +[](GtkWidget* w, gpointer d) {
        static_cast<LiveArea*>(d)->gear_changed(
            GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "family")));
    };
    for (GtkWidget* w : {gear.show_graphs, gear.view, gear.smoothing, gear.historical}) {
        // The family number travels with the widget, so one callback serves all four controls.
        // Family 0 is stored as a null pointer and reads back as 0.
        g_object_set_data(G_OBJECT(w), "family", GINT_TO_POINTER(f));
        g_signal_connect(w, GTK_IS_TOGGLE_BUTTON(w) ? "toggled" : "changed", G_CALLBACK(changed),
                         this);
    }
    gtk_widget_show_all(box);
    gtk_container_add(GTK_CONTAINER(gear.popover), box);
    gear.button = gtk_menu_button_new();
    gtk_button_set_label(GTK_BUTTON(gear.button), "\u2699");
    gtk_style_context_add_class(gtk_widget_get_style_context(gear.button), "activity-settings");
    const std::string name = std::string(page_names[f]) + " display settings";
    gtk_widget_set_tooltip_text(gear.button, name.c_str());
    atk_object_set_name(gtk_widget_get_accessible(gear.button), name.c_str());
    gtk_menu_button_set_popover(GTK_MENU_BUTTON(gear.button), gear.popover);
    return gear.button;
}

void LiveArea::gear_changed(int f) {
    if (f < 0 || f > 2) return;
    const bool graphs = active(family_gear[f].show_graphs);
    gtk_widget_set_sensitive(family_gear[f].view, graphs);
    gtk_widget_set_sensitive(family_gear[f].smoothing, graphs);
    remember_activity_preferences(f);
    // A change to a family not on display needs no redraw now; show_family recomputes the graphs
    // when that page opens.
    if (f == family) refresh_graphs(true);
}

void LiveArea::remember_activity_preferences(int f) {
    if (!preferences()) return;
    const Gear& gear = family_gear[f];
    // Writes the four choices to this family's group. The combos are saved by id, such as "24",
    // which saved_graph_choice checks against its list on the next start.
    std::string failed = save_settings([&](GKeyFile* file) {
        g_key_file_set_boolean(file, family_groups[f], "show-graphs", active(gear.show_graphs));
        g_key_file_set_boolean(file, family_groups[f], "historical-bands", active(gear.historical));
        g_key_file_set_string(file, family_groups[f], "view-hours", combo_id(gear.view).c_str());
        g_key_file_set_string(file, family_groups[f], "smoothing-minutes",
                              combo_id(gear.smoothing).c_str());
    });
    if (!failed.empty() && log) log("Cannot save activity display settings: " + failed);
}

unsigned LiveArea::graph_hours() const {
    const std::string id = combo_id(family_gear[family].view);
    // The ids are plain numbers of hours, so they can be parsed directly. The fallback of 1 covers
    // a combo without a selection.
    return id.empty() ? 1 : static_cast<unsigned>(std::stoul(id));
}

unsigned LiveArea::graph_smoothing() const {
    const std::string id = combo_id(family_gear[family].smoothing);
    // Minutes, taken from the combo id. The fallbacks match the defaults in build_family_gear: 24
    // for WSPR and 3 for the others.
    return id.empty() ? (family == 2 ? 24 : 3) : static_cast<unsigned>(std::stoul(id));
}

// ---- Band graphs ----

void LiveArea::refresh_graphs(bool force) {
    if (!activity_grid) return;
    const double now = wall_now();
    std::vector<launcher::ActivityBand> monitored;
    // Collects the bands that the plan decodes for the current family, skipping channels whose
    // mode has no known name. A band can occur more than once, once per channel.
    if (planned)
        for (const auto& l : *planned)
            for (const auto& c : l.options.decoder_channels) {
                const std::string mode = digital_mode_name(c.mode);
                if (mode != "unknown" && telemetry::mode_family(mode) == family)
                    monitored.push_back(launcher::activity_band(c.dial));
            }
    const Gear& gear = family_gear[family];
    const auto bands = telemetry::graph_bands(monitored, activity[family], active(gear.historical),
                                              now, graph_hours());
    // Equal size alone is not enough: with plots for 20m and 40m and bands 20m and 30m, the count
    // matches but 30m has no plot, so the cards are rebuilt.
    bool changed = plots.size() != bands.size();
    for (const auto& b : bands) changed = changed || !plots.count(b.band.name);
    if (changed) {
        clear(activity_grid);
        plots.clear();
        int index = 0;
        for (const auto& b : bands) {
            GtkWidget* card = column_card(4);
            GtkWidget* title_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
            GtkWidget* title = label("", "section", false);
            const std::string markup = "<span foreground='" + b.band.color +
                                       "' font_family='Sans'>\u25cf</span> " +
                                       g_markup_escape_text(b.band.name.c_str(), -1);
            gtk_label_set_markup(GTK_LABEL(title), markup.c_str());
            GtkWidget* peak = label("", "muted", false);
            GtkWidget* status = label("Waiting for decodes", "muted", false, 1);
            gtk_widget_set_hexpand(status, TRUE);
            // A long status ("Not currently monitored · last seen …") must not widen the
            // card past its column: it is cut with an ellipsis, its whole text in the tooltip.
            gtk_label_set_ellipsize(GTK_LABEL(status), PANGO_ELLIPSIZE_END);
            gtk_box_pack_start(GTK_BOX(title_row), title, FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(title_row), peak, FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(title_row), status, TRUE, TRUE, 0);
            gtk_widget_set_tooltip_text(
                title_row,
                "Local decoded frames for this mode family. UTC capture times; gaps mean no "
                "recent completed jobs. Peak is the highest point in the period shown.");
            gtk_box_pack_start(GTK_BOX(card), title_row, FALSE, FALSE, 0);
            GtkWidget* area = gtk_drawing_area_new();
            ui_scale::size_request(area, 330, 156);
            // Wide as the card; as high as asked, since the page scrolls.
            gtk_widget_set_hexpand(area, TRUE);
            // The drawing area owns this data and deletes it when destroyed, so a rebuild of the
            // cards does not leak it.
            g_object_set_data_full(G_OBJECT(area), "activity-plot", new PlotData{this, b.band.name},
                                   [](gpointer p) { delete static_cast<PlotData*>(p); });
            gtk_widget_add_events(area, GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK);
            g_signal_connect(
                area, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t* cr, gpointer) -> gboolean {
                    auto* d =
                        static_cast<PlotData*>(g_object_get_data(G_OBJECT(w), "activity-plot"));
                    d->area->draw_graph(w, cr, d->band);
                    return FALSE;
                }),
                nullptr);
            g_signal_connect(area, "motion-notify-event",
                             G_CALLBACK(+[](GtkWidget* w, GdkEventMotion* e, gpointer) -> gboolean {
                                 auto* d = static_cast<PlotData*>(
                                     g_object_get_data(G_OBJECT(w), "activity-plot"));
                                 auto it = d->area->plots.find(d->band);
                                 if (it == d->area->plots.end()) return FALSE;
                                 // Event positions are in widget pixels, while draw_graph works in
                                 // unscaled units, so the scale is divided out. At a factor of 2,
                                 // pixel 300 becomes 150.
                                 it->second.hover = e->x / ui_scale::factor();
                                 gtk_widget_queue_draw(w);
                                 return FALSE;
                             }),
                             nullptr);
            g_signal_connect(area, "leave-notify-event",
                             G_CALLBACK(+[](GtkWidget* w, GdkEventCrossing*, gpointer) -> gboolean {
                                 auto* d = static_cast<PlotData*>(
                                     g_object_get_data(G_OBJECT(w), "activity-plot"));
                                 auto it = d->area->plots.find(d->band);
                                 if (it == d->area->plots.end()) return FALSE;
                                 it->second.hover = -1;
                                 gtk_widget_queue_draw(w);
                                 return FALSE;
                             }),
                             nullptr);
            gtk_box_pack_start(GTK_BOX(card), area, FALSE, FALSE, 0);
            // The values follow the field order of Plot: the curve starts empty and is filled
            // further down, and a hover of -1 means that the pointer is outside.
            plots[b.band.name] = {area,         status,        b.band.name,
                                  b.band.color, b.band.low_hz, b.band.high_hz,
                                  {},           peak,          -1};
            g_object_set_data(G_OBJECT(card), "activity-index", GINT_TO_POINTER(index));
            gtk_grid_attach(GTK_GRID(activity_grid), card, 0, index, 1, 1);
            ++index;
        }
        show_children(activity_grid);
        store_minimums(activity_grid);
    }
    const bool graphs = active(gear.show_graphs);
    gtk_widget_set_visible(activity_grid, graphs && !plots.empty());
    gtk_widget_set_sensitive(gear.view, graphs);
    gtk_widget_set_sensitive(gear.smoothing, graphs);
    if (scroll_width() > 1) layout_activity_cards(scroll_width());
    // Hidden graphs are not computed and no new timer is set. Ticking "Show graphs" starts the
    // cycle again through gear_changed, which forces a refresh.
    if (!graphs) return;
    const unsigned smoothing = graph_smoothing();
    // Microseconds until the next recomputation is due. With 3 minutes of smoothing and a last run
    // 60 s ago, 180000000 - 60000000 leaves 120000000. Waiting that long loses little, since each
    // point averages over the smoothing time.
    const std::int64_t remaining = static_cast<std::int64_t>(smoothing) * 60000000 +
                                   graph_computed_at - g_get_monotonic_time();
    if (!(graph_computed_at == 0 || changed || force || remaining < 1)) {
        // Not due yet, so a timer is set for the remaining time unless one is already running.
        if (!graph_timer) schedule_graph_refresh(remaining);
        return;
    }
    // One monotonic time for the spacing and one wall time for the data. draw_graph uses the
    // stored graph_time as its right edge, so a redraw caused by the pointer keeps axis and points
    // in step.
    graph_computed_at = g_get_monotonic_time();
    graph_time = wall_now();
    const unsigned hours = graph_hours();
    for (auto& [name, plot] : plots) {
        // Rebuilt from the stored plot, with the monitored flag worked out again. The plan can
        // change without a change in the set of cards, for instance when a planned band becomes a
        // historical one.
        telemetry::GraphBand band{{plot.band, plot.colour, plot.low, plot.high}, false};
        for (const auto& m : monitored) band.monitored = band.monitored || m.name == name;
        const std::string status =
            telemetry::plot_status(activity[family], band, graph_time, smoothing);
        support_gui::set_label_text(GTK_LABEL(plot.status), status.c_str());
        support_gui::set_tooltip(plot.status, status);
        plot.points = activity[family].series(name, graph_time, hours, smoothing);
        support_gui::set_label_text(GTK_LABEL(plot.peak),
                                    telemetry::peak_text(plot.points).c_str());
        gtk_widget_queue_draw(plot.area);
    }
    schedule_graph_refresh(static_cast<std::int64_t>(smoothing) * 60000000);
}

void LiveArea::schedule_graph_refresh(std::int64_t delay_us) {
    // At most one graph timer exists. A forced refresh replaces the pending timer, so the next run
    // is a full smoothing period away.
    if (graph_timer) g_source_remove(graph_timer);
    // Rounded up to whole milliseconds: 1500 microseconds become 2 ms. Rounding down could fire
    // before the refresh is due and cost an extra pass.
    graph_timer = g_timeout_add(
        static_cast<guint>((delay_us + 999) / 1000),
        +[](gpointer d) -> gboolean {
            static_cast<LiveArea*>(d)->graph_timer_fired();
            return G_SOURCE_REMOVE;
        },
        this);
}

void LiveArea::graph_timer_fired() {
    // Cleared first, because this source is finished once the callback returns. A stale id would
    // stop refresh_graphs from setting a new timer and would be passed to g_source_remove.
    graph_timer = 0;
    const double now = wall_now();
    for (auto& h : activity) h.prune(now);
    // When a read has started, its completion refreshes the graphs, so doing it here too would
    // compute them twice. When none can start, the graphs are recomputed from memory alone.
    if (load_history()) return;
    refresh_graphs(false);
}

// Starts a background read of stored observations and returns true if it did. False means that no
// callback will follow and the caller must refresh by itself. A path that is empty or "off"
// disables the read.
bool LiveArea::load_history() {
    if (!history_reads || history_loading || (closing && closing()) || !history_db) return false;
    const std::string path = history_db();
    if (path.empty() || path == "off") return false;
    history_loading = true;
    struct Read {
        LiveArea* area;
        std::weak_ptr<int> alive;
        std::vector<HistoryObservation> rows;
        std::string failure;
    };
    auto* read = new Read{this, alive, {}, {}};
    std::thread([read, path] {
        const double now = wall_now();
        try {
            // 89100 s is 24 h 45 min, so the rows reach back beyond the start of the longest view,
            // 24 hours.
            read->rows = read_history(path, now - 89100, now);
        } catch (const std::exception& e) {
            // An exception that left the thread function would end the program. The text is
            // carried to the main loop and logged there.
            read->failure = e.what();
        }
        g_idle_add(
            +[](gpointer d) -> gboolean {
                std::unique_ptr<Read> done(static_cast<Read*>(d));
                // The area may have been destroyed during the read. In that case the rows are
                // dropped and nothing of the area is touched.
                if (!done->alive.lock()) return G_SOURCE_REMOVE;
                LiveArea* area = done->area;
                area->history_loading = false;
                if (!done->failure.empty()) {
                    if (area->log) area->log("Graph history: " + done->failure);
                } else {
                    const double now = wall_now();
                    // Each family's history is offered the same rows. The callback gives a period
                    // for modes of that family and 0 for the others, by which the merge can tell
                    // them apart.
                    for (int f = 0; f < 3; ++f)
                        telemetry::merge_history(
                            area->activity[f], done->rows, now, [f](const std::string& mode) {
                                return telemetry::mode_family(mode) == f ? mode_period(mode) : 0.0;
                            });
                }
                // Runs after a failure as well. The timer that led to the read has already ended,
                // and this refresh is what schedules the next one.
                area->refresh_graphs(true);
                return G_SOURCE_REMOVE;
            },
            read);
    }).detach();
    return true;
}

// Paints one band's graph from the points stored by refresh_graphs: grid and scale first, then the
// curve, then the readout under the pointer. It computes no rates, so frequent redraws while the
// pointer moves stay cheap.
void LiveArea::draw_graph(GtkWidget* widget, cairo_t* cr, const std::string& band) {
    auto [W, H] = ui_scale::begin(widget, cr);
    // The plot rectangle in unscaled units, with room on the left for rate labels and below for
    // times. At a height of 156 it runs from 10 to 129, so it is 119 high. A widget too small to
    // hold it is left blank.
    const double left = 53, right = W - 8, top = 10, bottom = H - 27;
    if (right <= left || bottom <= top) return;
    auto it = plots.find(band);
    if (it == plots.end()) return;
    const Plot& plot = it->second;
    double maximum = 0;
    bool any = false;
    // Points without a rate are gaps and do not count towards the maximum. The any flag keeps "no
    // data" apart from a real maximum of 0.
    for (const auto& p : plot.points)
        if (p.rate) {
            maximum = any ? std::max(maximum, *p.rate) : *p.rate;
            any = true;
        }
    const auto axis = telemetry::rate_axis(any ? maximum : 0);
    cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 10);
    const double width = right - left, height = bottom - top;
    cairo_set_line_width(cr, 1);
    for (double v : axis.lines) {
        // Rates grow upwards while cairo's y grows downwards, hence the subtraction from bottom.
        // With a height of 119 and bottom 129, a rate of half the axis top lands at 129 - 59.5 =
        // 69.5. The division needs axis.top to be above zero, for an empty graph too.
        const double y = bottom - v / axis.top * height;
        cairo_set_source_rgb(cr, 0.13, 0.22, 0.30);
        cairo_move_to(cr, left, y);
        cairo_line_to(cr, right, y);
        cairo_stroke(cr);
        const std::string text = telemetry::axis_label(v);
        cairo_text_extents_t e;
        cairo_text_extents(cr, text.c_str(), &e);
        cairo_set_source_rgb(cr, 0.46, 0.56, 0.66);
        // Labels end at x = 46 whatever their length, 7 units left of the plot edge.
        cairo_move_to(cr, 46 - e.x_advance, y + 3);
        cairo_show_text(cr, text.c_str());
    }
    // The time axis ends at the last computation, not at the moment of drawing. The three labels
    // mark its start, middle and end.
    const double span = graph_hours() * 3600.0, from = graph_time - span;
    const std::string times[3] = {utc_clock(from, "%H:%M"), utc_clock(from + span / 2, "%H:%M"),
                                  utc_clock(graph_time, "%H:%M")};
    cairo_set_source_rgb(cr, 0.46, 0.56, 0.66);
    cairo_move_to(cr, left, H - 8);
    cairo_show_text(cr, times[0].c_str());
    cairo_move_to(cr, left + width / 2 - 14, H - 8);
    cairo_show_text(cr, times[1].c_str());
    cairo_text_extents_t e;
    cairo_text_extents(cr, times[2].c_str(), &e);
    cairo_move_to(cr, right - e.x_advance, H - 8);
    cairo_show_text(cr, times[2].c_str());
    if (!any) {
        cairo_set_source_rgb(cr, 0.69, 0.78, 0.85);
        cairo_move_to(cr, 69, top + height / 2);
        cairo_show_text(cr, "No decode results in this view");
        return;
    }
    auto x_of = [&](double t) { return left + (t - from) / span * width; };
    auto y_of = [&](double v) { return bottom - v / axis.top * height; };
    cairo_save(cr);
    // Points slightly outside the period would otherwise run over the labels, so the curve is
    // clipped to the plot.
    cairo_rectangle(cr, left, top, width, height);
    cairo_clip(cr);
    bool gap = true;
    for (const auto& p : plot.points) {
        if (!p.rate) {
            gap = true;
            continue;
        }
        const double x = x_of(p.time), y = y_of(*p.rate);
        if (gap) {
            cairo_move_to(cr, x, y);
            // A short stub makes a point with gaps on both sides visible, because a path with no
            // length draws nothing with cairo's default line caps.
            cairo_line_to(cr, x + 0.5, y);
        } else {
            cairo_line_to(cr, x, y);
        }
        gap = false;
    }
    cairo_set_source_rgba(cr, 0.85, 0.90, 1.0, 0.45);
    cairo_set_line_width(cr, 4);
    // The path is kept and stroked twice: a wide pale line first, then the narrower band colour on
    // top, which leaves a light border around the curve.
    cairo_stroke_preserve(cr);
    GdkRGBA colour{};
    if (!gdk_rgba_parse(&colour, plot.colour.c_str())) colour = {0.39, 0.71, 0.93, 1};
    cairo_set_source_rgb(cr, colour.red, colour.green, colour.blue);
    cairo_set_line_width(cr, 2);
    cairo_stroke(cr);
    // Ends the clip before the readout is drawn.
    cairo_restore(cr);
    // Also covers the value -1, which the leave handler sets, as it lies left of the plot.
    if (plot.hover < left || plot.hover > right) return;
    // The inverse of x_of: a pointer a quarter of the way across a one-hour view gives 15 minutes
    // after the start.
    const double at = from + (plot.hover - left) / width * span;
    const launcher::RatePoint* nearest = nullptr;
    // Gaps are skipped, so the marker can jump to the nearest point that has a rate. At equal
    // distance the one found first stays.
    for (const auto& p : plot.points)
        if (p.rate && (!nearest || std::fabs(p.time - at) < std::fabs(nearest->time - at)))
            nearest = &p;
    if (!nearest) return;
    // The half unit puts a line one unit wide on a pixel column instead of across two, at a scale
    // of 1. The dot below uses the exact position, so it stays on the curve.
    const double x = std::round(x_of(nearest->time)) + 0.5, y = y_of(*nearest->rate);
    cairo_set_source_rgba(cr, 0.85, 0.90, 1.0, 0.70);
    cairo_set_line_width(cr, 1);
    cairo_move_to(cr, x, top);
    cairo_line_to(cr, x, bottom);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_arc(cr, x_of(nearest->time), y, 3.5, 0, 2 * M_PI);
    cairo_fill(cr);
    const std::string text = utc_clock(nearest->time, "%H:%M") + "  " +
                             std::to_string(std::llround(*nearest->rate)) + " /hr";
    cairo_text_extents(cr, text.c_str(), &e);
    const double box_width = e.x_advance + 8;
    double box = x + 8;
    // The box moves to the left of the marker when it would pass the right edge. With right = 322,
    // x = 300.5 and a box 70 wide, 308.5 + 70 is too far, so it starts at 222.5.
    if (box + box_width > right) box = x - 8 - box_width;
    cairo_set_source_rgba(cr, 0.05, 0.09, 0.13, 0.90);
    cairo_rectangle(cr, box, 10, box_width, 16);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.93, 0.96, 1.0);
    cairo_move_to(cr, box + 4, 22);
    cairo_show_text(cr, text.c_str());
}

}  // namespace telemetry_gui
