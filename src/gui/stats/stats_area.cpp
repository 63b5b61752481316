/*
 * Builds the statistics page and keeps it fed: a heat map, a graph of spots per hour and a set of
 * cards spread over one to four columns. start() sends a Job to a detached thread that reads the
 * log, and an idle callback brings the results back to GTK's main thread, where widgets and the
 * area's own fields are touched. There show_steps() cuts the new summary into small closures and
 * run_in_steps() works through them over several idle turns, so the window stays responsive. busy
 * is held from start() until the results have been shown or set aside for the page, which keeps a
 * second read from starting beside the first. build() has to come before the methods that render,
 * since they write to the labels and grids it makes.
 */
#include "gui/stats/stats_area.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <thread>

#include "engine/history/activity_history.hpp"
#include "gtk_shared/ui_scale.hpp"
#include "gui/map/model/map_model.hpp"
#include "gui/planner/profile.hpp"
#include "gui/stats/model/geography.hpp"
#include "gui/stats/model/heat.hpp"
#include "gui/support/label_text.hpp"
#include "gui/support/tabs.hpp"
#include "platform/owned_file.hpp"

namespace stats_gui {
namespace {

// x is the label's horizontal alignment: 0 puts the text at the left of its space, 1 at the right,
// which fill() asks for in the columns after the first.
GtkWidget* label(const std::string& text, const char* style = nullptr, float x = 0) {
    GtkWidget* l = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(l), x);
    if (style) gtk_style_context_add_class(gtk_widget_get_style_context(l), style);
    return l;
}

using Bar = std::pair<live_map::Rgb, double>;

// A level bar: the band's colour over a dark track, as long and as strong as the fraction.
GtkWidget* bar(const std::string& colour, double fraction) {
    GtkWidget* area = gtk_drawing_area_new();
    gtk_widget_set_size_request(area, static_cast<int>(90 * ui_scale::factor()),
                                static_cast<int>(12 * ui_scale::factor()));
    gtk_widget_set_valign(area, GTK_ALIGN_CENTER);
    // The widget owns this Bar under the key "bar" and frees it when it is finalized. update()
    // writes a new colour and length into the same object, so the draw handler finds them at its
    // next run.
    auto* data = new Bar(live_map::colour(colour), std::clamp(fraction, 0.0, 1.0));
    g_object_set_data_full(
        G_OBJECT(area), "bar", data, +[](gpointer d) { delete static_cast<Bar*>(d); });
    char tip[80];
    // The bar's length is the square root of the share it stands for, so the tip squares it back:
    // a bar drawn half as long as its track reads 25%.
    std::snprintf(tip, sizeof tip, "Spots in the last 5 minutes: %.0f%% of this band's full scale",
                  data->second * data->second * 100);
    gtk_widget_set_tooltip_text(area, tip);
    g_signal_connect(area, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t* cr, gpointer) -> gboolean {
                         const auto* d = static_cast<Bar*>(g_object_get_data(G_OBJECT(w), "bar"));
                         const double width = gtk_widget_get_allocated_width(w);
                         const double height = gtk_widget_get_allocated_height(w);
                         cairo_set_source_rgba(cr, 0.13, 0.22, 0.30, 1);
                         cairo_rectangle(cr, 0, 0, width, height);
                         cairo_fill(cr);
                         if (d->second > 0) {
                             const auto& c = d->first;
                             // Strength grows with length but starts at 0.12, so a short bar still
                             // shows against the track: a fraction of 0.5 is drawn at 0.12 + 0.44
                             // = 0.56.
                             cairo_set_source_rgba(cr, c.r, c.g, c.b, 0.12 + 0.88 * d->second);
                             // At least two units wide, or a fraction such as 0.01 of a 90-unit
                             // track would be under one unit and all but vanish. A fraction of
                             // zero draws the track alone.
                             cairo_rectangle(cr, 0, 0, std::max(2.0, width * d->second), height);
                             cairo_fill(cr);
                         }
                         return FALSE;
                     }),
                     nullptr);
    return area;
}

void clear(GtkWidget* grid) {
    // GTK returns a new list here, so destroying the children while walking it does not disturb
    // the walk. The list itself belongs to the caller and is freed below.
    GList* children = gtk_container_get_children(GTK_CONTAINER(grid));
    for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
    g_list_free(children);
}

// A grid with a bold header row and rows of cells; "Nothing yet" without rows.
// What a table shows, kept on its grid: a refresh that changes only some texts changes
// only those labels instead of making the table anew.
struct Shown {
    // The cells as fill() was given them, codes for bars and coloured dots included, so that a
    // change of colour counts as a change of text.
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
};

// A cell text such as "=#ff8800 0.5" asks for a bar instead of a label. The colour with its #
// takes positions 1 to 7 and the fraction starts at position 9, so ten characters is the least
// that holds both.
bool is_bar(const std::string& text) {
    return text.size() >= 10 && text.rfind("=#", 0) == 0;
}

// Writes a text into a label that may have held another before, so every property it sets for one
// kind of text is set back for the other. The length is counted in bytes, and a character outside
// ASCII counts more than once.
void set_cell(GtkWidget* cell, const std::string& text) {
    // A long explanation wraps instead of widening every column of cards.
    gtk_label_set_line_wrap(GTK_LABEL(cell), text.size() > 60);
    // -1 takes the limit off again when a cell goes from a long text back to a short one.
    gtk_label_set_max_width_chars(GTK_LABEL(cell), text.size() > 60 ? 44 : -1);
    // "#rrggbb name": a dot of that colour before the name.
    if (text.size() > 8 && text[0] == '#' && text[7] == ' ') {
        // The name goes into markup, where a bare & or < would make the whole string fail to
        // parse, so it is escaped first. The colour before it is used as it stands.
        gchar* rest = g_markup_escape_text(text.c_str() + 8, -1);
        std::string markup = "<span foreground='" + text.substr(0, 7) + "'>●</span> " + rest;
        g_free(rest);
        gtk_label_set_markup(GTK_LABEL(cell), markup.c_str());
    } else {
        support_gui::set_label_text(GTK_LABEL(cell), text.c_str());
    }
}

// Updates the cells that changed when the table keeps its shape; false when it does not.
bool update(GtkWidget* grid, const Shown& was, const std::vector<std::string>& header,
            const std::vector<std::vector<std::string>>& rows) {
    // An empty table is always made anew: its grid holds the "Nothing yet" label, which is not a
    // cell of any row.
    if (was.header != header || was.rows.size() != rows.size() || rows.empty()) return false;
    // The whole shape is compared before the first cell is touched. A bar and a label are
    // different widgets, so a cell that changes from one to the other also needs a new table.
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (was.rows[r].size() != rows[r].size()) return false;
        for (std::size_t c = 0; c < rows[r].size(); ++c)
            if (is_bar(was.rows[r][c]) != is_bar(rows[r][c])) return false;
    }
    // With a header the first data row sits in grid row 1, without one in row 0.
    const int top = header.empty() ? 0 : 1;
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
            const std::string& text = rows[r][c];
            if (text == was.rows[r][c]) continue;
            GtkWidget* cell = gtk_grid_get_child_at(GTK_GRID(grid), int(c), top + int(r));
            // Giving up halfway does no harm: fill() then throws the grid's children away and
            // builds them all from the new rows.
            if (!cell) return false;
            if (is_bar(text)) {
                // The Bar is changed in place, and GTK does not notice that, so the redraw has to
                // be asked for below. The tip is written again because it quotes the fraction.
                auto* data = static_cast<Bar*>(g_object_get_data(G_OBJECT(cell), "bar"));
                if (!data) return false;
                *data = Bar(live_map::colour(text.substr(1, 7)),
                            std::clamp(std::atof(text.c_str() + 9), 0.0, 1.0));
                char tip[80];
                std::snprintf(tip, sizeof tip,
                              "Spots in the last 5 minutes: %.0f%% of this band's full scale",
                              data->second * data->second * 100);
                gtk_widget_set_tooltip_text(cell, tip);
                gtk_widget_queue_draw(cell);
            } else {
                set_cell(cell, text);
            }
        }
    return true;
}

