/*
 * Lists the RTL-SDR dongles on the USB bus, gives each an id and tells why one cannot be opened.
 * list asks libusb for the devices and their order, then adds from the system's device tree what
 * libusb was not asked for, such as serial, names and driver. If libusb fails, the device tree
 * alone supplies the list and the reason is handed to the caller. Ids are given last, because they
 * depend on the serials and locations of the whole list.
 */
#include "engine/radio/rtl_sdr/rtl_usb.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>

#include "engine/radio/catalog.hpp"
#include "engine/radio/library.hpp"
#include "platform/dl.hpp"
#include "platform/program.hpp"
#include "platform/sysfs.hpp"

namespace rtl_usb {
namespace {

const char* const default_library = "libusb-1.0.so.0";

// The USB standard device descriptor as libusb fills it.
struct DeviceDescriptor {
    std::uint8_t bLength;
    std::uint8_t bDescriptorType;
    std::uint16_t bcdUSB;
    std::uint8_t bDeviceClass;
    std::uint8_t bDeviceSubClass;
    std::uint8_t bDeviceProtocol;
    std::uint8_t bMaxPacketSize0;
    std::uint16_t idVendor;
    std::uint16_t idProduct;
    std::uint16_t bcdDevice;
    std::uint8_t iManufacturer;
    std::uint8_t iProduct;
    std::uint8_t iSerialNumber;
    std::uint8_t bNumConfigurations;
};
// libusb writes straight into this structure, so its size and field order must be those of the C
// one; padding would shift the fields.
static_assert(sizeof(DeviceDescriptor) == 18);

using InitFn = int (*)(void**);
using ExitFn = void (*)(void*);
using GetListFn = long (*)(void*, void***);
using FreeListFn = void (*)(void**, int);
using DescriptorFn = int (*)(void*, DeviceDescriptor*);
using BusFn = std::uint8_t (*)(void*);
using PortsFn = int (*)(void*, std::uint8_t*, int);

// The given libusb; without one, the one beside the program, else the system's.
void* load_libusb(const std::string& given) {
    std::string path = given;
    if (path.empty()) {
        auto folder = platform::program_directory();
        path = folder.empty() ? default_library : (folder / default_library).string();
    }
    // dlopen is tried with a full path first when the program's folder is known. Only when no
    // library was given is the plain name tried after a failure, so a wrong path from the caller
    // is reported and not replaced.
    void* handle = platform::dlopen(path.c_str());
    if (!handle && given.empty()) {
        platform::dlerror();  // the plain name's failure is the one to report
        handle = platform::dlopen(default_library);
    }
    if (!handle) {
        const char* why = platform::dlerror();
        throw std::runtime_error(std::string("libusb could not be loaded: ") + (why ? why : path));
    }
    return handle;
}

// The cast cannot be checked: F has to match the C signature of the named function.
template <typename F>
F entry(const Library& library, const char* name) {
    void* address = library.find(name);
    if (!address) throw std::runtime_error(std::string("libusb has no ") + name);
    return reinterpret_cast<F>(address);
}

std::vector<Dongle> libusb_dongles(const std::string& library_path) {
    // Declared first and so destroyed last: the clean-up of the list and the context below still
    // calls functions found in this library.
    const Library library(load_libusb(library_path));
    auto init = entry<InitFn>(library, "libusb_init");
    auto exit = entry<ExitFn>(library, "libusb_exit");
    auto get_list = entry<GetListFn>(library, "libusb_get_device_list");
    auto free_list = entry<FreeListFn>(library, "libusb_free_device_list");
    auto descriptor = entry<DescriptorFn>(library, "libusb_get_device_descriptor");
    auto bus = entry<BusFn>(library, "libusb_get_bus_number");
    auto ports = entry<PortsFn>(library, "libusb_get_port_numbers");

    void* context = nullptr;
    if (init(&context) < 0) throw std::runtime_error("libusb could not start");
    struct Context {
        void* context;
        ExitFn exit;
        ~Context() { exit(context); }
    } ended{context, exit};

    void** devices = nullptr;
    long count = get_list(context, &devices);
    if (count < 0) throw std::runtime_error("libusb could not list the USB devices");
    struct List {
        void** devices;
        FreeListFn free;
        // The 1 also drops the list's reference to each device, so no device pointer may be used
        // after this; the dongles hold only copied values.
        ~List() { free(devices, 1); }
    } freed{devices, free_list};

    std::vector<Dongle> dongles;
    for (long i = 0; i < count; ++i) {
        DeviceDescriptor d{};
        if (descriptor(devices[i], &d) < 0) continue;
        if (!known(d.idVendor, d.idProduct)) continue;
        Dongle dongle;
        dongle.vendor_id = d.idVendor;
        dongle.product_id = d.idProduct;
        // Counts only the devices known as dongles: if the third and sixth USB devices are, they
        // get 0 and 1. This is the number later given to rtl_tcp with -d.
        dongle.index = static_cast<std::int32_t>(dongles.size());
        dongle.location = std::to_string(bus(devices[i])) + "-";
        std::uint8_t numbers[8];
        int n = ports(devices[i], numbers, 8);
        // Bus 1 with ports 2 and 4 gives "1-2.4", the form the kernel uses for its folder names.
        // Without port numbers only "1-" is left, which usable_location turns down.
        for (int p = 0; p < n; ++p) dongle.location.append(p ? "." : "").append(std::to_string(numbers[p]));
        dongles.push_back(std::move(dongle));
    }
    return dongles;
}

// The driver bound to interface 0 ("<device>:<configuration>.0").
std::string interface_driver(const std::filesystem::path& device) {
    std::error_code ec;
    const std::string name = device.filename().string();
    for (const auto& entry : std::filesystem::directory_iterator(device, ec)) {
        std::string child = entry.path().filename().string();
        // For the device "1-2" this accepts "1-2:1.0" and passes over "1-2:1.1".
        if (child.rfind(name + ":", 0) != 0 || child.size() < 2 || child.compare(child.size() - 2, 2, ".0") != 0)
            continue;
        auto target = std::filesystem::read_symlink(entry.path() / "driver", ec);
        // An interface without a driver has no such link, and the error then becomes an empty
        // name.
        return ec ? std::string() : target.filename().string();
    }
    return "";
}

bool usable_location(const std::string& location) { return !location.empty() && location.back() != '-'; }

bool plain_serial(const std::string& serial) {
    if (serial.empty() || serial.size() > 56) return false;
    // The characters are taken as unsigned because isalnum must not be given a negative value,
    // which a byte above 127 could otherwise be.
    for (unsigned char c : serial)
        if (!std::isalnum(c) && c != '-' && c != '_') return false;
    return true;
}

// What only the system's device tree knows of a dongle.
void copy_system_facts(Dongle& to, const Dongle& from) {
    // Index, location and the vendor and product ids are not touched: the index has to stay the
    // one from libusb's order.
    to.serial = from.serial;
    to.product = from.product;
    to.manufacturer = from.manufacturer;
    to.driver = from.driver;
    to.busy = from.busy;
    to.device_node = from.device_node;
}

}  // namespace

// The variable moves both the sysfs and the /dev paths that system_dongles builds; set but empty,
// it counts as not set.
std::filesystem::path system_root() {
    const char* root = std::getenv("MORLITH_USB_ROOT");
    return root && *root ? std::filesystem::path(root) : std::filesystem::path("/");
}

std::vector<Dongle> system_dongles() {
    const auto root = system_root();
    const auto devices = root / "sys" / "bus" / "usb" / "devices";
    std::vector<std::filesystem::path> entries;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(devices, ec)) {
        std::string name = entry.path().filename().string();
        // Names with a colon, such as "1-2:1.0", are interfaces of a device and not devices.
        if (name.find(':') == std::string::npos) entries.push_back(entry.path());
    }
    // A directory is read in no fixed order, so without sorting the index of a dongle could differ
    // from one call to the next.
    std::sort(entries.begin(), entries.end());

