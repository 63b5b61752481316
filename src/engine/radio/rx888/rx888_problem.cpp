/*
 * Turns a failed libusb call on the RX-888 into advice for the user plus a short kind string that
 * code can test. open_problem picks both from the error code, using shared text fragments so the
 * wording stays the same. The kind then steers the caller: route_specific says whether the driver
 * on the unit may be the cause, and add_note gathers kind and text pairs without repeating a text.
 */
#include "engine/radio/rx888/rx888_problem.hpp"

#include <cctype>

#include "engine/radio/rx888/usb.hpp"
#include "platform/usb_service.hpp"

const std::string replug_usb3 =
    "Unplug the RX-888, plug it straight into a USB 3 port (usually blue) on the back of the PC, not a hub or a "
    "front-panel socket, and press Refresh receivers.";
// Stops in the middle of a sentence, so what is appended must be a clause in lower case, as
// send_diagnostics is.
const std::string still_starting =
    "The RX-888 is taking longer than usual to start. Wait ten seconds and press Refresh receivers. If it still "
    "does not appear, ";
const std::string send_diagnostics = "press Send diagnostics on the Logs tab";

// Also serves a failed interface claim after a good open. The codes are libusb's: -12 not
// supported, -5 not found, -3 access, -6 busy, -4 no device; other values end as open-failed.
// Access shares the kind "busy" with -6, so only the text tells them apart.
Rx888Problem open_problem(const Usb& usb, int code, bool startup) {
    const std::string label = startup ? "the RX-888 in its start-up state (USB ID 04b4:00f3)"
                                      : "the RX-888 (USB ID 04b4:00f1)";
    if (code == -12 || code == -5) {
        // Linux needs no driver for libusb; the service only matters where it gives one.
        if (platform::usb_service::state() == "running")
            return {"Linux has not given " + label +
                        " to Morlith's USB service yet: wait ten seconds and press Refresh receivers. If it still "
                        "cannot be opened, press Send diagnostics on the Logs tab.",
                    "no-driver"};
        return {"The system has no usable USB driver on " + label +
                    ", and Morlith's USB service, which gives it one, is not running. Run the Morlith installer "
                    "again, then press Refresh receivers.",
                "no-driver"};
    }
    if (code == -3)
        // On Linux an access error is the device node's permissions, not another program.
        return {"This user may not open " + label +
                    " (USB error LIBUSB_ERROR_ACCESS). Install Morlith's udev rule for the RX-888 (or add this "
                    "user to the group that owns USB receivers), unplug the RX-888, plug it back in and press "
                    "Refresh receivers.",
                "busy"};
    if (code == -6)
        return {"The RX-888 is in use by another program or by a running Morlith receiver. Close other SDR "
                "programs and press Refresh receivers. If nothing else is using it, unplug the RX-888, plug it "
                "back in and press Refresh receivers.",
                "busy"};
    if (code == -4) return {"The RX-888 disappeared from USB while Morlith was opening it. " + replug_usb3, "gone"};
    return {"Morlith could not open " + label + " (USB error " + usb.error_name(code) + "). " + replug_usb3,
            "open-failed"};
}

// The Rx888Radio constructor may replace the text of these kinds with driver advice; "error" is
// what it calls a plain exception.
bool route_specific(const std::string& kind) {
    return kind == "not-responding" || kind == "busy" || kind == "gone" || kind == "open-failed" ||
           kind == "error" || kind == "no-driver";
}

void add_note(std::vector<Rx888Note>& notes, const std::string& kind, const std::string& text) {
    for (const auto& n : notes)
        if (n.second == text) return;
    // Only the text was compared, so the same text under another kind is dropped and the first
    // kind stays.
    notes.emplace_back(kind, text);
}

std::string lowercase_first(std::string text) {
    // The cast is needed because tolower is undefined for negative char values.
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

Rx888Problem slow_problem() { return {still_starting + lowercase_first(replug_usb3), "slow"}; }
