#pragma once
// The floor the receive engine is judged against: one bare single-threaded FFTW transform
// of the engine's frame, planned with the same wisdom, timed on each processor this
// process may use in turn with nothing else in the timed loop. On a virtual machine the
// same transform takes a third longer on some processors than on others, so the floor
// names its fastest run and its median over every processor it ran on.
//
// The receive bench and the bare floor program both time it this way, so a floor taken
// between the bench's engine runs can be set against one taken by a separate process.
#include <fftw3.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

namespace bench_floor {

struct Floor {
    double fastest = 0;  // seconds: the least disturbed run
    double median = 0;   // seconds: the median of every run on every processor
    int processors = 0;  // how many it ran on
};

// Every processor of this process's affinity mask (empty when it cannot be read).
inline std::vector<int> allowed_processors() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int> processors;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return processors;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) processors.push_back(c);
    return processors;
}

// This thread's CPU time. The floor is timed in it, not on the wall clock: the engine is
// judged by the CPU time it uses, and on a busy machine a transform's wall time holds
// whatever the scheduler ran on its processor meanwhile, which moved the floor's median by
// a fifth from one run to the next.
inline double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Timed runs of the floor on each processor, by default. A floor's median moves with
// whatever else the machine runs in the second it is timed; more runs spread over longer
// keep two floors taken one after the other within a few per cent.
constexpr int default_runs = 30;

// `runs` timed executions of `plan` on each processor. The processors are visited in
// sweeps, a few runs a visit, so a burst of other work on one processor falls on a few of
// its runs, not all of them; each visit starts with one untimed run to bring the arrays
// into that core's caches. A second's rest first, so a floor timed straight after heavy runs
// meets the processors as one timed in a fresh process does.
inline Floor time_plan(fftwf_plan plan, int runs) {
    constexpr int runs_a_visit = 5;
    cpu_set_t before;
    CPU_ZERO(&before);
    const bool pinnable = ::sched_getaffinity(0, sizeof before, &before) == 0;
    std::vector<int> processors = allowed_processors();
    if (processors.empty()) processors.push_back(-1);  // wherever the scheduler puts it
    std::vector<double> times;
    times.reserve(processors.size() * std::size_t(runs));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    for (int done = 0; done < runs; done += runs_a_visit) {
        const int visit = std::min(runs_a_visit, runs - done);
        for (int c : processors) {
            if (c >= 0) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(c, &one);
                ::sched_setaffinity(0, sizeof one, &one);
            }
            fftwf_execute(plan);
            for (int k = 0; k < visit; ++k) {
                const double t0 = thread_cpu_seconds();
                fftwf_execute(plan);
                times.push_back(thread_cpu_seconds() - t0);
            }
        }
    }
    if (pinnable) ::sched_setaffinity(0, sizeof before, &before);
    std::sort(times.begin(), times.end());
    return {times.front(), times[times.size() / 2], int(processors.size())};
}

// The transform's arrays in huge pages, as the engine keeps its frames: without them the
// floor depends on what the process's heap held before (a heap the engine had advised
// gives huge pages to the next allocation, a fresh process none), 7-8 % apart here.
inline void* huge_buffer(std::size_t bytes) {
    constexpr std::size_t huge = std::size_t(1) << 21;
    bytes = (bytes + huge - 1) / huge * huge;
    void* p = std::aligned_alloc(huge, bytes);
    if (p) ::madvise(p, bytes, MADV_HUGEPAGE);
    return p;
}

// A plan of the frame's transform: real n points for raw input, complex n points for IQ.
// With FFTW_WISDOM_ONLY in `effort` the plan may be null (not in the wisdom).
class Transform {
public:
    Transform(bool raw, unsigned long long n, unsigned effort) : raw_(raw) {
        if (raw) {
            real_ = static_cast<float*>(huge_buffer(sizeof(float) * n));
            out_ = static_cast<fftwf_complex*>(huge_buffer(sizeof(fftwf_complex) * (n / 2 + 1)));
            plan_ = fftwf_plan_dft_r2c_1d(int(n), real_, out_, effort);
            for (unsigned long long i = 0; i < n; ++i) real_[i] = float(std::sin(0.001 * double(i)));
        } else {
            in_ = static_cast<fftwf_complex*>(huge_buffer(sizeof(fftwf_complex) * n));
            out_ = static_cast<fftwf_complex*>(huge_buffer(sizeof(fftwf_complex) * n));
            plan_ = fftwf_plan_dft_1d(int(n), in_, out_, FFTW_FORWARD, effort);
            for (unsigned long long i = 0; i < n; ++i) in_[i][0] = in_[i][1] = float(std::sin(0.001 * double(i)));
        }
    }
    Transform(const Transform&) = delete;
    Transform& operator=(const Transform&) = delete;
    ~Transform() {
        if (plan_) fftwf_destroy_plan(plan_);
        if (raw_) std::free(real_);
        else std::free(in_);
        std::free(out_);
    }
    fftwf_plan plan() const { return plan_; }

private:
    bool raw_;
    float* real_ = nullptr;
    fftwf_complex* in_ = nullptr;
    fftwf_complex* out_ = nullptr;
    fftwf_plan plan_ = nullptr;
};

inline Floor floor_seconds(bool raw, unsigned long long n, unsigned effort, int runs) {
    Transform t(raw, n, effort);
    return time_plan(t.plan(), runs);
}

// Whether a patient plan of this transform is already in the wisdom (then planning is quick).
inline bool floor_known(bool raw, unsigned long long n) {
    return Transform(raw, n, FFTW_PATIENT | FFTW_WISDOM_ONLY).plan() != nullptr;
}

}  // namespace bench_floor
