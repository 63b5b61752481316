/*
 * Builds the tab's box with a single muted note. The box is returned with its floating reference,
 * so the container it is put in becomes its owner.
 */
#include "gui/support/sharing_area.hpp"

namespace sharing_gui {

GtkWidget* SharingArea::build() {
    widget = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
    gtk_container_set_border_width(GTK_CONTAINER(widget), 4);
    GtkWidget* note = gtk_label_new("Sharing receivers with Vellix is not part of this version of Morlith yet.");
    gtk_label_set_xalign(GTK_LABEL(note), 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(note), "muted");
    gtk_box_pack_start(GTK_BOX(widget), note, FALSE, FALSE, 0);
    return widget;
}

}  // namespace sharing_gui
