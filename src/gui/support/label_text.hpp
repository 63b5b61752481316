#pragma once
// Setting a label's text, even to the text it shows, makes the toolkit measure and lay out
// its page again; refreshes that run on every change of state set only what differs.
#include <gtk/gtk.h>

#include <cstring>

namespace support_gui {

// As gtk_label_set_text, but a plain label that already shows `text` is left alone.
inline void set_label_text(GtkLabel* label, const char* text) {
    if (!gtk_label_get_use_markup(label) && !gtk_label_get_use_underline(label)) {
        const char* shown = gtk_label_get_label(label);
        if (shown && text && std::strcmp(shown, text) == 0) return;
    }
    gtk_label_set_text(label, text);
}

}  // namespace support_gui