// Shows a table in a grid. It first tries update() against the Shown kept on the grid, and only
// when the shape differs does it clear the grid and make every cell again. Both ways leave the
// Shown equal to what is on screen, which the next comparison depends on.
void fill(GtkWidget* grid, const std::vector<std::string>& header,
          const std::vector<std::vector<std::string>>& rows) {
    auto* shown = static_cast<Shown*>(g_object_get_data(G_OBJECT(grid), "shown"));
    if (shown && update(grid, *shown, header, rows)) {
        // The header needs no copy here, since update() succeeds only when it is unchanged.
        shown->rows = rows;
        return;
    }
    // Setting the key again frees the previous Shown, so the shown pointer must not be used from
    // here on.
    g_object_set_data_full(
        G_OBJECT(grid), "shown", new Shown{header, rows},
        +[](gpointer d) { delete static_cast<Shown*>(d); });
    clear(grid);
    int r = 0;
    if (!header.empty()) {
        for (std::size_t c = 0; c < header.size(); ++c)
            gtk_grid_attach(GTK_GRID(grid), label(header[c], "heading", c ? 1 : 0), int(c), r, 1,
                            1);
        ++r;
    }
    if (rows.empty()) gtk_grid_attach(GTK_GRID(grid), label("Nothing yet", "small"), 0, r, 1, 1);
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < row.size(); ++c) {
            const std::string& text = row[c];
            if (is_bar(text)) {
                gtk_grid_attach(GTK_GRID(grid), bar(text.substr(1, 7), std::atof(text.c_str() + 9)),
                                int(c), r, 1, 1);
                continue;
            }
            // The label starts blank and gets its text from set_cell(), the same path update()
            // takes, so a new cell and an updated one look alike.
            GtkWidget* cell = label("", nullptr, c ? 1 : 0);
            set_cell(cell, text);
            gtk_grid_attach(GTK_GRID(grid), cell, int(c), r, 1, 1);
        }
        ++r;
    }
    // Widgets made since the page was shown are hidden until they are shown themselves.
    gtk_widget_show_all(grid);
}

// Makes a card: a heading with an empty grid below it, handed back through grid for fill() to use
// later. With a null parent the box is returned with its floating reference, and the caller has to
// take it. The grid must stay a direct child of the box, because measure_card() finds the card as
// the grid's parent.
GtkWidget* section(GtkWidget* parent, const char* title, GtkWidget** grid) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_box_pack_start(GTK_BOX(box), label(title, "heading"), FALSE, FALSE, 0);
    *grid = gtk_grid_new();
    gtk_grid_set_column_spacing(GTK_GRID(*grid), 14);
    gtk_grid_set_row_spacing(GTK_GRID(*grid), 3);
    gtk_box_pack_start(GTK_BOX(box), *grid, FALSE, FALSE, 0);
    if (parent) gtk_container_add(GTK_CONTAINER(parent), box);
    return box;
}

// A choice the mouse wheel never changes: the wheel scrolls the page instead.
GtkWidget* combo(const std::vector<std::pair<const char*, const char*>>& entries,
                 const std::string& initial) {
    GtkWidget* c = gtk_combo_box_text_new();
    for (auto [id, text] : entries) gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(c), id, text);
    // An id that is not among the entries leaves the new combo with nothing chosen. build_heads()
    // checks for that and falls back to a default.
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(c), initial.c_str());
    g_signal_connect(c, "scroll-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                         // Stopping the emission keeps the combo's own handler from changing the
                         // choice, and returning FALSE lets the event travel on to the scrolled
                         // window.
                         g_signal_stop_emission_by_name(w, "scroll-event");
                         return FALSE;
                     }),
                     nullptr);
    return c;
}

// Reads activity.ini; false when it exists but does not parse.
bool load_ini(GKeyFile* file, const std::string& path, bool* missing) {
    // The result is false for a file that is absent as well; missing tells that case from a file
    // that is there but cannot be used. A caller that wants to write has to look at both.
    GError* error = nullptr;
    // Comments are kept in the loaded data so that they are still there when remember() writes the
    // file back.
    bool ok = g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, &error);
    *missing = !ok && error && error->domain == G_FILE_ERROR && error->code == G_FILE_ERROR_NOENT;
    if (error) g_error_free(error);
    return ok;
}

// Wall-clock time in seconds since the Unix epoch, with a fraction. It follows changes to the
// system clock, which is why run_in_steps() measures its time slice with the monotonic clock
// instead.
double now_seconds() {
    return static_cast<double>(g_get_real_time()) / 1e6;
}

// Everything one read carries to the worker thread and back. The main thread fills it, the worker
// alone uses it while it reads, and then it passes to the idle callback, which deletes it. start()
// initialises it by position, so a field added or moved here must be matched there.
struct Job {
    // Tells the callback whether the area still exists. The area pointer below may dangle by then
    // and is used only after this has locked.
    std::weak_ptr<int> alive;
    StatsArea* area;
    // A share of the reader, so it outlives the read even if source() puts another one in the area
    // meanwhile.
    std::shared_ptr<stats::StationStats> stats;
    stats::Summary summary;
    std::string dedup_db;
    SpotGate::ReceiverOverlap overlap;
    std::string history_db;
    std::map<std::pair<std::string, std::string>, std::uint32_t> peaks_24h;
    std::map<std::pair<std::string, std::string>, IntervalRecord> peak_records;
    // Settled when the read starts, so the spots for the map are worked out only when someone has
    // asked to be given them.
    bool map_wanted = false;
    stats::MapSpots map_spots{};
};

}  // namespace

// The timers and idle calls hold a bare pointer to this object, so any still pending must go with
// it. A read still running is not waited for: its callback looks at alive before it touches the
// area.
StatsArea::~StatsArea() {
    for (guint* t : {&refresh_timer, &progress_timer, &preload_timer, &layout_idle, &steps_idle})
        if (*t) g_source_remove(*t);
    // Gives back the reference that build() took on each card.
    for (GtkWidget* card : column_cards) g_object_unref(card);
}

// Deals the cards out in their fixed order, each to the column that is shortest so far, then moves
// only the widgets whose place differs from last time. With force all columns are taken apart and
// built again.
void StatsArea::layout(bool force) {
    if (!columns_box) return;
    const int width = gtk_widget_get_allocated_width(widget);
    // A column is at least 350 scaled units wide, and wider when some card's natural width needs
    // more, so that no card is squeezed.
    int least = static_cast<int>(std::lround(350 * ui_scale::factor()));
    for (GtkWidget* card : column_cards) {
        int minimum = 0, natural = 0;
        gtk_widget_get_preferred_width(card, &minimum, &natural);
        least = std::max(least, natural);
    }
    // Each column costs its width plus a gap of 12, and the page adds 12 more. At a width of 1200
    // with 350 per column, 1188 / 362 gives 3 columns. Before the page has been given a real
    // width, two are assumed.
    const int count = width > 25 ? std::clamp((width - 12) / (least + 12), 1, 4) : 2;
    std::vector<std::vector<GtkWidget*>> placed(static_cast<std::size_t>(count));
    std::vector<int> heights(static_cast<std::size_t>(count), 0);
    for (GtkWidget* card : column_cards) {
        // Among equally short columns the leftmost wins, so equal input gives equal placement.
        // With two columns and cards 100, 50 and 70 high, the first goes left (112 with its gap),
        // the second right (62), and the third right as well because 62 is less than 112.
        const auto shortest = static_cast<std::size_t>(
            std::min_element(heights.begin(), heights.end()) - heights.begin());
        int minimum = 0, natural = 0;
        gtk_widget_get_preferred_height(card, &minimum, &natural);
        heights[shortest] += natural + 12;
        placed[shortest].push_back(card);
    }
    // Most new figures leave every card where it was, and then no widget is touched at all.
    if (!force && placed == columns) return;
    // Only the cards that change column are moved: a card given a new parent has the
    // style of every label in it worked out and measured again.
    if (force) {
        // The cards are taken out before the column boxes are destroyed, since destroying a box
        // destroys what is in it. They live on without a parent through the references in
        // column_cards.
        for (GtkWidget* card : column_cards)
            if (GtkWidget* parent = gtk_widget_get_parent(card))
                gtk_container_remove(GTK_CONTAINER(parent), card);
        clear(columns_box);
        column_boxes.clear();
    }
    while (column_boxes.size() < placed.size()) {
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
        gtk_widget_set_valign(box, GTK_ALIGN_START);
        gtk_box_pack_start(GTK_BOX(columns_box), box, TRUE, TRUE, 0);
        gtk_widget_show(box);
        column_boxes.push_back(box);
    }
    // The cards leaving a column go first, so the ones that stay are put in order among
    // only what the column will hold.
    for (std::size_t c = 0; c < placed.size(); ++c)
        for (GtkWidget* card : placed[c])
            if (GtkWidget* parent = gtk_widget_get_parent(card);
                parent && parent != column_boxes[c])
                gtk_container_remove(GTK_CONTAINER(parent), card);
    for (std::size_t c = 0; c < placed.size(); ++c)
        for (std::size_t i = 0; i < placed[c].size(); ++i) {
            GtkWidget* card = placed[c][i];
            // A card without a parent here has just left another column or has not been placed
            // before. One that stays in its column keeps its parent and is at most reordered.
            if (!gtk_widget_get_parent(card)) {
                gtk_box_pack_start(GTK_BOX(column_boxes[c]), card, FALSE, FALSE, 0);
                gtk_widget_show_all(card);
            }
            // Newly packed cards land at the end of the box, so the position is checked and
            // corrected from the top down; cards already in place cost one look.
            int position = -1;
            gtk_container_child_get(GTK_CONTAINER(column_boxes[c]), card, "position", &position,
                                    nullptr);
            if (position != static_cast<int>(i))
                gtk_box_reorder_child(GTK_BOX(column_boxes[c]), card, static_cast<int>(i));
        }
    while (column_boxes.size() > placed.size()) {
        gtk_widget_destroy(column_boxes.back());  // empty by now: its cards have moved
        column_boxes.pop_back();
    }
    // Kept for the comparison at the next call.
    columns = std::move(placed);
}

