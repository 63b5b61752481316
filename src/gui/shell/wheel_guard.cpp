/*
 * Passes events on to GTK but takes wheel turns away from value controls and hands them to an
 * enclosing scrolled window.
 */
#include "gui/shell/wheel_guard.hpp"

GtkWidget* wheel_guarded_control(GtkWidget* widget) {
    for (GtkWidget* w = widget; w; w = gtk_widget_get_parent(w)) {
        // This test must come first: a GtkScrollbar is also a GtkRange, so the next line would
        // guard it like a slider.
        if (GTK_IS_SCROLLBAR(w) || GTK_IS_MENU(w) || GTK_IS_TREE_VIEW(w)) return nullptr;
        if (GTK_IS_COMBO_BOX(w) || GTK_IS_RANGE(w) || GTK_IS_SPIN_BUTTON(w)) return w;
    }
    return nullptr;
}

void route_event(GdkEvent* event, gpointer) {
    GtkWidget* control =
        event->type == GDK_SCROLL ? wheel_guarded_control(gtk_get_event_widget(event)) : nullptr;
    if (!control) {
        gtk_main_do_event(event);
        return;
    }
    // The page scrolls; the control under the pointer keeps its value.
    for (GtkWidget* w = gtk_widget_get_parent(control); w; w = gtk_widget_get_parent(w))
        if (GTK_IS_SCROLLED_WINDOW(w)) {
            gtk_widget_event(w, event);
            return;
        }
}
