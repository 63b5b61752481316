#pragma once
// State of the Audio Receivers tab. The listening console is not in this version: the
// tab says so and keeps the box where configured consumers will be listed.
#include <gtk/gtk.h>

namespace listening_gui {

struct ListeningArea {
    GtkWidget* consumers_box = nullptr;
    // Fills the tab's page box.
    void build(GtkWidget* page);
};

}  // namespace listening_gui
