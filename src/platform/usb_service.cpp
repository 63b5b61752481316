#include "platform/usb_service.hpp"

#include <cstdlib>

namespace platform::usb_service {

// No USB service is built yet on this system, so none can be running.
std::string state() { return "absent"; }

std::filesystem::path replug_folder() {
    const char* base = std::getenv("PROGRAMDATA");
    std::filesystem::path root = base && *base ? std::filesystem::path(base) : std::filesystem::path("/var/lib");
    return root / "Quandrel" / "usb-replug";
}

bool replug(const std::string&, double, std::string& message) {
    if (state() != "running") {
        message = "the USB service is not running";
        return false;
    }
    message = "the USB service is not running";
    return false;
}

}  // namespace platform::usb_service
