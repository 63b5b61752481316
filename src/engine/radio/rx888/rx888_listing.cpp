/*
 * Finds RX-888 units, starts those still in the boot loader when a firmware file is available, and
 * prints numbered unit lines followed by notes that explain trouble. The uniform listing drives
 * this: it takes a census of USB nodes, may wait for a unit to return, then tries the routes in
 * turn and merges their results before printing. One 40-second deadline spans the wait, the
 * firmware load and the routes. The census serves both to choose routes and to word the final
 * notes, so it is taken again when a unit comes back. The candidate listing at the end works apart
 * from all this and loads no firmware.
 */
#include "engine/radio/rx888/rx888_listing.hpp"

#include <chrono>
#include <cstdio>
#include <ostream>
#include <thread>

#include "engine/core/options.hpp"
#include "engine/radio/rx888/cyusb3_route.hpp"
#include "engine/radio/rx888/firmware_load.hpp"
#include "engine/radio/rx888/fx3_image.hpp"
#include "engine/radio/rx888/rx888_route.hpp"
#include "engine/radio/rx888/usb_census.hpp"
#include "platform/text.hpp"
#include "platform/usb_log.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void log(const std::string& line) { platform::usb_log::write(line); }

using platform::fixed;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A port path that cannot be formed must not end the listing, so the unit is shown with "?"
// instead.
std::string path_or(const Usb& usb, libusb_device* d) {
    try {
        return usb.path(d);
    } catch (const std::exception&) {
        return "?";
    }
}

// The serial string through a standard GET_DESCRIPTOR request, as UTF-16LE.
std::string read_serial(Usb& usb, libusb_device_handle* h, std::uint8_t index) {
    // Index 0 is USB's way of saying that the device has no such string.
    if (index == 0) return {};
    unsigned char buffer[255] = {};
    // 0x0300 + index asks for string descriptor `index`, and 0x0409 for its US English form.
    int n = usb.control_transfer(h, 0x80, 6, static_cast<uint16_t>(0x0300 + index), 0x0409, buffer, 255, 300);
    // This covers error codes as well as replies too short for the two-byte header and one
    // character. The second byte must be 3, the string descriptor type.
    if (n <= 3 || buffer[1] != 3) return {};
    // The first byte is the length the device claims; the smaller of it and the received count
    // bounds the loop. With 10 bytes the characters are read at 2, 4, 6 and 8, giving four. One
    // with a non-zero high byte becomes '?'.
    const int end = std::min(n, static_cast<int>(buffer[0]));
    std::string s;
    for (int i = 2; i + 1 < end; i += 2) s += buffer[i + 1] == 0 ? static_cast<char>(buffer[i]) : '?';
    return s;
}

}  // namespace

// "usb2" is advice about a unit that answers, so it neither marks a problem nor becomes
// first_kind. Otherwise the earliest kind is kept, as the caller uses it to word a note of its
// own.
void Rx888Listing::note(const std::string& kind, const std::string& text) {
    add_note(notes, kind, text);
    if (kind != "usb2") {
        problem = true;
        if (first_kind.empty()) first_kind = kind;
    }
}

