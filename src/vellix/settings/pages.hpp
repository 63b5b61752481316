#pragma once
// The settings pages: a header with the station's state and the save controls, a sidebar
// over the pages, and a footer message line. One set per process; main thread only.
#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <string>

namespace vellix::pages {

struct Options {
    std::string title = "VELLIX";
    bool sdr_page = true;
    bool sharing_box = true;
    bool in_spotter = false;
    std::string share_label = "Share my receivers on quandrel.net";
};

enum class Reach { answered = 0, not_running = 1, no_answer = 2 };

struct PortWarning {
    std::string kind;  // empty, "cgnat" or "router"
    std::string title;
    std::string text;
    bool reached = false;
};

GtkWidget* build(GtkWindow* window, const Options& options);
void show_page(const std::string& name);
std::string visible_page();
// Every page but the one shown is hidden now and shown again one a frame: a window
// measures each page of the stack, and all of them at once (hundreds of labels) hold its
// main loop for frames. Only pages: the cards' own visibility follows the service's state.
void hold_back_pages();
// Shows the next page held back now, out of turn; the page, or null when none is held.
GtkWidget* show_held_page();

bool load();
bool save();
bool dirty();
std::string field(const std::string& key);
// A setting as the service last sent it (secrets come masked).
std::string loaded_text(const std::string& key);
bool set_field(const std::string& key, const std::string& value);

Reach reach_service();
// Asks whether to make this account the station owner and, on yes, makes it so; `done`
// gets whether the service answers this account now, later, on the main loop.
void become_owner(std::function<void(bool)> done);
// The status and receiver polls of the loaded pages, until the pages are destroyed.
void start_timers();
void message(const std::string& text, const char* tone);
bool sharing_switch();
void set_sharing_switch(bool on);

PortWarning port_warning(const std::string& body);

std::string window_css();
std::string embedded_css();

using EngineReplies = std::map<std::string, std::map<std::string, std::string>>;
EngineReplies engine_lines(const std::string& text);

// `changed` is called after a successful stay-on-air change with the requested state;
// an empty one calls nothing.
void on_stay_on_air(std::function<void(bool)> changed);

// The maker's site as the pages name it.
inline constexpr const char* site = "quandrel.net";

}  // namespace vellix::pages
