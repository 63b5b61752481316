#pragma once
// The service's side of replug requests: the answer to one request line, built by
// turning an RX-888's device off and on again (through its sysfs "authorized"
// attribute), and the serving of every request waiting in the folder.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "engine/radio/usb/usb_targets.hpp"

namespace platform::usb_service {
class Log;
class RequestFolder;
}  // namespace platform::usb_service

namespace usb_binder {

// The steps of a software replug. Each returns true when done, else sets `error`.
class DeviceManager {
public:
    virtual ~DeviceManager() = default;
    virtual bool locate(const Target& target, std::string& error) = 0;
    virtual bool has_parent(const Target& target) = 0;
    virtual bool disable(const Target& target, std::string& error) = 0;
    virtual bool enable(const Target& target, std::string& error) = 0;
    virtual bool remove(const Target& target, std::string& error) = 0;
    virtual bool reenumerate_parent(const Target& target, std::string& error) = 0;
    virtual void pause(int ms);
};

// The kernel's form under `root`: "authorized" 0 then 1 turns the device off and on,
// "remove" drops it, and the hub's port "disable" 1 then 0 makes the hub find it again.
class SysfsDeviceManager : public DeviceManager {
public:
    explicit SysfsDeviceManager(std::filesystem::path root) : root_(std::move(root)) {}
    bool locate(const Target& target, std::string& error) override;
    bool has_parent(const Target& target) override;
    bool disable(const Target& target, std::string& error) override;
    bool enable(const Target& target, std::string& error) override;
    bool remove(const Target& target, std::string& error) override;
    bool reenumerate_parent(const Target& target, std::string& error) override;

private:
    std::filesystem::path device(const Target& target) const;
    std::filesystem::path root_;
};

// The answer file's text for one request line ("OK ..." or "FAILED ..."). The line is
// never repeated in the answer.
std::string answer_request(const std::string& line, DeviceManager& manager);

// How many requests each account may have served in a minute; the rest are answered
// "FAILED" at once, and only the first of them is logged, so one account can neither
// keep the devices cycling nor flush the service's log.
struct ReplugLimit {
    int per_minute = 6;
    std::map<unsigned, std::pair<std::chrono::steady_clock::time_point, int>> accounts;  // window start, count
};

// Serves every waiting request once, logging each. Without `limit` the service's own is used.
void serve_requests(const platform::usb_service::RequestFolder& folder, DeviceManager& manager,
                    const platform::usb_service::Log& log, ReplugLimit* limit = nullptr);

}  // namespace usb_binder
