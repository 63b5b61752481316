/*
 * Collects spots from callers and sends them to PSK Reporter in batches from one thread of its
 * own. submit filters a reception and queues it under the mutex; loop wakes at the interval, on a
 * full datagram or on stop, passes a batch through the gate, builds the packet and sends it by the
 * given function or the UDP link. The mutex guards the queue, its byte count and the counters, and
 * is let go during gate and network work so that submit is not held up. A batch that fails before
 * it is sent normally returns to the queue.
 */
#include "engine/report/reporter.hpp"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "engine/core/ascii.hpp"
#include "engine/core/signal.hpp"
#include "engine/core/state_paths.hpp"
#include "engine/report/reporter_gate.hpp"
#include "engine/report/reporter_packet.hpp"
#include "engine/report/reporter_udp.hpp"
#include "engine/report/sender_thread.hpp"
#include "platform/thread.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t queue_limit = 4096;
constexpr std::size_t window_limit = 65535;
constexpr auto repeat_window = std::chrono::seconds(300);

// Both bounds still count as fresh: with now at 10000, start times 9400 to 10060 pass, while 9399
// and 10061 are stale.
bool stale(long long flow_start, long long now) { return flow_start < now - 600 || flow_start > now + 60; }

void line(const std::string& text) { std::cerr << text + "\n" << std::flush; }

}  // namespace

struct PskReporter::Impl : SenderThread {
    std::string receiver;
    std::string locator;
    Send send;
    OnSent on_sent;
    PskReportPolicy policy;
    // Made by loop on first use, so a store that cannot be opened counts as a failed batch and is
    // tried again.
    std::unique_ptr<ReportGate> gate;
    std::string state_path;
    std::uint64_t batches = 0;
    std::int64_t interval = 0;
    std::deque<Reception> queue;
    // When each sender was last accepted by submit; keyed by call alone, so a change of band or
    // mode does not open a new window.
    std::unordered_map<std::string, Clock::time_point> recent;
    std::uint64_t sent = 0, duplicates = 0, dropped = 0, failures = 0, invalid = 0, stale = 0;
    // Sum of psk_record_bytes over the queue; each push, pop and clear has to adjust it, as loop
    // wakes on it.
    std::uint64_t queued_bytes = 0;
    std::uint64_t overhead = 0;
    // Count of records sent so far, passed to psk_packet for the next batch. It moves only after a
    // send, so a retry uses the same number.
    std::uint32_t sequence = 0;
    std::uint32_t domain = 0;
    PskUdpLink link;

    Impl(std::string receiver_call, std::string receiver_locator, Send send_function, std::chrono::milliseconds every,
         OnSent sent_callback, PskReportPolicy clocks)
        : receiver(ascii_upper(std::move(receiver_call))),
          locator(ascii_upper(std::move(receiver_locator))),
          send(std::move(send_function)),
          on_sent(std::move(sent_callback)),
          policy(std::move(clocks)),
          interval(every.count()) {
        std::random_device random("default");
        domain = random();
        if (!valid_callsign(receiver) || !valid_grid(locator) || interval <= 0)
            throw std::runtime_error("Invalid PSK Reporter identity or interval");
        // A given send function without a path gets a store in memory, so it leaves the user's own
        // file alone.
        state_path = !policy.path.empty() ? policy.path : send ? ":memory:" : user_state_file("psk-dedup.sqlite3");
        if (!policy.now || !policy.monotonic) throw std::runtime_error("Invalid PSK Reporter clock");
        overhead = psk_packet(receiver, locator, {}, 0, 0, domain).size();
    }

    void run();
    void loop();
    // Puts a batch back at the front of the queue in its order; the newest go past 4096.
    void requeue(std::vector<Reception>& batch);
};

// The caller holds the mutex. Walking backwards keeps the order: batch a, b before queue c gives
// b, c and then a, b, c. Sizes are taken before the move empties the strings.
void PskReporter::Impl::requeue(std::vector<Reception>& batch) {
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
        queued_bytes += psk_record_bytes(*it);
        queue.push_front(std::move(*it));
    }
    batch.clear();
    while (queue.size() > queue_limit) {
        queued_bytes -= psk_record_bytes(queue.back());
        queue.pop_back();
        ++dropped;
    }
}

