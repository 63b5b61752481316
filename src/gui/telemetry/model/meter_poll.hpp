#pragma once
// The RF meter poll: "RADIO METER" to each running engine's control socket, at most one
// request per receiver in flight, every 50 ms tick while a meter is on screen and once a
// second otherwise. Requests run on a small pool of threads of their own, so a meter is
// never queued behind slow requests (retunes take 5-30 s) on a shared pool; replies come
// back on the GUI thread through `post`.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/radio/meters.hpp"

namespace telemetry {

class WorkerPool {
  public:
    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();  // drops what has not started, waits for what runs
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    void submit(std::function<void()> job);

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The snapshot a failed request leaves: IQ "unavailable", overload "unknown", IF and
// tuner gain "unavailable", no strongest signal.
RadioMeterStatus meter_presets();
// "RADIO METER" with a 200 ms time-out, parsed; throws when it fails.
RadioMeterStatus fetch_meter(const std::string& socket);

struct MeterReply {
    std::string key;
    std::uint64_t number = 0;
    int epoch = 0;
    bool ok = false;
    RadioMeterStatus status = meter_presets();
};

class MeterPoller {
  public:
    struct Target {
        std::string key;
        std::string socket;
    };
    struct PollState {
        std::uint64_t in_flight = 0;  // request number; 0 none
        std::int64_t next_due = 0;    // monotonic microseconds
    };
    using Fetch = std::function<RadioMeterStatus(const std::string& socket)>;
    using Post = std::function<void(std::function<void()>)>;

    MeterPoller(Fetch fetch, Post post, std::size_t threads = 2);
    ~MeterPoller();
    MeterPoller(const MeterPoller&) = delete;
    MeterPoller& operator=(const MeterPoller&) = delete;

    // One pass over the owned receivers with a socket; returns how many requests started.
    std::size_t poll(const std::vector<Target>& targets, bool visible, std::int64_t now,
                     bool force);
    // A new session: replies of earlier requests are dropped.
    void new_session() { ++epoch; }

    std::map<std::string, PollState> rf_poll;
    std::uint64_t sequence = 0;
    bool busy = false;
    int epoch = 0;
    // A reply of the current session for a receiver still owned, on the GUI thread.
    std::function<void(const MeterReply&)> on_snapshot;
    std::function<bool(const std::string& key)> still_owned;
    std::function<std::int64_t()> clock;  // monotonic microseconds at a completion

  private:
    void complete(const MeterReply& reply);

    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    Fetch fetch_;
    Post post_;
    WorkerPool pool_;
};

}  // namespace telemetry
