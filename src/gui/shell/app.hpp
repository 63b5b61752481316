#pragma once
// The desktop program's one application object. It owns the window, the engine processes
// and the receiver discovery, and holds each tab's state in that tab's own area object, so
// a tab's code touches only its own state. Everything runs on the toolkit's main loop;
// blocking work runs on workers whose results come back through idle callbacks that first
// check `alive`.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gui/config/receiver_pages.hpp"
#include "gui/config_model/config_model.hpp"
#include "gui/modes/mode_table.hpp"
#include "gui/listening/listening_area.hpp"
#include "gui/map/map_area.hpp"
#include "gui/modes/modes_area.hpp"
#include "gui/planner/plan.hpp"
#include "gui/shell/broker_scan.hpp"
#include "gui/shell/discovery_notes.hpp"
#include "gui/shell/writer.hpp"
#include "gui/stats/stats_area.hpp"
#include "gui/support/desktop.hpp"
#include "gui/support/diagnostics.hpp"
#include "gui/support/frequency_checker.hpp"
#include "gui/support/setup_area.hpp"
#include "gui/support/sharing_tab.hpp"
#include "gui/support/diagnostic_mode.hpp"
#include "gui/support/support_actions.hpp"
#include "gui/telemetry/live_area.hpp"
#include "gui/telemetry/meters.hpp"
#include "gui/support/texts.hpp"

class App;
struct Process;

// The window, its buttons and the program-wide flags.
struct ShellState {
    GtkWidget* window = nullptr;
    GtkWidget* notebook = nullptr;
    GtkWidget* start_button = nullptr;
    GtkWidget* stop_button = nullptr;
    GtkWidget* apply_button = nullptr;
    GtkWidget* status_label = nullptr;
    GtkWidget* status_detail = nullptr;
    GtkWidget* autostart_check = nullptr;
    GtkWidget* interface_size_combo = nullptr;
    int interface_size = 0;  // percent, 0 automatic
    bool scaling = false;
    bool closing = false;
    bool busy = false;
    bool close_asked = false;  // the question whether to stop the receivers and close is open
    std::string screenshot_path;
    std::string last_error;  // the text of the last error dialog
    guint close_timer = 0;
    guint tick_timer = 0;
    guint trim_timer = 0;
    guint autostart_timer = 0;
    int autostart_tries = 0;
    bool autostart_scheduled = false;
};

// The Logs tab, its five buffers, the output histories and the two log files.
struct LogsState {
    GtkWidget* logs_page = nullptr;
    GtkWidget* decodes_view = nullptr;
    GtkWidget* program_view = nullptr;
    GtkWidget* follow_latest = nullptr;
    GtkTextBuffer* buffers[5] = {};  // FT8, JS8, WSPR, program, Signals
    std::map<std::string, std::deque<std::string>> output_history;
    std::map<std::string, std::deque<std::string>> performance_history;
    std::map<std::string, std::deque<std::string>> gpu_history;
    std::ofstream gui_log;
    std::ofstream launcher_log;
};

// Engine processes, their restarts and the running plan.
struct SupervisionState {
    struct Child;
    struct Restart {
        guint timer = 0;
        std::string config_path;
        std::string label;
    };
    std::string engine_program;
    std::vector<launcher::ReceiverLaunch> launches;
    std::vector<std::unique_ptr<Child>> children;
    std::map<std::string, Restart> restarts;
    std::map<std::string, int> restart_attempts;
    std::set<std::string> relaunch_after_exit;
    bool start_when_stopped = false;
    int child_serial = 0;
    unsigned relaunches = 0;
    guint autosave_timer = 0;
    guint update_idle = 0;
    std::string profile_path;
    std::string startup_warning;
    std::string applied_signature;          // the session as last applied; "?" when it could not be built
    int session_epoch = 0;                  // advanced by every Start; late answers of an older run are dropped
    FileWriter writer;
};

// One started process: an engine or a journal follower.
struct SupervisionState::Child {
    App* app = nullptr;
    std::shared_ptr<struct Process> process;  // null while it is being started
    std::string receiver;
    std::string label;
    std::string config_path;
    bool exited = false;
    bool output_done = false;
    bool succeeded = false;
    bool stop_requested = false;
    bool follower = false;
    int open_streams = 2;
    std::vector<struct OutputReader*> readers;
    int number = 0;
    void* stop_event = nullptr;
    std::chrono::steady_clock::time_point started;
    ~Child();
};

