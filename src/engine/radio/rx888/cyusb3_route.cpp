#include "engine/radio/rx888/cyusb3_route.hpp"

#include <chrono>
#include <cstdio>

#include "platform/usb_log.hpp"

namespace {

std::string two_decimals(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    return text;
}

}  // namespace

cyusb3::Opened open_cyusb3(const std::string& serial, cyusb3::Driver& driver, const std::filesystem::path& claims) {
    try {
        return cyusb3::open_unit(serial, driver, claims);
    } catch (const cyusb3::Problem& p) {
        throw Rx888Problem(p.what(), p.kind());
    }
}

Rx888Listing discover_cyusb3(unsigned first, const Deadline& deadline, cyusb3::Driver& driver,
                             const std::filesystem::path& claims) {
    Rx888Listing listing;
    unsigned n = first;
    for (const cyusb3::Found& unit : cyusb3::list(driver)) {
        if (unit.vid != 0x04B4) continue;
        const std::string fallback = cyusb3::fallback_id(unit.instance_id);
        if (unit.pid == 0x00F3) {
            ++listing.seen;
            listing.problem = true;
            platform::usb_log::write("discovery (CyUSB3): still in its start-up state: " + unit.instance_id);
            listing.lines += std::to_string(n++) + ": RX-888 MKII (needs firmware) serial=" + fallback +
                             " available=0 backend=rx888\n";
            ++listing.listed;
            continue;
        }
        if (unit.pid != 0x00F1) continue;
        ++listing.seen;
        if (deadline.real() && deadline.seconds_left() < 1) {
            platform::usb_log::write("discovery (CyUSB3): no time left for " + unit.instance_id);
            if (listing.first_kind.empty()) listing.first_kind = "slow";
            continue;
        }
        const auto started = std::chrono::steady_clock::now();
        std::unique_ptr<cyusb3::Device> device;
        try {
            device = std::make_unique<cyusb3::Device>(unit.path, driver, claims);
        } catch (const std::exception& e) {
            platform::usb_log::write("discovery (CyUSB3): open " + unit.instance_id + ": " + e.what());
            const auto problem = cyusb3::open_problem(e.what());
            listing.note(problem.kind(), problem.what());
            continue;
        }
        std::uint8_t identity[4] = {};
        const bool answers = device->control(0xC0, 0xAC, 0, 0, identity, 4, 1000) == 4;
        std::string serial, reason;
        std::uint32_t speed = 0;
        if (answers) {
            std::uint8_t descriptor[18] = {};
            if (device->control(0x80, 6, 0x0100, 0, descriptor, 18, 1000) == 18)
                serial = device->string_descriptor(descriptor[16], 1000);
            speed = device->speed();
        } else {
            reason = device->error();
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        platform::usb_log::write("discovery (CyUSB3): " + unit.instance_id + " serial \"" + serial + "\", answers " +
                                 (answers ? std::string("yes") : "no (" + reason + ")") + ", speed code " +
                                 std::to_string(speed) + " (" + two_decimals(took) + " s)");
        if (answers) {
            if (serial.empty()) serial = fallback;
            if (speed >= 1 && speed <= 3)
                listing.note("usb2", "The RX-888 " + serial + " is connected at USB 2 speed, which is too slow for it. " +
                                         replug_usb3);
            listing.lines += std::to_string(n++) + ": RX-888 MKII serial=" + serial + " available=1 backend=rx888\n";
            ++listing.listed;
            ++listing.usable;
        } else {
            listing.lines += std::to_string(n++) + ": RX-888 MKII (not responding) serial=" + fallback +
                             " available=0 backend=rx888\n";
            ++listing.listed;
            listing.problem = true;
            if (listing.first_kind.empty()) listing.first_kind = "not-responding";
        }
    }
    if (listing.seen == 0) platform::usb_log::write("discovery (CyUSB3): the Cypress driver lists no RX-888");
    return listing;
}
