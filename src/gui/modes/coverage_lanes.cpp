// The Coverage row of the Modes / Frequencies grid and the CPU cost line under it.
#include <algorithm>
#include <cmath>

#include "engine/core/band_presets.hpp"
#include "gtk_shared/ui_scale.hpp"
#include "gui/modes/mode_table.hpp"
#include "gui/modes_model/known_cost.hpp"
#include "gui/support/label_text.hpp"

namespace modes_gui {
namespace {

// Picked by lane number modulo six, so the seventh receiver has the first one's colour again.
const double palette[6][3] = {{0.24, 0.6, 0.88},  {0.95, 0.62, 0.28}, {0.38, 0.78, 0.48},
                              {0.78, 0.48, 0.86}, {0.9, 0.8, 0.32},   {0.4, 0.8, 0.86}};

// A null name gives the widget back the cursor of its parent.
void set_cursor(GtkWidget* w, const char* name) {
    GdkWindow* window = gtk_widget_get_window(w);
    // There is no window until the widget is realized.
    if (!window) return;
    GdkCursor* cursor =
        name ? gdk_cursor_new_from_name(gdk_window_get_display(window), name) : nullptr;
    gdk_window_set_cursor(window, cursor);
    // The window holds its own reference, so ours is dropped here.
    if (cursor) g_object_unref(cursor);
}

}  // namespace

// Builds the drawing area with its mouse handlers, then the message and cost labels below it. The
// handlers get this as a bare pointer, so the table must outlive the widget.
void ModeTable::build_bars(int row, int width) {
    const int columns = static_cast<int>(modes::TableModel::columns().size());
    bars = gtk_drawing_area_new();
    ui_scale::size_request(bars, -1, 20);
    // A drawing area gets no mouse events unless it asks for them, and the handlers below would
    // never run.
    gtk_widget_add_events(bars, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                    GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK);
    gtk_widget_set_tooltip_text(bars,
                                "One row per ticked receiver, numbered as the receiver list. Drag "
                                "across a receiver's own row to put it on "
                                "those bands; two receivers on one band both decode it and their "
                                "spots are reported as a union. Drag across "
                                "a band the receiver is already pinned to, to take it off. Click "
                                "the All bands column on a receiver's row to "
                                "hand it back to automatic placement. A band must be ticked before "
                                "a receiver can be put on it.");
    atk_object_set_name(gtk_widget_get_accessible(bars), "Receiver coverage");
    // Spans the All bands column and each band column, so the bars can line up with the headers
    // above.
    gtk_grid_attach(GTK_GRID(grid), bars, 1, 2, columns + 1, 1);
    // The plus turns the lambda into a plain function pointer, which the G_CALLBACK cast needs.
    g_signal_connect(bars, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer d) -> gboolean {
                         static_cast<ModeTable*>(d)->draw_bars(cr);
                         return TRUE;
                     }),
                     this);
    g_signal_connect(bars, "button-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer d) -> gboolean {
                         // Only the main button drags; other buttons are left to whoever else
                         // handles them.
                         if (e->button != 1) return FALSE;
                         static_cast<ModeTable*>(d)->bar_press(e->x, e->y);
                         return TRUE;
                     }),
                     this);
    g_signal_connect(bars, "motion-notify-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventMotion* e, gpointer d) -> gboolean {
                         static_cast<ModeTable*>(d)->bar_motion(e->x, e->y);
                         return TRUE;
                     }),
                     this);
    g_signal_connect(bars, "button-release-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer d) -> gboolean {
                         if (e->button != 1) return FALSE;
                         static_cast<ModeTable*>(d)->bar_release(e->x, e->y);
                         return TRUE;
                     }),
                     this);
    g_signal_connect(bars, "leave-notify-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEventCrossing*, gpointer d) -> gboolean {
                         // During a drag the grabbing cursor stays even when the pointer leaves
                         // the area.
                         if (!static_cast<ModeTable*>(d)->drag.dragging) set_cursor(w, nullptr);
                         return FALSE;
                     }),
                     this);
    bars_message = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(bars_message), 0);
    gtk_label_set_line_wrap(GTK_LABEL(bars_message), TRUE);
    gtk_style_context_add_class(gtk_widget_get_style_context(bars_message), "warning");
    gtk_grid_attach(GTK_GRID(grid), bars_message, 0, row++, width, 1);
    cost_line = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(cost_line), 0);
    gtk_label_set_line_wrap(GTK_LABEL(cost_line), TRUE);
    gtk_style_context_add_class(gtk_widget_get_style_context(cost_line), "small");
    gtk_grid_attach(GTK_GRID(grid), cost_line, 0, row, width, 1);
}

