#pragma once
// The RX-888 device nodes the system knows, with the kernel driver bound to each, read
// from sysfs without opening anything (the root is MORLITH_USB_ROOT when set, as for the
// RTL-SDR enumeration). Route planning and the advice texts build on it.
#include <cstdint>
#include <string>
#include <vector>

namespace rx888_route {

struct Node {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::string instance_id;  // the sysfs device name, e.g. "2-1.4"
    std::string service;      // kernel driver of interface 0 ("usbfs" while a libusb program holds it)
    std::string inf_path;
    std::string provider;
    std::string name;  // the product text
    std::string version;
    std::string location;  // the port path as the libusb layer writes it
    bool has_problem = false;
    std::uint32_t problem_code = 0;
};

}  // namespace rx888_route

namespace usb_census {

std::vector<rx888_route::Node> rx888_nodes(std::string* error);
// USB devices the kernel failed to set up that may be an RX-888; none are recorded in sysfs.
std::vector<std::string> failed_usb_devices();
std::string report(const std::vector<rx888_route::Node>& nodes, const std::string& error);

}  // namespace usb_census

// Takes the census and writes its report to the USB log as "driver census (<when>): ...".
std::vector<rx888_route::Node> logged_census(const char* when);
