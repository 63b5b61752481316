#pragma once
// Streaming on the CyUSB3 route: sixteen reads of 262144 bytes stay queued on the
// bulk-in endpoint so the driver never runs dry; the reader thread ("rx888-usb")
// collects them in the order they were queued, hands each full transfer on and queues
// the read again. A read that does not finish within a second, fails, or comes back
// short is a stream fault: the radio is asked to resume, and on success the reader
// starts again at the first slot.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/radio/cyusb3/cyusb3_device.hpp"

namespace cyusb3 {

inline constexpr int stream_reads = 16;
inline constexpr std::uint32_t stream_read_bytes = 262144;
inline constexpr std::uint8_t stream_endpoint = 0x81;

class Stream {
public:
    struct Hooks {
        // One full transfer, in stream order. An exception fails the stream with
        // "RX-888 USB callback failed".
        std::function<void(const std::uint8_t* data, std::uint32_t bytes)> deliver;
        // Resume after a fault (the reason is given); true when the reads are queued
        // again (through `queue_all`) and the unit streams.
        std::function<bool(const std::string& reason)> recover;
        // The stream has ended for good with this text.
        std::function<void(const std::string& text)> failed;
    };

    // `device` gives the unit open now (it may change while the radio reopens it).
    Stream(std::function<Device*()> device, Hooks hooks);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Makes the slots and queues every read; throws "RX-888 (CyUSB3): the driver
    // refused a read: " and the driver's error.
    void queue_all();
    // Aborts the endpoint and takes every read back (only while the reader is not
    // collecting them: from the reader itself, through `recover`, or after `stop`).
    void cancel_all();
    void start();
    void stop();
    std::uint64_t transfers() const { return transfers_.load(); }

private:
    struct Slot {
        Device::Read read;
        std::vector<std::uint8_t> buffer;
    };
    void reader();
    std::function<Device*()> device_;
    Hooks hooks_;
    std::vector<Slot> slots_;
    std::atomic<bool> stopped_{true};
    std::atomic<std::uint64_t> transfers_{0};
    std::thread thread_;
};

}  // namespace cyusb3
