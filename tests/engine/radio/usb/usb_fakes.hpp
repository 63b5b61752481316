#pragma once
// Doubles of the USB service's seams and the fixture helpers its tests share.
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "engine/radio/usb/usb_binding.hpp"
#include "engine/radio/usb/usb_replug.hpp"
#include "support/usb_fixture.hpp"

namespace usb_test {

// Detaches like the kernel does (the interface's driver link goes), or refuses.
class FakeBinder : public usb_binder::Binder {
public:
    explicit FakeBinder(std::filesystem::path root) : root_(std::move(root)) {}
    bool detach(const usb_binder::UsbNode& node, std::string& detail) override {
        calls.push_back(node.interface);
        if (!works) {
            detail = "the kernel would not detach it (Operation not permitted (1))";
            return false;
        }
        std::error_code ec;
        std::filesystem::remove(root_ / "sys/bus/usb/devices" / node.name / node.interface / "driver", ec);
        return true;
    }
    bool works = true;
    std::vector<std::string> calls;

private:
    std::filesystem::path root_;
};

// A device manager whose steps succeed or fail as told; records the steps taken.
class FakeManager : public usb_binder::DeviceManager {
public:
    bool found = true, parent = true, disables = true, enables = true, removes = true, hub = true;
    std::vector<std::string> steps;
    bool locate(const usb_binder::Target&, std::string& e) override { return step("locate", found, e); }
    bool has_parent(const usb_binder::Target&) override { return parent; }
    bool disable(const usb_binder::Target&, std::string& e) override { return step("disable", disables, e); }
    bool enable(const usb_binder::Target&, std::string& e) override { return step("enable", enables, e); }
    bool remove(const usb_binder::Target&, std::string& e) override { return step("remove", removes, e); }
    bool reenumerate_parent(const usb_binder::Target&, std::string& e) override { return step("hub", hub, e); }
    void pause(int ms) override { steps.push_back("pause " + std::to_string(ms)); }

private:
    bool step(const std::string& name, bool ok, std::string& error) {
        steps.push_back(name);
        if (!ok) error = name + " error";
        return ok;
    }
};

inline testing_support::UsbFixtureDevice dongle(const std::string& location, const std::string& driver) {
    testing_support::UsbFixtureDevice d;
    d.location = location;
    d.driver = driver;
    return d;
}

inline testing_support::UsbFixtureDevice rx888(const std::string& location, const std::string& product_id) {
    testing_support::UsbFixtureDevice d;
    d.location = location;
    d.vendor = "04b4";
    d.product_id = product_id;
    return d;
}

// A detach's time is measured, so reports are compared with it masked (its form kept).
inline std::string time_masked(const std::string& report) {
    static const std::regex took("detached in [0-9]+\\.[0-9] s");
    return std::regex_replace(report, took, "detached in T s");
}

}  // namespace usb_test
