/*
 * Keeps a ring of bulk reads queued and passes their data on from one thread. `queue_all` must run
 * before `start`, which only launches the reader; the reader then waits on the slots in queue
 * order, delivers a full buffer and queues it again. On a fault the `recover` hook has to requeue
 * everything. Slots have no lock: they belong to the reader while it runs, and to `stop` after the
 * join.
 */
#include "engine/radio/cyusb3/cyusb3_stream.hpp"

#include <iostream>
#include <stdexcept>

#include "platform/thread.hpp"
#include "platform/usb_log.hpp"

namespace cyusb3 {

Stream::Stream(std::function<Device*()> device, Hooks hooks) : device_(std::move(device)), hooks_(std::move(hooks)) {
    slots_.resize(stream_reads);
    // The driver writes straight into these buffers, so they must not be resized or moved while
    // reads are queued.
    for (auto& slot : slots_) slot.buffer.assign(stream_read_bytes, 0);
}

Stream::~Stream() { stop(); }

void Stream::queue_all() {
    Device* device = device_();
    // Slot 0 goes first because the reader starts there. A refusal partway leaves the earlier
    // slots queued until `cancel_all`.
    for (auto& slot : slots_) {
        if (!device || !device->begin_read(slot.read, stream_endpoint, slot.buffer.data(), stream_read_bytes))
            throw std::runtime_error("RX-888 (CyUSB3): the driver refused a read: " +
                                     (device ? device->error() : std::string("no unit is open")));
    }
}

void Stream::cancel_all() {
    Device* device = device_();
    if (device) device->abort_pipe(stream_endpoint);
    for (auto& slot : slots_)
        if (device) device->cancel(slot.read);
        else slot.read.pending.reset();
}

void Stream::start() {
    if (!stopped_.exchange(false)) throw std::runtime_error("RX-888 is already streaming");
    transfers_ = 0;
    thread_ = std::thread([this] { reader(); });
}

void Stream::stop() {
    stopped_ = true;
    // Can take about a second, the reader's wait limit. A hook must not call this, as the reader
    // would join itself.
    if (thread_.joinable()) thread_.join();
    cancel_all();
}

void Stream::reader() {
    platform::name_this_thread("rx888-usb");
    platform::usb_log::never_wait() = true;
    std::size_t at = 0;
    while (!stopped_) {
        Device* device = device_();
        Slot& slot = slots_[at];
        std::uint32_t bytes = 0;
        const int result = device ? device->finish_read(slot.read, 1000, bytes) : 2;
        // Checked again after the wait, so that a requested stop is not treated as a stream fault.
        if (stopped_) break;
        if (result == 0 && bytes == stream_read_bytes) {
            try {
                hooks_.deliver(slot.buffer.data(), bytes);
            } catch (...) {
                hooks_.failed("RX-888 USB callback failed");
                stopped_ = true;
                break;
            }
            ++transfers_;
            // Queued again only after `deliver` returns, since the driver may overwrite the buffer
            // from here on. The slot joins the end of the queue, which makes the next slot the
            // oldest read.
            if (!device->begin_read(slot.read, stream_endpoint, slot.buffer.data(), stream_read_bytes)) {
                hooks_.failed("RX-888 USB resubmission failed");
                stopped_ = true;
                break;
            }
            at = (at + 1) % slots_.size();
            continue;
        }
        const std::string reason =
            result == 1   ? "RX-888 stopped sending samples (USB transfer timed out); loss length unknown"
            : result == 2 ? "RX-888 USB transfer error (bus or link fault); loss length unknown"
                          : "RX-888 short USB transfer; sample continuity unknown";
        std::cerr << "RX-888 stream fault (CyUSB3): " << reason << " after " << transfers_.load() << " transfers ("
                  << (device ? device->error() : std::string()) << ")" << std::endl;
        if (hooks_.recover(reason)) {
            at = 0;
            continue;
        }
        // If `stop` came in during the recovery, the flag is already set and no failure is
        // reported.
        if (!stopped_.exchange(true)) hooks_.failed(reason);
        break;
    }
    if (device_()) cancel_all();
}

}  // namespace cyusb3
