#pragma once
// The widgets of the window's pages in their common style.
#include <gtk/gtk.h>

#include <string>

namespace support_gui {

// A label in the page style: left-aligned, wrapping, with an optional style class.
GtkWidget* label(const std::string& text, const char* style_class);
// A card with its title, at the end of `parent`; its content box.
GtkWidget* card(GtkWidget* parent, const std::string& title);
// The active id of a combo box, "" without one.
std::string combo_value(GtkWidget* combo);
// Sets a widget's tooltip only when its text changes. Setting it again, even to the same
// text, makes the toolkit query the tooltip anew; a widget refreshed with every meter reply
// would never get to show its tooltip.
void set_tooltip(GtkWidget* widget, const std::string& text);

}  // namespace support_gui
