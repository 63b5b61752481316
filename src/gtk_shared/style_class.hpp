#pragma once
// A class taken off a widget and put back in the same turn still makes the toolkit restyle
// the widget in a frame of its own, and that frame holds back the window's next repaint:
// refreshes that run on every poll change only the classes that differ.
#include <gtk/gtk.h>

#include <cstring>
#include <initializer_list>

namespace ui_style {

// Of `family`, `wanted` alone on the widget (none of them when it is null or empty).
inline void set_style_class(GtkWidget* widget, std::initializer_list<const char*> family,
                            const char* wanted) {
    GtkStyleContext* style = gtk_widget_get_style_context(widget);
    const bool any = wanted && *wanted;
    for (const char* c : family)
        if (!(any && std::strcmp(c, wanted) == 0) && gtk_style_context_has_class(style, c))
            gtk_style_context_remove_class(style, c);
    if (any && !gtk_style_context_has_class(style, wanted)) gtk_style_context_add_class(style, wanted);
}

}  // namespace ui_style