namespace {

// The band heat map's card.
void build_heat_card(StatsArea* a, GtkWidget* page) {
    GtkWidget* heat_card = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_style_context_add_class(gtk_widget_get_style_context(heat_card), "card");
    GtkWidget* heat_title = label("BAND ACTIVITY BY HOUR, LAST 7 DAYS", "section");
    gtk_widget_set_tooltip_text(
        heat_title,
        "One column an hour (UTC), newest at the right. Brighter means more spots on that band; "
        "each band is scaled to "
        "its own busiest hour (a nearly silent band stays dim). Hover a block to read its hour and "
        "spots. The top row "
        "shows the sky at your grid. Upper strip: the sun, brighter the higher it is, dim blue in "
        "twilight. Lower strip: "
        "the moon in grey, brighter the higher it is and the fuller its phase.");
    gtk_box_pack_start(GTK_BOX(heat_card), heat_title, FALSE, FALSE, 0);
    a->heat_area = gtk_drawing_area_new();
    // Only a first size: the height is set again with each summary, according to the number of
    // bands.
    gtk_widget_set_size_request(a->heat_area, static_cast<int>(300 * ui_scale::factor()),
                                static_cast<int>(250 * ui_scale::factor()));
    // Without this GTK would not emit query-tooltip, as no fixed tooltip text is set on the area.
    gtk_widget_set_has_tooltip(a->heat_area, TRUE);
    g_signal_connect(a->heat_area, "query-tooltip",
                     G_CALLBACK(+[](GtkWidget* w, gint x, gint y, gboolean, GtkTooltip* tip,
                                    gpointer d) -> gboolean {
                         // The pointer position and the width come in scaled pixels; dividing by
                         // the factor gives the units the map is laid out in.
                         const double f = ui_scale::factor();
                         std::string text =
                             stats::heat_caption(static_cast<StatsArea*>(d)->summary, x / f, y / f,
                                                 gtk_widget_get_allocated_width(w) / f);
                         // FALSE means no tooltip at this spot, for instance where the pointer is
                         // over no block.
                         if (text.empty()) return FALSE;
                         gtk_tooltip_set_text(tip, text.c_str());
                         return TRUE;
                     }),
                     a);
    g_signal_connect(a->heat_area, "draw",
                     G_CALLBACK(+[](GtkWidget* w, cairo_t* cr, gpointer d) -> gboolean {
                         auto size = ui_scale::begin(w, cr);
                         static_cast<StatsArea*>(d)->draw_heat(cr, size.first, size.second);
                         return FALSE;
                     }),
                     a);
    gtk_box_pack_start(GTK_BOX(heat_card), a->heat_area, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), heat_card, FALSE, FALSE, 0);
}

// The total spots graph, read under the pointer.
void build_total_graph(StatsArea* a, GtkWidget* page) {
    a->total_area = gtk_drawing_area_new();
    gtk_widget_set_size_request(a->total_area, -1, static_cast<int>(180 * ui_scale::factor()));
    // A drawing area receives no motion or leave events unless it asks for them.
    gtk_widget_add_events(a->total_area, GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK);
    g_signal_connect(a->total_area, "draw",
                     G_CALLBACK(+[](GtkWidget* w, cairo_t* cr, gpointer d) -> gboolean {
                         auto size = ui_scale::begin(w, cr);
                         static_cast<StatsArea*>(d)->draw_total(cr, size.first, size.second);
                         return FALSE;
                     }),
                     a);
    g_signal_connect(a->total_area, "motion-notify-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEventMotion* e, gpointer d) -> gboolean {
                         // Stored unscaled, in the same units as the width draw_total() gets, and
                         // read there at the redraw queued here.
                         static_cast<StatsArea*>(d)->pointer_x = e->x / ui_scale::factor();
                         gtk_widget_queue_draw(w);
                         return FALSE;
                     }),
                     a);
    g_signal_connect(a->total_area, "leave-notify-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer d) -> gboolean {
                         // -1 lies left of the plot, so point_at() finds no point and the marker
                         // and its caption disappear.
                         static_cast<StatsArea*>(d)->pointer_x = -1;
                         gtk_widget_queue_draw(w);
                         return FALSE;
                     }),
                     a);
    gtk_box_pack_start(GTK_BOX(page), a->total_area, FALSE, FALSE, 0);
}

// The view choices saved in activity.ini [Stats], those it has.
void saved_choices(std::string& period, std::string& smoothing, std::string& band) {
    GKeyFile* file = g_key_file_new();
    bool missing = false;
    // With no usable file the callers' defaults stay as they are; the reason does not matter for
    // reading.
    if (load_ini(file, launcher::config_path("activity.ini"), &missing)) {
        auto read = [&](const char* key, std::string& into) {
            // A missing key gives null and leaves the default in place. The values are not checked
            // here.
            if (gchar* v = g_key_file_get_string(file, "Stats", key, nullptr)) {
                into = v;
                g_free(v);
            }
        };
        read("period", period);
        read("smoothing", smoothing);
        read("band", band);
    }
    g_key_file_unref(file);
}

}  // namespace

// The heading over the graph, with its view choices restored from activity.ini [Stats].
void StatsArea::build_heads(GtkWidget* page) {
    // A row that wraps: on a narrow window the choices go under the heading, never past
    // the page's edge.
    GtkWidget* heads = gtk_flow_box_new();
    gtk_flow_box_set_selection_mode(GTK_FLOW_BOX(heads), GTK_SELECTION_NONE);
    gtk_flow_box_set_max_children_per_line(GTK_FLOW_BOX(heads), 6);
    gtk_flow_box_set_column_spacing(GTK_FLOW_BOX(heads), 14);
    gtk_flow_box_set_row_spacing(GTK_FLOW_BOX(heads), 6);
    gtk_style_context_add_class(gtk_widget_get_style_context(heads), "page-columns");
    // The flow box wraps each widget it is given in a child of its own, and that wrapper is the
    // parent fetched here. It is the wrapper that would take the keyboard focus and be stretched,
    // so the settings go on it.
    auto put = [heads](GtkWidget* w) {
        gtk_container_add(GTK_CONTAINER(heads), w);
        GtkWidget* child = gtk_widget_get_parent(w);
        gtk_widget_set_can_focus(child, FALSE);
        gtk_widget_set_halign(child, GTK_ALIGN_START);
        gtk_widget_set_valign(child, GTK_ALIGN_CENTER);
    };
    heading_label = label("TOTAL SPOTS PER HOUR", "heading");
    peak_label = label("", "muted");
    rate_label = label("Waiting for decodes", "muted");
    for (GtkWidget* w : {heading_label, peak_label, rate_label}) put(w);
    // The view choices, restored from activity.ini [Stats].
    std::string period = "24", smoothing = "15";
    // The saved band goes straight into chosen_band, as no list of bands exists yet to compare it
    // with; offer_bands() adds it to the choices later.
    if (persist) saved_choices(period, smoothing, chosen_band);
    // While quiet is set the "changed" handlers return at once, so filling in the choices from
    // code is not taken for the user's choice and saved.
    quiet = true;
    band_combo = combo({{"", "All bands"}}, "");
    period_combo =
        combo({{"1", "1 hour"}, {"6", "6 hours"}, {"24", "24 hours"}, {"168", "7 days"}}, period);
    smoothing_combo =
        combo({{"1", "1 minute"}, {"5", "5 minutes"}, {"15", "15 minutes"}, {"60", "60 minutes"}},
              smoothing);
    // A saved value that is not on offer, such as a period of "12", selected nothing; a default
    // takes its place so the graph has a valid period.
    if (!gtk_combo_box_get_active_id(GTK_COMBO_BOX(period_combo)))
        gtk_combo_box_set_active_id(GTK_COMBO_BOX(period_combo), "24");
    if (!gtk_combo_box_get_active_id(GTK_COMBO_BOX(smoothing_combo)))
        gtk_combo_box_set_active_id(GTK_COMBO_BOX(smoothing_combo), "15");
    gtk_widget_set_tooltip_text(period_combo, "Time shown");
    gtk_widget_set_tooltip_text(smoothing_combo,
                                "Smoothing: each point is the average over this long");
    gtk_widget_set_tooltip_text(band_combo, "One band's spots, or every band's together");
    for (auto [text, choice] : {std::pair{"Band", band_combo},
                                {"Period", period_combo},
                                {"Smoothing", smoothing_combo}}) {
        GtkWidget* pair = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        gtk_box_pack_start(GTK_BOX(pair), label(text, "small"), FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(pair), choice, FALSE, FALSE, 0);
        put(pair);
        // One handler serves all three choices. It takes the band itself, while remember() and
        // update_series() read the period and the smoothing from their combos.
        g_signal_connect(choice, "changed", G_CALLBACK(+[](GtkComboBox*, gpointer d) {
                             auto* a = static_cast<StatsArea*>(d);
                             if (a->quiet) return;
                             const gchar* id =
                                 gtk_combo_box_get_active_id(GTK_COMBO_BOX(a->band_combo));
                             // Every band together is stored as the empty string, which is also
                             // the id of "All bands".
                             a->chosen_band = id ? id : "";
                             a->remember();
                             a->update_series();
                         }),
                         this);
    }
    gtk_widget_set_tooltip_text(
        heads,
        "Every FT8, FT4, JS8 and WSPR decode on every band and receiver, from ALL.TXT. "
        "UTC. Peak is the highest point in the period shown.");
    quiet = false;
    // Makes the list hold the restored band and selects it, before any summary has named a band.
    offer_bands();
    gtk_box_pack_start(GTK_BOX(page), heads, FALSE, FALSE, 0);
}

