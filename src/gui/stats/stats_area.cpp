#include "gui/stats/stats_area.hpp"

namespace stats_gui {

GtkWidget* StatsArea::build() {
    widget = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
    gtk_container_set_border_width(GTK_CONTAINER(widget), 4);
    GtkWidget* note = gtk_label_new("Station statistics are not part of this version of Morlith yet.");
    gtk_label_set_xalign(GTK_LABEL(note), 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(note), "muted");
    gtk_box_pack_start(GTK_BOX(widget), note, FALSE, FALSE, 0);
    return widget;
}

}  // namespace stats_gui
