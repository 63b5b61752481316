#pragma once
// What only the built-in self-tests and the window tests ask of the window's controllers:
// fixtures no user action makes (engines said to run without a process, a service said to
// run, a downloaded update waiting, receivers the broker holds, shorter listening) and state
// no view shows. The product never calls it.
#include <gtk/gtk.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gui/planner/plan.hpp"
#include "gui/shell/applier.hpp"
#include "gui/shell/broker_scan.hpp"
#include "gui/shell/supervisor.hpp"
#include "gui/support/update_check.hpp"

class Discovery;
class Sessions;
namespace frequency_gui {
class FrequencyChecker;
}
namespace support_gui {
class SupportActions;
}
namespace config_gui {
class ReceiverPages;
}

class SelfTestPort {
  public:
    // The engines as the supervisor keeps them: a record without a process counts its
    // receiver as running; what they run.
    static std::vector<std::unique_ptr<Supervisor::Child>>& children(Supervisor& supervisor);
    static std::vector<launcher::ReceiverLaunch>& launches(Supervisor& supervisor);
    static std::map<std::string, Supervisor::Restart>& restarts(Supervisor& supervisor);
    // Every engine is to start again once all have stopped.
    static bool start_when_stopped(const Supervisor& supervisor);
    // The receivers the web SDR's broker holds, as its last scan found them.
    static void broker_holdings(Discovery& discovery, const BrokerHoldings& holdings);
    // A scan of the broker's engines that found `holdings`.
    static void broker_scanned(Discovery& discovery, const BrokerHoldings& holdings);
    // The timer of the session's save a while after a change (0 when none waits).
    static guint& autosave_timer(Sessions& sessions);
    // A running receiver's live card changes.
    static Applier::LiveSdr& live_sdr(Applier& applier, const std::string& serial);
    // Sends live settings to the running receivers, as Apply and Save does.
    static void apply_live(Applier& applier,
                           const std::map<std::string, std::map<std::string, std::string>>& live,
                           bool retune_after);
    // Seconds the frequency check listens to each standard.
    static void listening_time(frequency_gui::FrequencyChecker& checker, double seconds);
    // The per-user receiver service runs, or not, without asking systemd.
    static void service_active(support_gui::SupportActions& support, bool on);
    // A downloaded update that the program opens after its main loop, and what it must still be.
    static void installer(support_gui::SupportActions& support, const std::filesystem::path& path,
                          const update_check::Release& release);
    static const std::filesystem::path& installer_path(const support_gui::SupportActions& support);
    // Drops the refresh a gain row's change waits to run.
    static void drop_pending_refresh(config_gui::ReceiverPages& pages);
};