// Makes the page once and returns its outer widget. The labels, areas and grids must all exist by
// the time an empty summary is shown near the end, because the steps that show it write to them
// without asking whether they are there.
GtkWidget* StatsArea::build() {
    widget = gtk_scrolled_window_new(nullptr, nullptr);
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
    gtk_container_set_border_width(GTK_CONTAINER(page), 12);
    gtk_container_add(GTK_CONTAINER(widget), page);
    // A card's new figures are laid out within the page: without this every label that
    // changes lays out the whole window again, and the notebook repaints all of itself.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_container_set_resize_mode(GTK_CONTAINER(widget), GTK_RESIZE_QUEUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    // The band heat map first, above the status line.
    build_heat_card(this, page);
    status_label = label("Waiting for decodes", "muted");
    // Wrapped: the log's path and the notes would otherwise hold the window wide.
    gtk_label_set_line_wrap(GTK_LABEL(status_label), TRUE);
    gtk_box_pack_start(GTK_BOX(page), status_label, FALSE, FALSE, 0);
    build_heads(page);
    build_total_graph(this, page);
    columns_box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_box_set_homogeneous(GTK_BOX(columns_box), TRUE);
    gtk_widget_set_valign(columns_box, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(page), columns_box, FALSE, FALSE, 0);
    // Takes a reference of its own on each card, turning the floating one into it. Without that
    // reference a card would be freed the moment layout() takes it out of one column to put it
    // into another.
    auto keep = [this](GtkWidget* card) {
        gtk_style_context_add_class(gtk_widget_get_style_context(card), "card");
        column_cards.push_back(GTK_WIDGET(g_object_ref_sink(card)));
        return card;
    };
    keep(section(nullptr, "NOW AND TODAY", &now_grid));
    keep(section(nullptr, "BY BAND", &bands_grid));
    keep(section(nullptr, "BY MODE", &modes_grid));
    gtk_widget_set_tooltip_text(keep(section(nullptr, "PEAK STATIONS / INTERVAL", &peaks_grid)),
                                "The most distinct stations decoded in one transmit interval (FT8 "
                                "15 s, FT4 7.5 s, WSPR 2 min, …), for each "
                                "band and mode. Deduped across receivers: a station heard by two "
                                "receivers in the same interval counts once. "
                                "24 h and 30 d are the busiest interval in the rolling last day "
                                "and month; All-time is the record ever, with the "
                                "UTC date it was set. Records are kept in the history database, so "
                                "they outlast the decode log.");
    keep(section(nullptr, "STATIONS", &stations_grid));
    keep(section(nullptr, "HEARD MOST TODAY", &heard_grid));
    keep(section(nullptr, "REACH TODAY", &reach_grid));
    keep(section(nullptr, "COUNTRIES TODAY", &countries_grid));
    keep(section(nullptr, "FARTHEST TODAY", &farthest_grid));
    keep(section(nullptr, "OPENINGS TODAY (UTC)", &openings_grid));
    keep(section(nullptr, "SIGNAL REPORTS TODAY", &reports_grid));
    GtkWidget* rose_card = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_box_pack_start(GTK_BOX(rose_card), label("BEARINGS TODAY", "heading"), FALSE, FALSE, 0);
    rose_area = gtk_drawing_area_new();
    gtk_widget_set_size_request(rose_area, static_cast<int>(230 * ui_scale::factor()),
                                static_cast<int>(230 * ui_scale::factor()));
    gtk_widget_set_tooltip_text(
        rose_card,
        "Stations heard today by direction from your grid. Each station counts once; it "
        "needs to have sent its grid.");
    g_signal_connect(rose_area, "draw",
                     G_CALLBACK(+[](GtkWidget* w, cairo_t* cr, gpointer d) -> gboolean {
                         auto size = ui_scale::begin(w, cr);
                         static_cast<StatsArea*>(d)->draw_rose(cr, size.first, size.second);
                         return FALSE;
                     }),
                     this);
    gtk_box_pack_start(GTK_BOX(rose_card), rose_area, FALSE, FALSE, 0);
    keep(rose_card);
    keep(section(nullptr, "RECEIVERS", &receivers_grid));
    keep(section(nullptr, "REPORTING", &reporting_grid));
    GtkWidget* overlap_box = keep(section(nullptr, "RECEIVER OVERLAP, 1 H", &overlap_grid));
    overlap_combo = gtk_combo_box_text_new();
    gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(overlap_combo), "spots", "Spots");
    gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(overlap_combo), "calls", "Callsigns");
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(overlap_combo), "spots");
    gtk_widget_set_tooltip_text(
        overlap_combo,
        "Spots: decodes each receiver heard alone vs. in common. Callsigns: "
        "distinct stations alone vs. in common.");
    gtk_widget_set_halign(overlap_combo, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(overlap_box), overlap_combo, FALSE, FALSE, 0);
    // Moves the choice between the heading, at position 0, and the grid.
    gtk_box_reorder_child(GTK_BOX(overlap_box), overlap_combo, 1);
    // The wheel over the choice scrolls the page; it never changes the choice.
    g_signal_connect(overlap_combo, "scroll-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                         g_signal_stop_emission_by_name(w, "scroll-event");
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(overlap_combo, "changed", G_CALLBACK(+[](GtkComboBox*, gpointer d) {
                         static_cast<StatsArea*>(d)->render_overlap();
                     }),
                     this);
    g_signal_connect(widget, "size-allocate",
                     G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer d) {
                         auto* a = static_cast<StatsArea*>(d);
                         // Out of sight, the cards wait for the page: moving them makes the
                         // toolkit work out their labels again within the window's resize.
                         if (!a->page_current) {
                             // page() makes up for the placement when the page becomes current.
                             a->layout_owed = true;
                             return;
                         }
                         // One idle call answers any number of size changes that arrive before it
                         // runs. The placement waits for it because moving widgets within the
                         // allocation they are being given would set off further allocations.
                         if (a->layout_idle) return;
                         a->layout_idle = g_idle_add(
                             +[](gpointer d) -> gboolean {
                                 auto* a = static_cast<StatsArea*>(d);
                                 // Cleared before the work, since the source ends with this call:
                                 // the destructor must not remove an id that is gone, and a new
                                 // size change must be able to queue another call.
                                 a->layout_idle = 0;
                                 a->layout(false);
                                 return G_SOURCE_REMOVE;
                             },
                             a);
                     }),
                     this);
    // An empty summary puts a first table in each card and makes the first placement, so the page
    // has its shape before anything is read.
    show(stats::Summary{});
    // Comes after show(), which writes a status of its own into this label.
    support_gui::set_label_text(GTK_LABEL(status_label), "Open this tab to read the decode log.");
    gtk_widget_show_all(widget);
    // The first read starts three seconds after the page is built, even if nobody opens it. An
    // area that does not persist its choices does without.
    if (persist)
        preload_timer = g_timeout_add_seconds(
            3,
            +[](gpointer d) -> gboolean {
                auto* a = static_cast<StatsArea*>(d);
                a->preload_timer = 0;
                a->preload();
                return G_SOURCE_REMOVE;
            },
            this);
    return widget;
}

// Points the area at a log and a home grid. The grid is compared in capitals, so "jo62" and "JO62"
// count as the same and change nothing.
void StatsArea::source(const std::string& path, const std::string& g) {
    std::string upper = g;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (path.empty()) return;  // settings not restored yet
    // A different log needs a new reader. A read under way keeps the old one through its Job; its
    // callback sees that the readers differ, drops the result and starts on the new one.
    if (!stats || path != all_txt) {
        all_txt = path;
        grid = upper;
        stats = std::make_shared<stats::StationStats>(path, upper, stats::Countries{});
        stats->countries_later(&stats::Countries::standard);
    } else if (upper != grid) {
        // With the same log the reader stays and is only told of the new grid.
        grid = upper;
        stats->home_grid(upper);
    }
}

// Starts or stops the regular refresh. This concerns the statistics being wanted at all, by the
// page or by the map; page() tells whether the page itself is in front.
void StatsArea::visible(bool on) {
    if (on == shown) return;
    shown = on;
    // Whatever the new state, the old timer goes first, so two never run together.
    if (refresh_timer) {
        g_source_remove(refresh_timer);
        refresh_timer = 0;
    }
    if (!on) return;
    // Figures are asked for at once; the timer would bring the first ones only after 30 seconds.
    refresh();
    // Not a seconds timer: those fire at one instant of the second with the map's tick.
    refresh_timer = g_timeout_add(
        30000,
        +[](gpointer d) -> gboolean {
            static_cast<StatsArea*>(d)->refresh();
            return G_SOURCE_CONTINUE;
        },
        this);
}

