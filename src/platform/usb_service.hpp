#pragma once
// The USB service's machine-wide side on Linux: whether a service runs (a lock its
// process holds) or is installed (a systemd unit), the replug request folder with its
// client, the service's log, the binder lock, the request files as the service reads
// and answers them, and the device-arrival notices that wake it. What a device is and
// how it is bound or replugged is the engine's (src/engine/radio/usb).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace platform::usb_service {

// The products whose services `state` looks for, in this order.
inline constexpr const char* products[] = {"Morlith", "Vellix"};

// <PROGRAMDATA (absolute) or /var/lib>/Quandrel: the lock files of the services.
std::filesystem::path service_folder();
// service_folder()/usb-replug: where replug requests and their answers travel.
std::filesystem::path replug_folder();
// service_folder()/morlith-usb-firmware.lock: the machine-wide lock of RX-888 firmware loads.
std::filesystem::path firmware_lock();
// The group whose engines may take the firmware lock: plugdev, the group the RX-888 device
// rule gives its nodes, else the service's own group.
gid_t engine_group();
// Makes `file` a regular file of this account and `group`, mode 0660 (mending an existing
// one of this account); one line for the service's log.
std::string prepare_firmware_lock(const std::filesystem::path& file, gid_t group);
// The file a running service of `product` holds locked.
std::filesystem::path running_lock(const std::string& product);
// The systemd unit folder: the first folder of SYSTEMD_UNIT_PATH, else /etc/systemd/system.
std::filesystem::path unit_folder();
std::filesystem::path unit_file(const std::string& product);

// "running" when the service of any product runs, "stopped" when one is installed and
// none runs, "absent" otherwise.
std::string state();

// Asks the service to replug one device; true when it answered "OK". `message` gets the
// answer without its prefix, or the client's own failure text.
bool replug(const std::string& instance_id, double timeout_s, std::string& message);

// Writes (or removes) the product's systemd unit and starts (or stops) it when systemd
// runs this unit folder. 0 on success, 1 on failure; `message` gets one line with its
// newline.
int install(const std::string& product, const std::filesystem::path& log, std::string& message);
int remove(const std::string& product, std::string& message);

// Why a folder lets other users change what it holds ("" when it does not): it must be
// a real folder owned by this user or root, writable by nobody else unless sticky (and
// then only when `sticky_ok`).
std::string open_to_others(const std::filesystem::path& folder, bool sticky_ok = false);

// The service's log file: "<local time> <line>" lines, rotated to ".old" past 1 MiB.
// An empty path writes nothing.
class Log {
public:
    explicit Log(std::filesystem::path file = {}) : file_(std::move(file)) {}
    // Every non-empty line of `text`, all with one time stamp; never throws.
    void line(const std::string& text) const;
    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
};

// An exclusive flock on a lock file, held for the life of the object.
class FileLock {
public:
    // Waits up to `wait` for the lock (zero: one try). The file is created owner-only
    // and never opened through a link.
    FileLock(const std::filesystem::path& file, std::chrono::milliseconds wait);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return held_; }
    // Why the lock is not held ("" when it is).
    const std::string& error() const { return error_; }

private:
    int fd_ = -1;
    bool held_ = false;
    std::string error_;
};

// One request as the service reads it.
struct Request {
    std::string name;   // the file's name in the folder
    std::string line;   // its first line, trailing CRs and spaces removed
    bool plain = false; // a regular file with one link, read without following a link
    uid_t uid = 0;      // its owner, who gets the answer
    gid_t gid = 0;
};

// The request folder as the service keeps it.
class RequestFolder {
public:
    explicit RequestFolder(std::filesystem::path folder);
    ~RequestFolder();
    RequestFolder(const RequestFolder&) = delete;
    RequestFolder& operator=(const RequestFolder&) = delete;

    // Creates the folder (sticky, writable by all, listable by its owner only) or checks
    // the one there; starts watching it. Returns the log lines it gives; `usable()` says
    // whether requests can be served.
    std::string prepare();
    bool usable() const { return usable_; }
    // Readable when a file name in the folder changed; -1 without a watch.
    int fd() const { return watch_fd_; }
    // Reads the waiting notices; true when a request arrived.
    bool drain();

    // The requests waiting ("*.request"), in folder order.
    std::vector<Request> pending() const;
    // Writes the answer next to the request, created anew, owner-only, owned by the
    // request's owner. False when it could not be written.
    bool answer(const Request& request, const std::string& text) const;
    void remove(const Request& request) const;
    // Deletes every file (and link) last written more than 600 s ago.
    void clean_up() const;
    const std::filesystem::path& path() const { return folder_; }

private:
    std::filesystem::path folder_;
    int watch_fd_ = -1;
    bool usable_ = false;
};

// Device-arrival notices: the kernel's uevents (NETLINK_KOBJECT_UEVENT) for new USB
// devices; for a fixture tree (`devices_folder` not empty) new entries in that folder.
class Arrivals {
public:
    explicit Arrivals(const std::filesystem::path& devices_folder = {});
    ~Arrivals();
    Arrivals(const Arrivals&) = delete;
    Arrivals& operator=(const Arrivals&) = delete;
    int fd() const { return fd_; }
    const std::string& error() const { return error_; }
    // Reads what is waiting; true when a USB device was added.
    bool drain();

private:
    int fd_ = -1;
    bool netlink_ = false;
    std::string error_;
};

// The text of a file name for a log line: control characters become '?'.
std::string printable(const std::string& text);

}  // namespace platform::usb_service
