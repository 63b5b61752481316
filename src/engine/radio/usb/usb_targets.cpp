/*
 * Decides from the text of an instance id whether a USB device is a supported receiver, and
 * converts between ids, number pairs and sysfs port names. The decision works on an upper-cased
 * copy, so an id's letter case does not matter, and the RTL-SDR part of it looks the pair up in
 * the built-in table. Building an id and taking its port name back are opposites that meet at the
 * last backslash. No state is kept between calls.
 */
#include "engine/radio/usb/usb_targets.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>


namespace usb_binder {

namespace {

struct Pair {
    std::uint16_t vendor, product;
};

// The RTL-SDR pairs of the source tree's catalog, fixed when the program was built.
constexpr Pair rtl_ids[] = {
#include "rtl_usb_ids.inc"
};

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Up to four hexadecimal digits from `at`; false when there is none.
bool hex_at(const std::string& text, std::size_t at, std::uint16_t& value) {
    unsigned v = 0;
    std::size_t n = 0;
    // Each character has passed isxdigit before stoi sees it, so the conversion cannot throw.
    // Fewer than four digits are accepted: "BDA&" gives 0x0BDA.
    for (; n < 4 && at + n < text.size() && std::isxdigit(static_cast<unsigned char>(text[at + n])); ++n)
        v = v * 16 + static_cast<unsigned>(std::stoi(text.substr(at + n, 1), nullptr, 16));
    value = static_cast<std::uint16_t>(v);
    return n > 0;
}

std::string pair_text(std::uint16_t vendor, std::uint16_t product) {
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%04x", vendor, product);
    return text;
}

}  // namespace

bool rtl_sdr_id(std::uint16_t vendor, std::uint16_t product) {
    return std::any_of(std::begin(rtl_ids), std::end(rtl_ids),
                       [&](const Pair& p) { return p.vendor == vendor && p.product == product; });
}

bool target_of(const std::string& id, Target& target) {
    // Set before any test, so a refused id is still reported; description and rtl then keep the
    // caller's old values.
    target.instance_id = id;
    const std::string up = upper(id);
    if (up.rfind("USB\\", 0) != 0) return false;
    const auto v = up.find("VID_"), p = up.find("&PID_");
    std::uint16_t vendor = 0, product = 0;
    if (v == std::string::npos || p == std::string::npos || !hex_at(up, v + 4, vendor) || !hex_at(up, p + 5, product))
        return false;
    const auto mi = up.find("&MI_");
    const bool interface = mi != std::string::npos;
    // A composite dongle has one id per interface; taking just "&MI_00" beside the whole device
    // keeps its other interfaces from counting as further receivers.
    const bool first_interface = interface && up.compare(mi + 4, 2, "00") == 0;
    if (vendor == 0x04B4 && (product == 0x00F3 || product == 0x00F1) && !interface) {
        target.description = std::string("RX-888 ") + (product == 0x00F3 ? "in its start-up state" : "running its firmware") +
                             " (" + pair_text(vendor, product) + ")";
        target.rtl = false;
        return true;
    }
    if (rtl_sdr_id(vendor, product) && (!interface || first_interface)) {
        target.description = "RTL-SDR (" + pair_text(vendor, product) + (interface ? ", interface 0)" : ")");
        target.rtl = true;
        return true;
    }
    return false;
}

std::string instance_id(std::uint16_t vendor, std::uint16_t product, const std::string& sysfs_name) {
    char text[40];
    std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X\\", vendor, product);
    return text + sysfs_name;
}

std::string sysfs_name_of(const std::string& id) {
    const auto slash = id.rfind('\\');
    std::string name = slash == std::string::npos ? std::string() : id.substr(slash + 1);
    // A port path: bus digits, '-', then port numbers separated by '.'.
    const auto dash = name.find('-');
    // "usb1" fails here for want of a dash, "1-" for want of a port.
    if (name.empty() || name.size() > 32 || dash == std::string::npos || dash == 0 || dash + 1 == name.size())
        return "";
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        // Dots must stand between port digits, so "2-1.4" passes while "1-.2", "1-1..2" and the
        // interface name "1-1:1.0" give "". No slash or ".." gets through into a path built from
        // the name.
        bool ok = std::isdigit(static_cast<unsigned char>(c)) || (i == dash) ||
                  (c == '.' && i > dash + 1 && name[i - 1] != '.' && i + 1 < name.size());
        if (!ok) return "";
    }
    return name;
}

std::filesystem::path usb_root() {
    const char* root = std::getenv("MORLITH_USB_ROOT");
    return root && *root ? std::filesystem::path(root) : std::filesystem::path("/");
}

}  // namespace usb_binder