// May be called before build_bars(): the lanes are kept and drawn once the area exists.
void ModeTable::set_coverage(std::vector<modes::Coverage> lanes) {
    coverage = std::move(lanes);
    if (!bars) return;
    // Twenty units of height per lane, and still one lane's height when there are none.
    ui_scale::size_request(bars, -1, std::max<int>(20, 20 * static_cast<int>(coverage.size())));
    gtk_widget_queue_draw(bars);
}

// The left and right edge of a column in the bars' own coordinates, -1 being All bands. An unknown
// column or one that can't be placed gives {0, 0}, which callers recognise by the left edge not
// being less than the right.
std::pair<double, double> ModeTable::column_extent(int c) const {
    const auto& columns = modes::TableModel::columns();
    if (!bars || c < -1 || c >= static_cast<int>(columns.size())) return {0, 0};
    GtkWidget* header =
        c == -1 ? all_bands_header : band_headers.at(columns[static_cast<std::size_t>(c)]);
    int x = 0, y = 0;
    if (!header || !gtk_widget_translate_coordinates(header, bars, 0, 0, &x, &y)) return {0, 0};
    // Half the spacing goes to each side so that neighbouring columns meet without a gap. A header
    // at 100, 40 wide with a spacing of 6, covers 97 to 143.
    double s = gtk_grid_get_column_spacing(GTK_GRID(grid));
    return {x - s / 2, x + gtk_widget_get_allocated_width(header) + s / 2};
}

// Gives -2 when no column is hit, since -1 already means All bands. The right edge is excluded, so
// a shared border belongs to one column only.
int ModeTable::column_at(double x) const {
    const int n = static_cast<int>(modes::TableModel::columns().size());
    for (int c = -1; c < n; ++c) {
        auto [x0, x1] = column_extent(c);
        if (x0 < x1 && x0 <= x && x < x1) return c;
    }
    return -2;
}

// Needs at least one lane and y not negative, which both callers check first: with no lanes,
// size() - 1 would wrap round. With three lanes in a height of 60, y = 45 is lane 2.
std::size_t ModeTable::lane_at(double y) const {
    double h = gtk_widget_get_allocated_height(bars);
    double lane = coverage.size() > 1 ? h / static_cast<double>(coverage.size()) : h;
    return std::min(static_cast<std::size_t>(std::floor(y / lane)), coverage.size() - 1);
}

