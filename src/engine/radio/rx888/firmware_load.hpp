#pragma once
// Loading the FX3 firmware into units in the boot loader over libusb, watching each until
// it comes back as the application device, and waiting until those can be opened.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/radio/rx888/usb.hpp"

// One libusb look at the bus, compared from poll to poll.
struct BusSnapshot {
    std::int64_t devices = 0;
    std::uint64_t applications = 0;             // 04b4:00f1
    std::vector<std::string> bootloader_paths;  // 04b4:00f3, "?" when the path cannot be formed
    std::set<std::string> descriptions;
};

BusSnapshot census(Usb& usb);

// Sends the image to one open boot-loader handle (vendor request 0xA0).
void upload_fx3_firmware(Usb& usb, libusb_device_handle* handle, const std::string& path);

// Loads the first boot-loader unit that `wanted` names by port path or serial string
// (any when empty); false when there is none.
bool load_one(Usb& usb, const std::string& firmware, const std::string& wanted, std::string& path,
              unsigned long long& application_count);

// Loads every unit in the boot loader (at most 8) and watches each come back; false when
// none was there. With `serial` (--serial) only the unit it names is loaded. `stopping`
// ends the wait early (the result so far). Holds the machine's USB lock while it works.
bool load_firmware(Usb& usb, const std::string& firmware, const Deadline& deadline, const std::string& serial = {},
                   const std::function<bool()>& stopping = {});

// Returns once every application device opens, or after `limit` seconds.
void settle(Usb& usb, double limit);

// Asks the USB service to replug each unit in the boot loader; a summary for the log.
std::string software_replug();

// The machine-wide lock of firmware loads and replugs: two engines, or an engine and a
// listing, never load one unit at once. Waits up to `limit` seconds (or until
// `stopping`); `held()` says whether it was taken.
class UsbMachineLock {
public:
    explicit UsbMachineLock(double limit, const std::function<bool()>& stopping = {});
    ~UsbMachineLock();
    UsbMachineLock(const UsbMachineLock&) = delete;
    UsbMachineLock& operator=(const UsbMachineLock&) = delete;
    bool held() const { return fd_ >= 0; }
    // Who held the lock when waiting for it ran out ("process N (account)").
    const std::string& holder() const { return holder_; }
    // The lock file (MORLITH_USB_LOCK names another, for tests).
    static std::string file();

private:
    int fd_ = -1;
    std::string holder_;
};

namespace firmware_load_detail {
// Stage times of the supervision, in seconds; tests shorten them.
struct Timing {
    double poll = 0.25, reload = 5, reset = 10, replug = 15, give_up = 32, after_replug = 10;
};
Timing& timing();
}  // namespace firmware_load_detail
