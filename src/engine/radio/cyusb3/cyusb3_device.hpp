#pragma once
// Access to an RX-888 through the vendor's CyUSB3 driver. Every operation is one
// driver request with a time limit, so no call can hang; apart from opening a unit,
// nothing throws: failures are results, and the reason stays as the device's last
// error text. The driver itself sits behind `Driver`; this system has none on Linux
// (it lists no unit), and the tests drive the route through a stand-in.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cyusb3 {

// The driver's request codes.
inline constexpr std::uint32_t control_request = 0x220020;
inline constexpr std::uint32_t data_request = 0x22004B;
inline constexpr std::uint32_t speed_request = 0x22004C;
inline constexpr std::uint32_t transfer_size_request = 0x220038;
inline constexpr std::uint32_t abort_request = 0x220044;
inline constexpr std::uint32_t reset_request = 0x22002C;

// The 38-byte record of control and data transfers (little-endian, packed).
inline constexpr std::size_t record_size = 38;
namespace field {
inline constexpr std::size_t request_type = 0, request = 1, value = 2, index = 4, length = 6, seconds = 8, endpoint = 13,
                             driver_status = 14, usb_status = 18, buffer_offset = 30, buffer_length = 34;
}

// One request the driver has taken.
class Pending {
public:
    virtual ~Pending() = default;
    // Waits up to `ms`; true once the request has finished.
    virtual bool wait(int ms) = 0;
    // Asks the driver to give the request back and returns once it has.
    virtual void cancel() = 0;
    // Of a finished request: true with the bytes moved, else false with the error number.
    virtual bool result(std::uint32_t& bytes, int& error) = 0;
};

class Driver {
public:
    virtual ~Driver() = default;
    struct Interface {
        std::string path;
        std::string instance_id;  // empty when it could not be read
    };
    // Every present interface the driver presents, in the system's order.
    virtual std::vector<Interface> interfaces() = 0;
    // A handle of the unit opened exclusively, or -1 with an errno value.
    virtual int open(const std::string& path, int& error) = 0;
    virtual void close(int handle) = 0;
    // Starts one request. `in` may be written back by the driver (the record's status
    // fields); both buffers stay in use until the request has finished or been
    // cancelled. Null with an errno value when the driver refuses it at once.
    virtual std::unique_ptr<Pending> request(int handle, std::uint32_t code, void* in, std::size_t in_size, void* out,
                                             std::size_t out_size, int& error) = 0;
};

// The driver of this system: none on Linux, so nothing is listed and nothing opens.
Driver& system_driver();

// One interface the driver presents.
struct Found {
    std::string path;
    std::string instance_id;
    std::uint16_t vid = 0, pid = 0;  // from the instance id; 0 when unreadable
};
Found found_of(const Driver::Interface& interface);
std::vector<Found> list(Driver& driver = system_driver());

// Where the claims of units lie: lock files that every user can take, so a second
// engine (of any user) sees a unit as taken before it touches it.
std::filesystem::path claim_folder();

class Device {
public:
    // Opens the unit; throws "in use by another program (...)", "access denied (...)" or
    // "could not be opened (...)".
    explicit Device(const std::string& path, Driver& driver = system_driver(),
                    const std::filesystem::path& claims = claim_folder());
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // One overlapped read slot, reused read after read; its buffer is the caller's.
    struct Read {
        std::unique_ptr<Pending> pending;
        std::uint8_t transfer[record_size] = {};
        bool is_pending() const { return pending != nullptr; }
    };

    // One request with a time limit; `bytes` is set to 0 first.
    bool ioctl(std::uint32_t code, void* in, std::size_t in_size, void* out, std::size_t out_size, std::uint32_t& bytes,
               int wait_ms);
    std::uint32_t speed();
    bool set_transfer_size(std::uint8_t endpoint, std::uint32_t size);
    bool abort_pipe(std::uint8_t endpoint);
    bool reset_pipe(std::uint8_t endpoint);
    // Bytes moved in the data stage, or -1.
    int control(std::uint8_t request_type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                std::uint8_t* data, std::uint16_t length, int timeout_ms);
    // The string descriptor in English, "" when it cannot be read.
    std::string string_descriptor(std::uint8_t index, int timeout_ms);
    bool begin_read(Read& read, std::uint8_t endpoint, std::uint8_t* buffer, std::uint32_t length);
    // 0 finished (bytes set), 1 still running after the wait, 2 failed.
    int finish_read(Read& read, int wait_ms, std::uint32_t& bytes);
    void cancel(Read& read);
    std::string error() const;

private:
    void fail(const std::string& text);
    Driver& driver_;
    int handle_ = -1;
    int claim_ = -1;
    mutable std::mutex lock_;
    std::string last_error_;
};

// "driver status 0x%08lx, USB status 0x%08lx" of a returned record.
std::string status_error(const std::uint8_t* record);

}  // namespace cyusb3
