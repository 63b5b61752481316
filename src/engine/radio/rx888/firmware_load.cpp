#include "engine/radio/rx888/firmware_load.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "engine/radio/rx888/fx3_image.hpp"
#include "engine/radio/rx888/rx888_problem.hpp"
#include "engine/radio/rx888/usb_census.hpp"
#include "engine/radio/usb/usb_targets.hpp"
#include "platform/system.hpp"
#include "platform/text.hpp"
#include "platform/usb_log.hpp"
#include "platform/usb_service.hpp"

namespace firmware_load_detail {
Timing& timing() {
    static Timing t;
    return t;
}
}  // namespace firmware_load_detail

namespace {

using Clock = std::chrono::steady_clock;
using firmware_load_detail::timing;

void log(const std::string& line) { platform::usb_log::write(line); }

using platform::fixed;

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string serial_of(Usb& usb, libusb_device_handle* h, libusb_device* device) {
    libusb_device_descriptor d{};
    if (usb.get_device_descriptor(device, &d) < 0 || d.iSerialNumber == 0) return {};
    unsigned char text[256] = {};
    int n = usb.get_string_descriptor_ascii(h, d.iSerialNumber, text, 255);
    return n > 0 ? std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(n)) : std::string();
}

std::string counts(const BusSnapshot& s) {
    return std::to_string(s.devices) + " USB devices; RX-888 application " + std::to_string(s.applications) +
           ", bootloader " + std::to_string(s.bootloader_paths.size());
}

std::string usb_reset(Usb& usb, const std::string& path) {
    DeviceList list(usb);
    libusb_device* unit = nullptr;
    for (std::size_t i = 0; i < list.size() && !unit; ++i) {
        libusb_device_descriptor d{};
        if (usb.get_device_descriptor(list[i], &d) < 0 || d.idVendor != 0x04B4 || d.idProduct != 0x00F3) continue;
        std::string p;
        try {
            p = usb.path(list[i]);
        } catch (const std::exception&) {
        }
        if (path.empty() || p == path) unit = list[i];
    }
    if (!unit) return "no unit in its start-up state" + (path.empty() ? std::string() : " on " + path);
    if (!usb.reset_device) return "this libusb has no libusb_reset_device";
    Handle h(usb);
    int rc = usb.open(unit, &h.handle);
    if (rc < 0) {
        h.handle = nullptr;
        return "open for reset: " + usb.error_name(rc);
    }
    rc = usb.reset_device(h.handle);
    if (rc >= 0) return "reset OK";
    if (rc == LIBUSB_ERROR_NOT_FOUND) return "reset: the unit re-enumerated";
    return "reset: " + usb.error_name(rc);
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
    for (const auto& x : list)
        if (x == s) return true;
    return false;
}

}  // namespace

BusSnapshot census(Usb& usb) {
    DeviceList list(usb);
    BusSnapshot s;
    s.devices = static_cast<std::int64_t>(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        s.descriptions.insert(usb.describe(list[i]));
        libusb_device_descriptor d{};
        if (usb.get_device_descriptor(list[i], &d) < 0 || d.idVendor != 0x04B4) continue;
        if (d.idProduct == 0x00F1) ++s.applications;
        if (d.idProduct == 0x00F3) {
            try {
                s.bootloader_paths.push_back(usb.path(list[i]));
            } catch (const std::exception&) {
                s.bootloader_paths.push_back("?");
            }
        }
    }
    return s;
}

void upload_fx3_firmware(Usb& usb, libusb_device_handle* handle, const std::string& path) {
    upload_fx3_image(
        path,
        [&](unsigned address, unsigned char* data, unsigned short length, unsigned timeout) {
            return usb.control_transfer(handle, 0x40, 0xA0, static_cast<uint16_t>(address & 0xFFFF),
                                        static_cast<uint16_t>(address >> 16), data, length, timeout);
        },
        [&](int code) { return usb.error_name(code); });
}

bool load_one(Usb& usb, const std::string& firmware, const std::string& wanted, std::string& path,
              unsigned long long& application_count) {
    DeviceList list(usb);
    application_count = 0;
    libusb_device* chosen = nullptr;
    for (std::size_t i = 0; i < list.size(); ++i) {
        libusb_device_descriptor d{};
        if (usb.get_device_descriptor(list[i], &d) < 0 || d.idVendor != 0x04B4) continue;
        if (d.idProduct == 0x00F1) ++application_count;
        if (d.idProduct != 0x00F3 || chosen) continue;
        std::string p;
        try {
            p = usb.path(list[i]);
        } catch (const std::exception&) {
        }
        bool match = wanted.empty() || p == wanted;
        if (!match && wanted.rfind("usb-", 0) != 0) {
            // --serial may name the unit by its serial string.
            Handle h(usb);
            if (usb.open(list[i], &h.handle) >= 0) match = serial_of(usb, h.handle, list[i]) == wanted;
            else h.handle = nullptr;
        }
        if (match) {
            chosen = list[i];
            path = p;
        }
    }
    if (!chosen) return false;
    log("RX-888 in its start-up state: " + usb.describe(chosen) + "; loading firmware");
    Handle h(usb);
    int rc = usb.open(chosen, &h.handle);
    if (rc < 0) {
        h.handle = nullptr;
        log("open bootloader: " + usb.error_name(rc) + " (" + usb.backend + ")");
        throw open_problem(usb, rc, true);
    }
    rc = usb.claim_interface(h.handle, 0);
    h.claimed = rc >= 0;
    log("open bootloader: OK; claim interface 0: " + (rc >= 0 ? std::string("OK") : usb.error_name(rc)));
    std::cerr << "RX-888: loading its firmware (each time it is plugged in)" << std::endl;
    upload_fx3_firmware(usb, h.handle, firmware);
    return true;
}

