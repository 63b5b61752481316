#pragma once
// RTL-SDR dongles on USB: which are plugged in, what to call them, which index
// rtl_tcp's -d option needs for each, the stable id the user picks them by, and
// whether this user can open them. libusb-1.0 (loaded at run time) gives the device
// order; the kernel's USB device tree in sysfs gives texts, drivers and access.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace rtl_usb {

struct Dongle {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::string manufacturer;
    std::string product;
    std::string serial;
    std::string location;    // "<bus>-<port>.<port>..."; ends in "-" when no ports were reported
    std::int32_t index = 0;  // rtl_tcp -d index: position among the catalog-known dongles
    bool busy = false;       // another program has claimed the dongle
    std::string driver;      // kernel driver of interface 0; empty when none
    std::string id;          // the id --serial selects
    std::string device_node; // the usbfs node this user must be able to open; empty when unknown
};

// The dongles in index order. `library` names the libusb to load (empty: the default);
// when libusb cannot be used, `problem` says why and the list comes from sysfs alone.
std::vector<Dongle> list(const std::string& library, std::string& problem);

std::string model(const Dongle& dongle);
// Advice when the dongle cannot be opened now; empty when it can.
std::string problem_note(const Dongle& dongle);
bool known(std::uint16_t vendor_id, std::uint16_t product_id);

// Copies names, drivers and access from the sysfs dongles into the libusb dongles.
void name_from_system(std::vector<Dongle>& dongles, const std::vector<Dongle>& system);
void assign_ids(std::vector<Dongle>& dongles);

// The sysfs walk: catalog-known USB devices in name order, indexed by position.
std::vector<Dongle> system_dongles();
// Stands in for "/" for the walk (environment MORLITH_USB_ROOT), so tests can use fixture trees.
std::filesystem::path system_root();

}  // namespace rtl_usb
