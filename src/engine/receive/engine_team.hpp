#pragma once
// The worker team of a receive engine: the thread that feeds the capture plus a pool
// of workers, sized to keep up with real time.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class WorkerPool;

// The rule that picks the next team size from one window's load.
class TeamSizer {
public:
    unsigned min = 1;
    unsigned max = 1;
    double quiet_seconds = 0;

    unsigned next(unsigned current, double load, bool waiting, double seconds);
};

class EngineTeam {
public:
    static constexpr unsigned largest = 16;

    // `name` is the base of the workers' thread names ("receive" gives receive-1, ...).
    explicit EngineTeam(const char* name);
    ~EngineTeam();
    EngineTeam(const EngineTeam&) = delete;
    EngineTeam& operator=(const EngineTeam&) = delete;

    // Team size including the calling thread; 0 or 1 leaves the caller alone.
    void set(unsigned size);
    unsigned size() const;

    void set_limits(unsigned min, unsigned max);
    const TeamSizer& sizer() const { return sizer_; }
    void set_automatic(bool automatic) { automatic_ = automatic; }
    bool automatic() const { return automatic_; }
    // Input is waiting; any thread may say so.
    void flag_waiting() { waiting_.exchange(true); }

    // Called once per frame by the feeding thread; resizes an automatic team after
    // each two seconds of signal and returns the line to log, or "".
    std::string account(double compute, double signal, const std::string& label);

    // job(0) .. job(count - 1) across the team and the calling thread; the first
    // exception of an item is rethrown after all items have finished.
    void run(unsigned long long count, const std::function<void(unsigned long long)>& job);

private:
    const char* name_;
    std::unique_ptr<WorkerPool> pool_;
    TeamSizer sizer_;
    bool automatic_ = false;
    bool primed_ = false;
    std::atomic<bool> waiting_{false};
    double window_signal_ = 0;
    double window_compute_ = 0;
};

// The engine's worker limits for g processors and input rate R (Hz).
struct TeamLimits {
    unsigned min;
    unsigned max;
};
TeamLimits team_limits(unsigned processors, double rate);

namespace receive_detail {

// A run of work items [start, start + count).
struct Span {
    std::uint64_t start = 0;
    std::uint64_t count = 0;
};

// Cuts n items into chunks of whole multiples of 16 for a team of `workers`.
std::vector<Span> spans(std::uint64_t n, std::uint64_t workers);

}  // namespace receive_detail
