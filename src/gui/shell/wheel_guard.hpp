#pragma once
// The wheel guard of the window's event handler: a wheel turned over a drop-down, slider or
// number field scrolls the page it sits on instead of changing the value.
#include <gtk/gtk.h>

// The value control that a wheel event on `widget` would change, walking up from it; null
// for scroll bars, menus, lists and widgets outside any value control.
GtkWidget* wheel_guarded_control(GtkWidget* widget);
// The toolkit's event handler of the program: every event goes on to the toolkit, except
// wheel events over a guarded control, which go to the nearest scrolled window.
void route_event(GdkEvent* event, gpointer data);
