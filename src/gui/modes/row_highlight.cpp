// The faint band under the Modes / Frequencies grid's row that the pointer is over.
#include "gui/modes/mode_table.hpp"

namespace modes_gui {

// The grid must exist and have no parent yet, because gtk_container_add refuses a child that
// already has one. The handlers receive this table as a bare pointer, so it has to outlive the
// event box.
void ModeTable::wrap_for_hover() {
    hover_box = gtk_event_box_new();
    gtk_widget_add_events(hover_box, GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK);
    gtk_container_add(GTK_CONTAINER(hover_box), grid);
    g_signal_connect(hover_box, "motion-notify-event", G_CALLBACK(hover_motion), this);
    g_signal_connect(hover_box, "leave-notify-event", G_CALLBACK(hover_leave), this);
    g_signal_connect(hover_box, "draw", G_CALLBACK(hover_draw), this);
    gtk_widget_show(hover_box);
}

// The key "*" stands for the row of every_box, which has no entry in row_boxes. An unknown key
// gives nullptr, and both callers test for it.
GtkWidget* ModeTable::row_widget(const std::string& key) const {
    if (key == "*") return every_box;
    auto at = row_boxes.find(key);
    return at == row_boxes.end() ? nullptr : at->second;
}

// Takes grid coordinates and returns a row key, or "" when no row is hit. Negative coordinates
// give "", which hover_leave uses to clear the band.
std::string ModeTable::row_at(int x, int y) const {
    if (!grid || x < 0 || y < 0 || x >= gtk_widget_get_allocated_width(grid)) return "";
    std::vector<std::string> keys{"*"};
    for (const auto& [key, box] : row_boxes) keys.push_back(key);
    for (const auto& key : keys) {
        GtkWidget* w = row_widget(key);
        // An unmapped box has no current place on screen, so its row can't be hit.
        if (!w || !gtk_widget_get_mapped(w)) continue;
        int x0 = 0, y0 = 0;
        if (!gtk_widget_translate_coordinates(w, grid, 0, 0, &x0, &y0)) continue;
        // Only the row's height counts: the band runs across the whole grid.
        if (y >= y0 && y < y0 + gtk_widget_get_allocated_height(w)) return key;
    }
    return "";
}

// Redraws only when the row changes, so moving the pointer within one row costs no repaint.
void ModeTable::set_hover(std::string row) {
    if (row == hover_row) return;
    hover_row = std::move(row);
    if (hover_box) gtk_widget_queue_draw(hover_box);
}

void ModeTable::hover(int x, int y) {
    set_hover(row_at(x, y));
}

gboolean ModeTable::hover_motion(GtkWidget* widget, GdkEventMotion* event, gpointer self) {
    auto* table = static_cast<ModeTable*>(self);
    if (!table->grid) return FALSE;
    // A motion over a check box arrives in that box's window: walk up to our own.
    double ex = event->x, ey = event->y;
    GdkWindow* own = gtk_widget_get_window(widget);
    // Each step adds the child window's offset: a motion at (5, 6) in a window placed at (30, 40)
    // becomes (35, 46) in its parent. If the walk runs out of parents before it meets our window,
    // the event is dropped.
    for (GdkWindow* w = event->window; w && w != own; w = gdk_window_get_parent(w)) {
        gdk_window_coords_to_parent(w, ex, ey, &ex, &ey);
        if (!gdk_window_get_parent(w)) return FALSE;
    }
    int wx = 0, wy = 0;
    if (gtk_widget_translate_coordinates(widget, table->grid, static_cast<int>(ex),
                                         static_cast<int>(ey), &wx, &wy))
        table->hover(wx, wy);
    return FALSE;
}

gboolean ModeTable::hover_leave(GtkWidget*, GdkEventCrossing* event, gpointer self) {
    auto* table = static_cast<ModeTable*>(self);
    // GDK_NOTIFY_INFERIOR means the pointer went into a child window, such as a check box, and is
    // still inside the table. Clearing the band there would make it flicker.
    if (event->detail != GDK_NOTIFY_INFERIOR) table->hover(-1, -1);
    return FALSE;
}

// A plain g_signal_connect handler runs before the widget's own draw handler, so the band is
// painted first and the grid on top of it. Returning FALSE lets that drawing go on.
gboolean ModeTable::hover_draw(GtkWidget* widget, cairo_t* cr, gpointer self) {
    auto* table = static_cast<ModeTable*>(self);
    if (table->hover_row.empty()) return FALSE;
    GtkWidget* row = table->row_widget(table->hover_row);
    if (!row || !gtk_widget_get_mapped(row)) return FALSE;
    int x = 0, y = 0;
    // Only y is used from the translation, since the band starts at the left edge and takes the
    // full width of the event box.
    if (!gtk_widget_translate_coordinates(row, widget, 0, 0, &x, &y)) return FALSE;
    cairo_set_source_rgba(cr, 0.39, 0.71, 0.93, 0.13);
    cairo_rectangle(cr, 0, y, gtk_widget_get_allocated_width(widget),
                    gtk_widget_get_allocated_height(row));
    cairo_fill(cr);
    return FALSE;
}

}  // namespace modes_gui