// One output pipe of a started process, read line by line on the main loop.
struct OutputReader {
    App* app = nullptr;
    GDataInputStream* stream = nullptr;
    SupervisionState::Child* child = nullptr;
    std::int32_t generation = 0;
    std::string label;
    bool is_stderr = false;
};

// Receiver discovery: the listing in flight, its outcome, the device watch.
struct DiscoveryState {
    struct LastDiscovery {
        std::string time, result, output, error_output;
    };
    std::vector<Device> devices;
    std::vector<Device> problem_devices;
    bool discovery_failed = false;
    bool no_receiver_found = false;
    LastDiscovery last_discovery;
    std::vector<std::string> receiver_explanations;
    std::shared_ptr<Process> discovery_process;
    guint device_refresh_timer = 0;
    std::int64_t refresh_started = 0;
    guint device_change_timer = 0;
    std::deque<std::int64_t> device_change_times;
    std::int64_t device_quiet_until = 0;
    std::int64_t rx888_released_at = 0;
    bool first_discovery_done = false;
    unsigned listings_started = 0;
    std::map<std::string, std::string> helper_checks;  // mode -> why its decoder is missing
    BrokerHoldings broker;
    struct Watch;
    std::unique_ptr<Watch> watch;
    DiscoveryState();
    ~DiscoveryState();
};

class App {
public:
    App();
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The desktop the window lives on; the self-tests replace it before the window is built.
    support_gui::DesktopSlot desktop;
    ShellState shell;
    LogsState logs;
    SupervisionState supervision;
    DiscoveryState discovery;
    telemetry_gui::LiveArea live;
    telemetry_gui::Meters meters;
    config_gui::ReceiverPages pages{desktop, meters};
    config_gui::ConfigArea& config = pages.area();
    modes_gui::ModeTable& mode_table = pages.table();
    listening_gui::ListeningArea listening;
    std::unique_ptr<sharing_gui::SharingTab> sharing;
    frequency_gui::FrequencyChecker frequency;
    guint sharing_start_timer = 0;
    live_map_gui::MapArea map;
    modes_gui::ModesArea modes;
    stats_gui::StatsArea stats;
    support_gui::SupportActions support{desktop};
    support_gui::DiagnosticMode diag{desktop};
    std::shared_ptr<int> alive = std::make_shared<int>(0);

    // Window (app.cpp).
    void build();
    // The links of the areas' controllers to the rest of the window.
    void wire_frequency();
    void wire_support();
    void wire_pages();
    // The Apply and Save button and the Audio Receivers page's configured consumers.
    void refresh_apply_controls();
    void update();
    void update_soon();  // one update for several changes that land together
    void interface_scaled();
    void remember_interface_size();
    void remember_launcher_bool(const std::string& group, const std::string& key, bool value,
                                const std::string& description);
    bool saved_bool(const std::string& group, const std::string& key, bool fallback) const;
    void tick();

    // Line sink (sink.cpp).
    void append(const std::string& text, bool count, const std::string& source);
    void note_stderr(const std::string& line, const std::string& label);
    void error(const std::string& message);
    std::function<void()> forced_notice(const std::string& label);

    // Engine children (children.cpp).
    using Child = SupervisionState::Child;
    void launch_child(const std::vector<std::string>& arguments, const launcher::ReceiverLaunch& launch,
                      const std::string& config_path, bool follower);
    // Reads the process's two output pipes line by line into the sink.
    void attach_output(Process& process, Child* child);
    void release_output_later(Child* child);

    // Supervision (supervision.cpp).
    void start();
    // The second half of Start, once the profiles are on disk.
    void start_engines(std::vector<launcher::ReceiverLaunch> plan, std::vector<std::string> paths,
                       const std::string& failure);
    void stop();
    void mark_stopped();
    void finish_child(Child* child);
    void schedule_restart(const std::string& key, const std::string& label, const std::string& config_path,
                          std::chrono::nanoseconds run_time);
    void restart_receiver(const std::string& key);
    void relaunch_receiver(const std::string& key);
    bool receiving() const;
    // The receivers as the listening console sees them: the running engines with their
    // control sockets, else the planned receivers.
    std::vector<listening_gui::ConsoleReceiver> console_receivers() const;
    // The window's close: while receivers run it asks first; `declined` runs when the window
    // stays open.
    void on_close(std::function<void()> declined = {});
    void close_now();
    void schedule_autostart();
    std::string tuner_problem() const;
    bool sdr_owned(const std::string& serial) const;
    bool held_here(const std::string& serial) const;
    // One of this program's own engines (not exited, perhaps stopping) holds an RX-888.
    bool own_rx888_running() const;

