#pragma once
// State of the Audio Receivers tab. The listening console is not in this version: the
// tab says so and keeps the box where configured consumers will be listed.
#include <gtk/gtk.h>

#include <map>
#include <string>

namespace listening_gui {

struct ListeningArea {
    GtkWidget* consumers_box = nullptr;
    // The saved consumers the list shows now, and each one's Remove button.
    std::map<std::string, std::string> consumer_list;
    std::map<std::string, GtkWidget*> consumer_buttons;
    // Fills the tab's page box.
    void build(GtkWidget* page);
};

}  // namespace listening_gui
