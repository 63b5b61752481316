#pragma once
// The receiver pages: the Modes / Frequencies table and the SDR Config and Settings pages
// wired to the session. The table's model writes the band keys, the cards the receivers'
// own values; every refresh shows the plan, its problems with their one-click fixes, the
// receivers' notes, which card controls a running receiver lets the user touch, and the
// gain rows of the cards' level panels. It owns the setting controls (ConfigArea) and the
// table; the rest of the window reaches the session through it and it asks the rest
// through its links.
#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/config/config_area.hpp"
#include "gui/config_model/config_model.hpp"
#include "gui/modes/mode_table.hpp"
#include "gui/planner/plan.hpp"
#include "gui/support/desktop.hpp"
#include "gui/support/signal.hpp"
#include "gui/support/tabs.hpp"
#include "gui/telemetry/meters.hpp"

class SelfTestPort;

namespace config_gui {

class ReceiverPages {
  public:
    // The receivers run as the account's service, so Start here would fight over them.
    static constexpr const char* boot_service_notice =
        "The boot service is running the receivers. Press Stop to stop it, then start here.";

    struct Links {
        std::function<GtkWindow*()> window;
        std::function<bool(const std::string&)> owned;  // an engine of this program runs it
        std::function<bool()> receiving;
        std::function<bool()> busy;  // a receiver operation runs
        // What the engines run, as they were started and changed since.
        std::function<const std::vector<launcher::ReceiverLaunch>&()> launches;
        std::function<bool()> following_journal;  // the Live pages follow the per-user service
        // The per-user service runs the receivers, so Start here would fight over them.
        std::function<bool()> boot_service_running;
        std::function<bool(const std::string&)> held_by_vellix;
        std::function<bool()> live_request_in_flight;
        // Whether a running receiver's IF gain change is on its way; none when no live change
        // of the receiver was ever made.
        std::function<std::optional<bool>(const std::string&)> gain_pending;
        std::function<bool()> unapplied;  // Apply and Save has something to do
        // The last listing's label and availability of a receiver; none when it was not listed.
        std::function<std::optional<std::pair<std::string, bool>>(const std::string&)> listed;
        // The availability suffix of a receiver's tick (" · missing" and the like).
        std::function<std::string(const launcher::ReceiverProfile&)> availability;
        // A running receiver's card control changed (serial, key); a capture centre entered.
        std::function<void(const std::string&, const std::string&)> live_changed;
        std::function<void(const std::string&)> center_entered;
        std::function<bool()> checking;  // a frequency check is open
        std::function<void(const launcher::SessionProfile&)> remember_receivers;
        std::function<void(const std::string&)> journal;  // a line of the settings journal
        std::function<void()> autosave;
        std::function<void(const std::string&)> log;
        std::function<void(support_gui::Tab)> show_tab;
        // The card's frequency check button of a receiver.
        std::function<GtkWidget*(const std::string&)> calibrate_button;
    };
    Links links;
    // The pages changed what they hold (a user edit, a session applied, receivers rebuilt).
    support_gui::Signal<> changed;
    // The decode channels the refresh planned, for the Live pages.
    support_gui::Signal<const std::vector<receiver_config::ChannelKey>&> plan_shown;

    ReceiverPages(const support_gui::DesktopSlot& desktop, telemetry_gui::Meters& meters);
    ~ReceiverPages();
    ReceiverPages(const ReceiverPages&) = delete;
    ReceiverPages& operator=(const ReceiverPages&) = delete;

    // The Modes / Frequencies and SDR Config pages, and the Settings page, which answers its
    // third column, where the window adds its own cards.
    void build_modes_page(GtkWidget* page);
    void build_sdr_page(GtkWidget* page);
    GtkWidget* build_settings_page(GtkWidget* page);
    // After the window's own cards: the ABOUT card, and the page's sentences wrapped.
    void finish_settings_page(GtkWidget* column);

    // The setting controls and the table, for those who read or set them as a user would.
    ConfigArea& area() { return config_; }
    const ConfigArea& area() const { return config_; }
    modes_gui::ModeTable& table() { return table_; }
    launcher::SessionProfile session() const { return config_.session(); }

    // The pages as the session, the receivers and the running engines are now.
    void refresh();
    // Puts a session in the pages: its values, receivers, assignments and the table.
    void apply_session(const launcher::SessionProfile& profile);
    // The table's rows and columns from a session's values.
    void table_from_session(const launcher::SessionProfile& profile);
    // The receiver rows and cards again from the receivers, with the edits on the cards.
    void rebuild_receivers();
    // Pins a band to receivers ("" for Automatic), as the band's menu would.
    void assign_band(const std::string& band, const std::string& serials);
    // Removes a receiver from the session, after asking; its settings are kept.
    void remove_receiver(const std::string& serial);
    void forget_receiver(const std::string& serial);
    // The launches the refresh last planned (or the running ones while receivers run).
    const std::vector<launcher::ReceiverLaunch>& planned() const { return planned_; }
    void show_plan(const std::vector<launcher::ReceiverLaunch>& launches);
    // A receiver's card and settings take a frequency correction (ppm, as text).
    void set_ppm(const std::string& serial, const std::string& ppm);

    // The gain rows of the cards' level panels and the RTL-SDR tuner gain note.
    void refresh_gain_controls(telemetry_gui::LevelPanel& panel);
    void refresh_rtl_gain(const std::string& serial);
    // The overload advice for a dongle's current gain setting.
    std::string rtl_overload_advice(const std::string& serial) const;

  private:
    friend class ::SelfTestPort;
    void wire_table();
    void perform_fix(const receiver_config::Fix& fix);
    void refresh_station();
    void refresh_plan();
    void refresh_notes(const launcher::SessionProfile& session,
                       const launcher::BandChoices& choices,
                       const std::vector<launcher::ReceiverLaunch>& plan, bool band_mode,
                       const std::string& problem);
    void refresh_gains(const launcher::SessionProfile& session, bool plan_failed);
    std::string missing_receiver_notice(const launcher::SessionProfile& session,
                                        const launcher::BandChoices& choices,
                                        const std::string& serial) const;
    void show_band_ticks(const launcher::SessionProfile& session,
                         const launcher::BandChoices& choices, bool band_mode);
    void embed_level_panel(GtkWidget* box, const std::string& serial, const std::string& title,
                           bool hide_gains);
    void card_gain_changed(telemetry_gui::LevelPanel& panel, GtkWidget* widget);
    // Whether a dongle samples HF directly: as its engine runs, else as its card and the plan say.
    bool rtl_direct_sampling(const std::string& serial) const;
    void refresh_rf_gain(bool rx888, const std::string& model, double rf_hz, GtkWidget* combo,
                         const std::string& antenna);

    const support_gui::DesktopSlot& desktop_;
    telemetry_gui::Meters& meters_;
    ConfigArea config_;
    modes_gui::ModeTable table_;
    std::vector<launcher::ReceiverLaunch> planned_;  // the launches last previewed
    receiver_config::Fix fix_, second_fix_;
    guint gain_idle_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// Physical processor cores of this PC (sysfs topology, else threads, else 1), read once.
unsigned pc_cores();

}  // namespace config_gui
