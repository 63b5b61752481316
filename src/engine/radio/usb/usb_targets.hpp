#pragma once
// Which USB devices are receivers the USB service looks after, by a list built into
// the program: the RX-888 (04b4:00f3 in its start-up state, 04b4:00f1 running its
// firmware) and the RTL-SDR dongles. Devices are named by instance ids of the form
// "USB\VID_vvvv&PID_pppp\<sysfs name>", the sysfs name being the port path ("2-1.4").
#include <cstdint>
#include <filesystem>
#include <string>

namespace usb_binder {

struct Target {
    std::string instance_id;
    std::string description;  // "RX-888 in its start-up state (04b4:00f3)", "RTL-SDR (0bda:2838)"
    bool rtl = false;
};

// True when the id names a receiver; `instance_id` is set in every case.
bool target_of(const std::string& instance_id, Target& target);

bool rtl_sdr_id(std::uint16_t vendor, std::uint16_t product);

// "USB\VID_0BDA&PID_2838\1-1.2".
std::string instance_id(std::uint16_t vendor, std::uint16_t product, const std::string& sysfs_name);
// The sysfs name at the end of an instance id ("" when it is not a plain port path).
std::string sysfs_name_of(const std::string& instance_id);

// Stands in for "/" for the sysfs walk (environment MORLITH_USB_ROOT), for fixture trees.
std::filesystem::path usb_root();

}  // namespace usb_binder
