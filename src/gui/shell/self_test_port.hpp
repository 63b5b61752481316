#pragma once
// What only the built-in self-tests and the window tests ask of the window's controllers:
// fixtures no user action makes (a service said to run, a downloaded update waiting,
// shorter listening) and state no view shows. The product never calls it.
#include <filesystem>

#include "gui/support/update_check.hpp"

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
