/*
 * Serves requests to replug an RX-888 without touching the cable. serve_requests takes the pending
 * requests, applies a limit per account and passes each admitted line to answer_request, which
 * checks it and tries the gentlest step first: switch the device off and on, and only then go
 * through its hub. SysfsDeviceManager carries out those steps as writes to sysfs attributes.
 * Nothing is written to a device before locate has confirmed it.
 */
#include "engine/radio/usb/usb_replug.hpp"

#include <thread>

#include "platform/sysfs.hpp"
#include "platform/usb_service.hpp"

namespace usb_binder {
namespace fs = std::filesystem;

void DeviceManager::pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

namespace {

fs::path devices(const fs::path& root) { return root / "sys" / "bus" / "usb" / "devices"; }

// The hub a device hangs on and its port there: "2-1.4" is port 4 of hub "2-1",
// "2-1" port 1 of the root hub "usb2".
bool hub_of(const std::string& name, std::string& hub, std::string& port) {
    // The last dot decides, so "2-1.4.3" is port 3 of hub "2-1.4". A name without a dash, such as
    // "usb2", is a root hub and has no parent here.
    const auto dot = name.rfind('.'), dash = name.find('-');
    if (name.empty() || dash == std::string::npos) return false;
    if (dot != std::string::npos) {
        hub = name.substr(0, dot);
        port = name.substr(dot + 1);
    } else {
        hub = "usb" + name.substr(0, dash);
        port = name.substr(dash + 1);
    }
    return true;
}

}  // namespace

// Empty when the instance id holds no sysfs name. The methods that write do not check for this;
// answer_request turns such lines away before it calls them.
fs::path SysfsDeviceManager::device(const Target& target) const {
    std::string name = sysfs_name_of(target.instance_id);
    return name.empty() ? fs::path() : devices(root_) / name;
}

bool SysfsDeviceManager::locate(const Target& target, std::string& error) {
    const fs::path folder = device(target);
    std::error_code ec;
    // The device at that port must still be the one the request names.
    Target there;
    // The instance id is rebuilt from the ids the port shows now, so a port that has since
    // received a device of another description is refused.
    if (folder.empty() || !fs::is_directory(folder, ec) ||
        !target_of("USB\\VID_" + platform::sysfs_attribute(folder / "idVendor") + "&PID_" + platform::sysfs_attribute(folder / "idProduct") + "\\" +
                       folder.filename().string(),
                   there) ||
        there.description != target.description) {
        error = "no such USB device";
        return false;
    }
    return true;
}

bool SysfsDeviceManager::has_parent(const Target& target) {
    std::string hub, port;
    std::error_code ec;
    return hub_of(sysfs_name_of(target.instance_id), hub, port) && fs::is_directory(devices(root_) / hub, ec);
}

// Writing 0 to `authorized` makes the kernel drop the device's configuration, but its folder
// stays, so enable can find the same attribute afterwards.
bool SysfsDeviceManager::disable(const Target& target, std::string& error) {
    error = platform::write_sysfs_attribute(device(target) / "authorized", "0");
    return error.empty();
}

bool SysfsDeviceManager::enable(const Target& target, std::string& error) {
    error = platform::write_sysfs_attribute(device(target) / "authorized", "1");
    return error.empty();
}

// Unlike disable, this takes the device out of the tree together with its `authorized` attribute,
// so only the hub's port can bring it back.
bool SysfsDeviceManager::remove(const Target& target, std::string& error) {
    error = platform::write_sysfs_attribute(device(target) / "remove", "1");
    return error.empty();
}

// Switches the port off for 500 ms and on again. The attribute belongs to the hub, so it can still
// be reached once the device itself is gone: "2-1.4" uses 2-1/2-1:1.0/2-1-port4/disable. If the
// second write fails, the port stays off and the result is false.
bool SysfsDeviceManager::reenumerate_parent(const Target& target, std::string& error) {
    std::string hub, port;
    if (!hub_of(sysfs_name_of(target.instance_id), hub, port)) {
        error = "no hub";
        return false;
    }
    // The hub's interface holds its ports: "2-1:1.0/2-1-port4", "2-0:1.0/usb2-port1".
    const std::string interface = hub.rfind("usb", 0) == 0 ? hub.substr(3) + "-0:1.0" : hub + ":1.0";
    const fs::path disable = devices(root_) / hub / interface / (hub + "-port" + port) / "disable";
    error = platform::write_sysfs_attribute(disable, "1");
    if (!error.empty()) return false;
    pause(500);
    error = platform::write_sysfs_attribute(disable, "0");
    return error.empty();
}

std::string answer_request(const std::string& line, DeviceManager& m) {
    if (line.empty() || line.size() > 400) return "FAILED the request names no device";
    Target t;
    if (!target_of(line, t) || t.rtl || sysfs_name_of(line).empty()) return "FAILED not an RX-888";
    auto answer = [&](bool ok, const std::string& outcome) {
        return std::string(ok ? "OK " : "FAILED ") + t.description + ": " + outcome;
    };
    std::string error;
    if (!m.locate(t, error)) return answer(false, "the device node was not found (" + error + ")");
    // Looked up before anything is changed, because it decides below whether removing the device
    // may be tried at all.
    const bool parent = m.has_parent(t);
    if (m.disable(t, error)) {
        m.pause(1500);
        if (m.enable(t, error)) return answer(true, "disabled and enabled");
        // Built before the hub is tried, since reenumerate_parent overwrites `error` and the
        // reason for the failed enable would be lost.
        const std::string text = "disabled, but not enabled again (" + error + ")";
        if (parent && m.reenumerate_parent(t, error)) return answer(true, text + "; its hub re-enumerated");
        return answer(false, text);
    }
    const std::string text = "disable refused (" + error + ")";
    // Without a hub to bring it back, a removed device would stay gone, so the attempt ends here
    // with the device untouched.
    if (!parent) return answer(false, text + "; no parent to re-enumerate");
    if (!m.remove(t, error)) return answer(false, text + "; remove refused (" + error + ")");
    m.pause(1000);
    if (m.reenumerate_parent(t, error)) return answer(true, text + "; removed and re-enumerated through its hub");
    return answer(false, text + "; removed, but its hub did not re-enumerate (" + error + ")");
}

void serve_requests(const platform::usb_service::RequestFolder& folder, DeviceManager& manager,
                    const platform::usb_service::Log& log, ReplugLimit* limit) {
    using platform::usb_service::printable;
    // Static, so the counts last from one pass to the next when the caller gives no limit of its
    // own.
    static ReplugLimit service_limit;
    if (!limit) limit = &service_limit;
    for (const auto& request : folder.pending()) {
        const std::string name = printable(request.name);
        // Refused before its line is used; it gets a log entry but no answer, and does not count
        // towards the account's limit.
        if (!request.plain) {
            log.line("replug request " + name + " refused: not a plain file with one link");
            folder.remove(request);
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        auto& [start, count] = limit->accounts[static_cast<unsigned>(request.uid)];
        // A fixed window per account that opens with its first request. With a limit of 3,
        // requests 1 to 3 are served, the 4th is refused and logged, and later ones are refused
        // without a log line until a minute has passed since the first.
        if (count == 0 || now - start >= std::chrono::minutes(1)) {
            start = now;
            count = 0;
        }
        if (++count > limit->per_minute) {
            if (count == limit->per_minute + 1)
                log.line("replug request " + name + " refused: account " + std::to_string(request.uid) +
                         " asked more than " + std::to_string(limit->per_minute) +
                         " times within a minute; its further requests this minute are refused unlogged");
            folder.answer(request, "FAILED too many replug requests; try again in a minute");
            folder.remove(request);
            continue;
        }
        const std::string text = answer_request(request.line, manager);
        log.line("replug request " + name + ": " + text);
        if (!folder.answer(request, text)) log.line("replug request " + name + ": the answer could not be written");
        // Removed even when the answer could not be written, so that a later pass does not replug
        // the device again for the same request.
        folder.remove(request);
    }
}

}  // namespace usb_binder
