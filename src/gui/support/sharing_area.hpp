#pragma once
// State of the Sharing tab. Sharing receivers with the web SDR is not in this version of
// the desktop program; the tab says so.
#include <gtk/gtk.h>

namespace sharing_gui {

struct SharingArea {
    GtkWidget* widget = nullptr;
    GtkWidget* build();
};

}  // namespace sharing_gui
