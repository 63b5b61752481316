/*
 * Walks the listed units, opens each one with the RX-888's running-firmware id and keeps the
 * single one that matches the requested serial. A candidate must open, answer the identity request
 * and match the selection before its speed and firmware are judged. Failed opens are remembered
 * and reported only if no unit is taken in the end. Devices that are passed over close themselves
 * when their `unique_ptr` goes out of scope, which also releases their claims.
 */
#include "engine/radio/cyusb3/cyusb3_open.hpp"

#include <cctype>

#include "platform/usb_log.hpp"

namespace cyusb3 {

namespace {

const char* const replug_usb3 =
    "Unplug the RX-888, plug it straight into a USB 3 port (usually blue) on the back of the PC, not a hub or a "
    "front-panel socket, and press Refresh receivers.";

}  // namespace

std::string fallback_id(const std::string& instance_id) {
    const auto slash = instance_id.rfind('\\');
    std::string last = slash == std::string::npos ? instance_id : instance_id.substr(slash + 1);
    // isalnum follows the C locale and may accept bytes above 0x7f, so these are excluded
    // explicitly to keep the id ASCII.
    for (char& c : last)
        if (!std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) > 0x7f) c = '-';
    return "cyusb3-" + last;
}

Problem open_problem(const std::string& text) {
    // Depends on the wording thrown by the `Device` constructor: a text that no longer starts with
    // "in use" would be reported as "open-failed".
    if (text.rfind("in use", 0) == 0)
        return Problem("The RX-888 is in use by another program or by a running Morlith receiver through its Cypress "
                       "USB driver (cyusb3). Close SDR Console and any other SDR program, then press Refresh receivers.",
                       "busy");
    return Problem("Morlith could not open the RX-888 through its Cypress USB driver (cyusb3): " + text +
                       ". Press Send diagnostics on the Logs tab.",
                   "open-failed");
}

Opened open_unit(const std::string& serial, Driver& driver, const std::filesystem::path& claims) {
    Opened taken;
    std::string last_failure;
    for (const Found& unit : list(driver)) {
        if (unit.vid != 0x04B4 || unit.pid != 0x00F1) continue;
        const std::string fallback = fallback_id(unit.instance_id);
        std::unique_ptr<Device> device;
        try {
            device = std::make_unique<Device>(unit.path, driver, claims);
        } catch (const std::exception& e) {
            platform::usb_log::write("receiver (CyUSB3): open " + unit.instance_id + ": " + e.what());
            last_failure = e.what();
            continue;
        }
        std::uint8_t identity[4] = {};
        if (device->control(0xC0, 0xAC, 0, 0, identity, 4, 1000) != 4) {
            platform::usb_log::write("receiver (CyUSB3): " + unit.instance_id +
                                     " does not answer its identity request: " + device->error());
            // The serial of a silent unit cannot be read, so only its fallback id can show that it
            // was the one asked for. With another serial requested, the walk goes on.
            if (serial.empty() || serial == fallback)
                throw Problem("The RX-888 is not answering through its Cypress USB driver.", "not-responding");
            continue;
        }
        std::uint8_t descriptor[18] = {};
        std::string own_serial;
        // Byte 16 of the device descriptor is the index of the serial string. If the descriptor
        // cannot be read, the serial stays empty and the unit can be selected only by its fallback
        // id.
        if (device->control(0x80, 6, 0x0100, 0, descriptor, 18, 1000) == 18)
            own_serial = device->string_descriptor(descriptor[16], 1000);
        if (!serial.empty() && serial != own_serial && serial != fallback) continue;
        // The walk continues after a match in order to notice a second one; throwing closes both
        // units.
        if (taken.device) throw std::runtime_error("Multiple RX-888 candidates; select --serial SERIAL_OR_USB_PORT");
        const std::uint32_t speed = device->speed();
        platform::usb_log::write("receiver: opened through CyUSB3 " + unit.instance_id + " serial \"" + own_serial +
                                 "\", speed code " + std::to_string(speed) + "; identity: model " +
                                 std::to_string(identity[0]) + ", firmware " + std::to_string(identity[1]) + "." +
                                 std::to_string(identity[2]));
        // Code 0, which `speed` also returns on failure, is let through, so an unreadable speed
        // does not block reception.
        if (speed >= 1 && speed <= 3)
            throw Problem(std::string("The RX-888 is connected at USB 2 speed, which is too slow for it. ") + replug_usb3,
                          "usb2");
        if (identity[0] != 4 || identity[1] != 2 || identity[2] != 2)
            throw std::runtime_error(
                "RX-888 native driver requires MKII model 4 and firmware 2.2; receiver was not reconfigured");
        taken = {std::move(device), unit.instance_id, own_serial};
    }
    if (!taken.device) {
        if (!last_failure.empty()) throw open_problem(last_failure);
        throw Problem("The RX-888 is not listed by its Cypress USB driver.", "gone");
    }
    // Same endpoint and size as the stream's reads. A refusal is logged and the unit is still
    // returned.
    if (!taken.device->set_transfer_size(0x81, 262144))
        platform::usb_log::write("receiver (CyUSB3): setting the transfer size failed: " + taken.device->error());
    return taken;
}

}  // namespace cyusb3
