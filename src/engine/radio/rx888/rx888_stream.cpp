// The libusb stream: 32 bulk transfers on endpoint 0x81, the completion callback into the
// raw queue, the feed thread into the engine's SampleQueue, and the overload lines.
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <sstream>

#include "engine/radio/rx888/rx888_radio.hpp"
#include "engine/radio/sample_queue.hpp"
#include "engine/receive/receive_engine.hpp"
#include "platform/thread.hpp"
#include "platform/usb_log.hpp"

namespace {
using Clock = std::chrono::steady_clock;

// Calendar time for stamping samples. Gaps, time-outs and report intervals use the steady Clock
// instead, so a system clock change does not disturb them.
double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

void Rx888Radio::start(SampleQueue& queue) {
    bool expected = true;
    // The exchange lets one caller at a time through. It stands outside the try block so that a
    // refused second start does not call stop() on the stream already running.
    if (!stopped_.compare_exchange_strong(expected, false)) throw std::runtime_error("RX-888 is already streaming");
    try {
        queue_ = &queue;
        raw_counter_ = missing_raw_ = good_transfers_ = deepest_ = 0;
        longest_gap_ms_ = 0;
        loss_counted_ = false;
        lost_output_ = 0;
        unreported_dropped_ = 0;
        failed_ = false;
        recovering_ = false;
        fault_reason_ = "";
        // The first block after a start has no predecessor, so it goes out marked as a
        // discontinuity; loss_counted_ stays false because nothing was lost.
        pending_discontinuity_ = true;
        {
            std::lock_guard raw(raw_lock_);
            raw_queue_.clear();
            pool_.clear();
            pool_.reserve(backlog_limit_);
            // Blocks are allocated up front to spare the USB callback the work. owned_blocks_
            // counts those in the pool, in the queue and in the hands of either thread, and lets
            // the callback grow the set up to backlog_limit_.
            for (int i = 0; i < 64; ++i) pool_.emplace_back(block_samples, 0);
            owned_blocks_ = 64;
        }
        transfers_.clear();
        for (int i = 0; i < transfer_count; ++i) {
            auto t = std::make_unique<Transfer>();
            t->owner = this;
            t->buffer.assign(block_bytes, 0);
            t->transfer = usb_.alloc_transfer(0);
            if (!t->transfer) throw std::bad_alloc();
            transfers_.push_back(std::move(t));
        }
        // A failure to submit or to send 0xAA goes to start_recovery() first. Only an exception
        // from there reaches the outer handler, which undoes the start. The reads are queued
        // before 0xAA is sent.
        try {
            submit_all("submit ADC transfer");
            control_write(0xAA, 0);
        } catch (const std::exception& e) {
            start_recovery(e);
        }
        // Set before the threads exist, so that if creating one throws, stop() still sends 0xAB.
        streaming_ = true;
        feed_thread_ = std::thread([this] { feed_loop(); });
        usb_thread_ = std::thread([this] { event_loop(); });
    } catch (...) {
        stop();
        throw;
    }
}

// Fills in every field again because the device handle can differ from one submission round to the
// next. A failure part way throws and leaves the earlier transfers in flight; in_flight_ counts
// exactly those, so cancel_and_drain() knows what to wait for.
void Rx888Radio::submit_all(const char* what) {
    for (auto& t : transfers_) {
        libusb_transfer* x = t->transfer;
        x->dev_handle = device_.handle;
        x->endpoint = 0x81;
        x->type = LIBUSB_TRANSFER_TYPE_BULK;
        x->timeout = 1000;
        x->length = static_cast<int>(block_bytes);
        x->buffer = t->buffer.data();
        x->user_data = t.get();
        x->callback = &Rx888Radio::completed;
        x->flags = 0;
        x->num_iso_packets = 0;
        // Without a handle the error is produced here and libusb is not called.
        usb_.check(device_.handle ? usb_.submit_transfer(x) : LIBUSB_ERROR_NO_DEVICE, what);
        t->in_flight = true;
        ++in_flight_;
    }
}

// Cancelling only asks: a transfer is finished when its callback has run, and callbacks run only
// while events are handled. The loop therefore pumps events in 20 ms slices until completed() has
// brought in_flight_ to zero or the limit passes.
void Rx888Radio::cancel_and_drain() {
    for (auto& t : transfers_)
        if (t->in_flight) usb_.cancel_transfer(t->transfer);
    // Each cancelled transfer completes within its own time-out; the bound is generous.
    const auto limit = Clock::now() + std::chrono::seconds(5);
    while (in_flight_ > 0 && Clock::now() < limit) {
        timeval tv{0, 20000};
        usb_.handle_events_timeout_completed(usb_.context, &tv, nullptr);
    }
}

// Shuts down in a fixed order: the command to the unit, the stop flag, the USB thread, the feed
// thread, then the transfers and blocks those threads used. A repeated call finds no stream, no
// joinable thread and no queue, and passes through.
void Rx888Radio::stop() {
    if (streaming_) {
        // fail() may already have set stopped_; the flag is read now because it decides whether
        // the 50 ms pause below makes sense.
        const bool was_stopped = stopped_;
        {
            std::lock_guard lock(control_lock_);
            if (device_.handle) {
                try {
                    control_write(0xAB, 0);
                } catch (const std::exception&) {
                    if (failed_)
                        std::cerr << "RX-888 is no longer answering commands; unplug it and plug it back in before "
                                     "the next start"
                                  << std::endl;
                }
            }
        }
        // stopped_ is still false during this pause, so the event thread goes on servicing
        // transfers after the 0xAB command.
        if (!was_stopped) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        streaming_ = false;
    }
    stopped_ = true;
    {
        // The feed thread tests stopped_ under this lock, so setting the flag first and notifying
        // under the lock cannot slip between its test and its wait.
        std::lock_guard raw(raw_lock_);
        raw_ready_.notify_all();
    }
    // The event thread drains the transfers itself before it ends. If start() failed before
    // creating it, nobody else pumps events, so the draining happens here.
    if (usb_thread_.joinable()) usb_thread_.join();
    else if (in_flight_ > 0) cancel_and_drain();
    if (feed_thread_.joinable()) feed_thread_.join();
    if (unreported_dropped_ > 0) {
        std::cerr << "RX-888: the host fell behind; dropped " << unreported_dropped_ / adc_clock_ * 1000
                  << " ms of samples (reception continues)" << std::endl;
        unreported_dropped_ = 0;
    }
    free_transfers();
    {
        std::lock_guard raw(raw_lock_);
        raw_queue_.clear();
        pool_.clear();
        pool_.shrink_to_fit();
        owned_blocks_ = 0;
    }
    // Closed only after the feed thread has been joined, so no block is pushed behind the close.
    if (queue_) queue_->close();
    queue_ = nullptr;
}

void Rx888Radio::free_transfers() {
    for (auto& t : transfers_)
        if (t->transfer && !t->in_flight) usb_.free_transfer(t->transfer);
    transfers_.clear();
}

// Runs on the event or feed thread and therefore only sets flags, passes on the text and wakes the
// feeder. Joining here would make a thread wait for itself; that is left to stop().
void Rx888Radio::fail(const char* text) {
    failed_ = true;
    stopped_ = true;
    if (queue_) queue_->fail(text);
    std::lock_guard raw(raw_lock_);
    raw_ready_.notify_all();
}

// libusb calls this from whichever thread is handling events. A good transfer is copied into a
// block, queued for feed_loop() and submitted again; a bad one records the reason and leaves
// recovery to event_loop().
void Rx888Radio::completed(libusb_transfer* transfer) {
    auto* record = static_cast<Transfer*>(transfer->user_data);
    Rx888Radio& r = *record->owner;
    // The bookkeeping comes before the early return below, since cancelled transfers also arrive
    // here and cancel_and_drain() waits for the count to reach zero.
    record->in_flight = false;
    --r.in_flight_;
    if (r.stopped_ || r.recovering_) return;
    const auto now = Clock::now();
    // A completed but short transfer is a fault too: the number of samples missing is unknown, so
    // the sample count could no longer be trusted for timing.
    if (transfer->status != LIBUSB_TRANSFER_COMPLETED || transfer->actual_length < static_cast<int>(block_bytes)) {
        const double elapsed = r.good_transfers_ ? std::chrono::duration<double>(now - r.first_good_).count() : 0;
        const double since_ms =
            r.good_transfers_ ? std::chrono::duration<double, std::milli>(now - r.last_good_).count() : 0;
        std::ostringstream line;
        line << "RX-888 stream fault: status=" << transfer->status << ", received=" << transfer->actual_length << "/"
             << transfer->length << " bytes, after " << elapsed << " s and " << r.good_transfers_ << " transfers; "
             << since_ms << " ms since the last good transfer, longest earlier gap " << r.longest_gap_ms_
             << " ms, deepest host backlog " << r.deepest_ << "/" << r.backlog_limit_ << " blocks\n";
        std::cerr << line.str() << std::flush;
        std::ostringstream log;
        log << "receiver: stream fault, transfer status " << transfer->status << ", " << transfer->actual_length << "/"
            << transfer->length << " bytes, after " << elapsed << " s and " << r.good_transfers_ << " transfers, "
            << since_ms << " ms since the last good one";
        platform::usb_log::post(log.str());
        const char* reason;
        switch (transfer->status) {
            case LIBUSB_TRANSFER_COMPLETED: reason = "RX-888 short USB transfer; sample continuity unknown"; break;
            case LIBUSB_TRANSFER_TIMED_OUT:
                reason = "RX-888 stopped sending samples (USB transfer timed out); loss length unknown";
                break;
            case LIBUSB_TRANSFER_CANCELLED: reason = "RX-888 USB transfer cancelled; loss length unknown"; break;
            case LIBUSB_TRANSFER_STALL: reason = "RX-888 USB endpoint stalled; loss length unknown"; break;
            case LIBUSB_TRANSFER_NO_DEVICE: reason = "RX-888 disconnected"; break;
            case LIBUSB_TRANSFER_OVERFLOW: reason = "RX-888 USB transfer overflow; loss length unknown"; break;
            default: reason = "RX-888 USB transfer error (bus or link fault); loss length unknown"; break;
        }
        r.fault_reason_ = reason;
        // Makes event_loop() leave its polling loop. The remaining transfers return early above
        // and are not resubmitted.
        r.recovering_ = true;
        return;
    }
    try {
        ++r.good_transfers_;
        if (r.good_transfers_ == 1) r.first_good_ = now;
        else r.longest_gap_ms_ = std::max(r.longest_gap_ms_,
                                          std::chrono::duration<double, std::milli>(now - r.last_good_).count());
        r.last_good_ = now;
        std::vector<std::int16_t> samples;
        bool have = false;
        {
            std::lock_guard raw(r.raw_lock_);
            // Takes a spare block, or permission to allocate one while under the limit. A fresh
            // vector stays empty here and gets its memory from resize() below, outside the lock.
            // With neither available the samples are dropped, but the transfer is still
            // resubmitted.
            if (!r.pool_.empty()) {
                samples = std::move(r.pool_.back());
                r.pool_.pop_back();
                have = true;
            } else if (r.owned_blocks_ < r.backlog_limit_) {
                ++r.owned_blocks_;
                have = true;
            }
        }
        // The first block has just finished arriving, so its first sample lies one block length
        // before the present moment.
        if (r.raw_counter_ == 0) r.time_base_ = wall_now() - static_cast<double>(block_samples) / r.adc_clock_;
        if (have) {
            samples.resize(block_samples);
            std::memcpy(samples.data(), transfer->buffer, block_bytes);  // little-endian host
            Raw raw;
            raw.samples = std::move(samples);
            // Time follows the sample count, not the arrival of the callback, so USB jitter does
            // not show. At an ADC clock of 64,000,000, a block starting at sample 32,000,000 is
            // stamped time_base_ + 0.5 s.
            raw.time = static_cast<double>(r.raw_counter_) / r.adc_clock_ + r.time_base_;
            raw.generation = r.generation_;
            // Drops travel with the next block that gets through: after three dropped blocks it
            // carries 3 * block_samples.
            raw.missing = r.missing_raw_;
            r.missing_raw_ = 0;
            {
                std::lock_guard lock(r.raw_lock_);
                r.raw_queue_.push_back(std::move(raw));
                r.deepest_ = std::max<std::uint64_t>(r.deepest_, r.raw_queue_.size());
            }
            r.raw_ready_.notify_one();
        } else {
            r.missing_raw_ += block_samples;
        }
        // Advances for dropped blocks as well, which keeps later time stamps right across a loss.
        r.raw_counter_ += block_samples;
        const int rc = r.usb_.submit_transfer(transfer);
        if (rc >= 0) {
            record->in_flight = true;
            ++r.in_flight_;
        } else if (r.options_.rx888_recovery > 0) {
            // The unit can leave the bus between a good transfer and its resubmission (an
            // unplug reaps the good transfers with the failed ones): a stream fault like any
            // other, which the event thread resumes.
            platform::usb_log::post("receiver: resubmission failed: " + r.usb_.error_name(rc));
            r.fault_reason_ = rc == LIBUSB_ERROR_NO_DEVICE ? "RX-888 disconnected" : "RX-888 USB resubmission failed";
            r.recovering_ = true;
        } else {
            r.fail("RX-888 USB resubmission failed");
        }
    } catch (...) {
        // An exception must not unwind through libusb's C frames, so it ends the stream here.
        r.fail("RX-888 USB callback failed");
    }
}

// Alternates between pumping events and recovering. The 20 ms time-out bounds how long a change of
// stopped_ or recovering_ goes unnoticed when no event arrives.
void Rx888Radio::event_loop() {
    platform::name_this_thread("rx888-usb");
    platform::usb_log::never_wait() = true;
    for (;;) {
        while (!stopped_ && !recovering_) {
            timeval tv{0, 20000};
            int rc = usb_.handle_events_timeout_completed(usb_.context, &tv, nullptr);
            if (rc < 0 && rc != LIBUSB_ERROR_INTERRUPTED) {
                fail("RX-888 USB event handling failed");
                break;
            }
        }
        // The same transfer records are used again after a recovery, so none may still be in
        // flight when it begins.
        cancel_and_drain();
        if (stopped_ || !recovering_) return;
        if (recover()) {
            // Cleared only after success: while it is set, completed() ignores whatever arrives
            // during recover().
            recovering_ = false;
            continue;
        }
        // A failed attempt may have left transfers submitted. If stop() was called meanwhile, the
        // thread ends quietly without reporting a failure.
        cancel_and_drain();
        if (stopped_) return;
        fail(fault_reason_.load());
        return;
    }
}

// Takes raw blocks in order, accounts for losses, watches for clipping and hands each block to the
// engine's queue.
void Rx888Radio::feed_loop() {
    platform::name_this_thread("rx888-feed");
    // Half a second of blocks, but at least 4. With 64,000,000 samples a second and blocks of
    // 65,536, for example, the threshold would be 488.
    const std::uint64_t lag = std::max<std::uint64_t>(4, static_cast<std::uint64_t>(adc_clock_ * 0.5 / block_samples));
    try {
        for (;;) {
            Raw raw;
            std::size_t depth = 0;
            {
                std::unique_lock lock(raw_lock_);
                raw_ready_.wait(lock, [&] { return stopped_ || !raw_queue_.empty(); });
                // Tested before the queue, so blocks still waiting at a stop are discarded.
                if (stopped_) return;
                raw = std::move(raw_queue_.front());
                raw_queue_.pop_front();
                depth = raw_queue_.size();
            }
            if ((raw.missing != 0 || depth >= lag) && engine_) engine_->falling_behind();
            std::lock_guard feed(feed_lock_);
            // A block captured under an earlier generation is not delivered. It returns to the
            // pool, so owned_blocks_ stays unchanged.
            if (raw.generation != generation_) {
                std::lock_guard lock(raw_lock_);
                pool_.push_back(std::move(raw.samples));
                continue;
            }
            if (raw.missing != 0) {
                // A discontinuity already pending, such as the one set at start, keeps its own
                // reason; only a loss in an otherwise continuous stream is marked as counted.
                if (!pending_discontinuity_) {
                    pending_discontinuity_ = true;
                    loss_counted_ = true;
                }
                unreported_dropped_ += raw.missing;
                // Converts ADC samples to output samples: 1,000,000 missing at a decimation of 16
                // adds 62,500. The sum is fractional and is rounded once, when the block is built.
                lost_output_ += static_cast<double>(raw.missing) / decimation_;
            }
            if (unreported_dropped_ > 0 && Clock::now() - last_drop_report_ > std::chrono::nanoseconds(999999999)) {
                std::cerr << "RX-888: the host fell behind; dropped " << unreported_dropped_ / adc_clock_ * 1000
                          << " ms of samples (reception continues)" << std::endl;
                unreported_dropped_ = 0;
                last_drop_report_ = Clock::now();
            }
            std::int16_t lo = 0, hi = 0;
            for (std::int16_t v : raw.samples) {
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            // Full scale on either side counts as clipping: 32767 above, -32767 or -32768 below.
            if (hi == 32767 || lo < -32766) {
                clean_samples_ = 0;
                if (!overloaded_) {
                    overloaded_ = true;
                    overload_.record(true);
                }
            } else {
                clean_samples_ += raw.samples.size();
                // Clearing takes half a second of samples without a clipped one, and a single
                // clipped block restarts the count. clear_reported_ lets the first clean stretch
                // be recorded even if no overload came before it.
                if (clean_samples_ >= adc_clock_ * 0.5 && (overloaded_ || !clear_reported_)) {
                    overloaded_ = false;
                    clear_reported_ = true;
                    overload_.record(false);
                }
            }
            // Must come before the samples are moved into the IQBlock, which leaves raw.samples
            // empty.
            levels_.record_raw(raw.samples.data(), raw.samples.size(), iq_levels_now());
            IQBlock block;
            block.discontinuity = pending_discontinuity_;
            block.time = raw.time;
            if (pending_discontinuity_) {
                // 4 marks a loss whose size is known and given in missing; 1 marks a discontinuity
                // with no count.
                block.reasons = loss_counted_ ? 4 : 1;
                block.missing = loss_counted_ ? static_cast<std::uint64_t>(std::llround(lost_output_)) : 0;
            }
            pending_discontinuity_ = false;
            loss_counted_ = false;
            lost_output_ = 0;
            block.raw = std::move(raw.samples);
            block.raw_per_sample = decimation_;
            if (queue_) queue_->push(std::move(block));
            std::lock_guard lock(raw_lock_);
            // The vector has left with the IQBlock and does not return to the pool, so the
            // callback may allocate a replacement.
            --owned_blocks_;
        }
    } catch (...) {
        fail("RX-888 sample handling failed");
    }
}

// Prints at most one overload line in about five seconds. Events in between are not lost: if the
// count goes from 3 to 7 within the interval, the next line says 7.
void Rx888Radio::report_health() {
    const RFOverloadStatus status = overload_.status();
    const auto now = Clock::now();
    if (status.events > announced_events_ &&
        (!announced_once_ || now - last_announcement_ > std::chrono::nanoseconds(4999999999LL))) {
        if (status.state == "detected") {
            std::cerr << "RF overload detected (events=" << status.events
                      << "); the RX-888 ADC is clipping: raise the attenuator or lower the VGA gain" << std::endl;
            overload_announced_ = true;
        } else {
            std::cerr << "RF overload: the RX-888 ADC clipped briefly (events=" << status.events
                      << "); raise the attenuator or lower the VGA gain if it recurs" << std::endl;
        }
        announced_once_ = true;
        last_announcement_ = now;
        announced_events_ = status.events;
    }
    // Only an announced ongoing overload gets a closing line; a brief one was already reported as
    // over.
    if (status.state == "clear" && overload_announced_) {
        std::cerr << "RF overload cleared (events=" << status.events << ")" << std::endl;
        overload_announced_ = false;
    }
}
