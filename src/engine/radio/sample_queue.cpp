/*
 * Passes sample blocks from radio threads to one consuming loop under a single mutex, and tells a
 * silent radio from an engine that was itself held up. push accepts or drops a block whole and
 * keeps a record of losses until a later block can carry it. pop sleeps until about 20 ms of input
 * is queued at the configured rate, then takes blocks out, merged or whole. configure must come
 * before the first block, and fail or close ends the flow while leaving queued blocks in place.
 * DeliveryWatch wraps pop and sorts the time spent into silence and pause.
 */
#include "engine/radio/sample_queue.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <ctime>
#include <stdexcept>

namespace sample_queue_detail {

// 0 means unknown, which makes buffer_samples fall back to half a second.
std::uint64_t physical_memory() {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long page = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

// At 32,000,000 samples/s, 8 bytes each and 16 GiB of memory, the bound is 268,435,456 samples: 4
// seconds (128,000,000) fit, while 10 seconds (320,000,000) are cut to the bound. Half a second
// wins even over the memory bound.
std::uint64_t buffer_samples(double rate, double seconds, std::uint64_t physical_bytes,
                             std::uint64_t bytes_per_sample) {
    double size = 0.5 * rate;
    if (physical_bytes > 0 && bytes_per_sample > 0) {
        double memory_bound = static_cast<double>(physical_bytes / 8 / bytes_per_sample);
        size = std::max(std::min(memory_bound, rate * seconds), 0.5 * rate);
    }
    return static_cast<std::uint64_t>(size);
}

}  // namespace sample_queue_detail

namespace {

// Counts the calling thread only, so two readings can be compared only when the same thread took
// both.
double thread_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A wait is the queue's 100 ms and what a busy machine adds to it.
constexpr double wait_limit = 0.1;
constexpr double late_wait = 0.25;
// Between two waits the loop's thread works; more than this without working is a pause.
constexpr double idle_limit = 1.0;

}  // namespace

// A queue error is thrown before anything is popped, even if blocks are still queued.
template <typename Out>
bool DeliveryWatch::wait(SampleQueue& queue, Out& out) {
    using Clock = std::chrono::steady_clock;
    if (std::string error = queue.error(); !error.empty()) throw std::runtime_error(error);
    const auto before = Clock::now();
    if (waited_) {
        // Elapsed time less processor time: 3 s between waits with 0.4 s of work leaves 2.6 s
        // idle, all of it counted as pause. Heavy computing does not count, however long it takes.
        const double idle = std::chrono::duration<double>(before - last_end_).count() - (thread_seconds() - last_cpu_);
        if (idle > idle_limit) paused_ += idle;
    }
    const bool got = queue.pop(out);
    last_end_ = Clock::now();
    last_cpu_ = thread_seconds();
    waited_ = true;
    const double waited = std::chrono::duration<double>(last_end_ - before).count();
    // A wait of 0.9 s adds 0.8 s of pause, the part beyond the normal limit.
    if (waited > late_wait) paused_ += waited - wait_limit;
    if (got) {
        silent_ = 0;
        return true;
    }
    // The cap keeps one long stall of the engine from passing for five seconds of radio silence;
    // such a wait adds 0.25 s at most.
    silent_ += std::min(waited, late_wait);
    if (silent_ > 5) throw std::runtime_error("Receiver stopped delivering samples for five seconds");
    return false;
}

bool DeliveryWatch::pop(SampleQueue& queue, std::vector<IQBlock>& out) { return wait(queue, out); }
bool DeliveryWatch::pop(SampleQueue& queue, IQBlock& out) { return wait(queue, out); }

std::uint64_t receive_buffer_samples(double rate, double seconds, std::uint64_t bytes_per_sample) {
    return sample_queue_detail::buffer_samples(rate, seconds, sample_queue_detail::physical_memory(),
                                               bytes_per_sample);
}

struct SampleQueue::Impl {
    mutable std::mutex mutex;
    std::condition_variable ready;
    std::deque<IQBlock> blocks;
    std::vector<IQBlock> scratch;  // taken blocks, freed outside the lock
    bool closed = false;
    // The pending fields describe losses not yet reported; push moves them into the next block it
    // accepts.
    bool pending_discontinuity = false;
    std::uint32_t pending_reasons = 0;
    std::uint64_t pending_missing = 0;
    std::uint64_t dropped_samples = 0;
    std::uint64_t queued_samples = 0;
    std::uint64_t capacity_samples = 0;
    // Both the level that ends a wait and the amount after which one pop stops gathering.
    std::uint64_t wake_samples = 0;
    std::uint64_t backlog_peak = 0;
    double rate = 0;
    std::string error;

