#pragma once
// The binding pass: every RTL-SDR dongle that the kernel's DVB-T driver holds is
// detached from it, so rtl_tcp can claim it through libusb; an RX-888 needs no driver
// on Linux. Receivers held by any other driver are only reported. Passes of every
// process on the machine are serialised by the binder lock; without the lock no pass
// runs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace usb_binder {

// One USB device of the sysfs tree that is a receiver, with its interface 0.
struct UsbNode {
    std::string name;         // sysfs name, "1-1.2"
    std::string instance_id;  // "USB\VID_0BDA&PID_2838\1-1.2"
    std::string interface;    // "1-1.2:1.0"; empty when the device shows none yet
    std::string driver;       // interface 0's driver; empty when none
};

// The receivers among the USB devices under `root` (sys/bus/usb/devices), in name
// order. False when the folder cannot be read (`error` says why).
bool usb_nodes(const std::filesystem::path& root, std::vector<UsbNode>& nodes, std::string& error);
// Interface 0's driver of a device now ("" when none).
std::string interface_driver(const std::filesystem::path& root, const std::string& interface);

// Detaches the node's interface from its driver.
class Binder {
public:
    virtual ~Binder() = default;
    // True when done; otherwise `detail` says why not.
    virtual bool detach(const UsbNode& node, std::string& detail) = 0;
};

// The kernel's form: the interface name written to the driver's "unbind" attribute.
class SysfsBinder : public Binder {
public:
    explicit SysfsBinder(std::filesystem::path root) : root_(std::move(root)) {}
    bool detach(const UsbNode& node, std::string& detail) override;

private:
    std::filesystem::path root_;
};

// What the service remembers between passes.
struct Tries {
    int count = 0;
    std::chrono::steady_clock::time_point since{};
};
struct Memory {
    std::map<std::string, Tries> attempts;
    std::set<std::string> reported;  // "left as it is" lines written once per run
};

// The binder lock every pass of the machine takes (at most 60 s of waiting).
std::filesystem::path binder_lock();

// One pass. With `memory` (the service) a failing node is tried at most twice in 600 s
// and "left as it is" lines are written once. Returns the number of failures (1 when
// nothing could be done at all); `report` gets the pass's lines.
int bind_pass(std::string& report, Binder& binder, const std::filesystem::path& root, Memory* memory,
              std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The pass of --bind-usb-receivers: every wanted node once, no memory.
int bind_all(std::string& report);

}  // namespace usb_binder