Rx888Listing discover_rx888(Usb& usb, const std::string& firmware, unsigned first, const Deadline& deadline) {
    Rx888Listing listing;
    unsigned index = first;
    log("discovery: backend " + usb.backend + "; firmware " + (firmware.empty() ? "(none found)" : firmware));
    if (!firmware.empty()) {
        try {
            // Settling gets at most 8 seconds and never a negative time: 3 seconds left gives 3,
            // an expired deadline gives 0.
            if (load_firmware(usb, firmware, deadline))
                settle(usb, deadline.real() ? std::max(0.0, std::min(8.0, deadline.seconds_left())) : 8.0);
        } catch (const Rx888Problem& p) {
            // A failed load becomes a note and the pass goes on, so units that already run are
            // still listed.
            listing.note(p.kind, p.what());
        } catch (const std::exception& e) {
            listing.note("error", std::string("The RX-888 could not be prepared: ") + e.what());
        }
    }
    // The list is taken after the load because a started unit comes back on the bus as a different
    // device.
    DeviceList list(usb);
    for (std::size_t i = 0; i < list.size(); ++i) {
        libusb_device* dev = list[i];
        libusb_device_descriptor d{};
        if (usb.get_device_descriptor(dev, &d) < 0 || d.idVendor != 0x04B4) continue;
        if (d.idProduct == 0x00F1) {
            // `seen` counts units on the bus, `listed` those given a line. A unit that fails to
            // open raises the first but not the second, and uses up no index.
            ++listing.seen;
            const auto t0 = Clock::now();
            Handle h(usb);
            int rc = usb.open(dev, &h.handle);
            if (rc < 0) {
                h.handle = nullptr;
                log("discovery: open " + usb.describe(dev) + ": " + usb.error_name(rc) + " (" + fixed(since(t0), 2) +
                    " s)");
                Rx888Problem p = open_problem(usb, rc, false);
                listing.note(p.kind, p.what());
                continue;
            }
            const double open_s = since(t0);
            // A failed claim does not count as silence: the unit is still listed by serial, but
            // with available=0.
            bool claimed = usb.claim_interface(h.handle, 0) >= 0;
            h.claimed = claimed;
            bool answers = true;
            int available = 0;
            if (claimed) {
                unsigned char id[4] = {};
                // The probe is sent only on a claimed interface. A reply of any length but four
                // bytes, or none within 500 ms, marks the unit as not responding, and its serial
                // is then not requested.
                answers = usb.control_transfer(h.handle, 0xC0, 0xAC, 0, 0, id, 4, 500) == 4;
                available = 1;
            }
            std::string serial = answers ? read_serial(usb, h.handle, d.iSerialNumber) : std::string();
            log("discovery: " + usb.describe(dev) + " serial \"" + serial + "\" claimed " + (claimed ? "yes" : "no") +
                ", answers " + (answers ? "yes" : "no") + " (open " + fixed(open_s, 2) + " s, all " +
                fixed(since(t0), 2) + " s)");
            if (answers) {
                if (serial.empty()) serial = path_or(usb, dev);
                // In libusb's numbering 3 is high speed (USB 2) and 4 is SuperSpeed; 0, an unknown
                // speed, also gives this note.
                if (usb.get_device_speed(dev) <= 3)
                    listing.note("usb2", "The RX-888 " + serial +
                                             " is connected at USB 2 speed, which is too slow for it. " + replug_usb3);
                listing.lines += std::to_string(index) + ": RX-888 MKII serial=" + serial +
                                 " available=" + std::to_string(available) + " backend=rx888\n";
                ++listing.listed;
                if (claimed) ++listing.usable;
            } else {
                listing.lines += std::to_string(index) + ": RX-888 MKII (not responding) serial=" + path_or(usb, dev) +
                                 " available=0 backend=rx888\n";
                ++listing.listed;
                listing.problem = true;
                // Only the kind is set here, without a note; the caller decides whether the unit's
                // line needs more explanation.
                if (listing.first_kind.empty()) listing.first_kind = "not-responding";
                log("listed as not responding");
            }
            ++index;
        } else if (d.idProduct == 0x00F3) {
            listing.problem = true;
            ++listing.seen;
            log("discovery: still in its start-up state: " + usb.describe(dev));
            // With a firmware file at hand no note is added here, since a load that threw has
            // already left its own.
            if (firmware.empty())
                listing.note("firmware-missing",
                             "Morlith's RX-888 firmware file is missing, so the RX-888 cannot be started. Reinstall "
                             "Morlith, then press Refresh receivers.");
            listing.lines += std::to_string(index) + ": RX-888 MKII (needs firmware) serial=" + path_or(usb, dev) +
                             " available=0 backend=rx888\n";
            ++listing.listed;
            ++index;
        }
    }
    if (listing.seen == 0)
        log("discovery: no RX-888 on USB (" + std::to_string(list.size()) + " USB devices, backend " + usb.backend +
            ")");
    return listing;
}

