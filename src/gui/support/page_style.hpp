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

}  // namespace support_gui
