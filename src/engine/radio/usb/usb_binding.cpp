/*
 * Finds the receivers in the sysfs tree and detaches RTL-SDR dongles from the kernel's DVB-T
 * driver. usb_nodes turns the devices folder into a sorted list of receivers with the driver of
 * their interface 0, and bind_pass sorts these into free, wanted and left alone before it calls
 * the Binder for the wanted ones. The binder lock is held from before the listing until the pass
 * returns, so what was listed is not changed by another pass meanwhile. The optional Memory
 * carries tries and reported lines from one pass to the next.
 */
#include "engine/radio/usb/usb_binding.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "engine/radio/usb/usb_targets.hpp"
#include "platform/sysfs.hpp"
#include "platform/usb_service.hpp"

namespace usb_binder {
namespace fs = std::filesystem;

namespace {

fs::path devices_folder(const fs::path& root) { return root / "sys" / "bus" / "usb" / "devices"; }

// Accepts exactly four hex digits, so stoul can neither throw nor exceed 16 bits: "0bda" gives
// 0x0BDA, while an empty or longer text returns false and leaves `value` as it was.
bool hex16(const std::string& text, std::uint16_t& value) {
    if (text.size() != 4 || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); }))
        return false;
    value = static_cast<std::uint16_t>(std::stoul(text, nullptr, 16));
    return true;
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A driver that leaves the device to the programs: none, or usbfs (a program holds it).
bool free_for_programs(const std::string& driver) { return driver.empty() || driver == "usbfs"; }

}  // namespace

// The device folder is the part before the colon: "1-1.2:1.0" lies in "1-1.2". The `driver` entry
// is a link whose last component is the driver's name; when the link cannot be read the result is
// empty, which free_for_programs counts as free.
std::string interface_driver(const fs::path& root, const std::string& interface) {
    if (interface.empty()) return "";
    std::error_code ec;
    const std::string device = interface.substr(0, interface.find(':'));
    auto target = fs::read_symlink(devices_folder(root) / device / interface / "driver", ec);
    return ec ? std::string() : target.filename().string();
}

bool usb_nodes(const fs::path& root, std::vector<UsbNode>& nodes, std::string& error) {
    nodes.clear();
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(devices_folder(root), ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    if (ec) {
        error = ec.message();
        return false;
    }
    // Directory order is unspecified; sorting keeps the order of nodes, and so of report lines,
    // the same from pass to pass.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        // Names with a colon are interfaces, not devices. The added backslash gives the name the
        // form of an instance id's tail, which is what sysfs_name_of reads.
        if (name.find(':') != std::string::npos || sysfs_name_of("\\" + name).empty()) continue;
        const fs::path device = devices_folder(root) / name;
        std::uint16_t vendor = 0, product = 0;
        if (!hex16(platform::sysfs_attribute(device / "idVendor"), vendor) || !hex16(platform::sysfs_attribute(device / "idProduct"), product)) continue;
        UsbNode node;
        node.name = name;
        node.instance_id = instance_id(vendor, product, name);
        Target target;
        if (!target_of(node.instance_id, target)) continue;
        // Interface 0 of the active configuration: "<name>:<configuration>.0" in the device.
        std::vector<std::string> children;
        for (fs::directory_iterator it(device, ec), end; !ec && it != end; it.increment(ec))
            children.push_back(it->path().filename().string());
        std::sort(children.begin(), children.end());
        for (const auto& child : children) {
            // For device "1-1.2" this takes "1-1.2:1.0" and passes over "1-1.2:1.1" and other
            // entries of the folder. If none matches, the interface and driver stay empty and the
            // pass leaves the device alone.
            if (child.rfind(name + ":", 0) == 0 && child.size() > 2 && child.compare(child.size() - 2, 2, ".0") == 0) {
                node.interface = child;
                break;
            }
        }
        ec.clear();
        node.driver = interface_driver(root, node.interface);
        nodes.push_back(std::move(node));
    }
    return true;
}