unsigned list_rx888_uniform(const Options& options, unsigned first, unsigned& notes, std::ostream& out,
                            std::ostream& err) {
    notes = 0;
    auto census = logged_census("discovery");
    const Deadline deadline = Deadline::in(40);
    bool back = true, waited = false;
    // Each note goes out three ways: plain text on `out`, with its kind on `err`, and to the USB
    // log. The count goes back through the caller's `notes`.
    auto print_note = [&](const std::string& kind, const std::string& text) {
        out << "note: RX-888: " << text << "\n";
        err << "RX-888 problem (" << kind << "): " << text << "\n";
        log("note " + kind + ": " + text);
        ++notes;
    };
    if (options.rx888_return_wait > 0 && census.empty()) {
        std::string error;
        // An empty census can also mean that the look itself failed. Only a second look that is
        // empty and reports no error leads to the wait.
        auto again = usb_census::rx888_nodes(&error);
        if (again.empty() && error.empty()) {
            // This keeps 15 seconds for the work that follows: with nearly 40 left, a setting of
            // 30 is cut to about 25, while 10 stays 10.
            const double wait = std::min(deadline.seconds_left() - 15, options.rx888_return_wait);
            log("discovery: no RX-888 on USB, but one was stopped here a moment ago; waiting up to " + fixed(wait, 0) +
                " s for it to come back");
            const auto start = Clock::now();
            for (;;) {
                if (since(start) >= wait) {
                    log("discovery: the RX-888 was not back after " + fixed(since(start), 1) + " s");
                    back = false;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                // No error is asked for here, so a failed look counts as "not back yet" and
                // polling goes on until the wait runs out.
                if (!usb_census::rx888_nodes(nullptr).empty()) {
                    log("discovery: the RX-888 came back on USB after " + fixed(since(start), 2) + " s");
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    census = logged_census("after the RX-888 came back");
                    break;
                }
            }
            waited = true;
        }
    }
    std::unique_ptr<Usb> usb;
    try {
        usb = std::make_unique<Usb>(options.rx888_library);
    } catch (const std::exception& e) {
        log(std::string("discovery: ") + e.what());
        print_note("error", std::string("Morlith's USB library could not be loaded (") + e.what() +
                                "). Reinstall Morlith, then press Refresh receivers.");
        // Without the library no route can run, so the listing ends with zero lines and one note.
        return 0;
    }
    const std::string firmware = options.rx888_firmware.empty() ? default_firmware() : options.rx888_firmware;
    const auto routes = routes_of(*usb, census);
    log("discovery: routes " + route_list(routes));

    // Every route that lists units adds them: a unit reachable on one route is not hidden
    // by another route's unit.
    Rx888Listing merged;
    bool libusb_tried = false;
    for (auto route : routes) {
        // The first libusb pass may load firmware and so needs 8 seconds; other passes need 3. Too
        // little time ends the loop, not just this route.
        const double need = route == rx888_route::Route::winusb && !libusb_tried && !firmware.empty() ? 8 : 3;
        if (deadline.real() && deadline.seconds_left() < need) {
            log(std::string("discovery: no time left for the ") + rx888_route::route_name(route) + " route (" +
                fixed(std::max(deadline.seconds_left(), 0.0), 1) + " s left)");
            break;
        }
        Rx888Listing cur;
        const std::string name = rx888_route::route_name(route);
        try {
            if (route == rx888_route::Route::winusb) {
                libusb_tried = true;
                // Numbering goes on across routes: with first = 2 and one unit already listed,
                // this route starts at 3.
                cur = discover_rx888(*usb, firmware, first + static_cast<unsigned>(merged.listed), deadline);
            } else {
                cur = discover_cyusb3(first + static_cast<unsigned>(merged.listed), deadline);
            }
        } catch (const Rx888Problem& p) {
            log("discovery: route " + name + " failed: " + p.what());
            // A route that throws loses its partial result, so merging adds no lines or counts
            // from it. Its kind survives for the fallback note, but only the libusb route also
            // keeps its message as a note.
            cur = Rx888Listing{};
            cur.first_kind = p.kind;
            cur.problem = true;
            if (route == rx888_route::Route::winusb) cur.notes.emplace_back(p.kind, p.what());
        } catch (const std::exception& e) {
            log("discovery: route " + name + " failed: " + e.what());
            cur = Rx888Listing{};
            cur.first_kind = "error";
            cur.problem = true;
        }
        log("discovery: route " + name + ": " + std::to_string(cur.usable) + " usable of " +
            std::to_string(cur.listed) + " listed" + (cur.first_kind.empty() ? "" : ", " + cur.first_kind));
        // The first route that reports a kind decides it; later ones do not replace it.
        if (merged.first_kind.empty()) merged.first_kind = cur.first_kind;
        merged.lines += cur.lines;
        merged.listed += cur.listed;
        merged.usable += cur.usable;
        merged.seen += cur.seen;
        merged.problem = merged.problem || cur.problem;
        for (const auto& n : cur.notes) add_note(merged.notes, n.first, n.second);
    }

    std::vector<Rx888Note> final_notes;
    const rx888_route::Node* p = rx888_route::principal(census);
    auto fallback_kind = [&] {
        // With no recorded kind, a unit that was seen counts as not responding, and one that was
        // not seen as gone.
        if (!merged.first_kind.empty()) return merged.first_kind;
        return std::string(merged.seen > 0 ? "not-responding" : "gone");
    };
    if (merged.usable == 0 && p) {
        const auto driver = rx888_route::classify(p->service);
        // Foreign means that a driver other than WinUSB is bound to the node. Route-specific notes
        // are then left out below, and a note built from the node itself takes their place if
        // nothing else remains.
        const bool foreign = driver != rx888_route::Driver::none && driver != rx888_route::Driver::winusb;
        bool added = false;
        for (const auto& n : merged.notes)
            if (!foreign || !route_specific(n.first)) {
                add_note(final_notes, n.first, n.second);
                added = true;
            }
        // A WinUSB unit that already has a line gets no extra note, because the line itself shows
        // its state.
        if (!added && (foreign || merged.listed == 0)) {
            const std::string kind = fallback_kind();
            add_note(final_notes, kind, rx888_route::unreachable_note(p, kind, offer_of(*usb)));
        }
    } else if (merged.usable == 0 && !p) {
        // A route saw a unit that the census has no node for, so the note is built without one. If
        // nothing was seen and no notes exist, nothing is added.
        if (merged.seen > 0 && merged.notes.empty()) {
            const std::string kind = fallback_kind();
            add_note(final_notes, kind, rx888_route::unreachable_note(nullptr, kind, offer_of(*usb)));
        } else {
            for (const auto& n : merged.notes) add_note(final_notes, n.first, n.second);
        }
    } else {
        // At least one unit is usable, so the notes stay as they are, including those about other
        // units.
        for (const auto& n : merged.notes) add_note(final_notes, n.first, n.second);
    }
    // Only when neither the census nor a route shows a unit are devices that failed to start worth
    // mentioning, as one of them may be the RX-888.
    if (!p && merged.listed == 0) {
        for (const auto& t : usb_census::failed_usb_devices())
            add_note(final_notes, "stuck",
                     "The system shows a USB device it could not start (" + t +
                         "). If that is the RX-888, unplug it, wait five seconds, plug it back in and press Refresh "
                         "receivers.");
        // Added only after a wait that ran out; a unit that returned in time clears this case.
        if (waited && !back)
            add_note(final_notes, "not-back",
                     "The RX-888 left USB after its receiver stopped and has not come back. If it is still plugged "
                     "in, unplug it, wait five seconds, plug it back in and press Refresh receivers.");
    }
    out << merged.lines;
    for (const auto& n : final_notes) print_note(n.first, n.second);
    // The return value counts unit lines only, so the caller can number the next device after
    // them.
    return static_cast<unsigned>(merged.listed);
}

void list_rx888(const Options& options, std::ostream& out) {
    // Exceptions from here on are not caught, so they reach the caller.
    Usb usb(options.rx888_library);
    DeviceList list(usb);
    bool any = false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        libusb_device* dev = list[i];
        libusb_device_descriptor d{};
        usb.check(usb.get_device_descriptor(dev, &d), "read USB descriptor");
        if (d.idVendor != 0x04B4 || (d.idProduct != 0x00F1 && d.idProduct != 0x00F3 && d.idProduct != 0x3DDC))
            continue;
        any = true;
        Handle h(usb);
        int rc = usb.open(dev, &h.handle);
        // A unit that cannot be opened still gets its line, with an empty serial and, for the
        // application device, the reason.
        if (rc < 0) h.handle = nullptr;
        std::string serial;
        if (rc >= 0 && d.iSerialNumber != 0) {
            unsigned char text[256] = {};
            int n = usb.get_string_descriptor_ascii(h.handle, d.iSerialNumber, text, 255);
            // The length comes from the call's return value, so the text does not depend on a
            // terminator.
            if (n > 0) serial.assign(reinterpret_cast<char*>(text), static_cast<std::size_t>(n));
        }
        out << "RX-888 candidate serial=" << serial << " port=" << path_or(usb, dev)
            << " speed=" << usb.get_device_speed(dev);
        // The product is tested before the open result, so a boot-loader unit that failed to open
        // still shows the firmware hint and not the error.
        if (d.idProduct == 0x00F3) {
            out << " Cypress FX3 bootloader (pass --rx888-firmware SDDC_FX3.img to load firmware)";
        } else if (d.idProduct == 0x3DDC) {
            out << " newer register firmware (use matching RaspSDR driver)";
        } else if (rc < 0) {
            out << " unavailable=" << usb.error_name(rc) << " (" << open_problem(usb, rc, false).what() << ")";
        } else {
            unsigned char id[4] = {};
            if (usb.control_transfer(h.handle, 0xC0, 0xAC, 0, 0, id, 4, 1000) == 4)
                out << " model=" << int(id[0]) << " firmware=" << int(id[1]) << "." << int(id[2]);
            else
                out << " firmware identity unavailable";
        }
        out << "\n";
    }
    if (!any) out << "No RX-888 USB candidates found\n";
    out << "USB backend: " << usb.backend << "\n";
}
