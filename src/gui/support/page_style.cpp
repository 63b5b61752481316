/*
 * Builds the pages' common widgets and keeps small state questions about them in one place. card()
 * uses label() for its title and packs the new box into its parent, which then owns it.
 */
#include "gui/support/page_style.hpp"

namespace support_gui {

GtkWidget* label(const std::string& text, const char* style_class) {
    GtkWidget* l = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(l), 0);
    gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
    // A long path or address breaks as well, so that no text widens the window.
    gtk_label_set_line_wrap_mode(GTK_LABEL(l), PANGO_WRAP_WORD_CHAR);
    if (style_class) gtk_style_context_add_class(gtk_widget_get_style_context(l), style_class);
    return l;
}

GtkWidget* card(GtkWidget* parent, const std::string& title) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_style_context_add_class(gtk_widget_get_style_context(box), "card");
    gtk_box_pack_start(GTK_BOX(box), label(title, "section"), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(parent), box, FALSE, FALSE, 0);
    return box;
}

// With nothing chosen the id is null, which a std::string cannot be made from.
std::string combo_value(GtkWidget* combo) {
    const char* id = gtk_combo_box_get_active_id(GTK_COMBO_BOX(combo));
    return id ? id : "";
}

void set_tooltip(GtkWidget* widget, const std::string& text) {
    // The getter hands out a copy to free, or null without a tooltip, so the comparison comes
    // before the g_free.
    gchar* old = gtk_widget_get_tooltip_text(widget);
    const bool same = old && text == old;
    g_free(old);
    if (!same) gtk_widget_set_tooltip_text(widget, text.c_str());
}

}  // namespace support_gui