// Told when the page comes to the front or leaves it. While it is away, placements and tables are
// put off, and this is where they are caught up with.
void StatsArea::page(bool current) {
    if (current == page_current) return;
    page_current = current;
    if (!current) return;
    if (layout_owed) {
        layout_owed = false;
        layout(false);
    }
    // Coming from the map; from elsewhere the refresh that visible() starts shows them.
    if (shown) render_health();
    if (!summary_waiting) return;
    // Taken out and cleared before anything is shown, so the same summary is not shown twice.
    // show_steps() copies it into its first step, which is why a local that ends with this
    // function is enough.
    const stats::Summary waiting = std::move(*summary_waiting);
    summary_waiting.reset();
    run_in_steps(show_steps(waiting), {[this] { update_series(); }});
}

void StatsArea::note_log(const std::string& line, const std::string& receiver) {
    // Only recorded here; the cards show it the next time render_health() runs.
    health.note_log(line, receiver, now_seconds());
}

void StatsArea::render_health() {
    // An empty header means the rows start at the top of the grid. Both tables come from health
    // and not from the log reader, so they can be shown again without a read.
    fill(receivers_grid, std::vector<std::string>{}, health.receiver_rows(now_seconds()));
    fill(reporting_grid, std::vector<std::string>{}, health.reporting_rows());
}

void StatsArea::render_overlap() {
    if (!overlap_grid) return;
    const gchar* id =
        overlap_combo ? gtk_combo_box_get_active_id(GTK_COMBO_BOX(overlap_combo)) : nullptr;
    // The receivers named by health are passed along with the overlap, so the table is worked out
    // for those as well as from what was read.
    std::vector<std::string> names;
    for (const auto& [name, r] : health.receivers) names.push_back(name);
    // Changing the choice between spots and callsigns comes straight here: the last read's overlap
    // holds what both tables need.
    auto table = stats::overlap_table(overlap, names, id && std::string(id) == "calls");
    fill(overlap_grid, table.header, table.rows);
}

// Asks for fresh figures. With no read under way it starts one; otherwise it makes sure the
// running one serves the request, or that another follows it.
void StatsArea::refresh() {
    if (page_current) render_health();
    if (settings) {
        auto [path, g] = settings();
        source(path, g);
    }
    // Three cases. A read still running is raised to normal priority and its progress shown. One
    // that has ended and is being put on screen is already a little old, so read_again has
    // read_done start another afterwards.
    if (busy) {
        // Someone waits for the read that runs: the rest of it at the window's priority.
        if (stats) stats->read_in_background(false);
        // A read that has ended and is being shown takes the refresh after it.
        if (steps_idle)
            read_again = true;
        else
            show_progress();
        return;
    }
    start(false);
}

// The early read made by the timer from build(), so that figures are ready when the page is first
// opened.
void StatsArea::preload() {
    if (settings) {
        auto [path, g] = settings();
        source(path, g);
    }
    // A read the user asked for already ran (or runs): the tab's own refreshes go on from it.
    if (busy || summary.now > 0 || summary_waiting) return;
    start(true);
}

// Starts one read on a thread of its own. Callers must see to it that busy is not set; it is set
// here and cleared by the callback's read_done, or just before a read that has to be repeated for
// another log.
void StatsArea::start(bool low_priority) {
    if (!stats) return;
    busy = true;
    show_progress();
    // Filled by position. The empty braces are the parts the worker fills in: the summary, the
    // overlap, the peaks and the records.
    auto* job = new Job{alive, this,       stats, {}, all_txt + ".dedup.sqlite3",
                        {},    history_db, {},    {}, static_cast<bool>(on_map_spots)};
    // The preload reads at the lowest priority until someone opens the tab or the map.
    stats->read_in_background(low_priority);
    std::thread([job] {
        // One moment for the whole read, so that the summary, the peaks and the map spots all end
        // at the same time.
        const double now = now_seconds();
        // Takes in the log first; everything below is worked out from what the reader then holds.
        job->stats->refresh(now);
        job->summary = job->stats->summary(now);
        // If the overlap cannot be read, for instance because the database is not there, only that
        // card loses its figures and the read goes on. The window is the last 3600 seconds.
        try {
            job->overlap = SpotGate::read_overlap(
                job->dedup_db, static_cast<std::int64_t>(now), 3600,
                [](double hz) { return launcher::activity_band(hz).name; }, stats::sender_callsign);
        } catch (const std::exception&) {
            job->overlap = {};
        }
        try {
            const auto peaks = job->stats->interval_peaks(now);
            // Without a history database, or with it set to "off", the records stay empty, but the
            // busiest intervals of the last day are still taken from the log.
            if (!job->history_db.empty() && job->history_db != "off") {
                std::vector<IntervalPeakRow> rows;
                for (const auto& d : peaks.days)
                    rows.push_back({d.band, d.mode, d.day, d.count, d.at});
                // Written before the records are read back, so that a record set since the last
                // read already appears in this one.
                record_interval_peaks(job->history_db, rows);
                job->peak_records = read_interval_records(job->history_db, now);
            }
            job->peaks_24h = peaks.last_day;
        } catch (const std::exception&) {
            // After a failure both maps are emptied, so the card never mixes figures from a
            // half-finished attempt.
            job->peaks_24h.clear();
            job->peak_records.clear();
        }
        if (job->map_wanted) job->map_spots = job->stats->map_spots(now);
        // The way back to the main thread: g_idle_add may be called from any thread, and the
        // worker does not touch the Job after handing it over.
        g_idle_add(
            +[](gpointer d) -> gboolean {
                // Owns the Job from here, so each return below frees it, along with its share of
                // the reader.
                std::unique_ptr<Job> done(static_cast<Job*>(d));
                // The area is used only on this thread, so once this check has passed it stays
                // valid until the callback returns.
                if (!done->alive.lock()) return G_SOURCE_REMOVE;
                StatsArea* a = done->area;
                // Stops the progress texts before the status line is written with the result.
                a->finished();
                if (done->stats != a->stats) {
                    a->busy = false;
                    a->start(false);  // the log changed while this read ran: read the new one
                    return G_SOURCE_REMOVE;
                }
                a->overlap = std::move(done->overlap);
                a->peaks_24h = std::move(done->peaks_24h);
                a->peak_records = std::move(done->peak_records);
                if (done->map_wanted) a->map_spots_read = std::move(done->map_spots);
                // Ends the read: only now may another one start. A refresh that came in while the
                // tables were being shown gets its read here.
                auto read_done = [a] {
                    a->busy = false;
                    a->finished();
                    if (a->read_again) {
                        a->read_again = false;
                        a->start(false);
                    }
                };
                auto map_turn = [a] {
                    if (a->on_refreshed) a->on_refreshed();
                    if (a->on_map_spots && a->map_spots_read) {
                        // Moved out and cleared before the call, so the spots of one read are
                        // handed over once, whatever the receiver does in the meantime.
                        auto spots = std::move(*a->map_spots_read);
                        a->map_spots_read.reset();
                        a->on_map_spots(std::move(spots));
                    }
                };
                // Only the map is shown: the tables wait for the page.
                if (a->shown && !a->page_current) {
                    // Kept for page(). A later read that also finds the page away replaces it, so
                    // only the newest summary is ever shown.
                    a->summary_waiting = std::move(done->summary);
                    a->run_in_steps({}, {read_done, map_turn});
                    return G_SOURCE_REMOVE;
                }
                // The tables a step at a time; the read counts as done once they are all
                // shown, and the map's turn comes after that, on a turn of its own.
                a->summary_waiting.reset();
                a->run_in_steps(a->show_steps(done->summary), {[a, read_done] {
                                                                   // The graph goes after all the tables, because its
                                                                   // labels use the summary that the first step stores.
                                                                   a->update_series();
                                                                   read_done();
                                                               },
                                                               map_turn});
                return G_SOURCE_REMOVE;
            },
            job);
    }).detach();
}

void StatsArea::finished() {
    if (progress_timer) {
        g_source_remove(progress_timer);
        progress_timer = 0;
    }
}

void StatsArea::show_progress() {
    // A timer already running goes on; refresh() may call this many times during one read.
    if (progress_timer) return;
    progress_timer = g_timeout_add(
        400,
        +[](gpointer d) -> gboolean {
            auto* a = static_cast<StatsArea*>(d);
            if (a->stats) {
                auto [reading, fraction] = a->stats->progress();
                // When the reader is not reading, the label keeps its text. Otherwise a late tick
                // could overwrite a status that has just been shown.
                if (reading)
                    support_gui::set_label_text(GTK_LABEL(a->status_label),
                                                ("Reading the last 7 days of decodes… " +
                                                 std::to_string(int(fraction * 100)) + "%")
                                                    .c_str());
            }
            return G_SOURCE_CONTINUE;
        },
        this);
}

