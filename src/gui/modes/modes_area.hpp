#pragma once
// State of the Live Text Modes and Live Images tabs. Neither view is in this version;
// each tab says so.
#include <gtk/gtk.h>

#include <string>

namespace modes_gui {

struct ModesArea {
    GtkWidget* text_page = nullptr;
    GtkWidget* indicator = nullptr;
    GtkWidget* images_page = nullptr;
    void build();
    void note_log(const std::string&, const std::string&) {}
};

}  // namespace modes_gui
