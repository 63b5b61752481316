/*
 * Turns window coordinates and key names into XTEST events for the X server, flushed before each
 * call returns. Neither call waits for the toolkit to handle them, so a caller must let the main
 * loop run before it checks the effect.
 */
#include "x_input.hpp"

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include <iterator>

namespace gui_test {

void x_click(GtkWidget* window, int x, int y) {
    Display* d = gdk_x11_display_get_xdisplay(gtk_widget_get_display(window));
    int left = 0, top = 0;
    // XTEST takes screen coordinates, so the window's origin is added to x and y. The widget must
    // be realized by now, or it has no GdkWindow to ask.
    gdk_window_get_origin(gtk_widget_get_window(window), &left, &top);
    XTestFakeMotionEvent(d, -1, left + x, top + y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
}

void x_keys(std::initializer_list<const char*> held) {
    Display* d = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    auto code = [d](const char* name) { return XKeysymToKeycode(d, XStringToKeysym(name)); };
    for (const char* k : held) XTestFakeKeyEvent(d, code(k), True, CurrentTime);
    // Let go in reverse, so a modifier given first stays down around the rest: Control_L, a ends
    // with a up, then Control_L up.
    for (auto k = std::rbegin(held); k != std::rend(held); ++k) XTestFakeKeyEvent(d, code(*k), False, CurrentTime);
    XFlush(d);
}

}  // namespace gui_test
