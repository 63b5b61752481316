/*
 * Each request gets a RequestState shared by the call log, the read queue and the FakePending
 * handed to the caller, so an outcome set on one side is seen by the others. Reads stay open until
 * complete_read() or a cancel, while other requests are finished inside request() unless control
 * transfers are told to hang. The driver's lock guards the log and the queue, and each state has a
 * lock for its outcome; where both are held, the driver's is taken first.
 */
#pragma once
// An in-process stand-in for the vendor's CyUSB3 driver: it keeps every request it is
// given, answers control transfers through a handler, and holds reads until the test
// completes, fails or lets them time out.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/radio/cyusb3/cyusb3_device.hpp"

namespace cyusb3_test {

struct RequestState {
    std::mutex lock;
    std::condition_variable changed;
    bool finished = false, ok = false, cancelled = false;
    std::uint32_t bytes = 0;
    int error = 0;
    int last_wait = -1;
    void finish(bool success, std::uint32_t moved, int why) {
        std::lock_guard<std::mutex> g(lock);
        // The first outcome stands. A cancel that comes after a completion, or the reverse,
        // changes nothing.
        if (finished) return;
        finished = true;
        ok = success;
        bytes = moved;
        error = why;
        changed.notify_all();
    }
};

class FakePending : public cyusb3::Pending {
public:
    explicit FakePending(std::shared_ptr<RequestState> state) : state_(std::move(state)) {}
    bool wait(int ms) override {
        std::unique_lock<std::mutex> g(state_->lock);
        // Kept so that tests can check the wait chosen by the caller, without measuring time.
        state_->last_wait = ms;
        // A finished request returns true at once, even with a wait of 0 ms; false means that it
        // is still open, not that it failed.
        return state_->changed.wait_for(g, std::chrono::milliseconds(ms), [&] { return state_->finished; });
    }
    void cancel() override {
        {
            std::lock_guard<std::mutex> g(state_->lock);
            // True only if the request was still open. The block releases the lock because
            // finish() takes the same mutex, which cannot be locked twice by one thread.
            state_->cancelled = !state_->finished;
        }
        state_->finish(false, 0, ECANCELED);
    }
    // Does not wait: for a request that is still open it returns false with no bytes and no error,
    // so wait() comes first.
    bool result(std::uint32_t& bytes, int& error) override {
        std::lock_guard<std::mutex> g(state_->lock);
        bytes = state_->bytes;
        error = state_->error;
        return state_->ok;
    }

private:
    std::shared_ptr<RequestState> state_;
};

// The input is a copy made when the request arrives, so it keeps what was sent even after a reply
// overwrites the caller's buffer.
struct Call {
    std::uint32_t code;
    std::vector<std::uint8_t> in;
    std::size_t out_size;
    std::shared_ptr<RequestState> state;
};

// The record and the buffer belong to the caller and are written to on completion, so they must
// stay alive until the state is finished.
struct QueuedRead {
    std::uint8_t* record;
    std::uint8_t* buffer;
    std::size_t length;
    std::shared_ptr<RequestState> state;
};

class FakeDriver : public cyusb3::Driver {
public:
    std::vector<Interface> units;
    // Maps a device path to the errno value with which opening it fails; other paths open.
    std::map<std::string, int> open_errors;
    // Fills the reply in the control buffer; returns the bytes the driver gives back.
    std::function<std::uint32_t(std::uint8_t* buffer, std::size_t size)> on_control = [](std::uint8_t*, std::size_t size) {
        // Reports the whole buffer as moved and leaves it as it was, so by default a transfer
        // succeeds in full.
        return static_cast<std::uint32_t>(size);
    };
    bool control_hangs = false;
    std::uint32_t speed_code = 4;
    int refuse_reads_after = -1;  // the read requests taken before the driver refuses

    std::vector<Interface> interfaces() override { return units; }
    int open(const std::string& path, int& error) override {
        auto it = open_errors.find(path);
        if (it != open_errors.end()) {
            error = it->second;
            return -1;
        }
        return ++handles;
    }
    void close(int) override { ++closed; }

