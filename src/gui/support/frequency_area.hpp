#pragma once
// State of the frequency check: the one open check (shared with every pending callback, so
// a closed check lives until its last callback has run), what the program remembers per
// receiver about its last correction, and the receivers' Calibrate buttons.
#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gui/support/frequency_check.hpp"

class App;
struct Process;

namespace frequency_gui {

struct FrequencyCheck {
    App* app = nullptr;
    std::string serial;
    std::string title;
    std::string recording_path;
    std::string profile_path;
    std::vector<frequency_check::Standard> standards;
    unsigned index = 0;
    int extra = 0;
    std::vector<frequency_check::Reading> readings;
    std::vector<std::string> lines;
    GtkWidget* dialog = nullptr;
    GtkWidget* message = nullptr;
    GtkWidget* spinner = nullptr;
    GtkWidget* set_button = nullptr;
    GtkWidget* again_button = nullptr;
    GtkWidget* close_button = nullptr;
    std::shared_ptr<Process> engine;
    guint timer = 0;
    bool closed = false;
    bool timed_out = false;
    bool finished = false;
    double measured_error = 0;
    double proposal = 0;
    bool live = false;
    bool channel_added = false;
    std::string control_path;
    std::string channel_id;
    double capture_low = 0, capture_high = 0;
    GtkWidget* history_label = nullptr;
};

struct FrequencyHistory {
    bool applied = false;
    double error = 0;
    int direction = 1;
};

struct FrequencyArea {
    std::shared_ptr<FrequencyCheck> current;
    std::map<std::string, FrequencyHistory> history;
    double listening_time = 12.0;
    double allowance = 30.0;
    std::map<std::string, GtkWidget*> calibrate_buttons;  // by serial; forgotten when destroyed
};

}  // namespace frequency_gui