void StatsArea::show(const stats::Summary& s) {
    // Shown at once: tables still waiting belong to an older summary.
    steps_waiting.clear();
    // Runs every step in this one call and in order. The closures in steps_then are left waiting,
    // because one of them is what ends a read.
    for (auto& step : show_steps(s)) step();
}

namespace {

// A card measured now, while its table is new: the tab's placement of the cards asks
// again and finds the answer kept.
void measure_card(GtkWidget* grid) {
    GtkWidget* card = grid ? gtk_widget_get_parent(grid) : nullptr;
    if (!card) return;
    // The sizes themselves are thrown away; the calls are made for GTK to work them out and keep
    // them until the card changes.
    int minimum = 0, natural = 0;
    gtk_widget_get_preferred_width(card, &minimum, &natural);
    gtk_widget_get_preferred_height(card, &minimum, &natural);
}

}  // namespace

// Cuts the showing of a summary into closures that can run at separate moments. They must run in
// this order: the first stores the summary and works out the tables, and the later ones read them.
// Nothing is shown by calling this alone.
std::vector<std::function<void()>> StatsArea::show_steps(const stats::Summary& s) {
    std::vector<std::function<void()>> steps;
    // Shared by the closures and freed with the last of them. It is empty until the first step has
    // run.
    auto tables = std::make_shared<stats::SummaryTables>();
    // The summary is captured by copy, because the caller's may be gone before an idle turn runs
    // this step.
    steps.push_back([this, s, tables] {
        summary = s;
        if (heat_area) {
            // One row of 20 units for each band, plus 54 for the sky strips above and the dates
            // below: ten bands ask for 254 units before scaling. At least one row is allowed for
            // when there are none.
            gtk_widget_set_size_request(
                heat_area, static_cast<int>(300 * ui_scale::factor()),
                static_cast<int>((54 + 20 * std::max<std::size_t>(1, s.series.size())) *
                                 ui_scale::factor()));
            gtk_widget_queue_draw(heat_area);
        }
        if (rose_area) gtk_widget_queue_draw(rose_area);
        *tables = stats::summary_tables(
            s, all_txt, grid,
            support_gui::card_place(support_gui::Tab::settings, support_gui::station_card_title));
        const std::string status = s.loading ? "Reading the last 7 days of decodes… " +
                                                   std::to_string(int(s.progress * 100)) + "%"
                                             : tables->status;
        support_gui::set_label_text(GTK_LABEL(status_label), status.c_str());
        label_series();
    });
    using Table = const stats::OverlapTable stats::SummaryTables::*;
    // Pairs each grid with its table through pointers to members, so one closure body serves all
    // ten. A new table of this kind needs a line here and a card in build().
    const std::pair<GtkWidget * StatsArea::*, Table> cards[] = {
        {&StatsArea::now_grid, &stats::SummaryTables::now},
        {&StatsArea::bands_grid, &stats::SummaryTables::bands},
        {&StatsArea::modes_grid, &stats::SummaryTables::modes},
        {&StatsArea::stations_grid, &stats::SummaryTables::stations},
        {&StatsArea::heard_grid, &stats::SummaryTables::heard},
        {&StatsArea::reach_grid, &stats::SummaryTables::reach},
        {&StatsArea::countries_grid, &stats::SummaryTables::countries},
        {&StatsArea::farthest_grid, &stats::SummaryTables::farthest},
        {&StatsArea::openings_grid, &stats::SummaryTables::openings},
        {&StatsArea::reports_grid, &stats::SummaryTables::reports}};
    for (const auto& [grid_of, table_of] : cards)
        steps.push_back([this, tables, grid_of, table_of] {
            const stats::OverlapTable& table = (*tables).*table_of;
            fill(this->*grid_of, table.header, table.rows);
            measure_card(this->*grid_of);
        });
    // These cards draw on health and on the overlap, not on the tables worked out in the first
    // step.
    steps.push_back([this] {
        render_health();
        measure_card(receivers_grid);
        measure_card(reporting_grid);
        render_overlap();
        measure_card(overlap_grid);
    });
    steps.push_back([this] {
        render_peaks();
        measure_card(peaks_grid);
    });
    // Comes last: the band list needs the new summary, and the placement needs the final height of
    // each card.
    steps.push_back([this] {
        offer_bands();
        layout(false);
    });
    return steps;
}

// Queues steps to run on idle turns. New tables replace those still waiting, as they belong to an
// older summary, but what comes after is added to the queue and never dropped: it holds the call
// that clears busy, without which no read would ever start again.
void StatsArea::run_in_steps(std::vector<std::function<void()>> steps,
                             std::vector<std::function<void()>> then) {
    steps_waiting.assign(std::make_move_iterator(steps.begin()),
                         std::make_move_iterator(steps.end()));
    for (auto& step : then) steps_then.push_back(std::move(step));
    // If a source is already running it finds the new steps by itself; a second one would run them
    // twice as fast and out of turn.
    if (steps_idle || (steps_waiting.empty() && steps_then.empty())) return;
    steps_idle = g_idle_add(
        +[](gpointer d) -> gboolean {
            auto* a = static_cast<StatsArea*>(d);
            // The tables a few at a time, as many as a few milliseconds hold: each turn
            // costs the page a layout and a paint, which on a busy computer take far longer
            // than a table. What comes after them has a turn each.
            const gint64 until = g_get_monotonic_time() + 4000;
            // Looked at once, at the start of the turn. A turn that begins with tables goes on
            // only while tables remain, so what follows them waits for the next turn, and a turn
            // without tables runs a single step.
            const bool tables = !a->steps_waiting.empty();
            do {
                // Taken out first: a step may show a summary at once, which drops the rest
                // of the tables (never what comes after them).
                auto& from = a->steps_waiting.empty() ? a->steps_then : a->steps_waiting;
                if (from.empty()) break;
                auto step = std::move(from.front());
                from.pop_front();
                step();
            } while (tables && !a->steps_waiting.empty() && g_get_monotonic_time() < until);
            // Checked after the step, so steps that the last one queued are still picked up by
            // this same source.
            if (!a->steps_waiting.empty() || !a->steps_then.empty()) return G_SOURCE_CONTINUE;
            // Zero also tells refresh() that nothing is being shown any more.
            a->steps_idle = 0;
            return G_SOURCE_REMOVE;
        },
        this);
}

void StatsArea::render_peaks() {
    if (peaks_grid)
        fill(peaks_grid, {"Band · Mode", "24 h", "30 d", "All-time"},
             stats::peak_rows(peaks_24h, peak_records, summary));
}

// Works out the graph's points again from what the reader already holds, which is why a changed
// choice shows at once without a new read.
void StatsArea::update_series() {
    if (period_combo) {
        const gchar* p = gtk_combo_box_get_active_id(GTK_COMBO_BOX(period_combo));
        const gchar* m = gtk_combo_box_get_active_id(GTK_COMBO_BOX(smoothing_combo));
        // The ids of the choices are the numbers themselves: "168" is seven days in hours. With
        // nothing chosen the defaults are 24 hours and 15 minutes.
        period_hours = p ? static_cast<std::uint32_t>(std::atoi(p)) : 24;
        smoothing_minutes = m ? static_cast<std::uint32_t>(std::atoi(m)) : 15;
    }
    if (!stats) {
        label_series();
        return;
    }
    show_series(stats->series(now_seconds(), period_hours, smoothing_minutes, chosen_band));
}

void StatsArea::offer_bands() {
    if (!band_combo) return;
    std::vector<std::string> list;
    for (const auto& b : summary.bands) list.push_back(b.name);
    // A chosen band that the summary does not name stays on offer; otherwise a quiet spell on that
    // band would switch the user's choice to all bands.
    if (!chosen_band.empty() && std::find(list.begin(), list.end(), chosen_band) == list.end())
        list.push_back(chosen_band);
    // An unchanged list is left alone, so the combo is not emptied and filled with each summary.
    if (list == offered_bands && gtk_combo_box_get_active_id(GTK_COMBO_BOX(band_combo))) return;
    const bool was = quiet;
    // Emptying the combo and choosing again both emit "changed". Unless held off, the handler
    // would take the empty state as the user's choice, overwrite chosen_band and save it.
    quiet = true;
    gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(band_combo));
    gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(band_combo), "", "All bands");
    for (const auto& b : list)
        gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(band_combo), b.c_str(), b.c_str());
    if (!gtk_combo_box_set_active_id(GTK_COMBO_BOX(band_combo), chosen_band.c_str()))
        gtk_combo_box_set_active_id(GTK_COMBO_BOX(band_combo), "");
    offered_bands = list;
    // Puts back what was there instead of false, so a caller that has set quiet itself keeps it.
    quiet = was;
}

