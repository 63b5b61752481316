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

#include "gui/config/config_area.hpp"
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
#include "gui/support/diagnostics.hpp"
#include "gui/support/frequency_area.hpp"
#include "gui/support/setup_area.hpp"
#include "gui/support/sharing_tab.hpp"
#include "gui/support/support_area.hpp"
#include "gui/telemetry/live_area.hpp"
#include "gui/telemetry/meters.hpp"
#include "platform/line_log.hpp"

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
    bool test_mode = false;
    bool test_preferences = false;
    bool test_device_changes = false;  // lets a test drive the device watch in test mode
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
    // Whole lines only, and they go on after a full disk (see LineLog).
    platform::LineLog gui_log;
    platform::LineLog launcher_log;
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
    int autosave_delay_ms = 1000;
    bool test_autosave = false;
    std::string profile_path;
    std::string startup_warning;
    std::string applied_signature;          // the session as last applied; "?" when it could not be built
    std::vector<launcher::ReceiverLaunch> planned;  // the launches last previewed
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

    ShellState shell;
    LogsState logs;
    SupervisionState supervision;
    DiscoveryState discovery;
    config_gui::ConfigArea config;
    telemetry_gui::LiveArea live;
    telemetry_gui::Meters meters;
    listening_gui::ListeningArea listening;
    std::unique_ptr<sharing_gui::SharingTab> sharing;
    frequency_gui::FrequencyArea frequency;
    guint sharing_start_timer = 0;
    live_map_gui::MapArea map;
    modes_gui::ModesArea modes;
    modes_gui::ModeTable mode_table;
    stats_gui::StatsArea stats;
    support_gui::SupportArea support;
    std::shared_ptr<int> alive = std::make_shared<int>(0);

    // Window (app.cpp).
    void build();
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
    // Physical processor cores of this PC (sysfs topology, else threads, else 1), read once.
    static unsigned pc_cores();
    bool on_close();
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
    void apply_session(const launcher::SessionProfile& profile);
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

    // Receiver configuration (pages.cpp): the Modes / Frequencies table and SDR Config cards
    // wired to the settings, the page refresh of both.
    void build_receiver_pages();
    void table_from_session(const launcher::SessionProfile& profile);
    void rebuild_receivers();
    void refresh_receiver_pages();
    // The band ticks' sensitivity and tooltips: where each band is placed, or why it cannot be.
    // The receivers run as the account's service, so Start here would fight over them.
    bool boot_service_running() const;
    static constexpr const char* boot_service_notice =
        "The boot service is running the receivers. Stop it on the Service tab to start here.";
    // Names a ticked receiver that is not attached and the bands that wait for it.
    std::string missing_receiver_notice(const launcher::SessionProfile& session, const launcher::BandChoices& choices,
                                        const std::string& serial) const;
    void show_band_ticks(const launcher::SessionProfile& session, const launcher::BandChoices& choices, bool band_mode);
    void assign_band(const std::string& band, const std::string& serials);
    void forget_receiver(const std::string& serial);
    void perform_fix(const receiver_config::Fix& fix);
    receiver_config::Fix fix, second_fix;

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
    // The gain rows of the cards' level panels and the RTL-SDR tuner gain note.
    void embed_level_panel(GtkWidget* box, const std::string& serial, const std::string& title, bool hide_gains);
    void card_gain_changed(telemetry_gui::LevelPanel& panel, GtkWidget* widget);
    void refresh_gain_controls(telemetry_gui::LevelPanel& panel);
    void refresh_rtl_gain(const std::string& serial);
    // Whether a dongle samples HF directly: as its engine runs, else as its card and the plan say.
    bool rtl_direct_sampling(const std::string& serial) const;
    // The overload advice for a dongle's current gain setting.
    std::string rtl_overload_advice(const std::string& serial) const;
    void refresh_rf_gain(bool rx888, const std::string& model, double rf_hz, GtkWidget* combo,
                         const std::string& antenna);
    guint gain_timer = 0;
    void defer_sdr(const std::string& serial);
    void apply_live_sdr(const std::string& serial);
    void center_entered(const std::string& serial);
    void retune();
    void show_plan(const std::vector<launcher::ReceiverLaunch>& launches);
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

    // Frequency check (frequency.cpp).
    using CheckPtr = std::shared_ptr<frequency_gui::FrequencyCheck>;
    void check_frequency(const std::string& serial);
    void begin_frequency();
    void heard_frequency(bool ok, const std::string& output);
    void finish_frequency(const std::string& message);
    void apply_frequency();
    void close_frequency();
    void show_frequency(const CheckPtr& check, const std::string& text);
    double receiver_ppm(const std::string& serial);
    static std::string signed_number(double value, int decimals);
    void live_request(CheckPtr check, const std::string& request, std::function<void(bool, const std::string&)> callback);
    void listen_frequency();
    void begin_live(CheckPtr check);
    void listen_live();
    void recorded_live(CheckPtr check);
    void listen_standalone();
    void calibration_log(const std::string& serial, const std::string& text);
    std::vector<std::string> calibration_history(const std::string& serial, std::size_t limit);
    std::string calibration_history_text(const std::string& serial);
    // A receiver's "Calibrate frequency…" button; its sensitivity and tooltip follow update().
    GtkWidget* calibrate_button(const std::string& serial);
    void refresh_calibrate_buttons();

    // Texts and logs (texts.cpp).
    void trim_logs();
    static std::string local_folder();
    static std::string clock_now();
    // The current time, in UTC or local time, in a g_date_time_format form.
    static std::string time_text(bool utc, const char* format);
    static std::string trimmed_number(double x, int decimals);
    static std::string span_text(double hz);
    static std::string rate_text(double rate);
    static std::string tail_lines(const std::string& path, std::size_t n);

    // Support services (support_actions.cpp, diagnostic_mode.cpp).
    void build_support_logs_row(GtkWidget* row, GtkWidget* page);
    void build_update_button(GtkWidget* action);
    void build_support_cards(GtkWidget* settings_page);
    void update_support_cards();
    static std::string diagnostic_token_path();
    diagnostics::Input diagnostics_input(bool window_open) const;
    static std::filesystem::path write_diagnostics(const diagnostics::Input& input);
    bool ask_diagnostics(std::string& address, std::string& note);
    void send_diagnostics();
    // Sends with an address and note already given (the dialog's second half).
    void send_diagnostics_to(const std::string& address, const std::string& note);
    void update_schedule();
    void update_check_now();
    void update_apply(const std::optional<update_check::Release>& release);
    void update_clicked();
    // After the main loop: opens the downloaded package when it is still what was checked;
    // the failure's text, or "".
    std::string open_installer();
    std::vector<std::string> installed_units() const;
    void user_service(const std::string& action);
    void stay_on_air(bool on);
    void show_journal();
    void stop_journals();
    bool following_journal() const;
    void service_action(const std::string& action);
    void show_phone_server(const std::string& failure);
    void phone_server_job(support_gui::SupportArea::PhoneJob kind);
    void remember_phone_server(bool on);
    void build_diagnostic_mode();
    struct DiagWho {
        std::string callsign, grid, station;
    };
    void diag_create();
    void diag_switch_on(double until, bool ask);
    bool diag_tick();
    void diag_show();
    void diag_save(double until);
    void diag_save_on_exit();
    DiagWho diag_who() const;
    std::vector<std::string> diag_secrets() const;
};

// A receiver's engine that ended this way is started again: it failed, nobody asked it to
// stop, and its profile is known.
bool restart_due(const SupervisionState::Child& child);

// The "%Y-%m-%d %H:%M:%SZ " stamp of the GUI's own log lines, for now.
std::string utc_log_stamp();
