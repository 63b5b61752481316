/*
 * Finds receivers by reading sysfs text files alone, so a census needs no open device and no
 * libusb call. The control path is short: logged_census gathers the nodes together with a possible
 * error sentence, has both turned into lines of text, and sends these to the USB log. Nothing is
 * kept between calls, so a census shows the devices present at that moment.
 */
#include "engine/radio/rx888/usb_census.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/radio/rx888/rx888_route.hpp"
#include "platform/usb_log.hpp"

namespace usb_census {
namespace {

namespace fs = std::filesystem;

// An empty MORLITH_USB_ROOT counts as unset; taken as a path it would make the lookup relative to
// the working directory.
fs::path root() {
    const char* r = std::getenv("MORLITH_USB_ROOT");
    return r && *r ? fs::path(r) : fs::path("/");
}

// A missing or unreadable file gives an empty string, which callers take as "no value" without a
// separate error.
std::string attribute(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    if (line.size() > 4096) line.resize(4096);
    return line;
}

}  // namespace

// Writes `error` only when the listing cannot be opened and never clears it, so callers pass in an
// empty string, or null to ignore the reason.
std::vector<rx888_route::Node> rx888_nodes(std::string* error) {
    std::vector<rx888_route::Node> nodes;
    const fs::path devices = root() / "sys" / "bus" / "usb" / "devices";
    std::error_code ec;
    fs::directory_iterator it(devices, ec);
    if (ec) {
        if (error) *error = "the kernel's USB device list (" + devices.string() + ") could not be read";
        return nodes;
    }
    std::vector<std::string> names;
    // A listing that fails midway ends the loop without throwing, and the names read so far are
    // still used.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        // Interfaces such as "2-1.4:1.0" hold a colon and root hubs such as "usb2" have no dash,
        // so only real devices remain.
        if (name.find(':') == std::string::npos && name.find('-') != std::string::npos) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const fs::path folder = devices / name;
        // Empty text parses as 0, so an entry without ids fails the test below.
        unsigned long vid = std::strtoul(attribute(folder / "idVendor").c_str(), nullptr, 16);
        unsigned long pid = std::strtoul(attribute(folder / "idProduct").c_str(), nullptr, 16);
        if (vid != 0x04B4 || (pid != 0x00F1 && pid != 0x00F3)) continue;
        rx888_route::Node n;
        n.vid = static_cast<std::uint16_t>(vid);
        n.pid = static_cast<std::uint16_t>(pid);
        n.instance_id = name;
        std::error_code link;
        // The link's last path component is the driver's name; with no driver bound there is no
        // link, and `service` stays empty.
        fs::path driver = fs::read_symlink(folder / (name + ":1.0") / "driver", link);
        if (!link) n.service = driver.filename().string();
        n.name = attribute(folder / "product");
        // "2-1.4" is the port path usb-2-1-4 of the libusb layer.
        std::string location = "usb-" + name;
        std::replace(location.begin(), location.end(), '.', '-');
        n.location = location;
        nodes.push_back(std::move(n));
    }
    return nodes;
}

std::vector<std::string> failed_usb_devices() { return {}; }

std::string report(const std::vector<rx888_route::Node>& nodes, const std::string& error) {
    std::ostringstream out;
    if (!error.empty()) out << error << "\n";
    for (const auto& n : nodes) out << rx888_route::describe(n) << "\n";
    if (nodes.empty()) {
        // Absence is reported only after a readable listing, since an unreadable one proves
        // nothing about the devices.
        if (error.empty()) out << "no RX-888 device node present (04b4:00f1 or 04b4:00f3)\n";
        for (const auto& t : failed_usb_devices()) out << "a USB device the system could not start: " << t << "\n";
    }
    return out.str();
}

}  // namespace usb_census

std::vector<rx888_route::Node> logged_census(const char* when) {
    std::string error;
    auto nodes = usb_census::rx888_nodes(&error);
    std::istringstream text(usb_census::report(nodes, error));
    for (std::string line; std::getline(text, line);)
        if (!line.empty()) platform::usb_log::write(std::string("driver census (") + when + "): " + line);
    return nodes;
}
