#include "gui/listening/listening_area.hpp"

namespace listening_gui {

void ListeningArea::build(GtkWidget* page) {
    GtkWidget* note = gtk_label_new("Listening to receivers is not part of this version of Morlith yet.");
    gtk_label_set_xalign(GTK_LABEL(note), 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(note), "muted");
    gtk_box_pack_start(GTK_BOX(page), note, FALSE, FALSE, 0);
    consumers_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_box_pack_start(GTK_BOX(page), consumers_box, FALSE, FALSE, 0);
}

}  // namespace listening_gui