bool SysfsBinder::detach(const UsbNode& node, std::string& detail) {
    std::string error =
        platform::write_sysfs_attribute(root_ / "sys" / "bus" / "usb" / "drivers" / node.driver / "unbind", node.interface);
    if (error.empty()) return true;
    detail = "the kernel would not detach it (" + error + ")";
    return false;
}

fs::path binder_lock() { return platform::usb_service::service_folder() / "usb-binder.lock"; }

// Works in two stages: every receiver is classified first, then the wanted ones are detached. The
// result counts failed detaches; receivers left to another driver and nodes skipped by the try
// limit do not count.
int bind_pass(std::string& report, Binder& binder, const fs::path& root, Memory* memory,
              std::chrono::steady_clock::time_point now) {
    report.clear();
    std::error_code ec;
    fs::create_directories(binder_lock().parent_path(), ec);
    platform::usb_service::FileLock lock(binder_lock(), std::chrono::seconds(60));
    if (!lock.held()) {
        report = "USB binding: " + lock.error() + "; nothing was done\n";
        return 1;
    }
    std::vector<UsbNode> nodes;
    std::string error;
    if (!usb_nodes(root, nodes, error)) {
        report = "USB binding: the USB devices could not be listed (" + error + ")\n";
        return 1;
    }

    std::vector<std::pair<UsbNode, Target>> wanted;
    for (const auto& node : nodes) {
        Target target;
        target_of(node.instance_id, target);
        if (free_for_programs(node.driver)) continue;
        // Compared in upper case and only by prefix, so "dvb_usb_rtl28xxu" matches. Both
        // conditions are needed: an RTL receiver under a different driver falls through to the
        // "left as it is" line.
        if (target.rtl && upper(node.driver).rfind("DVB_USB_RTL28", 0) == 0) {
            wanted.emplace_back(node, target);
            continue;
        }
        std::string line = target.description + " " + node.instance_id + ": has the " + node.driver +
                           " driver; left as it is\n";
        // The whole line is the key, so a device is reported again when its driver changes, but
        // not while nothing does.
        if (memory && !memory->reported.insert(line).second) continue;
        report += line;
    }

    int failures = 0;
    for (const auto& [node, target] : wanted) {
        if (memory) {
            Tries& tries = memory->attempts[node.instance_id];
            // The window starts at the first try and does not move with later ones. With passes at
            // 0, 60 and 120 s the node is tried, tried again, then skipped without a line; the
            // first pass more than 600 s after the start opens a new window with count 1.
            // Successful detaches count as tries too, which stops an endless tug-of-war with a
            // driver that keeps coming back.
            if (tries.count != 0 && now - tries.since <= std::chrono::seconds(600)) {
                if (++tries.count > 2) continue;
            } else {
                tries.since = now;
                tries.count = 1;
            }
        }
        const std::string reason = "Realtek's DVB-T driver (" + node.driver + ")";
        std::string detail;
        const auto started = std::chrono::steady_clock::now();
        const bool done = binder.detach(node, detail);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (done) {
            char took[32];
            std::snprintf(took, sizeof took, "%.1f s", seconds);
            // A successful write only says that the detach was accepted, so the driver is read
            // again to tell whether one has claimed the interface since.
            const std::string after = interface_driver(root, node.interface);
            report += target.description + " " + node.instance_id + ": had " + reason + "; detached in " + took +
                      (free_for_programs(after) ? ", free for receivers" : ", but the " + after + " driver took it again") +
                      (detail.empty() ? "" : " (" + detail + ")") + "\n";
        } else {
            ++failures;
            report += target.description + " " + node.instance_id + ": had " + reason +
                      "; it could not be detached: " + detail + "\n";
        }
    }
    return failures;
}

int bind_all(std::string& report) {
    const fs::path root = usb_root();
    // The binder gets the same root as the listing, so the unbind write goes to the tree the node
    // was found in.
    SysfsBinder binder(root);
    return bind_pass(report, binder, root, nullptr);
}

}  // namespace usb_binder
