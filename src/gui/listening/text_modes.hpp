#pragma once
// The Live Text Modes tab: one row per signal track of the text-mode decoders, from the
// engines' SIG lines, newest first; rows without a callsign are listed only on request.
#include <gtk/gtk.h>

#include <functional>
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
    // Whether the known-frequency channels are switched on; unset: taken as on.
    std::function<bool()> channels_on;

    static constexpr const char* nothing_decoded =
        "Nothing decoded yet on the known-frequency channels.";
    static constexpr const char* channels_off =
        "The known-frequency channels are off, so nothing is decoded here. Tick CW, PSK31, RTTY, "
        "Olivia, VORQ or MSK144 in the table on the Modes / Frequencies tab to switch them on; "
        "they start with the receivers.";

    void note_log(const std::string& line, const std::string& receiver);
    void flush();
    std::string text() const { return rows.text(); }
};

}  // namespace modes_gui
