/*
 * Reads and sets the controllers' internal state directly, so a test can make a situation without
 * the action that normally leads to it. The getters return references into the controller they are
 * given: they hold only while it lives, and a write through a non-const one changes its working
 * state. Two of the calls go through the controller's own methods instead.
 */
#include "gui/shell/self_test_port.hpp"

#include "gui/config/receiver_pages.hpp"
#include "gui/shell/discovery.hpp"
#include "gui/shell/sessions.hpp"
#include "gui/support/frequency_checker.hpp"
#include "gui/support/support_actions.hpp"

void SelfTestPort::listening_time(frequency_gui::FrequencyChecker& checker, double seconds) {
    checker.listening_time_ = seconds;
}

void SelfTestPort::service_active(support_gui::SupportActions& support, bool on) {
    support.user_service_active_ = on;
}

void SelfTestPort::installer(support_gui::SupportActions& support,
                             const std::filesystem::path& path,
                             const update_check::Release& release) {
    support.installer_path_ = path;
    support.installer_release_ = release;
}

const std::filesystem::path& SelfTestPort::installer_path(
    const support_gui::SupportActions& support) {
    return support.installer_path_;
}

void SelfTestPort::drop_pending_refresh(config_gui::ReceiverPages& pages) {
    if (pages.gain_idle_) g_source_remove(pages.gain_idle_);
    // With the id back at 0, a second call does not try to remove a source that is already gone.
    pages.gain_idle_ = 0;
}

std::vector<std::unique_ptr<Supervisor::Child>>& SelfTestPort::children(Supervisor& supervisor) {
    return supervisor.children_;
}

std::vector<launcher::ReceiverLaunch>& SelfTestPort::launches(Supervisor& supervisor) {
    return supervisor.launches_;
}

std::map<std::string, Supervisor::Restart>& SelfTestPort::restarts(Supervisor& supervisor) {
    return supervisor.restarts_;
}

bool SelfTestPort::start_when_stopped(const Supervisor& supervisor) {
    return supervisor.start_when_stopped_;
}

void SelfTestPort::broker_holdings(Discovery& discovery, const BrokerHoldings& holdings) {
    discovery.broker_ = holdings;
}

void SelfTestPort::broker_scanned(Discovery& discovery, const BrokerHoldings& holdings) {
    // Goes through the method that takes in a scan, where broker_holdings only replaces the stored
    // value.
    discovery.take_holdings(holdings);
}

guint& SelfTestPort::autosave_timer(Sessions& sessions) {
    return sessions.autosave_timer_;
}

Applier::LiveSdr& SelfTestPort::live_sdr(Applier& applier, const std::string& serial) {
    // A serial without an entry gets a default one, so merely asking adds it to the map.
    return applier.live_sdr_[serial];
}

void SelfTestPort::apply_live(Applier& applier,
                              const std::map<std::string, std::map<std::string, std::string>>& live,
                              bool retune_after) {
    applier.apply_live(live, retune_after);
}
