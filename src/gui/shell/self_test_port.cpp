#include "gui/shell/self_test_port.hpp"

#include "gui/config/receiver_pages.hpp"
#include "gui/support/frequency_checker.hpp"
#include "gui/support/support_actions.hpp"

void SelfTestPort::listening_time(frequency_gui::FrequencyChecker& checker, double seconds) {
    checker.listening_time_ = seconds;
}

void SelfTestPort::service_active(support_gui::SupportActions& support, bool on) { support.user_service_active_ = on; }

void SelfTestPort::installer(support_gui::SupportActions& support, const std::filesystem::path& path,
                             const update_check::Release& release) {
    support.installer_path_ = path;
    support.installer_release_ = release;
}

const std::filesystem::path& SelfTestPort::installer_path(const support_gui::SupportActions& support) {
    return support.installer_path_;
}

void SelfTestPort::drop_pending_refresh(config_gui::ReceiverPages& pages) {
    if (pages.gain_idle_) g_source_remove(pages.gain_idle_);
    pages.gain_idle_ = 0;
}