    std::vector<Dongle> dongles;
    for (const auto& device : entries) {
        Dongle d;
        if (!radios::hex_id(platform::sysfs_attribute(device / "idVendor"), d.vendor_id) ||
            !radios::hex_id(platform::sysfs_attribute(device / "idProduct"), d.product_id) || !known(d.vendor_id, d.product_id))
            continue;
        d.serial = platform::sysfs_attribute(device / "serial");
        d.product = platform::sysfs_attribute(device / "product");
        d.manufacturer = platform::sysfs_attribute(device / "manufacturer");
        d.driver = interface_driver(device);
        // A program that opened the dongle through libusb holds interface 0 with usbfs.
        d.busy = d.driver == "usbfs";
        std::string name = device.filename().string();
        // A name without a dash, such as "usb1", is a root hub and not a port location.
        if (name.find('-') != std::string::npos) d.location = name;
        std::string bus = platform::sysfs_attribute(device / "busnum"), number = platform::sysfs_attribute(device / "devnum");
        if (!bus.empty() && !number.empty()) {
            char node[32];
            // Bus 1 and device 12 give "001/012", the way the nodes are named below /dev/bus/usb.
            std::snprintf(node, sizeof node, "%03lu/%03lu", std::strtoul(bus.c_str(), nullptr, 10),
                          std::strtoul(number.c_str(), nullptr, 10));
            d.device_node = (root / "dev" / "bus" / "usb" / node).string();
        }
        d.index = static_cast<std::int32_t>(dongles.size());
        dongles.push_back(std::move(d));
    }
    return dongles;
}