bool load_firmware(Usb& usb, const std::string& firmware, const Deadline& deadline, const std::string& serial,
                   const std::function<bool()>& stopping) {
    const firmware_load_detail::Timing& t_ = timing();
    auto stop = [&] { return stopping && stopping(); };
    // Nothing in the boot loader: no lock, no image read.
    {
        BusSnapshot first = census(usb);
        if (first.bootloader_paths.empty()) return false;
    }
    UsbMachineLock lock(60, stopping);
    if (!lock.held() && !stop())
        throw Rx888Problem("Another RX-888 start holds the machine's USB firmware lock (" + lock.holder() +
                               "); try again when it has finished",
                           "busy");
    if (!lock.held()) return false;
    bool result = false;
    for (int unit = 0; unit < 8; ++unit) {
        if (stop()) return result;
        if (deadline.real() && deadline.seconds_left() < 6) {
            BusSnapshot s = census(usb);
            if (s.bootloader_paths.empty()) return result;
            log("discovery deadline: " + std::to_string(s.bootloader_paths.size()) +
                " RX-888 still in its start-up state, " + fixed(std::max(0.0, deadline.seconds_left()), 1) +
                " s left; not loading it now");
            throw slow_problem();
        }
        std::string path;
        unsigned long long baseline = 0;
        if (!load_one(usb, firmware, serial, path, baseline)) return result;
        const auto start = Clock::now();
        BusSnapshot previous = census(usb);
        int stage = 0;
        bool gone = false;
        double replug_end = 0;
        std::string reason;
        for (int poll = 1;; ++poll) {
            if (stop()) return result;
            sleep_s(t_.poll);
            BusSnapshot now = census(usb);
            double t = since(start);
            bool present = contains(now.bootloader_paths, path);
            if (!present) gone = true;
            for (const auto& d : now.descriptions)
                if (!previous.descriptions.count(d))
                    log("poll " + std::to_string(poll) + " (" + fixed(t, 2) + " s): appeared " + d);
            for (const auto& d : previous.descriptions)
                if (!now.descriptions.count(d)) log("poll " + std::to_string(poll) + " (" + fixed(t, 2) + " s): gone " + d);
            if (poll % 8 == 0) log("poll " + std::to_string(poll) + " (" + fixed(t, 1) + " s): " + counts(now));
            previous = now;
            if (now.applications > baseline) {
                log("RX-888 came back as the application device after " + fixed(t, 2) + " s");
                result = true;
                break;
            }
            auto reload = [&] {
                std::string p;
                unsigned long long ignored = 0;
                if (load_one(usb, firmware, path, p, ignored)) previous = census(usb);
            };
            if (present && !gone) {
                if (stage == 0 && t >= t_.reload) {
                    log("still in its start-up state on " + path + " after 5 s; loading the firmware once more");
                    reload();
                    stage = 1;
                    continue;
                }
                if (stage == 1 && t >= t_.reset) {
                    std::string r = usb_reset(usb, path);
                    log("still in its start-up state after 10 s; USB reset through libusb (" + usb.backend + "): " + r +
                        "; loading the firmware again");
                    sleep_s(t_.poll * 6);
                    reload();
                    stage = 2;
                    continue;
                }
                if (stage == 2 && t >= t_.replug) {
                    log("still in its start-up state after 15 s; asking the USB service for a software replug");
                    log("software replug: " + software_replug());
                    for (int i = 0; i < 40 && !stop(); ++i) {
                        sleep_s(t_.poll);
                        BusSnapshot s = census(usb);
                        if (s.applications > baseline) break;
                        if (!s.bootloader_paths.empty()) {
                            path = s.bootloader_paths.front();
                            log("back in its start-up state on " + path + " after the replug; loading the firmware");
                            reload();
                            break;
                        }
                    }
                    replug_end = since(start);
                    previous = census(usb);
                    stage = 3;
                    continue;
                }
            }
            if (t >= t_.give_up || (stage == 3 && !gone && t - replug_end >= t_.after_replug)) {
                reason = "RX-888 did not come back";
                break;
            }
            if (deadline.real() && deadline.seconds_left() <= 0) {
                reason = "RX-888 not back when discovery's time ran out";
                break;
            }
        }
        if (reason.empty()) continue;
        BusSnapshot s = census(usb);
        log(reason + ": " + counts(s));
        for (const auto& d : s.descriptions) log("  " + d);
        if (reason != "RX-888 did not come back") throw slow_problem();
        if (!s.bootloader_paths.empty())
            throw Rx888Problem("The RX-888 took its firmware but did not start it, even after a USB reset and a software "
                               "replug. Power it off and on: unplug the RX-888 (and its power lead, if it has one), "
                               "wait ten seconds, plug it back in and press Refresh receivers.",
                               "no-start");
        throw Rx888Problem("The RX-888 took its firmware but did not come back on USB. " + replug_usb3 +
                               " If it still does not appear, press Send diagnostics on the Logs tab.",
                           "no-return");
    }
    return result;
}

