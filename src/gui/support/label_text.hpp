#pragma once
// Setting a label's or a button's text, even to the text it shows, makes the toolkit measure
// and lay out its page again; refreshes that run on every change of state set only what differs.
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

// As gtk_button_set_label, which makes the button a new label even for the text it shows,
// but a button that already reads `text` is left alone.
inline void set_button_label(GtkButton* button, const char* text) {
    const char* shown = gtk_button_get_label(button);
    if (shown && text && std::strcmp(shown, text) == 0) return;
    gtk_button_set_label(button, text);
}

}  // namespace support_gui
