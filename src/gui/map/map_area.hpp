#pragma once
// State of the Live Map tab. The map itself is not in this version; the tab says so.
#include <gtk/gtk.h>

namespace live_map_gui {

struct MapArea {
    GtkWidget* widget = nullptr;
    bool shown = false;
    GtkWidget* build();
    void visible(bool on) { shown = on; }
    // Keys typed while the tab is shown: none is used yet.
    bool typed(guint) { return false; }
};

}  // namespace live_map_gui
