/*
 * Polls radio meters on worker threads and hands the replies back through the caller's post
 * function. MeterPoller::poll marks a receiver as in flight and submits a job; the job runs the
 * fetch and posts a closure that ends in complete, which clears the mark and passes the snapshot
 * on. Only the job queue is locked: rf_poll, busy and epoch have no mutex, so poll, complete and
 * new_session must run on one thread, the one post delivers to.
 */
#include "gui/telemetry/model/meter_poll.hpp"

#include <chrono>
#include <exception>

#include "engine/live/control_client.hpp"

namespace telemetry {

WorkerPool::WorkerPool(std::size_t threads) {
    // At least one thread is started even for a count of 0, otherwise submitted jobs would never
    // run.
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i)
        threads_.emplace_back([this] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(mutex_);
                    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                    if (stopping_) return;
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                // Runs after the lock is released, so other workers can take jobs meanwhile. An
                // exception leaving the job would terminate the process.
                job();
            }
        });
}

WorkerPool::~WorkerPool() {
    {
        // The flag changes under the mutex so that a worker between testing its wait condition and
        // going to sleep cannot miss the wake-up.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        jobs_.clear();
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

void WorkerPool::submit(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

RadioMeterStatus meter_presets() {
    RadioMeterStatus s;
    s.levels.state = "unavailable";
    s.overload.state = "unknown";
    s.overload.events = 0;
    s.if_gain.state = "unavailable";
    s.tuner.state = "unavailable";
    return s;
}

RadioMeterStatus fetch_meter(const std::string& socket) {
    return parse_radio_meter(audio_request(socket, "RADIO METER", 200));
}

MeterPoller::MeterPoller(Fetch fetch, Post post, std::size_t threads)
    : fetch_(std::move(fetch)), post_(std::move(post)), pool_(threads) {}

MeterPoller::~MeterPoller() {
    // Closures already posted hold a weak_ptr to this token and do nothing once it is gone. pool_
    // is the last member, so it is destroyed first and joins its workers while the other members
    // still exist.
    alive_.reset();
}

std::size_t MeterPoller::poll(const std::vector<Target>& targets, bool visible, std::int64_t now,
                              bool force) {
    std::size_t started = 0;
    for (const auto& target : targets) {
        if (target.socket.empty()) continue;
        PollState& state = rf_poll[target.key];
        if (state.in_flight != 0) continue;
        if (!force && state.next_due > now) continue;
        state.in_flight = ++sequence;
        // 0 makes a visible meter due again at the next poll after its reply; a hidden one waits a
        // second, so a poll at 5,000,000 µs sets 6,000,000.
        state.next_due = visible ? 0 : now + 1000000;
        busy = true;
        ++started;
        MeterReply request;
        request.key = target.key;
        request.number = state.in_flight;
        request.epoch = epoch;
        std::weak_ptr<int> alive = alive_;
        pool_.submit(
            [this, alive, request, socket = target.socket, fetch = fetch_, post = post_]() mutable {
                try {
                    request.status = fetch(socket);
                    request.ok = true;
                } catch (const std::exception&) {
                    request.status = meter_presets();
                    request.ok = false;
                }
                post([this, alive, request] {
                    if (alive.lock()) complete(request);
                });
            });
    }
    return started;
}

void MeterPoller::complete(const MeterReply& reply) {
    const std::int64_t now = clock ? clock()
                                   : std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count();
    auto found = rf_poll.find(reply.key);
    // The number must match, so a late reply cannot release an entry that has since been recreated
    // for a newer request.
    if (found != rf_poll.end() && found->second.in_flight == reply.number) {
        found->second.in_flight = 0;
        // A failure delays the next try by a second even for a visible meter, so a dead socket is
        // not asked on every tick.
        if (!reply.ok) found->second.next_due = now + 1000000;
    }
    busy = false;
    for (const auto& [key, state] : rf_poll) busy = busy || state.in_flight != 0;
    // Checked only after the bookkeeping above: a reply from an earlier session must still release
    // its receiver, or that receiver would never be polled again.
    if (reply.epoch != epoch) return;
    if (still_owned && !still_owned(reply.key)) return;
    if (on_snapshot) on_snapshot(reply);
}

}  // namespace telemetry
