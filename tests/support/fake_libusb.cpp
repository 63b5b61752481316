// A stand-in for libusb-1.0 that lists the USB devices of a fixture sysfs tree, so
// the RTL-SDR enumeration can be tested without hardware. Only the calls the
// enumeration makes exist. Environment:
//   FAKE_LIBUSB_ROOT (else MORLITH_USB_ROOT, else "/"): the tree holding sys/bus/usb/devices
//   FAKE_LIBUSB_FAIL=init|list: fail that call
//   FAKE_LIBUSB_ORDER=reverse: list the devices in reverse name order
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Answers the enumeration out of a directory tree: the list call turns each device folder into a
// heap Device, and the handles it gives out are plain pointers to these, which the descriptor, bus
// and port calls cast back. Handles stay valid until the list is freed, because that deletes the
// devices along with the array. The context made by init carries no state. The environment is read
// anew at each call, so a test can change it between two calls.
struct Descriptor {
    std::uint8_t bLength, bDescriptorType;
    std::uint16_t bcdUSB;
    std::uint8_t bDeviceClass, bDeviceSubClass, bDeviceProtocol, bMaxPacketSize0;
    std::uint16_t idVendor, idProduct, bcdDevice;
    std::uint8_t iManufacturer, iProduct, iSerialNumber, bNumConfigurations;
};

struct Device {
    std::uint16_t vendor = 0, product = 0;
    std::uint8_t bus = 0;
    std::vector<std::uint8_t> ports;
};

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// A file that can't be read gives an empty string, not an error; the id parsing below then turns
// that into 0.
std::string attribute(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

bool failing(const char* call) { return env("FAKE_LIBUSB_FAIL") == call; }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int libusb_init(void** context) {
    if (failing("init")) return -99;
    *context = new int(0);
    return 0;
}

__attribute__((visibility("default"))) void libusb_exit(void* context) { delete static_cast<int*>(context); }

__attribute__((visibility("default"))) long libusb_get_device_list(void*, void*** list) {
    if (failing("list")) return -1;
    const char* given = std::getenv("FAKE_LIBUSB_ROOT");
    // A variable set to the empty string counts as unset here and falls through to the next
    // choice.
    if (!given || !*given) given = std::getenv("MORLITH_USB_ROOT");
    const std::string root = given && *given ? given : "/";
    std::vector<std::string> names;
    std::error_code ec;
    // Passing ec makes a missing directory an empty listing instead of an exception. Names with a
    // colon, such as "1-4:1.0", are interfaces of a device and not devices, so they are skipped.
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(root) / "sys/bus/usb/devices", ec))
        if (e.path().filename().string().find(':') == std::string::npos) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so sorting makes the list repeatable. It compares
    // characters: "1-10" comes before "1-2".
    std::sort(names.begin(), names.end());
    if (env("FAKE_LIBUSB_ORDER") == "reverse") std::reverse(names.begin(), names.end());

    std::vector<Device*> devices;
    for (const auto& name : names) {
        auto folder = std::filesystem::path(root) / "sys/bus/usb/devices" / name;
        auto* d = new Device;
        d->vendor = static_cast<std::uint16_t>(std::strtoul(attribute(folder / "idVendor").c_str(), nullptr, 16));
        d->product = static_cast<std::uint16_t>(std::strtoul(attribute(folder / "idProduct").c_str(), nullptr, 16));
        auto dash = name.find('-');
        if (dash == std::string::npos) {  // a root hub "usbN"
            // Skips the three letters, so "usb2" gives bus 2; its port list stays empty.
            d->bus = static_cast<std::uint8_t>(std::atoi(name.c_str() + 3));
        } else {
            d->bus = static_cast<std::uint8_t>(std::atoi(name.substr(0, dash).c_str()));
            std::string rest = name.substr(dash + 1);
            // Splits the port path at the dots: "1-4.2" has bus 1 and the rest "4.2", which gives
            // ports 4 and 2.
            for (std::size_t at = 0; at < rest.size();) {
                auto dot = rest.find('.', at);
                std::size_t length = dot == std::string::npos ? rest.size() - at : dot - at;
                d->ports.push_back(static_cast<std::uint8_t>(std::atoi(rest.substr(at, length).c_str())));
                if (dot == std::string::npos) break;
                at = dot + 1;
            }
        }
        devices.push_back(d);
    }
    // The extra slot holds the null that ends the list; libusb_free_device_list relies on it to
    // find the end.
    auto** out = new void*[devices.size() + 1];
    for (std::size_t i = 0; i < devices.size(); ++i) out[i] = devices[i];
    out[devices.size()] = nullptr;
    *list = out;
    return static_cast<long>(devices.size());
}

__attribute__((visibility("default"))) void libusb_free_device_list(void** list, int) {
    if (!list) return;
    for (void** p = list; *p; ++p) delete static_cast<Device*>(*p);
    delete[] list;
}

__attribute__((visibility("default"))) int libusb_get_device_descriptor(void* device, Descriptor* out) {
    std::memset(out, 0, sizeof *out);
    out->bLength = 18;
    out->bDescriptorType = 1;
    out->idVendor = static_cast<Device*>(device)->vendor;
    out->idProduct = static_cast<Device*>(device)->product;
    return 0;
}

__attribute__((visibility("default"))) std::uint8_t libusb_get_bus_number(void* device) {
    return static_cast<Device*>(device)->bus;
}

__attribute__((visibility("default"))) int libusb_get_port_numbers(void* device, std::uint8_t* ports, int length) {
    auto& p = static_cast<Device*>(device)->ports;
    // Too small a buffer is refused before anything is written, so the caller gets no partial
    // path.
    if (static_cast<int>(p.size()) > length) return -11;
    std::copy(p.begin(), p.end(), ports);
    return static_cast<int>(p.size());
}

}  // extern "C"
