#pragma once
// State of the Stats tab. Station statistics are not in this version; the tab says so.
#include <gtk/gtk.h>

#include <string>

namespace stats_gui {

struct StatsArea {
    GtkWidget* widget = nullptr;
    bool shown = false;
    GtkWidget* build();
    void visible(bool on) { shown = on; }
    // The engines' lines the statistics will read; nothing is kept yet.
    void note_log(const std::string&, const std::string&) {}
};

}  // namespace stats_gui
