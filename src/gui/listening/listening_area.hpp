#pragma once
// State of the Audio Receivers, Live Text Modes and Live Images tabs: the listening console
// with its settings file and the net status feed, the text-mode rows and the pictures.
#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gui/listening/console.hpp"
#include "gui/listening/images.hpp"
#include "gui/listening/text_modes.hpp"

namespace listening_gui {

struct ListeningArea {
    struct Hooks {
        std::function<std::vector<ConsoleReceiver>()> receivers;
        std::function<void(const std::string&)> log;
        std::function<bool()> closing;
        // The net status feed is read now and then; the console's waterfall and connections
        // keep themselves alive.
        bool net_feed = true;
        std::string layout_path;                  // audio-layout.ini
        std::string text_settings;                // modes-tab.conf
        std::string pictures;                     // the picture folder; empty: none
        std::function<bool()> known_channels_on;  // the session listens on known frequencies
    };

    GtkWidget* consumers_box = nullptr;
    // The saved consumers the list shows now, and each one's Remove button.
    std::map<std::string, std::string> consumer_list;
    std::map<std::string, GtkWidget*> consumer_buttons;
    std::unique_ptr<ReceiverConsole> console;
    std::unique_ptr<modes_gui::ModesTab> text_modes;
    std::unique_ptr<images_gui::ImagesTab> images;
    GKeyFile* layout = nullptr;
    guint save_timer = 0;
    guint net_timers[2] = {};
    bool net_fetching = false;
    std::shared_ptr<std::atomic<bool>> shutdown = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    Hooks hooks;

    ~ListeningArea();
    // Fills the Audio Receivers page and makes the two live pages.
    void build(GtkWidget* page, Hooks hooks);
    void note_log(const std::string& line, const std::string& receiver);
    // The console's changed hook: its settings go to the key file now and to disk after 500 ms.
    void console_changed();
    void save_layout();
    // One download of the net status feed unless one runs.
    void fetch_net();
    // The feed's address: MORLITH_NET_FEED_URL, else the product's web server.
    static std::string net_feed_url();
    // Writes happened since start (for tests of the debounce).
    unsigned layout_writes = 0;
};

}  // namespace listening_gui
