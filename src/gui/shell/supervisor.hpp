#pragma once
// The engine processes of the window: Start writes the engines' profiles and starts one
// engine per planned receiver, Stop stops them (their stop event, their closed input, and
// five seconds later the end of the whole group), an engine that fails is started again
// after a growing delay, a changed receiver is started again alone, the per-user service's
// journals are followed, and the window closes once its engines have stopped. It owns the
// Start and Stop buttons, the status line under them and the start-when-opened card.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gui/config/receiver_pages.hpp"
#include "gui/listening/console.hpp"
#include "gui/planner/plan.hpp"
#include "gui/shell/discovery_notes.hpp"
#include "gui/shell/logs.hpp"
#include "gui/shell/sessions.hpp"
#include "gui/support/desktop.hpp"
#include "gui/support/operation.hpp"
#include "gui/support/process.hpp"
#include "gui/support/signal.hpp"
#include "gui/support/tabs.hpp"
#include "gui/support/turns.hpp"

struct OutputReader;

class Supervisor {
  public:
    // One started process: an engine or a journal follower.
    struct Child {
        std::shared_ptr<Process> process;  // null while it is being started
        std::string receiver;
        std::string label;
        std::string config_path;
        bool exited = false;
        bool output_done = false;
        bool succeeded = false;
        bool stop_requested = false;
        bool follower = false;
        int open_streams = 2;
        std::vector<OutputReader*> readers;
        int number = 0;
        void* stop_event = nullptr;
        std::chrono::steady_clock::time_point started;
        ~Child();
    };
    // A receiver whose engine failed, waiting to be started again.
    struct Restart {
        guint timer = 0;
        std::string config_path;
        std::string label;
    };

    struct Links {
        std::function<GtkWindow*()> window;
        // The last device listing failed; and an enabled receiver needs one, so Start waits.
        std::function<bool()> listing_failed;
        std::function<bool()> listing_blocks_start;
        // The listing running now ends at once (the window closes); false when none runs.
        std::function<bool()> end_listing;
        // An engine of ours ended (`rx888` when it held an RX-888): listings keep quiet a while.
        std::function<void(bool rx888)> engine_ended;
        std::function<bool()> service_active;  // the per-user service runs the receivers
        std::function<bool()> boot_service_running;
        std::function<void(const std::string&)> user_service;  // "enable" or "stop" it
        std::function<void()> mark_applied;
        std::function<int()> counts_epoch;      // the Live pages' counts' generation now
        std::function<void()> session_started;  // a Start: the counts and rates begin again
        std::function<void(support_gui::Tab)> show_tab;
        std::function<const std::vector<Device>&()> devices;  // the last listing's receivers
    };
    Links links;
    // Engines started, ended, restarted or followed: what runs changed.
    support_gui::Signal<> changed;

    Supervisor(const support_gui::DesktopSlot& desktop, support_gui::Operation& operation,
               Logs& logs, Sessions& sessions, config_gui::ReceiverPages& pages);
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // The Start and Stop buttons, first in the button row; the status line and the profile
    // line under the row; the START WHEN MORLITH OPENS card of the Settings tab.
    void build_buttons(GtkWidget* row);
    void build_status(GtkWidget* box);
    void build_autostart_card(GtkWidget* settings_column);
    // The buttons and the status line as the session and the engines are now.
    void refresh();
    // A line in the status line until the next refresh.
    void say(const std::string& text);
    GtkWidget* start_button() const { return start_button_; }
    GtkWidget* stop_button() const { return stop_button_; }
    GtkWidget* status_label() const { return status_label_; }
    GtkWidget* status_detail() const { return status_detail_; }
    GtkWidget* autostart_check() const { return autostart_check_; }

    // The engine program started for receivers and listings (--tuner).
    const std::string& engine_program() const { return engine_program_; }
    void set_engine_program(std::string program) { engine_program_ = std::move(program); }
    // "Reinstall Morlith (...)" when the engine program is missing, else "".
    std::string tuner_problem() const;

    void start();
    void stop();
    // Asks every engine to stop (Stop without forgetting the restarts' state).
    void mark_stopped();
    bool receiving() const;
    // An engine of this program (not exited, not stopping) runs the receiver.
    bool owned(const std::string& serial) const;
    // An engine of this program (not exited, perhaps stopping) holds the receiver.
    bool held_here(const std::string& serial) const;
    // One of this program's own engines (not exited, perhaps stopping) holds an RX-888.
    bool own_rx888_running() const;
    // The receivers as the listening console sees them: the running engines with their
    // control sockets, else the planned receivers.
    std::vector<listening_gui::ConsoleReceiver> console_receivers() const;