    // Waits (lock held) until enough is queued, the queue closes, or 100 ms pass.
    void wait(std::unique_lock<std::mutex>& lock) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        // The predicate absorbs spurious wakeups. On a timeout pop still hands out whatever is
        // queued, even below the wake level.
        ready.wait_until(lock, deadline, [&] { return closed || queued_samples >= wake_samples; });
    }

    // Needs the lock held and a block present.
    IQBlock take_front() {
        IQBlock b = std::move(blocks.front());
        blocks.pop_front();
        queued_samples -= b.sample_count();
        return b;
    }
};

SampleQueue::SampleQueue(std::uint64_t capacity, std::uint64_t wake) : impl_(std::make_unique<Impl>()) {
    // A wake level above the capacity could never be reached, so each wait on an open queue would
    // run to its time limit.
    if (wake < 1 || wake > capacity) throw std::runtime_error("Invalid receive queue capacity");
    impl_->capacity_samples = capacity;
    impl_->wake_samples = wake;
}

SampleQueue::~SampleQueue() = default;

void SampleQueue::configure(double rate, double seconds) {
    std::lock_guard lock(impl_->mutex);
    Impl& d = *impl_;
    // The queue must be empty because a capacity below the queued count would make the unsigned
    // subtraction in push wrap. A rate of at least 2 keeps the half-second minimum at one sample
    // or more.
    if (!std::isfinite(rate) || rate < 2 || !std::isfinite(seconds) || !(seconds > 0) || d.queued_samples > 0 ||
        d.closed)
        throw std::runtime_error("Cannot configure receive queue");
    d.capacity_samples = receive_buffer_samples(rate, seconds, 8);  // 8 bytes per complex sample
    auto whole = static_cast<std::uint64_t>(rate);
    // One fiftieth of a second: 32,000,000 samples/s gives 640,000. Very low rates use 1, as a
    // level of 0 would always be met and pop would never wait.
    d.wake_samples = whole < 100 ? 1 : whole / 50;
    d.backlog_peak = 0;
    d.rate = rate;
}

void SampleQueue::push(IQBlock block) noexcept {
    try {
        std::unique_lock lock(impl_->mutex);
        Impl& d = *impl_;
        if (d.closed) return;
        if (block.discontinuity && block.reasons == 0) block.reasons = iq_reason::unstated;
        std::uint64_t n = block.sample_count();
        // An empty block takes no room, but its loss marks must survive, so they wait for the next
        // block with samples.
        if (n == 0) {
            d.pending_discontinuity |= block.discontinuity;
            d.pending_reasons |= block.reasons;
            d.pending_missing += block.missing;
            return;
        }
        // With 1,000 of capacity and 900 queued, a block of 150 exceeds the 100 left and is
        // dropped whole. Its 150 samples are added to any gap it already reported.
        if (n > d.capacity_samples - d.queued_samples) {
            d.dropped_samples += n;
            d.pending_discontinuity = true;
            d.pending_reasons |= block.reasons | iq_reason::queue_overflow;
            d.pending_missing += block.missing + n;
            return;
        }
        if (d.pending_discontinuity) {
            block.discontinuity = true;
            block.reasons |= d.pending_reasons;
            block.missing += d.pending_missing;
            d.pending_discontinuity = false;
            d.pending_reasons = 0;
            d.pending_missing = 0;
        }
        std::uint64_t before = d.queued_samples;
        d.queued_samples += n;
        d.blocks.push_back(std::move(block));
        // Only the push that crosses the level signals; above it, a new wait returns at once by
        // its predicate. Unlocking first lets the woken thread take the mutex without blocking on
        // this one.
        bool crossed = before < d.wake_samples && d.queued_samples >= d.wake_samples;
        lock.unlock();
        if (crossed) d.ready.notify_one();
    } catch (...) {
        // Unwinding has already released the lock here, so fail can take the mutex again.
        fail("Cannot queue IQ samples");
    }
}

