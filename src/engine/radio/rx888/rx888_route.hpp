#pragma once
// Which driver routes to try for the RX-888s the census found, and the advice for a unit
// no route could reach, naming the driver the system really has on it.
#include <string>
#include <vector>

#include "engine/radio/rx888/usb_census.hpp"

class Usb;

namespace rx888_route {

enum class Driver { none = 0, winusb = 1, cyusb3 = 2, libusbk = 3, libusb0 = 4, other = 5 };
enum class Route { cyusb3 = 0, winusb = 1 };

struct Offer {
    bool libusbk_dll = false;
    bool service_running = false;
};

// "" none; "usbfs" (the kernel side of libusb) the libusb route's own; "cyusb3"/"cyusb"
// the Cypress driver; anything else another program's driver.
Driver classify(const std::string& service);
const char* driver_name(Driver d);
const char* route_name(Route r);
const Node* principal(const std::vector<Node>& nodes);
bool load_through_cyusb3(const std::vector<Node>& nodes);
std::string describe(const Node& node);
std::string unreachable_note(const Node* node, const std::string& kind, const Offer& offer);
std::vector<Route> routes_for(Driver d, const Offer& offer);
std::vector<Route> plan(const std::vector<Node>& nodes, const Offer& offer);

}  // namespace rx888_route

rx888_route::Offer offer_of(const Usb& usb);
std::vector<rx888_route::Route> routes_of(const Usb& usb, const std::vector<rx888_route::Node>& nodes);
std::string route_list(const std::vector<rx888_route::Route>& routes);