bool known(std::uint16_t vendor_id, std::uint16_t product_id) {
    return radios::rtl_usb(radios::catalog(), vendor_id, product_id);
}

std::string model(const Dongle& dongle) {
    return radios::rtl_name(radios::catalog(), dongle.product, dongle.manufacturer);
}

// Empty means that nothing is known to stand in the way. Busy is looked at first, and a dongle
// without a known device node skips the permission test.
std::string problem_note(const Dongle& dongle) {
    const std::string label = model(dongle) + " " + dongle.id;
    if (dongle.busy)
        return "The " + label + " is in use by another program. Close other SDR programs and press Refresh receivers.";
    if (!dongle.device_node.empty() && ::access(dongle.device_node.c_str(), R_OK | W_OK) != 0)
        return "This user may not open the " + label +
               " (USB permissions). Install the rtl-sdr package's device rules or join the plugdev group, then "
               "unplug it, plug it back in and press Refresh receivers.";
    return "";
}

// Matches each dongle by location first, then by vendor and product when that pair stands for one
// dongle on both sides. Failing that, it copies only what all candidates share.
void name_from_system(std::vector<Dongle>& dongles, const std::vector<Dongle>& system) {
    for (auto& d : dongles) {
        // The kernel names each device by its bus location, so that match is exact.
        if (usable_location(d.location)) {
            auto same = std::find_if(system.begin(), system.end(), [&](const Dongle& s) {
                return s.location == d.location && s.vendor_id == d.vendor_id && s.product_id == d.product_id;
            });
            if (same != system.end()) {
                copy_system_facts(d, *same);
                continue;
            }
        }
        std::vector<const Dongle*> matches;
        for (const auto& s : system)
            if (s.vendor_id == d.vendor_id && s.product_id == d.product_id) matches.push_back(&s);
        if (matches.empty()) continue;
        auto pairs = std::count_if(dongles.begin(), dongles.end(), [&](const Dongle& o) {
            return o.vendor_id == d.vendor_id && o.product_id == d.product_id;
        });
        // Both counts must be 1: with two dongles of the same kind in our list, a single system
        // entry could belong to either.
        if (matches.size() == 1 && pairs == 1) {
            copy_system_facts(d, *matches[0]);
            continue;
        }
        // Copies a field only when all candidates have the same value. Serial, busy and device
        // node are not handled this way, as they belong to one particular dongle.
        auto agreed = [&](std::string Dongle::*field) {
            for (const auto* m : matches)
                if (m->*field != matches[0]->*field) return;
            d.*field = matches[0]->*field;
        };
        agreed(&Dongle::product);
        agreed(&Dongle::manufacturer);
        agreed(&Dongle::driver);
    }
}

// Prefers the serial, then the location, then the index, and uses the first two only where no
// other dongle shares them. Two dongles with serial "00000001" at 1-2.4 and 1-3 become
// "rtl-usb-1-2-4" and "rtl-usb-1-3".
void assign_ids(std::vector<Dongle>& dongles) {
    std::map<std::string, int> serials, locations;
    for (const auto& d : dongles) {
        ++serials[d.serial];
        if (usable_location(d.location)) ++locations[d.location];
    }
    for (auto& d : dongles) {
        if (plain_serial(d.serial) && serials[d.serial] == 1) {
            d.id = d.serial;
        } else if (usable_location(d.location) && locations[d.location] == 1) {
            d.id = "rtl-usb-" + d.location;
            std::replace(d.id.begin(), d.id.end(), '.', '-');
        } else {
            // The last resort, and the least lasting: the index can change when another dongle is
            // plugged in or removed.
            d.id = "rtl-usb-" + std::to_string(d.index);
        }
    }
}

std::vector<Dongle> list(const std::string& library, std::string& problem) {
    problem.clear();
    std::vector<Dongle> dongles;
    try {
        dongles = libusb_dongles(library);
    } catch (const std::exception& e) {
        problem = e.what();
        dongles = system_dongles();
    }
    // Skipped after a libusb failure, since the dongles then came from the device tree and already
    // have these facts. An empty list from libusb is no failure and stays empty.
    if (problem.empty()) name_from_system(dongles, system_dongles());
    assign_ids(dongles);
    return dongles;
}

}  // namespace rtl_usb
