#pragma once
// The window's side of the support services: the diagnostics report and its sending (the
// Logs tab), the Update button (the tab bar), the per-user receiver service and the boot
// service's helper (the UNATTENDED card) and the phone-app server (the PHONE APP card). It
// owns their state and widgets; the rest of the window reaches it through its methods, and
// it asks the rest through its links.
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/planner/plan.hpp"
#include "gui/support/desktop.hpp"
#include "gui/support/diagnostics.hpp"
#include "gui/support/signal.hpp"
#include "gui/support/update_check.hpp"

class SelfTestPort;

namespace support_gui {

class SupportActions {
  public:
    enum class PhoneJob { start = 0, restart = 1, stop = 2 };

    struct Links {
        std::function<GtkWindow*()> window;
        std::function<bool()> busy;  // a receiver operation runs
        std::function<void(bool)> set_busy;
        std::function<void(const std::string& text, bool count)> log;
        std::function<void(const std::string&)> error;
        std::function<launcher::SessionProfile()> session;
        // A setting of the window; the profile's default when the window shows no control for it.
        std::function<std::string(const std::string& key)> setting;
        std::function<bool(const std::string& group, const std::string& key, bool fallback)>
            saved_bool;
        std::function<diagnostics::Input(bool window_open)> diagnostics_input;
        std::function<bool()> receiving;
        std::function<void()> show_journal;  // the service's receivers' journals on the Live pages
        std::function<void()> stop_journals;
        // The per-user service now runs `plan`, made of `session`.
        std::function<void(const std::vector<launcher::ReceiverLaunch>& plan,
                           const launcher::SessionProfile& session)>
            service_enabled;
        // Closes the window as its close button would; `declined` runs when it stays open.
        std::function<void(std::function<void()> declined)> close;
    };
    Links links;
    // Whether the per-user service runs changed, or a support action took or gave back the
    // receiver-operation flag.
    Signal<> changed;

    // The widgets, for those who look at them.
    struct Widgets {
        GtkWidget* send_button = nullptr;
        GtkWidget* send_status = nullptr;
        GtkWidget* update_button = nullptr;
        GtkWidget* service_card = nullptr;
        GtkWidget* service_status = nullptr;
        GtkWidget* activity_button = nullptr;
        GtkWidget* boot_button = nullptr;
        GtkWidget* phone_card = nullptr;
        GtkWidget* phone_start_check = nullptr;
        GtkWidget* phone_port_spin = nullptr;
        GtkWidget* phone_token_entry = nullptr;
        GtkWidget* phone_status_label = nullptr;
        GtkWidget* phone_host_label = nullptr;
    };

    // Its own widgets follow its own changes.
    explicit SupportActions(const DesktopSlot& desktop) : desktop_(desktop) {
        changed.connect([this] { refresh(); });
    }
    ~SupportActions();
    SupportActions(const SupportActions&) = delete;
    SupportActions& operator=(const SupportActions&) = delete;

    // The Logs tab's Send diagnostics button, first in `row`, and its status line, last.
    void build_send_button(GtkWidget* row);
    void build_send_status(GtkWidget* row);
    // The Update button at the start of the tab bar's action box.
    void build_update_button(GtkWidget* action);
    // The UNATTENDED and PHONE APP cards of the Settings tab.
    void build_cards(GtkWidget* settings_page);
    // The UNATTENDED card as the service and the receivers are now.
    void refresh();
    const Widgets& widgets() const { return w_; }

    // Sending diagnostics: the dialog, then the send with its address and note.
    void send_diagnostics();
    void send_diagnostics_to(const std::string& address, const std::string& note);
    bool sending() const { return sending_; }

    // Updates: the checks, the offer, the download, and after the main loop the installer
    // when it is still what was checked (the failure's text, or "").
    void update_schedule();
    void update_check_now();
    void update_apply(const std::optional<update_check::Release>& release);
    void update_clicked();
    std::string open_installer();
    const std::optional<update_check::Release>& update_release() const { return update_release_; }
    bool update_downloading() const { return update_downloading_; }

    // The per-user receiver service: "enable", "stop" or "disable"; whether it runs.
    void user_service(const std::string& action);
    bool service_active() const { return user_service_active_; }
    // The Sharing tab's stay-on-air switch changed.
    void stay_on_air(bool on);
    // The boot service's helper: "enable" or "disable", after a question.
    void service_action(const std::string& action);

    // The phone-app server's card: its status (with a failure's text), its jobs.
    void show_phone_server(const std::string& failure);
    void phone_server_job(PhoneJob kind);
    bool phone_job_running() const { return phone_job_running_; }

    // The file of diagnostic mode's installation id and token.
    static std::string diagnostic_token_path();

  private:
    friend class ::SelfTestPort;
    void ask_diagnostics(const std::string& note,
                         std::function<void(const std::string&, const std::string&)> send);
    void run_service_action(const std::string& action,
                            const std::optional<launcher::SessionProfile>& kept);
    void remember_phone_server(bool on);
    void build_service_card(GtkWidget* settings_page);
    void build_phone_card(GtkWidget* settings_page);
    // Runs `work` on a thread and `done` with its result on the main loop while this lives.
    template <typename Result>
    void on_worker(std::function<Result()> work, std::function<void(Result)> done);

    const DesktopSlot& desktop_;
    Widgets w_;
    bool sending_ = false;
    std::string note_;  // the note of a send that did not go

    std::optional<update_check::Release> update_release_;
    std::string update_announced_;
    bool update_downloading_ = false;
    std::filesystem::path installer_path_;
    update_check::Release installer_release_;  // what the installer must still be when opened
    guint update_first_timer_ = 0, update_timer_ = 0;

    bool user_service_active_ = false;
    bool old_service_ = false;

    guint phone_port_timer_ = 0;
    guint phone_start_timer_ = 0;
    bool phone_job_running_ = false;
    bool phone_job_waiting_ = false;
    PhoneJob phone_job_next_ = PhoneJob::start;

    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace support_gui
