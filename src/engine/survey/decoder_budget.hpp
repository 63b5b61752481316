#pragma once
// The budget of RTTY decoders that all band scanners of one engine process share: a limit,
// a fair share per scanner, and (for the process-wide budget) a limit that follows the
// measured cost of a decoder and the load of the shared analysis pool.
#include <mutex>
#include <vector>

namespace sig {

class AnalysisPool;

class DecoderBudget {
public:
    DecoderBudget(int limit, bool adaptive);
    DecoderBudget(const DecoderBudget&) = delete;
    DecoderBudget& operator=(const DecoderBudget&) = delete;

    // The process-wide adaptive budget, made on first use and kept until exit.
    static DecoderBudget& shared();
    // The starting limit of the process-wide budget on a machine with h hardware threads.
    static int starting_limit(unsigned hardware_threads);

    int join();
    void leave(int member);
    bool take(int member, double now);
    void give(int member);
    bool owes(int member, double now);
    int fair_share();
    int limit();
    int used();
    int held(int member);
    bool adaptive() const { return adaptive_; }

    void watch(const AnalysisPool* pool);
    void account(double cpu_seconds, double audio_seconds);
    void resize();

    static int next_limit(int limit, int used, double cost, double busy_threads, unsigned threads);

    // The planning step against a given pool reading and steady-clock time (tests).
    void resize_at(double now_seconds, double pool_busy_seconds, unsigned pool_threads);

private:
    int share_at(double now) const;  // under mutex_
    bool active(std::size_t i, double now) const;
    bool valid(int member) const { return member >= 0 && std::size_t(member) < members_.size() && members_[std::size_t(member)]; }
    void plan(double now, double busy, unsigned threads);  // under mutex_

    std::mutex mutex_;
    int current_limit_;
    int in_use_ = 0;
    bool adaptive_;
    std::vector<int> holdings_;
    std::vector<double> wanting_until_;
    std::vector<bool> members_;
    double latest_time_ = 0;
    const AnalysisPool* pool_ = nullptr;
    double cpu_seconds_ = 0, audio_seconds_ = 0;
    double cost_ = 0;
    double pool_busy_ = -1;
    double sampled_at_ = 0;
    double logged_at_ = -1e9;
};

}  // namespace sig