void settle(Usb& usb, double limit) {
    const auto start = Clock::now();
    for (;;) {
        int remembered = 0;
        {
            DeviceList list(usb);
            for (std::size_t i = 0; i < list.size(); ++i) {
                libusb_device_descriptor d{};
                if (usb.get_device_descriptor(list[i], &d) < 0 || d.idVendor != 0x04B4 || d.idProduct != 0x00F1)
                    continue;
                libusb_device_handle* h = nullptr;
                int rc = usb.open(list[i], &h);
                if (rc >= 0) usb.close(h);
                else if (rc != LIBUSB_ERROR_ACCESS && rc != LIBUSB_ERROR_BUSY) remembered = rc;
            }
        }
        double t = since(start);
        if (remembered == 0) {
            if (t > 0.3) log("application device opens after " + fixed(t, 2) + " s");
            return;
        }
        if (t >= limit) {
            log("application device still cannot be opened after " + fixed(t, 1) + " s: " + usb.error_name(remembered));
            return;
        }
        sleep_s(0.25);
    }
}

std::string software_replug() {
    std::string error;
    auto nodes = usb_census::rx888_nodes(&error);
    std::string summary;
    for (const auto& n : nodes) {
        if (n.pid != 0x00F3) continue;
        std::string message;
        // The service names devices "USB\VID_04B4&PID_00F3\<port path>".
        bool ok = platform::usb_service::replug(usb_binder::instance_id(n.vid, n.pid, n.instance_id), 15.0, message);
        if (!summary.empty()) summary += "; ";
        summary += n.instance_id + ": " + (ok ? "replugged, " : "not replugged: ") + message;
    }
    if (summary.empty()) {
        summary = "no RX-888 in its start-up state in the system's device list";
        if (!error.empty()) summary += " (" + error + ")";
    }
    return summary;
}

std::string UsbMachineLock::file() {
    const char* given = std::getenv("MORLITH_USB_LOCK");
    if (given && *given) return given;
    // The USB service's folder: only the service account can make files there, so no
    // other account can plant the lock or hold it against everyone; the service makes it
    // for the engines' group.
    return platform::usb_service::firmware_lock().string();
}

namespace {

// The lock file when no other account could hold it: a regular file of this account or of
// the service account (root), that others may neither read nor write. -1 otherwise.
int open_machine_lock(const std::string& name, std::string& why) {
    int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0 && errno == ENOENT) {
        // Made here only where this account may (the service account, or a test's folder);
        // the group of engines shares it.
        fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0660);
        if (fd >= 0) ::fchmod(fd, 0660);  // whatever the umask took away
        if (fd < 0 && errno == EEXIST)
            fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    }
    if (fd < 0) {
        why = std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) why = "it is not a regular file";
    else if (st.st_uid != ::geteuid() && st.st_uid != 0) why = "it belongs to another account";
    else if (st.st_mode & 006) why = "other accounts can open it";
    if (!why.empty()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// "process N (account)" from what the holder wrote into the lock file.
std::string lock_holder(int fd) {
    char text[128] = {};
    ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return "another process";
    std::string line(text, static_cast<std::size_t>(n));
    line = line.substr(0, line.find('\n'));
    std::size_t space = line.find(' ');
    if (space == std::string::npos) return "process " + line;
    return "process " + line.substr(0, space) + " (" + line.substr(space + 1) + ")";
}

}  // namespace

UsbMachineLock::UsbMachineLock(double limit, const std::function<bool()>& stopping) {
    const std::string name = file();
    std::string why;
    int fd = open_machine_lock(name, why);
    if (fd < 0) {
        platform::usb_log::write("firmware lock " + name + " cannot be used (" + why + "); loading without it");
        fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        return;
    }
    const auto start = Clock::now();
    bool told = false;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // Who holds it, for whoever waits next.
            const std::string me = std::to_string(::getpid()) + " " + platform::os::account_name(platform::os::own_account()) + "\n";
            if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, me.data(), me.size(), 0);
            fd_ = fd;
            return;
        }
        if (!told) {
            platform::usb_log::write("firmware lock: " + lock_holder(fd) + " is loading an RX-888; waiting");
            told = true;
        }
        if (since(start) >= limit || (stopping && stopping())) break;
        sleep_s(0.05);
    }
    holder_ = lock_holder(fd);
    ::close(fd);
}

UsbMachineLock::~UsbMachineLock() {
    if (fd_ >= 0) ::close(fd_);
}
