/*
 * Loads libusb at run time and wraps it in objects that clean up after themselves. The Usb
 * constructor finds the library, binds its functions, hooks its log and creates the context that
 * later calls share. Handle and DeviceList call through that Usb, so it must outlive them. Library
 * messages come back through a static callback, which filters out other devices and repeats before
 * they reach the USB log. Failed libusb calls become exceptions through check().
 */
#include "engine/radio/rx888/usb.hpp"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "engine/radio/catalog.hpp"
#include "platform/dl.hpp"
#include "platform/program.hpp"
#include "platform/usb_log.hpp"

namespace {

const char* const library_name = "libusb-1.0.so.0";

// Registrations of the log callback per library: it is removed when the last user goes,
// so one Usb ending does not silence another's library messages.
std::mutex callback_lock;
// Keyed by the address of the library's own set_log_cb, so two different libusb files loaded at
// once are counted apart. Use it only with callback_lock held.
std::map<void*, int>& callback_users() {
    static std::map<void*, int> users;
    return users;
}

// Looks up one function and stores it in the member whose type gives the signature. A missing
// required function throws; an optional one leaves the slot null, and callers must test it before
// use.
template <typename F>
void bind(const Library& library, F& slot, const char* name, bool required) {
    slot = reinterpret_cast<F>(library.find(name));
    if (!slot) {
        platform::dlerror();
        if (required) throw std::runtime_error(std::string("RX-888 USB library is missing ") + name);
    }
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

// Stores an absolute point on the steady clock, so a deadline can be passed through several calls
// without restarting: in(1.5) lies 1,500,000,000 ns ahead.
Deadline Deadline::in(double seconds) {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    Deadline d;
    d.ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() + static_cast<std::int64_t>(seconds * 1e9);
    return d;
}

// Goes negative once the deadline has passed.
double Deadline::seconds_left() const {
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count();
    return static_cast<double>(ns - now) / 1e9;
}

namespace usb_detail {

// Empty when the program's folder is unknown; the constructor then goes straight to the system
// folders.
std::string beside_program() {
    auto folder = platform::program_directory();
    return folder.empty() ? std::string() : (folder / library_name).string();
}

// The plain name would follow LD_LIBRARY_PATH and the working folder; the fallback looks
// only where the system keeps its own libraries.
std::string system_fallback() {
    for (const char* folder : {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu",
                               "/lib/aarch64-linux-gnu", "/usr/lib64", "/lib64", "/usr/lib", "/lib"}) {
        // With an error_code, a folder that cannot be examined counts as not found instead of
        // throwing.
        std::error_code ec;
        auto file = std::filesystem::path(folder) / library_name;
        if (std::filesystem::exists(file, ec)) return file.string();
    }
    // Nothing was found, but a full path is still returned so that the load fails with a message
    // naming a file.
    return std::string("/usr/lib/") + library_name;
}

// Decides whether a library message is worth keeping. Text without a "VID_" mark passes, since it
// cannot be tied to a foreign device; otherwise one id pair must be vendor 04B4 or a catalogued
// RTL receiver.
bool names_a_receiver(const std::string& text) {
    if (text.find("VID_") == std::string::npos) return true;
    std::string upper = text;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (std::size_t at = upper.find("VID_"); at != std::string::npos; at = upper.find("VID_", at + 4)) {
        // "VID_04B4&PID_00F1" is 17 characters long, with "&PID_" at offset 8. A shorter or
        // differently built match is skipped and the search goes on 4 characters later.
        if (at + 17 > upper.size() || upper.compare(at + 8, 5, "&PID_") != 0) continue;
        unsigned vid = 0, pid = 0;
        if (std::sscanf(upper.c_str() + at, "VID_%4x&PID_%4x", &vid, &pid) != 2) continue;
        if (vid == 0x04B4) return true;
        try {
            if (radios::rtl_usb(radios::catalog(), static_cast<unsigned short>(vid), static_cast<unsigned short>(pid)))
                return true;
        } catch (...) {
        }
    }
    return false;
}

}  // namespace usb_detail

Usb::Usb(const std::string& library) {
    // A library named by the caller is the only one tried; the system folders are searched only
    // when no name was given.
    file_ = library.empty() ? usb_detail::beside_program() : library;
    void* module = file_.empty() ? nullptr : platform::dlopen(file_.c_str());
    if (!module && library.empty()) {
        platform::dlerror();
        file_ = usb_detail::system_fallback();
        module = platform::dlopen(file_.c_str());
    }
    if (!module) {
        const char* why = platform::dlerror();
        throw std::runtime_error(std::string("RX-888 USB library: ") + (why ? why : file_));
    }
    library_ = new Library(module);
    try {
        const Library& l = *library_;
        bind(l, init, "libusb_init", true);
        bind(l, exit, "libusb_exit", true);
        bind(l, get_device_list, "libusb_get_device_list", true);
        bind(l, free_device_list, "libusb_free_device_list", true);
        bind(l, get_device_descriptor, "libusb_get_device_descriptor", true);
        bind(l, get_bus_number, "libusb_get_bus_number", true);
        bind(l, get_port_numbers, "libusb_get_port_numbers", true);
        bind(l, get_device_speed, "libusb_get_device_speed", true);
        bind(l, open, "libusb_open", true);
        bind(l, close, "libusb_close", true);
        bind(l, get_string_descriptor_ascii, "libusb_get_string_descriptor_ascii", true);
        bind(l, claim_interface, "libusb_claim_interface", true);
        bind(l, release_interface, "libusb_release_interface", true);
        bind(l, control_transfer, "libusb_control_transfer", true);
        bind(l, alloc_transfer, "libusb_alloc_transfer", true);
        bind(l, free_transfer, "libusb_free_transfer", true);
        bind(l, submit_transfer, "libusb_submit_transfer", true);
        bind(l, cancel_transfer, "libusb_cancel_transfer", true);
        // Bound with false because some libusb builds lack it, as with the other optional
        // functions below.
        bind(l, reset_device, "libusb_reset_device", false);
        bind(l, handle_events_timeout_completed, "libusb_handle_events_timeout_completed", true);
        bind(l, error_name_fn, "libusb_error_name", true);
        bind(l, set_option, "libusb_set_option", false);
        bind(l, init_context, "libusb_init_context", false);
        bind(l, set_log_cb, "libusb_set_log_cb", false);
        bind(l, get_device_address, "libusb_get_device_address", false);
        bind(l, get_version, "libusb_get_version", false);

        if (set_log_cb) {
            std::lock_guard lock(callback_lock);
            // Only the first user of a library installs the callback. This happens before the
            // context is created so that messages from initialization are caught too.
            if (callback_users()[reinterpret_cast<void*>(set_log_cb)]++ == 0)
                set_log_cb(nullptr, &Usb::library_message, LIBUSB_LOG_CB_GLOBAL);
        }
        const std::string debug = env("MORLITH_USB_DEBUG");
        // Unset, empty or starting with "0" gives level 3; any other value gives 4, which is
        // libusb's debug level.
        log_level = !debug.empty() && debug[0] != '0' ? 4 : 3;
        int rc;
        // Passing the level as an init option makes it apply during initialization. A library
        // without init_context can have it set only afterwards.
        if (init_context) {
            UsbInitOption option{};
            option.option = LIBUSB_OPTION_LOG_LEVEL;
            option.value.ival = log_level;
            rc = init_context(&context, &option, 1);
        } else {
            rc = init(&context);
            if (rc >= 0 && set_option) set_option(context, LIBUSB_OPTION_LOG_LEVEL, log_level);
        }
        if (rc < 0) context = nullptr;
        check(rc, "initialize libusb");
        std::string requested = env("MORLITH_USB_BACKEND");
        for (char& c : requested) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // An unrecognized name matches nothing and leaves requested_driver as it was.
        for (auto [name, driver] : {std::pair{"cyusb3", Driver::cyusb3}, std::pair{"winusb", Driver::winusb},
                                    std::pair{"libusb", Driver::libusb}})
            if (requested == name) requested_driver = driver;
        if (requested_driver == Driver::winusb) backend = "libusb (MORLITH_USB_BACKEND=winusb)";
        std::string version = "unknown";
        if (get_version)
            if (const libusb_version* v = get_version())
                version = std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->micro);
        platform::usb_log::write("libusb " + version + " initialized; backend " + backend);
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the callback count and the
        // library are given back here.
        if (set_log_cb) {
            std::lock_guard lock(callback_lock);
            auto& users = callback_users()[reinterpret_cast<void*>(set_log_cb)];
            if (users > 0 && --users == 0) set_log_cb(nullptr, nullptr, LIBUSB_LOG_CB_GLOBAL);
        }
        delete library_;
        library_ = nullptr;
        throw;
    }
}

Usb::~Usb() {
    // The context goes first, while the log callback is still installed and the library still
    // loaded. The library object goes last because exit and set_log_cb were looked up in it.
    if (context) exit(context);
    if (set_log_cb) {
        std::lock_guard lock(callback_lock);
        auto& users = callback_users()[reinterpret_cast<void*>(set_log_cb)];
        if (users > 0 && --users == 0) set_log_cb(nullptr, nullptr, LIBUSB_LOG_CB_GLOBAL);
    }
    delete library_;
}

std::string Usb::error_name(int code) const {
    const char* name = error_name_fn ? error_name_fn(code) : nullptr;
    return name ? name : "LIBUSB_ERROR_OTHER";
}

// Zero and positive results count as success, since several libusb calls return a length or a
// count.
void Usb::check(int result, const char* what) const {
    if (result >= 0) return;
    throw std::runtime_error(std::string("RX-888 ") + what + ": " + error_name(result));
}

// Builds a name from the bus and the chain of ports: bus 2, ports 1 and 4 give "usb-2-1-4". It
// stays the same when the unit is replugged into the same socket.
std::string Usb::path(libusb_device* device) const {
    uint8_t ports[8];
    int n = get_port_numbers(device, ports, 8);
    std::string text = "usb-" + std::to_string(get_bus_number(device));
    if (n > 0) {
        for (int i = 0; i < n; ++i) text.append("-").append(std::to_string(ports[i]));
        return text;
    }
    // Without port numbers the device address has to do, as in "usb-2-a5"; it is assigned at
    // enumeration and can change on a replug.
    if (!get_device_address) throw std::runtime_error("RX-888 requires a stable USB port path or serial");
    return text + "-a" + std::to_string(get_device_address(device));
}

std::string Usb::describe(libusb_device* device) const {
    libusb_device_descriptor d{};
    char ids[16];
    if (get_device_descriptor(device, &d) >= 0) std::snprintf(ids, sizeof ids, "%04x:%04x", d.idVendor, d.idProduct);
    else std::snprintf(ids, sizeof ids, "????:????");
    std::string text = ids;
    // path() can throw, but a description should still come out, so the bus number alone is used
    // then.
    try {
        text += " at " + path(device);
    } catch (const std::exception&) {
        text += " at bus " + std::to_string(get_bus_number(device));
    }
    static const char* const speeds[] = {"unknown speed",      "low speed (USB 1)",   "full speed (USB 1)",
                                         "high speed (USB 2)", "SuperSpeed (USB 3)", "SuperSpeed+ (USB 3)"};
    int speed = get_device_speed(device);
    // Speeds outside the table, including negative error codes, read as "unknown speed".
    return text + ", " + (speed >= 1 && speed <= 5 ? speeds[speed] : speeds[0]);
}

void Usb::library_message(libusb_context*, enum libusb_log_level level, const char* text) {
    if (!text) return;
    std::string line = text;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\n')) line.pop_back();
    // Debug lines appear only when asked for, so they skip both the device filter and the repeat
    // limit.
    if (level == LIBUSB_LOG_LEVEL_DEBUG) {
        platform::usb_log::post(line);
        return;
    }
    if ((level == LIBUSB_LOG_LEVEL_WARNING || level == LIBUSB_LOG_LEVEL_INFO) && !usb_detail::names_a_receiver(line))
        return;
    {
        // One table serves every Usb in the process, and messages may come from different threads,
        // hence the lock.
        static std::mutex lock;
        static std::map<std::string, int> seen;
        std::lock_guard guard(lock);
        auto it = seen.find(line);
        if (it != seen.end()) {
            // The first sighting stores 1, so an error passes three times and is held back from
            // the fourth, while other levels pass once. Once 1000 different lines are stored, new
            // ones are no longer remembered and pass each time.
            if (++it->second > (level == LIBUSB_LOG_LEVEL_ERROR ? 3 : 1)) return;
        } else if (seen.size() < 1000) {
            seen.emplace(line, 1);
        }
    }
    platform::usb_log::post(line);
}

// The interface is released before the close, while the handle is still valid. Clearing both
// members makes a second call do nothing.
void Handle::reset() {
    if (!handle) return;
    if (claimed) usb_->release_interface(handle, 0);
    usb_->close(handle);
    handle = nullptr;
    claimed = false;
}

DeviceList::DeviceList(const Usb& usb) : usb_(usb) {
    ssize_t n = usb.get_device_list(usb.context, &list_);
    // On failure n holds an error code, and check() throws before it could be converted to a huge
    // unsigned count.
    if (n < 0) list_ = nullptr;
    usb.check(static_cast<int>(n), "enumerate USB devices");
    count_ = static_cast<std::size_t>(n);
}

DeviceList::~DeviceList() {
    // The 1 also drops the list's reference on each device, so a libusb_device taken from it must
    // be opened or referenced before the list goes.
    if (list_) usb_.free_device_list(list_, 1);
}
