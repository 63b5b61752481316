#pragma once
// The desktop program's window: App builds it, owns one controller per area and wires them
// together. Each controller owns its state and widgets and refreshes them when its state
// changes; what one controller shows of another's state it refreshes on that one's
// `changed` signal, as App connects them (wire_views). Everything runs on the toolkit's
// main loop; blocking work runs on the controllers' workers, whose results come back
// through idle callbacks that first check the controller still lives.
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "gui/config/receiver_pages.hpp"
#include "gui/listening/listening_area.hpp"
#include "gui/map/map_area.hpp"
#include "gui/modes/modes_area.hpp"
#include "gui/shell/applier.hpp"
#include "gui/shell/discovery.hpp"
#include "gui/shell/first_run.hpp"
#include "gui/shell/logs.hpp"
#include "gui/shell/sessions.hpp"
#include "gui/shell/supervisor.hpp"
#include "gui/stats/stats_area.hpp"
#include "gui/support/desktop.hpp"
#include "gui/support/diagnostic_mode.hpp"
#include "gui/support/diagnostics.hpp"
#include "gui/support/frequency_checker.hpp"
#include "gui/support/operation.hpp"
#include "gui/support/sharing_tab.hpp"
#include "gui/support/support_actions.hpp"
#include "gui/support/tabs.hpp"
#include "gui/support/turns.hpp"
#include "gui/telemetry/live_area.hpp"
#include "gui/telemetry/meters.hpp"

class App {
  public:
    App();
    // The window goes first: its handlers point into the controllers.
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The desktop the window lives on; the self-tests put theirs in before it is built.
    support_gui::Desktop& desktop() { return *desktop_; }
    void use_desktop(std::unique_ptr<support_gui::Desktop> desktop) {
        desktop_.replace(std::move(desktop));
    }

    // Builds the window, its tabs and the button row, and wires the controllers together.
    void build();
    GtkWidget* window() const { return window_; }
    GtkWidget* notebook() const { return notebook_; }
    void show(support_gui::Tab tab);
    // The interface size, a percentage (0 automatic); the window follows it.
    int interface_size() const { return interface_size_; }
    void set_interface_size(int percent) { interface_size_ = percent; }
    GtkWidget* interface_size_combo() const { return interface_size_combo_; }
    // The Display card's Automatic entry names the size the window's monitor gives.
    void interface_scaled();
    // The normal run: the window is pictured when TELLOMAR_GUI_SHOT asks; the broker scan
    // and the Live pages' refresh every 4 s, the log trimming daily, the Sharing tab soon.
    void start_normal_run();
    // Removes log entries older than 7 days, daily in the normal run.
    void trim_logs();
    // The diagnostics report's input: what the window knows of its receivers, the last
    // listing, the engines' recent error lines and the session, or the saved session when
    // the window is not open.
    diagnostics::Input diagnostics_input(bool window_open) const;

    // The controllers of the window's areas.
    Logs& logs() { return logs_; }
    Sessions& sessions() { return sessions_; }
    Supervisor& supervisor() { return supervisor_; }
    Discovery& discovery() { return discovery_; }
    Applier& applier() { return applier_; }
    FirstRun& first_run() { return first_run_; }
    config_gui::ReceiverPages& pages() { return pages_; }
    frequency_gui::FrequencyChecker& frequency() { return frequency_; }
    support_gui::SupportActions& support() { return support_; }
    support_gui::DiagnosticMode& diagnostic_mode() { return diagnostic_mode_; }
    support_gui::Operation& operation() { return operation_; }
    // The areas of the Live, listening, map, stats, text modes and Sharing tabs.
    telemetry_gui::LiveArea& live() { return live_; }
    telemetry_gui::Meters& meters() { return meters_; }
    listening_gui::ListeningArea& listening() { return listening_; }
    live_map_gui::MapArea& map() { return map_; }
    modes_gui::ModesArea& modes() { return modes_; }
    stats_gui::StatsArea& stats() { return stats_; }
    sharing_gui::SharingTab* sharing() { return sharing_.get(); }

  private:
    void wire_controllers();
    void wire_support();
    void wire_views();
    void wire_areas();
    listening_gui::ListeningArea::Hooks listening_hooks();
    void build_settings(GtkWidget* column);
    void build_display_card(GtkWidget* column);
    void build_activity_tabs();
    void build_sharing();
    void first_listing();
    void arm_normal_timers();
    void remember_interface_size();

    support_gui::DesktopSlot desktop_;
    support_gui::Operation operation_;
    GtkWidget* window_ = nullptr;
    GtkWidget* notebook_ = nullptr;
    GtkWidget* interface_size_combo_ = nullptr;
    int interface_size_ = 0;  // percent, 0 automatic
    bool scaling_ = false;
    std::string picture_path_;  // the normal run's picture (TELLOMAR_GUI_SHOT)
    guint tick_timer_ = 0, trim_timer_ = 0, sharing_start_timer_ = 0;
    support_gui::Turns turns_{"start"};      // the first seconds' work, a job a turn
    support_gui::Turns tick_turns_{"tick"};  // the receiver tick's work, a job a turn

    telemetry_gui::LiveArea live_;
    telemetry_gui::Meters meters_;
    listening_gui::ListeningArea listening_;
    live_map_gui::MapArea map_;
    modes_gui::ModesArea modes_;
    stats_gui::StatsArea stats_;
    std::unique_ptr<sharing_gui::SharingTab> sharing_;

    Logs logs_{desktop_, operation_};
    config_gui::ReceiverPages pages_{desktop_, meters_};
    Sessions sessions_{desktop_, operation_, pages_, logs_};
    Supervisor supervisor_{desktop_, operation_, logs_, sessions_, pages_};
    Discovery discovery_{desktop_, operation_, logs_, sessions_, pages_, supervisor_};
    support_gui::SupportActions support_{desktop_};
    support_gui::DiagnosticMode diagnostic_mode_{desktop_};
    frequency_gui::FrequencyChecker frequency_;
    Applier applier_{operation_, logs_, sessions_, pages_, supervisor_, support_, listening_};
    FirstRun first_run_{desktop_, logs_, sessions_, pages_};
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
