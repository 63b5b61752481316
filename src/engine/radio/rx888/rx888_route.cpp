/*
 * Maps the kernel driver found on each RX-888 node to the routes worth trying, and turns the same
 * facts into text for logs and users. A service name goes through classify() to a Driver,
 * routes_for() gives that driver's routes, and plan() merges them over the node list without
 * duplicates. routes_of() sits on top: an explicit request in Usb wins over the nodes, and an
 * empty plan still yields the libusb route. Nothing here opens a device or keeps state between
 * calls.
 */
#include "engine/radio/rx888/rx888_route.hpp"

#include <cctype>
#include <cstdio>

#include "engine/radio/rx888/rx888_problem.hpp"
#include "engine/radio/rx888/usb.hpp"
#include "platform/usb_service.hpp"

namespace rx888_route {

// Whole names are compared after lowercasing, so "CyUSB3" matches cyusb3, while a longer name such
// as "usbfs2" falls through to other.
Driver classify(const std::string& service) {
    std::string s = service;
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (s.empty()) return Driver::none;
    if (s == "usbfs" || s == "winusb") return Driver::winusb;
    if (s == "cyusb3" || s == "cyusb") return Driver::cyusb3;
    if (s == "libusbk") return Driver::libusbk;
    if (s == "libusb0") return Driver::libusb0;
    return Driver::other;
}

const char* driver_name(Driver d) {
    switch (d) {
        case Driver::none: return "no driver";
        case Driver::winusb: return "usbfs (libusb)";
        case Driver::cyusb3: return "Cypress CyUSB3 (cyusb3)";
        case Driver::libusbk: return "libusbK";
        case Driver::libusb0: return "libusb0 (libusb-win32)";
        case Driver::other: return "another driver";
    }
    // Reached only by a value outside the enumerators; leaving default out of the switch lets the
    // compiler warn when a new driver is not handled.
    return "?";
}

const char* route_name(Route r) {
    switch (r) {
        case Route::cyusb3: return "CyUSB3";
        case Route::winusb: return "libusb";
    }
    return "?";
}

// Two passes make 00F1 win over 00F3 wherever they stand in the list. The result points into the
// caller's vector, so it is valid only while that vector is alive and unmodified; it is null when
// neither id is present.
const Node* principal(const std::vector<Node>& nodes) {
    for (const auto& n : nodes)
        if (n.vid == 0x04B4 && n.pid == 0x00F1) return &n;
    for (const auto& n : nodes)
        if (n.vid == 0x04B4 && n.pid == 0x00F3) return &n;
    return nullptr;
}

bool load_through_cyusb3(const std::vector<Node>& nodes) {
    for (const auto& n : nodes)
        if (n.vid == 0x04B4 && n.pid == 0x00F3 && classify(n.service) == Driver::cyusb3) return true;
    return false;
}

// Optional fields appear only when filled, so a bare node may read "04b4:00f1 X: driver usbfs
// [usbfs (libusb)]".
std::string describe(const Node& n) {
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", n.vid, n.pid);
    std::string text = std::string(ids) + " " + n.instance_id + ": driver " +
                       (n.service.empty() ? std::string("(none)") : n.service) + " [" +
                       driver_name(classify(n.service)) + "]";
    if (!n.provider.empty()) text += ", provider " + n.provider;
    if (!n.version.empty()) text += ", version " + n.version;
    if (!n.name.empty()) text += ", \"" + n.name + "\"";
    if (!n.location.empty()) text += ", at " + n.location;
    if (n.has_problem) text += ", problem code " + std::to_string(n.problem_code);
    return text;
}

// Only the exact kind "busy" selects the in-use text, and any other kind gets the not-answering
// text. The kind no longer matters once a foreign driver is found, because the advice then names
// that driver. A null node is treated like one without a foreign driver.
std::string unreachable_note(const Node* node, const std::string& kind, const Offer&) {
    const bool busy = kind == "busy";
    const std::string in_use = "The RX-888 is in use by another program. Close other SDR programs and press Refresh "
                               "receivers.";
    const std::string silent = "The RX-888 is not answering. Unplug it, wait five seconds, plug it back in and press "
                               "Refresh receivers. If it still does not appear, " +
                               send_diagnostics + ".";
    if (!node) return busy ? in_use : silent;
    switch (classify(node->service)) {
        case Driver::none:
        case Driver::winusb: return busy ? in_use : silent;
        case Driver::cyusb3:
        case Driver::libusbk:
        case Driver::libusb0:
        case Driver::other: break;
    }
    // Linux binds no kernel driver to the RX-888 of its own; one that is bound came from
    // another program and keeps libusb out.
    return "The kernel driver " + node->service +
           " holds the RX-888, which Morlith cannot use. Close any other SDR program (or unload that driver), "
           "then press Refresh receivers. If it still does not answer, " +
           send_diagnostics + ".";
}

std::vector<Route> routes_for(Driver d, const Offer&) {
    if (d == Driver::cyusb3) return {Route::cyusb3};
    if (d == Driver::none || d == Driver::winusb) return {Route::winusb};
    // libusbK, libusb0 and unknown drivers have no route; callers must expect an empty list.
    return {};
}

std::vector<Route> plan(const std::vector<Node>& nodes, const Offer& offer) {
    std::vector<Route> result;
    // Keeps the first occurrence, so a route's position is set by the first node that asks for it.
    auto add = [&](Route r) {
        for (auto x : result)
            if (x == r) return;
        result.push_back(r);
    };
    bool any = false;
    // The outer loop ranks 00F1 nodes before 00F3 ones. With a 00F3 node on cyusb3 listed first
    // and a 00F1 node on usbfs second, the result is winusb, then cyusb3.
    for (unsigned pid : {0x00F1u, 0x00F3u})
        for (const auto& n : nodes)
            if (n.vid == 0x04B4 && n.pid == pid) {
                any = true;
                for (auto r : routes_for(classify(n.service), offer)) add(r);
            }
    // No matching node at all still gives libusb a try. Nodes that are present but all held by
    // foreign drivers leave the result empty instead, which routes_of() handles.
    if (!any) add(Route::winusb);
    return result;
}

}  // namespace rx888_route

rx888_route::Offer offer_of(const Usb&) {
    rx888_route::Offer o;
    o.libusbk_dll = false;
    o.service_running = platform::usb_service::state() == "running";
    return o;
}

std::vector<rx888_route::Route> routes_of(const Usb& usb, const std::vector<rx888_route::Node>& nodes) {
    // A requested driver bypasses the node list entirely; winusb and libusb both mean the libusb
    // route.
    switch (usb.requested_driver) {
    case Usb::Driver::cyusb3: return {rx888_route::Route::cyusb3};
    case Usb::Driver::winusb:
    case Usb::Driver::libusb: return {rx888_route::Route::winusb};
    case Usb::Driver::any: break;
    }
    auto routes = rx888_route::plan(nodes, offer_of(usb));
    // A unit held by another kernel driver may be freed by the time libusb looks again.
    if (routes.empty()) routes.push_back(rx888_route::Route::winusb);
    return routes;
}

// Joins the names in trying order: cyusb3 followed by winusb gives "CyUSB3, libusb".
std::string route_list(const std::vector<rx888_route::Route>& routes) {
    if (routes.empty()) return "none";
    std::string text;
    for (auto r : routes) text += (text.empty() ? "" : ", ") + std::string(rx888_route::route_name(r));
    return text;
}
