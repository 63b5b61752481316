#pragma once
// Receiver discovery: the engine's receiver listing (time-limited, its output kept for the
// report and explained in plain sentences on the SDR Config page), the receivers it found
// merged into the session, the outside decoder programs looked for, the receivers the web
// SDR's broker holds, and the device watch that lists again when a receiver is plugged in.
// It owns the Refresh receivers button, the line beside it and the notice above the rows.
#include <gtk/gtk.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gui/config/receiver_pages.hpp"
#include "gui/shell/broker_scan.hpp"
#include "gui/shell/discovery_notes.hpp"
#include "gui/shell/logs.hpp"
#include "gui/shell/sessions.hpp"
#include "gui/shell/supervisor.hpp"
#include "gui/support/desktop.hpp"
#include "gui/support/operation.hpp"
#include "gui/support/signal.hpp"

struct DiscoveryRun;

class Discovery {
  public:
    // The last listing as the report shows it.
    struct LastListing {
        std::string time, result, output, error_output;
    };
    struct Links {
        // The first listing of the window ended: the start-up warning or the first-run assistant.
        std::function<void()> first_listing;
    };
    Links links;
    // A listing ended or started, the broker's holdings or the decoder programs changed.
    support_gui::Signal<> changed;

    Discovery(const support_gui::DesktopSlot& desktop, support_gui::Operation& operation,
              Logs& logs, Sessions& sessions, config_gui::ReceiverPages& pages,
              const Supervisor& supervisor);
    ~Discovery();
    Discovery(const Discovery&) = delete;
    Discovery& operator=(const Discovery&) = delete;

    // The SDR Config page's Refresh receivers button, the line beside it and the notice.
    void attach(GtkWidget* refresh_button, GtkWidget* status, GtkWidget* notice);

    // A listing with a time limit, unless a receiver operation runs.
    void refresh_devices(unsigned limit_ms);
    // Looks for the outside decoder programs; says once what is missing or back.
    void check_helpers();
    // Rescans the broker's engines off the main loop; the pages are rebuilt when what it
    // holds changed. `then` runs once the scan's answer is in (at once when none is made).
    void poll_vellix(std::function<void()> then = {});
    void watch_devices();
    // A USB device arrived (true) or left; `vendor` is its four hex digits. The listing
    // starts once `plug_quiet_ms` pass without another.
    void device_change(const std::string& vendor, bool arrival);
    void set_plug_quiet_ms(int ms) { plug_quiet_ms_ = ms; }
    // An engine of ours ended: no listing for a while (`rx888`: an RX-888 wants longer).
    void engine_ended(bool rx888);
    // Ends the listing running now (the window closes); false when none runs.
    bool end_listing();

    bool failed() const { return failed_; }
    // An enabled receiver needs a listing, so a failed one keeps Start back.
    bool requires_native_discovery() const;
    bool blocks_start() const { return failed_ && requires_native_discovery(); }
    bool held_by_vellix(const std::string& serial) const;
    // The availability suffix of a receiver's tick (" · missing" and the like).
    std::string availability_note(const launcher::ReceiverProfile& profile) const;

    const std::vector<Device>& devices() const { return devices_; }
    const std::vector<Device>& problem_devices() const { return problem_devices_; }
    const std::vector<std::string>& explanations() const { return explanations_; }
    const LastListing& last_listing() const { return last_; }
    // Mode -> why its decoder is missing.
    const std::map<std::string, std::string>& helper_checks() const { return helper_checks_; }
    unsigned listings_started() const { return listings_started_; }
    const std::shared_ptr<Process>& listing_process() const { return process_; }
    guint change_timer() const { return change_timer_; }

  private:
    friend class ::SelfTestPort;
    struct Watch;
    // The listing's callbacks on the main loop.
    static gboolean listing_limit(gpointer data);
    static void spliced(GObject* source, GAsyncResult* result, gpointer data);
    static void listing_exited(GPid pid, gint status, gpointer data);
    static void piece_done(DiscoveryRun* run);
    static void finish_listing(DiscoveryRun* run);
    static gboolean on_udev(gint fd, GIOCondition condition, gpointer data);
    void listing_ended(const DiscoveryRun& run, const std::string& output,
                       const std::string& error_output, const std::string& read_error);
    void finish_refresh(const std::string& status);
    void listing_not_started(const std::string& log, const std::string& result,
                             const std::string& explanation);
    void save_discovery() const;
    void merge_listing(const std::string& output, const std::string& error_output);
    void show_receiver_notice();
    void schedule_device_refresh();

    const support_gui::DesktopSlot& desktop_;
    support_gui::Operation& operation_;
    Logs& logs_;
    Sessions& sessions_;
    config_gui::ReceiverPages& pages_;
    const Supervisor& supervisor_;

    GtkWidget* refresh_button_ = nullptr;
    GtkWidget* status_ = nullptr;
    GtkWidget* notice_ = nullptr;

    std::vector<Device> devices_;
    std::vector<Device> problem_devices_;
    bool failed_ = false;
    bool no_receiver_found_ = false;
    LastListing last_;
    std::vector<std::string> explanations_;
    std::shared_ptr<Process> process_;
    guint refresh_timer_ = 0;
    std::int64_t refresh_started_ = 0;
    guint change_timer_ = 0;
    int plug_quiet_ms_ = 2000;
    guint first_retry_ = 0;  // the first listing waits for a receiver operation to end
    std::deque<std::int64_t> change_times_;
    std::int64_t quiet_until_ = 0;
    std::int64_t rx888_released_at_ = 0;
    bool first_done_ = false;
    unsigned listings_started_ = 0;
    std::map<std::string, std::string> helper_checks_;
    void rebuild_cards_in_turns();
    // What a scan of the broker's engines found.
    void take_holdings(const BrokerHoldings& now);
    BrokerHoldings broker_;
    BrokerScanner broker_scan_;
    std::unique_ptr<Watch> watch_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