    std::unique_ptr<cyusb3::Pending> request(int, std::uint32_t code, void* in, std::size_t in_size, void* out,
                                             std::size_t out_size, int& error) override {
        auto state = std::make_shared<RequestState>();
        std::lock_guard<std::mutex> g(lock);
        auto* bytes_in = static_cast<std::uint8_t*>(in);
        // Logged before anything is decided, so a refused read also appears among the calls.
        calls.push_back({code, std::vector<std::uint8_t>(bytes_in, bytes_in + in_size), out_size, state});
        if (code == cyusb3::data_request) {
            // With a limit of 3, the reads numbered 0, 1 and 2 pass and the fourth is refused. A
            // negative value means no limit.
            if (refuse_reads_after >= 0 && reads_taken >= refuse_reads_after) {
                error = EIO;
                return nullptr;
            }
            ++reads_taken;
            reads.push_back({bytes_in, static_cast<std::uint8_t*>(out), out_size, state});
            queued.notify_all();
        } else if (code == cyusb3::control_request) {
            // The handler runs with the driver's lock held, so it must not call calls_of() or
            // reads_in_flight(), which would lock it again. When control transfers hang, the state
            // stays open until the caller cancels.
            if (!control_hangs) state->finish(true, on_control(bytes_in, in_size), 0);
        } else if (code == cyusb3::speed_request) {
            std::memcpy(out, &speed_code, 4);
            state->finish(true, 4, 0);
        } else {
            state->finish(true, static_cast<std::uint32_t>(out_size), 0);
        }
        return std::make_unique<FakePending>(state);
    }

    // The oldest read still queued, after waiting up to a second for one.
    bool next_read(QueuedRead& read) {
        std::unique_lock<std::mutex> g(lock);
        // The result of the wait is ignored because the list is built again below, which settles
        // whether there is a read to return.
        queued.wait_for(g, std::chrono::seconds(1), [&] { return !live_reads().empty(); });
        auto live = live_reads();
        if (live.empty()) return false;
        read = live.front();
        return true;
    }
    // Completes the oldest queued read with `fill` bytes of `value`.
    bool complete_read(std::uint8_t value, std::size_t fill, std::uint32_t driver_status = 0) {
        QueuedRead read{};
        if (!next_read(read)) return false;
        // The fill is capped at the length of the read, and the same capped number is reported as
        // moved: asking for 262144 bytes on a smaller read fills just that read.
        std::memset(read.buffer, value, std::min(fill, read.length));
        // Written before the state is finished, since the waiting side may look at the record as
        // soon as it wakes.
        std::memcpy(read.record + cyusb3::field::driver_status, &driver_status, 4);
        read.state->finish(true, static_cast<std::uint32_t>(std::min(fill, read.length)), 0);
        return true;
    }
    std::size_t reads_in_flight() {
        std::lock_guard<std::mutex> g(lock);
        return live_reads().size();
    }
    std::vector<Call> calls_of(std::uint32_t code) {
        std::lock_guard<std::mutex> g(lock);
        std::vector<Call> out;
        for (const auto& c : calls)
            if (c.code == code) out.push_back(c);
        return out;
    }

    std::mutex lock;
    std::condition_variable queued;
    std::vector<Call> calls;
    // Finished reads stay in here too; live_reads() filters them out and keeps the order, so its
    // first entry is the oldest open one.
    std::deque<QueuedRead> reads;
    int handles = 0, closed = 0, reads_taken = 0;

private:
    // Call it with the driver's lock held, as it walks the queue; it takes each state's lock only
    // for the moment of the check.
    std::vector<QueuedRead> live_reads() {
        std::vector<QueuedRead> live;
        for (const auto& r : reads) {
            std::lock_guard<std::mutex> g(r.state->lock);
            if (!r.state->finished) live.push_back(r);
        }
        return live;
    }
};

}  // namespace cyusb3_test