void PskReporter::Impl::run() {
    platform::name_this_thread("pskreporter");
    try {
        loop();
    } catch (const std::exception& e) {
        // The lock held by loop is released while the exception unwinds, so the mutex can be taken
        // here. With stop set, submit takes no more spots into a queue that nobody empties.
        std::lock_guard lock(mutex);
        stop = true;
        dropped += queue.size();
        ++failures;
        queue.clear();
        queued_bytes = 0;
        line(std::string(psk_stopped) + e.what() + psk_failure_ending);
    }
}

void PskReporter::Impl::loop() {
    const auto every = std::chrono::milliseconds(interval);
    auto deadline = Clock::now() + every;
    std::unique_lock lock(mutex);
    for (;;) {
        wake.wait_until(lock, deadline, [&] {
            return stop.load() || (!queue.empty() && queued_bytes + overhead >= psk_datagram_limit);
        });
        if (!stop && queue.empty()) {
            deadline = Clock::now() + every;
            continue;
        }
        // Once stop is set the wait returns at once, so the loop sends batch after batch until the
        // queue is empty.
        if (stop && queue.empty()) return;

        std::vector<Reception> batch;
        std::uint64_t batch_bytes = 0;
        while (!queue.empty() && overhead + batch_bytes + psk_record_bytes(queue.front()) + 3 <= psk_datagram_limit) {
            std::uint64_t bytes = psk_record_bytes(queue.front());
            batch_bytes += bytes;
            queued_bytes -= bytes;
            batch.push_back(std::move(queue.front()));
            queue.pop_front();
        }
        lock.unlock();

        std::vector<ReportGate::Reservation> reservations;
        bool datagram_sent = false;
        try {
            const long long now = policy.now();
            std::size_t before = batch.size();
            // Checked again after submit, since a spot may have grown old in the queue or across
            // failed sends.
            std::erase_if(batch, [&](const Reception& r) { return ::stale(r.flow_start, now); });
            if (batch.size() != before) {
                std::lock_guard counting(mutex);
                stale += before - batch.size();
            }
            if (batch.empty()) {
                lock.lock();
                continue;
            }
            if (!gate) gate = std::make_unique<ReportGate>(state_path);
            ++batches;
            std::string owner = std::to_string(domain) + ":" + std::to_string(static_cast<long long>(::getpid())) + ":" +
                                std::to_string(batches);
            before = batch.size();
            reservations = gate->reserve(receiver, batch, now, owner);
            if (batch.size() != before) {
                std::lock_guard counting(mutex);
                duplicates += before - batch.size();
            }
            if (batch.empty()) {
                lock.lock();
                continue;
            }

            std::uint64_t total = overhead, largest = 0;
            for (const Reception& r : batch) {
                total += psk_record_bytes(r);
                largest = std::max<std::uint64_t>(largest, psk_record_bytes(r));
            }
            std::uint32_t first;
            {
                std::lock_guard reading(mutex);
                // The next queued record counts as well. If it were too large for the room left,
                // requeueing would build the same batch again and again until the deadline;
                // counting it sends the batch now.
                if (!queue.empty()) largest = std::max<std::uint64_t>(largest, psk_record_bytes(queue.front()));
                first = sequence;
            }
            if (!stop && Clock::now() < deadline && total + largest + 3 <= psk_datagram_limit) {
                // Woken by a full-looking queue that the gate thinned out: wait for more.
                gate->release(receiver, reservations);
                reservations.clear();
                lock.lock();
                requeue(batch);
                continue;
            }

            auto datagram = psk_packet(receiver, locator, batch, static_cast<std::uint32_t>(now), first, domain);
            if (send)
                send(datagram);
            else
                link.send(datagram, stop);
            // From here on a failure must not put the batch back, or the same spots would go out
            // twice.
            datagram_sent = true;
            {
                std::lock_guard counting(mutex);
                sent += batch.size();
                sequence += static_cast<std::uint32_t>(batch.size());
            }
            if (on_sent) {
                try {
                    on_sent(batch.size(), now);
                } catch (const std::exception& e) {
                    line(std::string("PSK report count unavailable: ") + e.what() + "; reports were already sent");
                } catch (...) {
                    line("PSK report count unavailable; reports were already sent");
                }
            }
            line("PSK Reporter: sent " + std::to_string(batch.size()) + " spots");
            deadline = Clock::now() + every;
            lock.lock();
        } catch (const std::exception& e) {
            if (!datagram_sent && !reservations.empty()) {
                try {
                    gate->release(receiver, reservations);
                } catch (const std::exception& rollback) {
                    // With the reservations still in place a retry would be suppressed, so the
                    // batch is dropped and counted.
                    line(std::string("PSK Reporter suppression rollback: ") + rollback.what() + "; batch discarded");
                    std::lock_guard counting(mutex);
                    dropped += batch.size();
                    batch.clear();
                }
            }
            if (datagram_sent) batch.clear();
            if (!lock.owns_lock()) lock.lock();
            ++failures;
            line(std::string(e.what()) + psk_failure_ending);
            if (stop) {
                dropped += batch.size() + queue.size();
                queue.clear();
                queued_bytes = 0;
                return;
            }
            requeue(batch);
            deadline = Clock::now() + every;
            // Only stop ends this pause early, so a full queue cannot cause a quick retry.
            // Afterwards the deadline has passed and the next round sends without further waiting.
            wake.wait_until(lock, deadline, [&] { return stop.load(); });
        }
    }
}