// Draws in layers: a faint strip and the number for each lane, then the solid bars, and the
// dragged bar last so that it lies on top.
void ModeTable::draw_bars(cairo_t* cr) {
    const double f = ui_scale::factor();
    const std::size_t n = coverage.size();
    double H = gtk_widget_get_allocated_height(bars);
    double h = n > 1 ? H / static_cast<double>(n) : H;
    double b = std::min(18 * f, h - 4 * f);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 11 * f);
    const int last = static_cast<int>(modes::TableModel::columns().size()) - 1;
    auto [L0, L1] = column_extent(-1);
    double B0 = column_extent(0).first, B1 = column_extent(last).second;
    // Cairo places text by its origin on the baseline, so the bearings are taken off to centre the
    // visible ink.
    auto centred = [&](const std::string& text, double x0, double x1, double y) {
        cairo_text_extents_t e;
        cairo_text_extents(cr, text.c_str(), &e);
        cairo_move_to(cr, (x0 + x1) / 2 - e.width / 2 - e.x_bearing,
                      y + (b - e.height) / 2 - e.y_bearing);
        cairo_show_text(cr, text.c_str());
    };
    for (std::size_t i = 0; i < n; ++i) {
        const double* c = palette[i % 6];
        double y = static_cast<double>(i) * h + (h - b) / 2;
        if (B0 < B1) {
            cairo_set_source_rgba(cr, c[0], c[1], c[2], 0.08);
            cairo_rectangle(cr, B0, y, B1 - B0, b);
            cairo_fill(cr);
        }
        if (L0 < L1) {
            cairo_set_source_rgba(cr, c[0], c[1], c[2], 0.95);
            centred(coverage[i].number, L0, L1, y);
        }
    }
    auto bar = [&](const modes::Run& run, int first, int last_column, double y, double alpha,
                   bool ghost) {
        double x0 = column_extent(first).first, x1 = column_extent(last_column).second;
        if (x0 >= x1) return;
        // A small inset at each end keeps bars in adjoining columns apart.
        x0 += 1.5 * f;
        x1 -= 1.5 * f;
        double r = 4 * f;
        // Starts afresh, so that no line is drawn from wherever the last text or shape ended.
        cairo_new_sub_path(cr);
        cairo_arc(cr, x0 + r, y + r, r, M_PI, 3 * M_PI / 2);
        cairo_arc(cr, x1 - r, y + r, r, 3 * M_PI / 2, 2 * M_PI);
        cairo_arc(cr, x1 - r, y + b - r, r, 0, M_PI / 2);
        cairo_arc(cr, x0 + r, y + b - r, r, M_PI / 2, M_PI);
        cairo_close_path(cr);
        const double* c = palette[run.row % 6];
        cairo_set_source_rgba(cr, c[0], c[1], c[2], alpha);
        // Keeps the path for the outline stroked after it.
        cairo_fill_preserve(cr);
        cairo_set_line_width(cr, 1);
        if (ghost) {
            double dash = 3 * f;
            cairo_set_dash(cr, &dash, 1, 0);
        }
        cairo_set_source_rgba(cr, 1, 1, 1, ghost ? 0.9 : 0.25);
        cairo_stroke(cr);
        // The dash pattern stays in the context, so it is cleared before the next solid outline.
        cairo_set_dash(cr, nullptr, 0, 0);
        std::string label = run.number + " · " + run.caption;
        cairo_text_extents_t e;
        cairo_text_extents(cr, label.c_str(), &e);
        // A label too wide for the bar shrinks to the number alone, and if that does not fit
        // either the bar stays blank.
        if (e.width > (x1 - x0) - 8 * f) {
            label = run.number;
            cairo_text_extents(cr, label.c_str(), &e);
        }
        if (e.width > (x1 - x0) - 4 * f) return;
        cairo_set_source_rgba(cr, 0.04, 0.08, 0.13, ghost ? 0.6 : 1);
        centred(label, x0, x1, y);
    };
    for (const auto& run : modes::coverage_runs(coverage)) {
        if (run.first < 0) continue;
        // The bar being dragged is drawn paler, so it stands back behind its dashed copy.
        bool dragged = drag.dragging && run.receiver == drag.receiver && run.row == drag.row;
        bar(run, run.first, run.last, static_cast<double>(run.row) * h + (h - b) / 2,
            dragged ? 0.6 : 0.9, false);
    }
    // The row is checked against n because set_coverage() can bring in fewer lanes while a drag is
    // under way.
    if (drag.dragging && drag.grab >= 0 && drag.first >= 0 && drag.last >= 0 && drag.row < n) {
        modes::Run ghost{drag.receiver,
                         coverage[drag.row].number,
                         coverage[drag.row].caption,
                         {},
                         drag.first,
                         drag.last,
                         drag.row};
        bar(ghost, drag.first, drag.last, static_cast<double>(drag.row) * h + (h - b) / 2,
            drag.adding ? 0.5 : 0.28, true);
    }
}

// Either callback can freeze pinning; one that is not set does not.
bool ModeTable::pinning_frozen() const {
    return (veto && veto()) || (busy && busy());
}

// Wipes the message of the last drop, then lets the drag object decide from lane and column
// whether a drag begins. Presses outside the area must be turned away before lane_at().
void ModeTable::bar_press(double x, double y) {
    if (pinning_frozen() || coverage.empty() || !bars || y < 0 ||
        y >= gtk_widget_get_allocated_height(bars))
        return;
    std::size_t lane = lane_at(y);
    support_gui::set_label_text(GTK_LABEL(bars_message), "");
    gtk_widget_hide(bars_message);
    drag.press(model, coverage[lane].receiver, lane, column_at(x));
    if (!drag.dragging) return;
    set_cursor(bars, "grabbing");
    gtk_widget_queue_draw(bars);
}