    // Discovery (discovery.cpp).
    void refresh_devices(unsigned limit_ms);
    // Looks for the outside decoder programs; says once what is missing or back.
    void check_helpers();
    void finish_refresh(const std::string& status);
    void save_discovery() const;
    bool requires_native_discovery() const;
    void merge_listing(const std::string& output, const std::string& error_output);
    void show_receiver_notice();
    std::string availability_note(const launcher::ReceiverProfile& profile) const;
    // Rescans the broker's engines; the page is rebuilt when what it holds changed.
    void poll_vellix();
    bool held_by_vellix(const std::string& serial) const;
    void watch_devices();
    // A USB device arrived (true) or left; `vendor` is its four hex digits.
    void device_change(const std::string& vendor, bool arrival);
    void schedule_device_refresh();

    // Session files (session_files.cpp).
    void load_known_receivers();
    void restore_profile();
    // "Open .conf": a file chooser, then `open_profile` with the chosen file.
    void choose_profile();
    // Loads and applies a session file; the engines keep running until Apply and Save.
    void open_profile(const std::string& path);
    // Saves session.conf (and receivers.conf) on the file writer; a failure is one line
    // beginning with `failure_prefix`.
    void remember_session(const std::string& failure_prefix = "Could not save session settings: ", bool count = true);
    void remember_receivers(const launcher::SessionProfile& session);
    void journal_settings(const std::string& text);
    void autosave_session();

    // The per-user service runs the receivers, so Start here would fight over them.
    bool boot_service_running() const;

    // Apply and Save (apply.cpp).
    void apply_and_save();
    std::vector<launcher::ReceiverLaunch> running_launches() const;
    receiver_config::Pending pending_change(const std::vector<launcher::ReceiverLaunch>& wanted) const;
    void mark_applied();
    bool unapplied() const;
    bool live_request_in_flight() const;
    void say(const std::string& text);
    void commit_applied(const std::string& serial, const std::function<void(launcher::ReceiverLaunch&)>& change);
    void apply_live(const std::map<std::string, std::map<std::string, std::string>>& live, bool retune_after);
    void live_sdr_changed(const std::string& serial, const std::string& key);
    void defer_sdr(const std::string& serial);
    void apply_live_sdr(const std::string& serial);
    void center_entered(const std::string& serial);
    void retune();
    // Adds (with a specification) or removes an audio receiver; `done` gets success and text.
    void change_audio(const std::string& id, const std::string* specification, const std::string& serial,
                      std::function<void(bool, const std::string&)> done);
    void refresh_configured_consumers();
    void remove_consumer(const std::string& key);

    // Support services (support.cpp): the Sharing tab.
    void build_sharing();

    // First-run assistant (setup.cpp).
    bool setup_recorded();
    void consider_setup();
    setup_gui::Setup* first_run_setup();
    GtkWidget* setup_text(GtkWidget* box, const std::string& markup, bool dim);
    static std::string setup_entry_text(GtkWidget* entry);
    std::string setup_summary(setup_gui::Setup* setup);
    void setup_prepare(GtkAssistant* assistant, GtkWidget* page, setup_gui::Setup* setup);
    void apply_setup(setup_gui::Setup* setup);
    void close_setup(setup_gui::Setup* setup);

    // Log trimming (texts.cpp).
    void trim_logs();

    // The diagnostics report's input (diagnostics_input.cpp).
    diagnostics::Input diagnostics_input(bool window_open) const;
    // The receivers' journals of the per-user service (supervision.cpp).
    std::vector<std::string> installed_units() const;
    void show_journal();
    void stop_journals();
    bool following_journal() const;
};

// A receiver's engine that ended this way is started again: it failed, nobody asked it to
// stop, and its profile is known.
bool restart_due(const SupervisionState::Child& child);