// Saves the three choices in activity.ini. The file is loaded first and written back whole, so
// groups and comments that do not belong here survive. When there is none yet, it starts from an
// empty one.
void StatsArea::remember() {
    if (!persist) return;
    const std::string path = launcher::config_path("activity.ini");
    GKeyFile* file = g_key_file_new();
    bool missing = false;
    // A file that exists but does not parse is left alone: its other groups stay.
    if (load_ini(file, path, &missing) || missing) {
        const gchar* p = gtk_combo_box_get_active_id(GTK_COMBO_BOX(period_combo));
        const gchar* m = gtk_combo_box_get_active_id(GTK_COMBO_BOX(smoothing_combo));
        g_key_file_set_string(file, "Stats", "period", p ? p : "24");
        g_key_file_set_string(file, "Stats", "smoothing", m ? m : "15");
        g_key_file_set_string(file, "Stats", "band", chosen_band.c_str());
        gsize length = 0;
        gchar* data = g_key_file_to_data(file, &length, nullptr);
        if (data) platform::write_private_file(path, std::string_view(data, length));
        g_free(data);
    }
    g_key_file_unref(file);
}

void StatsArea::show_series(std::vector<stats::SeriesPoint> points) {
    series = std::move(points);
    label_series();
}

std::uint64_t StatsArea::spots_last_hour() const {
    // With every band chosen the total is used; for one band its own count, or zero when the
    // summary does not name it.
    if (chosen_band.empty()) return summary.decodes_hour;
    for (const auto& b : summary.bands)
        if (b.name == chosen_band) return b.hour;
    return 0;
}

void StatsArea::label_series() {
    std::string heading = "TOTAL";
    if (!chosen_band.empty()) {
        heading = chosen_band;
        // A band named "20m" gives the heading "20M SPOTS PER HOUR".
        for (auto& c : heading) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    support_gui::set_label_text(GTK_LABEL(heading_label), (heading + " SPOTS PER HOUR").c_str());
    std::string rate = "Waiting for decodes";
    // Only the newest point may speak for now. If it is not valid, the count of the last hour
    // stands in, and with nothing counted the waiting text stays.
    if (!series.empty() && series.back().valid)
        rate = live_map::number(static_cast<std::uint64_t>(std::llround(series.back().rate))) +
               " spots/hour now";
    else if (std::uint64_t counted = spots_last_hour(); !series.empty() && counted > 0)
        // Spots are in before a rate can be told from them: they are counted meanwhile.
        rate = live_map::number(counted) + " spots in the last hour so far";
    support_gui::set_label_text(GTK_LABEL(rate_label), rate.c_str());
    // Empty until a valid point is found, which keeps a peak of zero ("Peak: 0 /hr") apart from no
    // peak at all, which leaves the label blank.
    std::optional<double> peak;
    for (const auto& p : series)
        if (p.valid && (!peak || p.rate > *peak)) peak = p.rate;
    std::string text =
        peak ? "Peak: " + live_map::number(static_cast<std::uint64_t>(std::llround(*peak))) + " /hr"
             : "";
    support_gui::set_label_text(GTK_LABEL(peak_label), text.c_str());
    if (total_area) gtk_widget_queue_draw(total_area);
}

std::string StatsArea::graph_heading() const {
    return std::string(gtk_label_get_text(GTK_LABEL(peak_label))) + " · " +
           gtk_label_get_text(GTK_LABEL(rate_label));
}

// Finds the valid point nearest in time to a position on the graph, or null outside the plot. The
// margins, 58 on the left and 10 on the right, must stay the same as in draw_total(), or the
// marker would not sit under the pointer.
const stats::SeriesPoint* StatsArea::point_at(double x, double width) const {
    if (series.empty() || width - 10 <= 58 || x < 58 || x > width - 10) return nullptr;
    // The span is at least one second, so a series of a single point does not lead to a division
    // by zero.
    const double t0 = series.front().time, span = std::max(1.0, series.back().time - t0);
    // In a width of 668 the plot is 600 wide, so x = 358 is halfway: over 24 hours that is the
    // moment 12 hours after the first point.
    const double t = t0 + (x - 58) / (width - 10 - 58) * span;
    const stats::SeriesPoint* best = nullptr;
    // Points that are not valid are passed over, so over a gap the marker jumps to the nearer
    // edge. Of two equally near points the earlier one stays.
    for (const auto& p : series)
        if (p.valid && (!best || std::fabs(p.time - t) < std::fabs(best->time - t))) best = &p;
    return best;
}

std::string StatsArea::pointer_caption(double x, double width) const {
    const auto* p = point_at(x, width);
    if (!p) return "";
    // Over more than 24 hours a time of day alone would be ambiguous, so the date is put before
    // it.
    return live_map::utc(p->time, period_hours > 24 ? "%b %d %H:%M" : "%H:%M") + "  " +
           live_map::number(static_cast<std::uint64_t>(std::llround(p->rate))) + " /hr";
}

void StatsArea::draw_total(cairo_t* cr, double W, double H) {
    // Too small for any plot inside the margins; beyond this check the divisions and scales have a
    // positive size to work with.
    if (W - 10 <= 58 || H - 24 <= 10) return;
    const double right = W - 10, bottom = H - 24, plot = bottom - 10;
    double top = 0;
    for (const auto& p : series)
        if (p.valid) top = std::max(top, p.rate);
    double step;
    // Without spots the scale runs from 0 to 1, and the first step tried, 0.2, gives exactly five
    // intervals.
    if (top <= 0) {
        top = 1;
        step = 1.0;
        for (double f : {2.0, 2.5, 5.0, 10.0})
            if (top / (f * 0.1) <= 5) {
                step = f * 0.1;
                break;
            }
    } else {
        // The highest point reaches nine tenths of the plot's height. A peak of 630 gives a top of
        // 700, the power of ten below 175 is 100, a step of 100 would make seven intervals and 200
        // makes 3.5, so lines are drawn at 0, 200, 400 and 600.
        top /= 0.9;
        const double base = std::pow(10.0, std::floor(std::log10(top / 4)));
        step = 10 * base;
        for (double f : {1.0, 2.0, 2.5, 5.0, 10.0})
            if (top / (f * base) <= 5) {
                step = f * base;
                break;
            }
    }
    cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 11);
    cairo_set_line_width(cr, 1);
    cairo_text_extents_t e;
    // The small allowance keeps the topmost line when repeated adding has pushed v a hair over the
    // top.
    for (double v = 0; v <= top + 1e-9; v += step) {
        const double y = bottom - plot * v / top;
        cairo_set_source_rgba(cr, 0.13, 0.22, 0.30, 1);
        // Half a unit off the whole number, so that at a scale of 1 a line one unit wide fills one
        // row of pixels instead of blurring over two.
        cairo_move_to(cr, 58, std::round(y) + 0.5);
        cairo_line_to(cr, right, std::round(y) + 0.5);
        cairo_stroke(cr);
        std::string text = live_map::number(static_cast<std::uint64_t>(std::llround(v)));
        // Rounded to whole numbers, steps such as 0.2 would be labelled 0, 0, 0, 1.
        if (step < 1) {
            char fraction[16];
            std::snprintf(fraction, sizeof fraction, "%.1f", v);
            text = fraction;
        }
        cairo_text_extents(cr, text.c_str(), &e);
        cairo_set_source_rgba(cr, 0.46, 0.56, 0.66, 1);
        // The numbers end at 52, leaving six units before the plot.
        cairo_move_to(cr, 52 - e.x_advance, y + 4);
        cairo_show_text(cr, text.c_str());
    }
    if (series.empty()) return;
    const double t0 = series.front().time, t1 = series.back().time, span = std::max(1.0, t1 - t0);
    // Chosen to give about six or seven marks: every 10 minutes over an hour, every hour over 6,
    // every 4 hours over a day and every day over a week.
    const double interval = period_hours <= 1    ? 600
                            : period_hours <= 6  ? 3600
                            : period_hours <= 24 ? 14400
                                                 : 86400;
    const char* format = period_hours <= 24 ? "%H:%M" : "%b %d";
    // Starts at the first whole multiple of the interval, so marks fall on round UTC times
    // whatever the first point's time: from 1000 with an interval of 600 the first mark is at
    // 1200.
    for (double tick = std::ceil(t0 / interval) * interval; tick <= t1; tick += interval) {
        const double x = 58 + (tick - t0) * (right - 58) / span;
        cairo_set_source_rgba(cr, 0.13, 0.22, 0.30, 1);
        cairo_move_to(cr, std::round(x) + 0.5, 10);
        cairo_line_to(cr, std::round(x) + 0.5, bottom);
        cairo_stroke(cr);
        std::string text = live_map::utc(tick, format);
        cairo_text_extents(cr, text.c_str(), &e);
        cairo_set_source_rgba(cr, 0.46, 0.56, 0.66, 1);
        // The text is centred on its mark but held inside the plot. The inner maximum keeps the
        // upper limit from falling below the lower one when a text is wider than the plot, which
        // std::clamp does not allow.
        cairo_move_to(
            cr, std::clamp(x - e.x_advance / 2, 58.0, std::max(58.0, right - e.x_advance)), H - 6);
        cairo_show_text(cr, text.c_str());
    }
    cairo_set_source_rgba(cr, 0.39, 0.71, 0.93, 1);
    cairo_set_line_width(cr, 1.8);
    // False at the start and after a gap, so the next valid point begins a new stretch and no line
    // bridges time without a rate.
    bool drawing = false;
    for (const auto& p : series) {
        if (!p.valid) {
            drawing = false;
            continue;
        }
        const double x = 58 + (p.time - t0) * (right - 58) / span, y = bottom - p.rate * plot / top;
        if (drawing)
            cairo_line_to(cr, x, y);
        else
            cairo_move_to(cr, x, y);
        drawing = true;
    }
    cairo_stroke(cr);
    // The marker snaps to a real point instead of the pointer's own position, so it agrees with
    // the rate in the caption.
    const auto* p = point_at(pointer_x, W);
    if (!p) return;
    const double x = 58 + (p->time - t0) * (right - 58) / span, y = bottom - p->rate * plot / top;
    cairo_set_line_width(cr, 1);
    cairo_set_source_rgba(cr, 0.85, 0.90, 1.00, 0.7);
    cairo_move_to(cr, std::round(x) + 0.5, 10);
    cairo_line_to(cr, std::round(x) + 0.5, bottom);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_arc(cr, x, y, 3.5, 0, 2 * M_PI);
    cairo_fill(cr);
    std::string caption = pointer_caption(pointer_x, W);
    cairo_text_extents(cr, caption.c_str(), &e);
    // The caption stands to the right of the marker unless it would pass the plot's edge. With the
    // edge at 658, the marker at 600 and a text of 100, 716 is too far, so the box starts at 484
    // and ends 8 units left of the marker.
    double b = x + 8 + e.x_advance + 8 > right ? x - 8 - e.x_advance - 8 : x + 8;
    cairo_set_source_rgba(cr, 0.05, 0.09, 0.13, 0.9);
    cairo_rectangle(cr, b, 10, e.x_advance + 8, 16);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.93, 0.96, 1.00);
    cairo_move_to(cr, b + 4, 22);
    cairo_show_text(cr, caption.c_str());
}

