/*
 * Talks to one USB unit by starting requests on a `Driver` and waiting for them. A `Device` first
 * takes a lock file as its claim and then opens the handle; it gives them up in the reverse order.
 * Control transfers, the speed query and the pipe commands all pass through `ioctl`, which starts,
 * waits and cancels in one call, while bulk reads split these steps between `begin_read` and
 * `finish_read` so that several can be queued at once. After construction, failures leave their
 * text in `last_error_` under a mutex; a later success does not clear it.
 */
#include "engine/radio/cyusb3/cyusb3_device.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/system.hpp"

namespace cyusb3 {

namespace {

using platform::os::error_text;

// Refuses each open and request with ENODEV, so callers follow their ordinary failure path and
// need no platform check.
class NoDriver : public Driver {
public:
    std::vector<Interface> interfaces() override { return {}; }
    int open(const std::string&, int& error) override {
        error = ENODEV;
        return -1;
    }
    void close(int) override {}
    std::unique_ptr<Pending> request(int, std::uint32_t, void*, std::size_t, void*, std::size_t, int& error) override {
        error = ENODEV;
        return nullptr;
    }
};

// Written byte by byte, low byte first, because record fields are unaligned (offset 30, for
// example) and the host's byte order must not matter.
void put16(std::uint8_t* at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get32(const std::uint8_t* at) {
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 | std::uint32_t{at[3]} << 24;
}

// A request can finish without an error number and still carry a failed transfer, so this is
// checked after `result` has succeeded.
bool statuses_clear(const std::uint8_t* record) {
    return get32(record + field::driver_status) == 0 && get32(record + field::usb_status) == 0;
}

// Hexadecimal digits from the start of a four-character field; false when none.
bool hex_field(const std::string& text, std::size_t at, std::uint16_t& value) {
    // The text must already be upper case, since 'a' - 'A' + 10 would give 42. Fewer than four
    // digits are accepted: "4B&" gives 0x4B. The string's terminating zero also ends the loop.
    unsigned v = 0;
    std::size_t n = 0;
    for (; n < 4 && std::isxdigit(static_cast<unsigned char>(text[at + n])); ++n) {
        char c = text[at + n];
        v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'A' + 10);
    }
    value = static_cast<std::uint16_t>(v);
    return n > 0;
}

}  // namespace

Driver& system_driver() {
    static NoDriver none;
    return none;
}

Found found_of(const Driver::Interface& interface) {
    Found f{interface.path, interface.instance_id, 0, 0};
    std::string up = interface.instance_id;
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // In "USB\VID_04B4&PID_00F1" the vendor digits start at 8, "&PID_" at 12 and the product
    // digits at 17, so a complete id has at least 21 characters. Other forms keep both ids at 0.
    if (up.rfind("USB\\VID_", 0) == 0 && up.size() > 20 && up.compare(12, 5, "&PID_") == 0) {
        if (hex_field(up, 8, f.vid)) {
            if (!hex_field(up, 17, f.pid)) f.pid = 0;
        } else {
            f.vid = 0;
        }
    }
    return f;
}

std::vector<Found> list(Driver& driver) {
    std::vector<Found> found;
    for (const auto& interface : driver.interfaces()) found.push_back(found_of(interface));
    return found;
}

std::filesystem::path claim_folder() {
    // The error_code overloads keep a failed lookup from throwing. Engines see each other's claims
    // only when they arrive at the same folder.
    std::error_code ec;
    return std::filesystem::is_directory("/run/lock", ec) ? std::filesystem::path("/run/lock")
                                                          : std::filesystem::temp_directory_path(ec);
}

std::string status_error(const std::uint8_t* record) {
    char text[64];
    std::snprintf(text, sizeof text, "driver status 0x%08lx, USB status 0x%08lx",
                  static_cast<unsigned long>(get32(record + field::driver_status)),
                  static_cast<unsigned long>(get32(record + field::usb_status)));
    return text;
}

Device::Device(const std::string& path, Driver& driver, const std::filesystem::path& claims) : driver_(driver) {
    std::string name = "morlith.cyusb3.";
    // Mapping everything but letters and digits to '_' keeps path separators out of the file name.
    // The cut at 250 plus ".lock" stays within the 255 bytes Linux file systems usually allow.
    for (unsigned char c : path) name += std::isalnum(c) ? static_cast<char>(std::tolower(c)) : '_';
    name = name.substr(0, 250) + ".lock";
    const std::filesystem::path file = claims / name;
    // Readable by all, so that every user's engine can test and take the same claim.
    claim_ = ::open(file.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
    // Only a permission error is final. After other failures, such as a missing folder, `claim_`
    // stays -1 and the unit is opened without a claim, leaving the driver's exclusive open to
    // detect another user.
    if (claim_ < 0 && (errno == EACCES || errno == EPERM))
        throw std::runtime_error("access denied (the claim " + file.string() + " cannot be opened: " +
                                 error_text(errno) + ")");
    // The umask can narrow the mode given to open, so it is set again here.
    if (claim_ >= 0) {
        ::fchmod(claim_, 0644);
        // The lock belongs to this open descriptor, so a second `Device` in the same process is
        // refused too. The kernel drops it when the process ends; a leftover file therefore blocks
        // nobody.
        if (::flock(claim_, LOCK_EX | LOCK_NB) != 0) {
            ::close(claim_);
            throw std::runtime_error("in use by another program (Morlith has it open)");
        }
    }
    int error = 0;
    handle_ = driver_.open(path, error);
    if (handle_ < 0) {
        // A throwing constructor runs no destructor, so the claim has to be closed here or the
        // unit would stay taken until the process exits.
        if (claim_ >= 0) ::close(claim_);
        if (error == EBUSY) throw std::runtime_error("in use by another program (" + error_text(error) + ")");
        if (error == EACCES || error == EPERM) throw std::runtime_error("access denied (" + error_text(error) + ")");
        throw std::runtime_error("could not be opened (" + error_text(error) + ")");
    }
}

Device::~Device() {
    // The handle goes first, so whoever gets the claim next finds the unit already closed.
    if (handle_ >= 0) driver_.close(handle_);
    if (claim_ >= 0) ::close(claim_);
}

void Device::fail(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    last_error_ = text;
}

std::string Device::error() const {
    std::lock_guard<std::mutex> guard(lock_);
    return last_error_;
}

bool Device::ioctl(std::uint32_t code, void* in, std::size_t in_size, void* out, std::size_t out_size,
                   std::uint32_t& bytes, int wait_ms) {
    bytes = 0;
    int error = 0;
    auto pending = driver_.request(handle_, code, in, in_size, out, out_size, error);
    if (!pending) {
        fail(error_text(error));
        return false;
    }
    // The buffers belong to the caller and are often on its stack. `cancel` returns only once the
    // driver has given them back, so it must come before the return.
    if (!pending->wait(wait_ms)) {
        pending->cancel();
        fail("timed out");
        return false;
    }
    if (pending->result(bytes, error)) return true;
    fail(error_text(error));
    return false;
}

std::uint32_t Device::speed() {
    std::uint8_t value[4] = {};
    std::uint32_t bytes = 0;
    return ioctl(speed_request, value, sizeof value, value, sizeof value, bytes, 1000) ? get32(value) : 0;
}

bool Device::set_transfer_size(std::uint8_t endpoint, std::uint32_t size) {
    // Five packed bytes: the endpoint, then the size. Endpoint 0x81 with 262144 becomes 81 00 00
    // 04 00.
    std::uint8_t block[5] = {endpoint};
    put32(block + 1, size);
    std::uint32_t bytes = 0;
    return ioctl(transfer_size_request, block, sizeof block, block, sizeof block, bytes, 1000);
}

bool Device::abort_pipe(std::uint8_t endpoint) {
    std::uint32_t bytes = 0;
    return ioctl(abort_request, &endpoint, 1, nullptr, 0, bytes, 1000);
}

bool Device::reset_pipe(std::uint8_t endpoint) {
    std::uint32_t bytes = 0;
    return ioctl(reset_request, &endpoint, 1, nullptr, 0, bytes, 1000);
}

int Device::control(std::uint8_t request_type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                    std::uint8_t* data, std::uint16_t length, int timeout_ms) {
    // Record and data stage share one buffer, with the data directly behind the 38 bytes that
    // `buffer_offset` names.
    std::vector<std::uint8_t> buffer(record_size + length, 0);
    std::uint8_t* record = buffer.data();
    // The driver's limit is in whole seconds, rounded up and at least 1. The wait below is one
    // second longer, so the driver can report its own time-out first: 1500 ms gives 2 seconds and
    // a wait of 3000 ms.
    const std::uint32_t seconds = timeout_ms > 1000 ? static_cast<std::uint32_t>((timeout_ms + 999) / 1000) : 1;
    record[field::request_type] = request_type;
    record[field::request] = request;
    put16(record + field::value, value);
    put16(record + field::index, index);
    put16(record + field::length, length);
    put32(record + field::seconds, seconds);
    record[field::endpoint] = 0;
    put32(record + field::buffer_offset, record_size);
    put32(record + field::buffer_length, length);
    // Bit 7 of the request type means device to host.
    const bool in = (request_type & 0x80) != 0;
    if (!in && length > 0 && data) std::memcpy(record + record_size, data, length);
    std::uint32_t bytes = 0;
    if (!ioctl(control_request, buffer.data(), buffer.size(), buffer.data(), buffer.size(), bytes,
               static_cast<int>((seconds + 1) * 1000)))
        return -1;
    if (!statuses_clear(record)) {
        fail(status_error(record));
        return -1;
    }
    // The count includes the record, so 42 bytes are 4 of data; the comparison keeps a shorter
    // count from wrapping around. For an outgoing transfer, a count that covers no data is taken
    // as the full length.
    const std::uint32_t moved = bytes > record_size ? bytes - record_size : 0;
    std::uint32_t n = std::min<std::uint32_t>(moved, length);
    if (!in && bytes <= record_size) n = length;
    if (in && n > 0 && data) std::memcpy(data, record + record_size, n);
    return static_cast<int>(n);
}

std::string Device::string_descriptor(std::uint8_t index, int timeout_ms) {
    // Index 0 means "no string" in a device descriptor, and requesting it would return the
    // language list.
    if (index == 0) return "";
    std::uint8_t buffer[256] = {};
    int got = control(0x80, 6, static_cast<std::uint16_t>(0x0300 | index), 0x0409, buffer, 255, timeout_ms);
    if (got <= 3 || buffer[1] != 3) return "";
    // Neither the bytes received nor the length the descriptor states is relied on alone; the
    // smaller one bounds the loop.
    const int length = std::min<int>(got, buffer[0]);
    if (length < 4) return "";
    std::string text;
    // The text is UTF-16, low byte first. Units above 0xFF become '?', so 04 03 41 00 reads as
    // "A".
    for (int at = 2; at + 1 < length; at += 2) text += buffer[at + 1] == 0 ? static_cast<char>(buffer[at]) : '?';
    return text;
}

bool Device::begin_read(Read& read, std::uint8_t endpoint, std::uint8_t* buffer, std::uint32_t length) {
    // The slot must not be pending, as the driver may still write to this record. Clearing it
    // keeps an old status from failing the next read. Slot and buffer must then stay in place
    // until the read is finished or cancelled.
    std::memset(read.transfer, 0, sizeof read.transfer);
    read.transfer[field::endpoint] = endpoint;
    int error = 0;
    read.pending = driver_.request(handle_, data_request, read.transfer, record_size, buffer, length, error);
    if (read.pending) return true;
    fail(error_text(error));
    return false;
}

int Device::finish_read(Read& read, int wait_ms, std::uint32_t& bytes) {
    if (!read.pending) {
        fail("no read queued");
        return 2;
    }
    // The read stays queued after a result of 1, so the caller can wait again or cancel it.
    if (!read.pending->wait(wait_ms)) return 1;
    int error = 0;
    std::uint32_t moved = 0;
    const bool ok = read.pending->result(moved, error);
    // Released before the checks, so the slot can be reused after a failure as well as after a
    // success.
    read.pending.reset();
    if (!ok) {
        fail(error_text(error));
        return 2;
    }
    if (!statuses_clear(read.transfer)) {
        fail(status_error(read.transfer));
        return 2;
    }
    bytes = moved;
    return 0;
}

void Device::cancel(Read& read) {
    if (!read.pending) return;
    // The driver must have returned the record and buffer before the request object is dropped.
    read.pending->cancel();
    read.pending.reset();
}

}  // namespace cyusb3
