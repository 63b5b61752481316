#include "gui/modes/modes_area.hpp"

namespace modes_gui {
namespace {

GtkWidget* page_saying(const char* text) {
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
    gtk_container_set_border_width(GTK_CONTAINER(page), 4);
    GtkWidget* note = gtk_label_new(text);
    gtk_label_set_xalign(GTK_LABEL(note), 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(note), "muted");
    gtk_box_pack_start(GTK_BOX(page), note, FALSE, FALSE, 0);
    return page;
}

}  // namespace

void ModesArea::build() {
    text_page = page_saying("Live text modes (CW, RTTY, PSK, Olivia) are not part of this version of Morlith yet.");
    indicator = gtk_label_new("");
    images_page = page_saying("Weather fax and SSTV pictures are not part of this version of Morlith yet.");
}

}  // namespace modes_gui