// Draws the sky strips, one row of blocks for each band and the day marks. The rows have a fixed
// height, so the height handed in is not needed; show_steps() asks for an area tall enough.
void StatsArea::draw_heat(cairo_t* cr, double W, double) {
    const auto& s = summary;
    const double right = W - 6;
    if (s.series.empty() || s.series.front().empty() || right <= 58) return;
    // The first band's series sets the number of columns for the whole map; the inner loop also
    // stops at the end of each band's own series.
    const auto n = s.series.front().size();
    // Blocks are half a unit wider than their columns, so neighbours overlap and no thin seams
    // show between them.
    const double cw = (right - 58) / double(n), bw = std::max(cw + 0.5, 1.0);
    cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 11);
    cairo_set_source_rgba(cr, 0.69, 0.78, 0.85, 1);
    cairo_move_to(cr, 0, 18);
    cairo_show_text(cr, "Sun/Moon");
    if (s.home) {
        const auto [lat, lon] = *s.home;
        for (std::size_t i = 0; i < n; ++i) {
            // The sun and the moon are taken at the middle of each hour, 1800 seconds after it
            // starts.
            const double x = 58 + cw * double(i), t = s.series_start + 3600.0 * double(i) + 1800;
            const auto [altitude, fraction] = stats::moon(lat, lon, t);
            if (altitude > 0) {
                // Height and phase both count: at 30 degrees and a fraction of 0.5 the strength is
                // (0.5 * 0.7 + 0.3) * 0.5 = 0.325. Below the horizon nothing is drawn.
                cairo_set_source_rgba(cr, 0.92, 0.94, 0.97,
                                      (std::sin(altitude * M_PI / 180) * 0.7 + 0.3) * fraction);
                cairo_rectangle(cr, x, 16, bw, 6);
                cairo_fill(cr);
            }
            const double sun = stats::sun_altitude(lat, lon, t);
            // Down to six degrees below the horizon is civil twilight. There the strength climbs
            // from 0.12 to 0.32; with the sun up it runs from 0.25 at the horizon to 1 overhead.
            if (sun > -6) {
                if (sun > 0)
                    cairo_set_source_rgba(cr, 1.0, 0.82, 0.25,
                                          std::sin(sun * M_PI / 180) * 0.75 + 0.25);
                else
                    cairo_set_source_rgba(cr, 0.45, 0.55, 0.85, (sun + 6) * 0.2 / 6 + 0.12);
                cairo_rectangle(cr, x, 5, bw, 10);
                cairo_fill(cr);
            }
        }
    }
    for (std::size_t k = 0; k < s.series.size(); ++k) {
        // The first band starts at 24, just under the moon's strip, which ends at 22.
        const double y = 20.0 * double(k + 1) + 4;
        cairo_set_source_rgba(cr, 0.69, 0.78, 0.85, 1);
        cairo_move_to(cr, 0, y + 14);
        // Names and colours may be fewer than the series; a row without a name is still drawn.
        cairo_show_text(cr, k < s.series_bands.size() ? s.series_bands[k].c_str() : "");
        const double full = stats::heat_full(s, k);
        const auto c = live_map::colour(k < s.series_colours.size() ? s.series_colours[k] : "");
        for (std::size_t j = 0; j < s.series[k].size() && j < n; ++j) {
            const auto count = s.series[k][j];
            if (!count) continue;
            // The square root lifts the quieter hours: a count at a quarter of the band's full
            // scale gets 0.5 * 0.88 + 0.12 = 0.56. The 0.12 keeps even a single spot apart from an
            // hour with none, which is left blank.
            cairo_set_source_rgba(cr, c.r, c.g, c.b, std::sqrt(count / full) * 0.88 + 0.12);
            cairo_rectangle(cr, 58 + cw * double(j), y + 1, bw, 17);
            cairo_fill(cr);
        }
    }
    const double m = 20.0 * double(s.series.size() + 1) + 4;
    for (std::size_t i = 0; i < n; ++i) {
        const double start = s.series_start + 3600.0 * double(i);
        // Marks the hours that begin at midnight UTC. The comparison is exact, so series_start has
        // to lie on a whole hour for any to be found.
        if (std::fmod(start, 86400) != 0) continue;
        const double x = 58 + cw * double(i);
        cairo_set_source_rgba(cr, 0.30, 0.42, 0.52, 1);
        cairo_set_line_width(cr, 1);
        cairo_move_to(cr, std::round(x) + 0.5, 4);
        cairo_line_to(cr, std::round(x) + 0.5, m + 4);
        cairo_stroke(cr);
        cairo_set_source_rgba(cr, 0.46, 0.56, 0.66, 1);
        cairo_move_to(cr, x + 4, m + 16);
        cairo_show_text(cr, live_map::utc(start, "%a %d").c_str());
    }
}

void StatsArea::draw_rose(cairo_t* cr, double W, double H) {
    // The 18 units left around the circle hold the letters, which are centred 10 units outside it.
    const double cx = W / 2, cy = H / 2, r = std::min(W, H) / 2 - 18;
    if (r <= 10) return;
    cairo_set_line_width(cr, 1);
    cairo_set_source_rgba(cr, 0.13, 0.22, 0.30, 1);
    for (double radius : {r, r / 2}) {
        // cairo_arc draws a line from the current point if there is one, so each ring starts with
        // an empty path.
        cairo_new_path(cr);
        cairo_arc(cr, cx, cy, radius, 0, 2 * M_PI);
        cairo_stroke(cr);
    }
    cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 11);
    cairo_set_source_rgba(cr, 0.46, 0.56, 0.66, 1);
    // Cairo's angles start at the right and grow clockwise as y points down, which puts north at
    // -90.
    const std::pair<const char*, double> letters[] = {{"N", -90}, {"E", 0}, {"S", 90}, {"W", 180}};
    for (auto [text, degrees] : letters) {
        cairo_text_extents_t e;
        cairo_text_extents(cr, text, &e);
        const double a = degrees * M_PI / 180;
        cairo_move_to(cr, cx + (r + 10) * std::cos(a) - e.width / 2,
                      cy + (r + 10) * std::sin(a) + e.height / 2);
        cairo_show_text(cr, text);
    }
    std::uint64_t most = 0;
    for (auto c : summary.directions) most = std::max(most, c);
    // Without any station with a known direction only the rings and letters are shown, and the
    // division by most below is never reached.
    if (!most) return;
    cairo_set_source_rgba(cr, 0.39, 0.71, 0.93, 0.85);
    for (std::size_t i = 0; i < 16; ++i) {
        const auto c = summary.directions[i];
        if (!c) continue;
        // Sixteen sectors of 22.5 degrees, clockwise from north: i = 4 gives 90 - 90 = 0, which is
        // east. The root makes a wedge's area follow its count, so a quarter of the highest count
        // reaches half the radius.
        const double a = double(i) * M_PI / 8 - M_PI / 2,
                     radius = std::sqrt(double(c) / double(most)) * r;
        cairo_move_to(cr, cx, cy);
        // A wedge covers 0.43 of a sector to each side, 19.35 of its 22.5 degrees, which leaves a
        // narrow gap between neighbours.
        cairo_arc(cr, cx, cy, radius, a - 0.43 * M_PI / 8, a + 0.43 * M_PI / 8);
        cairo_close_path(cr);
        cairo_fill(cr);
    }
}

}  // namespace stats_gui