// Uses `scratch` outside the lock, so only one thread may pop at a time. After a close, the
// remaining blocks are still delivered before it returns false.
bool SampleQueue::pop(IQBlock& out) {
    Impl& d = *impl_;
    d.scratch.clear();
    std::unique_lock lock(d.mutex);
    d.wait(lock);
    if (d.blocks.empty()) return false;
    d.backlog_peak = std::max(d.backlog_peak, d.queued_samples);
    d.scratch.push_back(d.take_front());
    std::uint64_t gathered = d.scratch.back().sample_count();
    // Stops ahead of a marked block, so a discontinuity always lies at the start of a returned
    // block, never hidden inside merged samples.
    while (!d.blocks.empty() && gathered < d.wake_samples && !d.blocks.front().discontinuity) {
        d.scratch.push_back(d.take_front());
        gathered += d.scratch.back().sample_count();
    }
    lock.unlock();

    if (d.scratch.size() > 1) {
        // Raw ADC values are joined as well, so a raw receiver read this way loses nothing.
        std::size_t total = 0, raw_total = 0;
        for (const auto& b : d.scratch) {
            total += b.samples.size();
            raw_total += b.raw.size();
        }
        std::vector<std::complex<float>> merged;
        std::vector<std::int16_t> raw;
        merged.reserve(total);
        raw.reserve(raw_total);
        for (const auto& b : d.scratch) {
            merged.insert(merged.end(), b.samples.begin(), b.samples.end());
            raw.insert(raw.end(), b.raw.begin(), b.raw.end());
        }
        // The first block's other fields stay and describe the whole merged block.
        d.scratch.front().samples = std::move(merged);
        d.scratch.front().raw = std::move(raw);
    }
    out = std::move(d.scratch.front());
    d.scratch.clear();
    return true;
}

bool SampleQueue::pop(std::vector<IQBlock>& out) {
    Impl& d = *impl_;
    // Without batching, `out` holds one element even when the result is false, so callers must go
    // by the return value.
    if (!batch) {
        out.resize(1);
        return pop(out.front());
    }
    out.clear();
    std::unique_lock lock(d.mutex);
    d.wait(lock);
    if (d.blocks.empty()) return false;
    d.backlog_peak = std::max(d.backlog_peak, d.queued_samples);
    std::uint64_t moved = 0;
    // Marked blocks are taken too, as each keeps its own flags; the caller has to check every
    // block, not just the first.
    while (!d.blocks.empty() && moved < d.wake_samples) {
        out.push_back(d.take_front());
        moved += out.back().sample_count();
    }
    return true;
}

void SampleQueue::discard() {
    // Declared outside the locked scope so the old blocks are freed after the unlock and do not
    // hold up a pushing thread.
    std::deque<IQBlock> old;
    {
        std::lock_guard lock(impl_->mutex);
        Impl& d = *impl_;
        old.swap(d.blocks);
        d.queued_samples = 0;
        d.pending_discontinuity = false;
        d.pending_reasons = 0;
        d.pending_missing = 0;
    }
}

void SampleQueue::fail(const char* message) noexcept {
    try {
        std::lock_guard lock(impl_->mutex);
        Impl& d = *impl_;
        // The first message is kept, so later failures cannot hide the original cause.
        if (d.error.empty()) d.error = message ? message : "";
        d.closed = true;
        d.ready.notify_all();
    } catch (...) {
    }
}

// Unlike fail, this leaves no error text, so a watched loop sees an ordinary end.
void SampleQueue::close() {
    std::lock_guard lock(impl_->mutex);
    impl_->closed = true;
    impl_->ready.notify_all();
}

std::string SampleQueue::error() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->error;
}

std::uint64_t SampleQueue::dropped() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->dropped_samples;
}

double SampleQueue::capacity_seconds() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->rate > 0 ? static_cast<double>(impl_->capacity_samples) / impl_->rate : 0;
}

// Reading resets the peak, so a second reader would see only what built up since the first.
double SampleQueue::backlog_seconds() {
    std::lock_guard lock(impl_->mutex);
    Impl& d = *impl_;
    double b = d.rate > 0 ? static_cast<double>(d.backlog_peak) / d.rate : 0;
    d.backlog_peak = 0;
    return b;
}
