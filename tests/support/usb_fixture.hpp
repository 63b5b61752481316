#pragma once
// Builds a fixture of the kernel's USB device tree (sys/bus/usb/devices and the
// usbfs nodes under dev/bus/usb) for the RTL-SDR enumeration.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace testing_support {

struct UsbFixtureDevice {
    std::string location{};  // sysfs name, e.g. "1-4.2"
    std::string vendor = "0bda";
    std::string product_id = "2838";
    std::string serial{};
    std::string product{};
    std::string manufacturer{};
    std::string driver{};  // of interface 0; empty for none
    int bus = 1, devnum = 2;
    bool node_writable = true;
};

inline void add_usb_device(const std::filesystem::path& root, const UsbFixtureDevice& d) {
    namespace fs = std::filesystem;
    auto folder = root / "sys/bus/usb/devices" / d.location;
    fs::create_directories(folder);
    auto put = [&](const char* name, const std::string& value) {
        if (!value.empty()) std::ofstream(folder / name) << value << "\n";
    };
    put("idVendor", d.vendor);
    put("idProduct", d.product_id);
    put("serial", d.serial);
    put("product", d.product);
    put("manufacturer", d.manufacturer);
    put("busnum", std::to_string(d.bus));
    put("devnum", std::to_string(d.devnum));
    auto interface = folder / (d.location + ":1.0");
    fs::create_directories(interface);
    if (!d.driver.empty()) {
        auto drivers = root / "sys/bus/usb/drivers" / d.driver;
        fs::create_directories(drivers);
        fs::create_symlink(drivers, interface / "driver");
    }
    char node[32];
    std::snprintf(node, sizeof node, "%03d/%03d", d.bus, d.devnum);
    auto path = root / "dev/bus/usb" / node;
    fs::create_directories(path.parent_path());
    std::ofstream(path).put('\0');
    ::chmod(path.c_str(), d.node_writable ? 0664 : 0444);
}

inline std::string fake_libusb() { return std::string(MORLITH_BIN_DIR) + "/../lib/libfake-usb.so"; }

// A folder of `dir` where the stand-in answers to libusb's plain name, for LD_LIBRARY_PATH.
inline std::string fake_libusb_folder(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "lib");
    std::filesystem::create_symlink(fake_libusb(), dir / "lib" / "libusb-1.0.so.0");
    return (dir / "lib").string();
}

}  // namespace testing_support