PskReporter::PskReporter(std::string receiver, std::string locator, Send send, std::chrono::milliseconds interval,
                         OnSent on_sent, PskReportPolicy policy)
    : impl_(std::make_unique<Impl>(std::move(receiver), std::move(locator), std::move(send), interval,
                                   std::move(on_sent), std::move(policy))) {
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
    enabled = true;
}

PskReporter::~PskReporter() { finish(); }

void PskReporter::submit(const Reception& r) {
    if (!enabled) return;
    Impl& s = *impl_;
    std::lock_guard lock(s.mutex);
    if (s.stop) return;
    Reception copy = r;
    copy.sender = ascii_upper(std::move(copy.sender));
    copy.locator = ascii_upper(std::move(copy.locator));
    if (copy.sender == s.receiver) return;
    if (!valid_callsign(copy.sender) || (!copy.locator.empty() && !valid_grid(copy.locator)) || copy.frequency == 0 ||
        copy.snr < -128 || copy.snr > 127 || !valid_reporter_mode(copy.mode)) {
        ++s.invalid;
        return;
    }
    if (stale(copy.flow_start, s.policy.now())) {
        ++s.stale;
        return;
    }
    const Clock::time_point t = s.policy.monotonic();
    // A sender accepted at 0 s is blocked at 299 s and free at 300 s. A duplicate leaves the
    // stored time as it was, so a station heard constantly still gets through again.
    if (auto it = s.recent.find(copy.sender); it != s.recent.end() && t - it->second < repeat_window) {
        ++s.duplicates;
        return;
    }
    // Old entries are swept only when the map has outgrown its limit; if the sweep frees too
    // little, a new sender is dropped to bound memory.
    if (s.recent.size() > window_limit) {
        std::erase_if(s.recent, [&](const auto& entry) { return t - entry.second >= repeat_window; });
        if (s.recent.size() > window_limit && !s.recent.contains(copy.sender)) {
            ++s.dropped;
            return;
        }
    }
    s.recent[copy.sender] = t;
    // At 4096 the oldest spot gives way to the new one, the reverse of requeue, which drops the
    // newest.
    if (s.queue.size() > queue_limit - 1) {
        s.queued_bytes -= psk_record_bytes(s.queue.front());
        s.queue.pop_front();
        ++s.dropped;
    }
    s.queued_bytes += psk_record_bytes(copy);
    s.queue.push_back(std::move(copy));
    s.wake.notify_one();
}

void PskReporter::finish() { impl_->SenderThread::finish(); }

std::string PskReporter::statistics() const {
    const Impl& s = *impl_;
    std::lock_guard lock(s.mutex);
    return counters_line("PSK Reporter", {{"queued", s.queue.size()},
                                          {"sent", s.sent},
                                          {"duplicates", s.duplicates},
                                          {"dropped", s.dropped},
                                          {"failures", s.failures},
                                          {"invalid", s.invalid},
                                          {"stale", s.stale}});
}
