// Resuming the stream after a stall, a reset or a replug, within --rx888-recovery seconds.
#include <chrono>
#include <iostream>
#include <sstream>
#include <thread>

#include "engine/radio/rx888/firmware_load.hpp"
#include "engine/radio/rx888/rx888_radio.hpp"
#include "platform/usb_log.hpp"

namespace {
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string number(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
}
}  // namespace

// Returns false when the stream can't be brought back; exceptions don't leave it. A unit that
// still answers is only reprogrammed, while a silent one goes through reopen first. Transfers must
// have finished beforehand, because libusb can't submit one that is still in flight.
bool Rx888Radio::recover() {
    const double window = options_.rx888_recovery;
    if (!(window > 0)) return false;
    const auto start = Clock::now();
    const std::string reason = fault_reason_.load();
    try {
        std::cerr << reason << "; trying to resume" << std::endl;
        platform::usb_log::write("receiver: " + reason + "; trying to resume");
        bool answers;
        {
            std::lock_guard lock(control_lock_);
            answers = probe();
        }
        if (!answers && !reopen(window)) return false;
        {
            std::lock_guard lock(control_lock_);
            configure();
        }
        {
            std::lock_guard feed(feed_lock_);
            std::lock_guard raw(raw_lock_);
            // Marks what follows as a new generation with a gap before it, so samples from before
            // the fault are not joined to new ones.
            ++generation_;
            pending_discontinuity_ = true;
            loss_counted_ = false;
            lost_output_ = 0;
        }
        // Cleared before submit_all so the counts start with the first new transfer.
        raw_counter_ = missing_raw_ = good_transfers_ = 0;
        longest_gap_ms_ = 0;
        submit_all("resubmit ADC transfer");
        {
            // The command goes out last, when the transfers are already queued to take data.
            std::lock_guard lock(control_lock_);
            control_write(0xAA, 0);
        }
        std::cerr << "RX-888: reception resumed after " << since(start) << " s" << std::endl;
        platform::usb_log::write("receiver: reception resumed after " + number(since(start)) + " s");
        return true;
    } catch (const std::exception& e) {
        std::cerr << "RX-888 could not be resumed: " << e.what() << std::endl;
        platform::usb_log::write(std::string("receiver: could not be resumed: ") + e.what());
        return false;
    } catch (...) {
        return false;
    }
}

// Closes the unit and retries about twice a second until it opens, a stop is requested or the
// window runs out. It takes control_lock_ itself, so the caller must not hold it.
bool Rx888Radio::reopen(double window) {
    const auto start = Clock::now();
    {
        std::lock_guard lock(control_lock_);
        close_device();
    }
    std::cerr << "RX-888 is not answering; waiting up to " << window << " s for it to reset or be replugged"
              << std::endl;
    const std::string firmware = firmware_path();
    auto stopping = [this] { return stopped_.load(); };
    for (;;) {
        if (stopped_) return false;
        // Tested only at the start of a round, so a firmware load begun just inside the window may
        // finish after it.
        if (since(start) >= window) {
            std::cerr << "RX-888 did not come back within " << window << " s; unplug it and plug it back in"
                      << std::endl;
            platform::usb_log::write("receiver: did not come back within " + number(window) + " s");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (stopped_) return false;
        try {
            // The firmware load watches the stop request, so a stop ends this round too.
            if (!firmware.empty() && load_firmware(usb_, firmware, Deadline::none(), options_.serial, stopping))
                settle(usb_, 10.0);
            if (stopped_) return false;
            std::lock_guard lock(control_lock_);
            try {
                open_device_once();
                return true;
            } catch (...) {
                // Done under the same lock as the attempt, so a control request never finds a
                // half-opened unit and the next round starts with no handle.
                close_device();
                throw;
            }
        } catch (const std::exception&) {
            // Any failure just means another round, as the unit may still be resetting or
            // unplugged.
            continue;
        }
    }
}

// Must be called from inside a catch block: the bare throw passes on the exception being handled
// there, and without one the program would terminate. A unit that still answers gets no recovery,
// since its failure was not a lost connection.
void Rx888Radio::start_recovery(const std::exception& error) {
    if (probe()) throw;
    if (!(options_.rx888_recovery > 0)) throw;
    std::cerr << "RX-888: " << error.what() << " while starting" << std::endl;
    recovering_ = true;
    cancel_and_drain();
    recovering_ = false;
    // Exceptions inside reopen were handled there, so this throws the original start error again.
    if (!reopen(options_.rx888_recovery)) throw;
    {
        std::lock_guard lock(control_lock_);
        configure();
    }
    // Unlike in recover, errors from here on reach the caller.
    submit_all("submit ADC transfer");
    control_write(0xAA, 0);
    std::cerr << "RX-888: reception started after it came back" << std::endl;
}
