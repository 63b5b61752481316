#pragma once
// The Live Text Modes tab: one row per signal track of the text-mode decoders, from the
// engines' SIG lines, newest first; rows without a callsign are listed only on request.
#include <gtk/gtk.h>

#include <string>

#include "gui/listening/model/listening_model.hpp"

namespace modes_gui {

class ModesTab {
  public:
    explicit ModesTab(std::string settings_path);
    ~ModesTab();
    ModesTab(const ModesTab&) = delete;
    ModesTab& operator=(const ModesTab&) = delete;

    GtkWidget* root = nullptr;
    GtkWidget* settings_button = nullptr;
    GtkWidget* view = nullptr;
    GtkWidget* placeholder = nullptr;
    GtkWidget* show_all = nullptr;
    GtkListStore* store = nullptr;
    guint timer = 0;
    bool dirty = false;
    std::string settings_path;
    listening_model::TextRows rows;

    void note_log(const std::string& line, const std::string& receiver);
    void flush();
    std::string text() const { return rows.text(); }
};

}  // namespace modes_gui
