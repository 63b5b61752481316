#pragma once
// State of the Modes / Frequencies area. The Live Text Modes and Live Images tabs live with
// the listening views (gui/listening).
#include <gtk/gtk.h>

#include <string>

namespace modes_gui {

struct ModesArea {
    GtkWidget* indicator = nullptr;
    void build();
    void note_log(const std::string&, const std::string&) {}
};

}  // namespace modes_gui
