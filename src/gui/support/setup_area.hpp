#pragma once
// The first-run assistant's answers: its widgets, read when the answers are used.
#include <gtk/gtk.h>

#include <string>
#include <utility>
#include <vector>

class App;

namespace setup_gui {

struct Setup {
    App* app = nullptr;
    GtkWidget* assistant = nullptr;
    GtkWidget* callsign = nullptr;
    GtkWidget* grid = nullptr;
    GtkWidget* hint = nullptr;
    GtkWidget* pskreporter = nullptr;
    GtkWidget* wsprnet = nullptr;
    GtkWidget* share = nullptr;
    GtkWidget* listeners = nullptr;
    GtkWidget* summary = nullptr;
    std::vector<std::pair<std::string, GtkWidget*>> receivers;  // serial, tick
    std::vector<std::pair<std::string, GtkWidget*>> bands;      // band id, tick
    std::vector<std::pair<std::string, GtkWidget*>> modes;      // "ft8", "ft4", "WSPR", "JS8"
};

}  // namespace setup_gui
