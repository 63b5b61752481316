#pragma once
// One libusb-1.0 loaded at run time with its own context: the entry points the RX-888
// code calls, its log routed into the shared USB log, and the texts every step uses.
#include <libusb.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "engine/radio/library.hpp"

// libusb 1.0.27's option record for libusb_init_context (newer than Debian 12's header).
struct UsbInitOption {
    int option;
    union {
        int ival;
        libusb_log_cb log_cbval;
    } value;
};

// A steady-clock time before which a discovery or firmware load must be done.
struct Deadline {
    std::int64_t ns = std::numeric_limits<std::int64_t>::max();  // the largest: none
    static Deadline none() { return {}; }
    static Deadline in(double seconds);
    bool real() const { return ns != std::numeric_limits<std::int64_t>::max(); }
    double seconds_left() const;
};

class Usb {
public:
    // `library` is --rx888-library; empty loads the libusb beside the program, else the
    // system's. Throws the user's sentence.
    explicit Usb(const std::string& library);
    ~Usb();
    Usb(const Usb&) = delete;
    Usb& operator=(const Usb&) = delete;

    // Throws "RX-888 <what>: <libusb error name>" for a negative result.
    void check(int result, const char* what) const;
    std::string error_name(int code) const;
    // "usb-<bus>-<port>-<port>...", or "usb-<bus>-a<address>" without port numbers.
    std::string path(libusb_device* device) const;
    // "04b4:00f1 at usb-2-3, SuperSpeed (USB 3)".
    std::string describe(libusb_device* device) const;
    static void library_message(libusb_context* context, enum libusb_log_level level, const char* text);
    // The library's file, for child processes that must load the same one.
    const std::string& file() const { return file_; }

    libusb_context* context = nullptr;
    std::string backend = "libusb";
    // The USB driver stack MORLITH_USB_BACKEND asks for (any letter case); `any` when it names none.
    enum class Driver { any, cyusb3, winusb, libusb };
    Driver requested_driver = Driver::any;
    int log_level = 3;

    // The bound entry points; the optional ones may be null.
    int (*init)(libusb_context**) = nullptr;
    void (*exit)(libusb_context*) = nullptr;
    ssize_t (*get_device_list)(libusb_context*, libusb_device***) = nullptr;
    void (*free_device_list)(libusb_device**, int) = nullptr;
    int (*get_device_descriptor)(libusb_device*, libusb_device_descriptor*) = nullptr;
    uint8_t (*get_bus_number)(libusb_device*) = nullptr;
    int (*get_port_numbers)(libusb_device*, uint8_t*, int) = nullptr;
    int (*get_device_speed)(libusb_device*) = nullptr;
    int (*open)(libusb_device*, libusb_device_handle**) = nullptr;
    void (*close)(libusb_device_handle*) = nullptr;
    int (*get_string_descriptor_ascii)(libusb_device_handle*, uint8_t, unsigned char*, int) = nullptr;
    int (*claim_interface)(libusb_device_handle*, int) = nullptr;
    int (*release_interface)(libusb_device_handle*, int) = nullptr;
    int (*control_transfer)(libusb_device_handle*, uint8_t, uint8_t, uint16_t, uint16_t, unsigned char*, uint16_t,
                            unsigned) = nullptr;
    libusb_transfer* (*alloc_transfer)(int) = nullptr;
    void (*free_transfer)(libusb_transfer*) = nullptr;
    int (*submit_transfer)(libusb_transfer*) = nullptr;
    int (*cancel_transfer)(libusb_transfer*) = nullptr;
    int (*reset_device)(libusb_device_handle*) = nullptr;
    int (*handle_events_timeout_completed)(libusb_context*, timeval*, int*) = nullptr;
    const char* (*error_name_fn)(int) = nullptr;
    int (*set_option)(libusb_context*, int, ...) = nullptr;
    int (*init_context)(libusb_context**, const UsbInitOption*, int) = nullptr;
    void (*set_log_cb)(libusb_context*, libusb_log_cb, int) = nullptr;
    uint8_t (*get_device_address)(libusb_device*) = nullptr;
    const libusb_version* (*get_version)() = nullptr;

private:
    Library* library_ = nullptr;
    std::string file_;
};

// An open device: releases interface 0 when claimed, then closes.
class Handle {
public:
    explicit Handle(const Usb& usb) : usb_(&usb) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void reset();
    libusb_device_handle* get() const { return handle; }

    libusb_device_handle* handle = nullptr;
    bool claimed = false;

private:
    const Usb* usb_;
};

// A device list freed (with unreference) on every exit.
class DeviceList {
public:
    explicit DeviceList(const Usb& usb);  // throws "RX-888 enumerate USB devices: ..."
    ~DeviceList();
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
    libusb_device* operator[](std::size_t i) const { return list_[i]; }
    std::size_t size() const { return count_; }

private:
    const Usb& usb_;
    libusb_device** list_ = nullptr;
    std::size_t count_ = 0;
};

namespace usb_detail {
// The libusb log filter's decision for one message; the repeat count is kept by the caller.
bool names_a_receiver(const std::string& text);
// The file tried first for an empty --rx888-library, and the plain-name fallback.
std::string beside_program();
std::string system_fallback();
}  // namespace usb_detail