    // What the engines run, as started and changed since; the running or restarting ones.
    const std::vector<launcher::ReceiverLaunch>& launches() const { return launches_; }
    std::vector<launcher::ReceiverLaunch> running_launches() const;
    const std::vector<std::unique_ptr<Child>>& children() const { return children_; }
    const std::map<std::string, Restart>& restarts() const { return restarts_; }
    // Every Start advances it; late answers of an older run are dropped.
    int session_epoch() const { return session_epoch_; }
    bool closing() const { return closing_; }

    // A change of what a running engine runs (a live change, a retune, an audio channel):
    // the launch takes it and its profile files are written again.
    void commit(const std::string& serial,
                const std::function<void(launcher::ReceiverLaunch&)>& change);
    // Apply and Save: the receiver's engine stops and starts again with `launch`; a restart
    // waiting for it takes the new settings. Then every engine, when `all`.
    void restart_with(const std::string& serial, const launcher::ReceiverLaunch& launch);
    void restart_all();
    bool restarting_for_settings() const { return !relaunch_after_exit_.empty(); }
    // The per-user service: it runs `plan` now; its receivers' journals on the Live pages.
    void service_runs(const std::vector<launcher::ReceiverLaunch>& plan);
    void show_journal();
    void stop_journals();
    bool following_journal() const;

    // The window's close: while receivers run it asks first; `declined` runs when the window
    // stays open.
    void close(std::function<void()> declined = {});
    // Start once the window has found the receivers, when the user chose so.
    void schedule_autostart();
    // A restart of a failed engine, as after the engine's end (the supervision tests).
    void schedule_restart(const std::string& key, const std::string& label,
                          const std::string& config_path, std::chrono::nanoseconds run_time);

  private:
    friend class ::SelfTestPort;
    static void read_line(GObject* source, GAsyncResult* result, gpointer data);
    static void read_next(OutputReader* reader);
    static void exited(GPid pid, gint status, gpointer data);
    void start_engines(std::vector<launcher::ReceiverLaunch> plan, std::vector<std::string> paths,
                       const std::string& failure);
    void launch_child(const std::vector<std::string>& arguments,
                      const launcher::ReceiverLaunch& launch, const std::string& config_path,
                      bool follower);
    void attach_output(Process& process, Child* child);
    void release_output_later(Child* child);
    void finish_child(Child* child);
    void changed_soon();
    void restart_receiver(const std::string& key);
    void relaunch_receiver(const std::string& key);
    void close_now();
    std::function<void()> forced_notice(const std::string& label);
    Child* find(const Child* child, int number);

    const support_gui::DesktopSlot& desktop_;
    support_gui::Operation& operation_;
    Logs& logs_;
    Sessions& sessions_;
    config_gui::ReceiverPages& pages_;

    GtkWidget* start_button_ = nullptr;
    GtkWidget* stop_button_ = nullptr;
    GtkWidget* status_label_ = nullptr;
    GtkWidget* status_detail_ = nullptr;
    GtkWidget* autostart_check_ = nullptr;

    std::string engine_program_;
    std::vector<launcher::ReceiverLaunch> launches_;
    std::vector<std::unique_ptr<Child>> children_;
    std::map<std::string, Restart> restarts_;
    std::map<std::string, int> restart_attempts_;
    std::set<std::string> relaunch_after_exit_;
    bool start_when_stopped_ = false;
    int child_serial_ = 0;
    unsigned relaunches_ = 0;
    int session_epoch_ = 0;
    guint changed_idle_ = 0;
    bool closing_ = false;
    bool close_asked_ = false;  // the question whether to stop the receivers and close is open
    guint close_timer_ = 0;
    guint autostart_timer_ = 0;
    int autostart_tries_ = 0;
    bool autostart_scheduled_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    support_gui::Turns turns_{"Start"};  // what follows a start, a turn each
};

// A receiver's engine that ended this way is started again: it failed, nobody asked it to
// stop, and its profile is known.
bool restart_due(const Supervisor::Child& child);

// One output pipe of a started process, read line by line on the main loop.
struct OutputReader {
    Supervisor* supervisor = nullptr;
    GDataInputStream* stream = nullptr;
    Supervisor::Child* child = nullptr;
    std::int32_t generation = 0;
    std::string label;
    bool is_stderr = false;
    std::weak_ptr<int> alive;  // the supervisor's: a read that ends after it is only let go
};
