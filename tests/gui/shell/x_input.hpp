#pragma once
// Input sent through the X server (XTEST), as a hand gives it: the window of this process
// takes it as it takes a user's, with the toolkit's own focus and pointer handling.
#include <gtk/gtk.h>

#include <initializer_list>
#include <string>

namespace gui_test {

// A press and release of the first button at (x, y) of the window.
void x_click(GtkWidget* window, int x, int y);
// Keys (by name, as "Control_L") pressed together in order, then let go.
void x_keys(std::initializer_list<const char*> held);

}  // namespace gui_test
