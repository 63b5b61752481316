#include "engine/radio/usb/usb_targets.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "platform/system.hpp"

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
    target.instance_id = id;
    const std::string up = upper(id);
    if (up.rfind("USB\\", 0) != 0) return false;
    const auto v = up.find("VID_"), p = up.find("&PID_");
    std::uint16_t vendor = 0, product = 0;
    if (v == std::string::npos || p == std::string::npos || !hex_at(up, v + 4, vendor) || !hex_at(up, p + 5, product))
        return false;
    const auto mi = up.find("&MI_");
    const bool interface = mi != std::string::npos;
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
    if (name.empty() || name.size() > 32 || dash == std::string::npos || dash == 0 || dash + 1 == name.size())
        return "";
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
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

std::string attribute(const std::filesystem::path& file) {
    // A sysfs attribute is at most a page; never more is read, whatever the path leads to.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    char buffer[4096];
    ssize_t n;
    do n = ::read(fd, buffer, sizeof buffer);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    std::string line(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    line = line.substr(0, line.find('\n'));
    while (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::string write_attribute(const std::filesystem::path& file, const std::string& value) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) return vellix::os::error_text(errno);
    ssize_t n;
    do n = ::write(fd, value.data(), value.size());
    while (n < 0 && errno == EINTR);
    int error = errno;
    ::close(fd);
    return n == static_cast<ssize_t>(value.size()) ? "" : vellix::os::error_text(n < 0 ? error : EIO);
}

}  // namespace usb_binder