// Without a drag this only picks the cursor: a hand over a bar of the lane under the pointer, a
// cross elsewhere in the lanes, the default outside them.
void ModeTable::bar_motion(double x, double y) {
    if (!drag.dragging) {
        bool inside = !coverage.empty() && y >= 0 && y < gtk_widget_get_allocated_height(bars);
        if (!inside) {
            set_cursor(bars, nullptr);
            return;
        }
        std::size_t lane = lane_at(y);
        int c = column_at(x);
        bool on_bar = false;
        for (const auto& run : modes::coverage_runs(coverage))
            if (run.row == lane && c != -2 && run.first <= c && c <= run.last) on_bar = true;
        set_cursor(bars, on_bar ? "grab" : "crosshair");
        return;
    }
    // Redraws only when the drag reports a change, not for every movement of the mouse.
    if (drag.motion(column_at(x))) gtk_widget_queue_draw(bars);
}

// Ends the drag, then brings the rest of the table into line with what the drop changed in the
// model.
void ModeTable::bar_release(double x, double y) {
    if (!drag.dragging) return;
    if (pinning_frozen()) {
        // An operation began during the drag: the drop pins nothing.
        drag = modes::BarDrag{};
        gtk_widget_queue_draw(bars);
        return;
    }
    // The old value is put back instead of false, so a caller that had already set the flag finds
    // it still set.
    bool was_quiet = quiet_;
    quiet_ = true;
    auto outcome = drag.release(model, column_at(x));
    quiet_ = was_quiet;
    set_cursor(bars, coverage.empty() || y < 0 || y >= gtk_widget_get_allocated_height(bars)
                         ? nullptr
                         : "crosshair");
    gtk_widget_queue_draw(bars);
    // The choices of all changed bands are rebuilt before the callback, so it sees a finished
    // table. The callback runs once per drop and is given only the last band.
    for (const auto& band : outcome.changed) rebuild_choices(band);
    if (!outcome.changed.empty() && changed) changed(outcome.changed.back());
    if (!outcome.message.empty()) {
        support_gui::set_label_text(GTK_LABEL(bars_message), outcome.message.c_str());
        gtk_widget_show(bars_message);
    }
}

// Gathers the covered bands and, for each mode that has a row here, the bands it is on, then shows
// the line and tips that cost_line() returns. With custom set, no covered bands are passed.
void ModeTable::show_known_cost(bool custom, unsigned cores) {
    if (!cost_line) return;
    std::vector<std::string> ticked, rows;
    if (!custom)
        for (const auto& band : modes::TableModel::columns())
            if (model.covered(band)) ticked.push_back(band);
    std::map<std::string, std::vector<std::string>> cells_on;
    for (const auto& [key, label] : modes::TableModel::known_rows()) {
        if (!row_labels.count(key)) continue;
        rows.push_back(key);
        cells_on[key] = model.bands_with(key);
    }
    auto line = known_cost::cost_line(ticked, rows, cells_on, cores);
    // A null text removes the tooltip, so a tip from an earlier call does not linger when the new
    // one is empty.
    for (const auto& [key, tip] : line.tips)
        if (auto it = row_labels.find(key); it != row_labels.end())
            gtk_widget_set_tooltip_text(it->second, tip.empty() ? nullptr : tip.c_str());
    support_gui::set_label_text(GTK_LABEL(cost_line), line.text.c_str());
    // The class is taken off as well as put on, because the same label is reused by each call.
    GtkStyleContext* style = gtk_widget_get_style_context(cost_line);
    if (line.warning)
        gtk_style_context_add_class(style, "warning");
    else
        gtk_style_context_remove_class(style, "warning");
    // Hidden when there is nothing to say, so that an empty label takes no room in the grid.
    gtk_widget_set_visible(cost_line, !line.text.empty());
}

}  // namespace modes_gui
