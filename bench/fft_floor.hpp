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

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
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

// `runs` timed executions of `plan` on each processor in turn, after one untimed one there.
inline Floor time_plan(fftwf_plan plan, int runs) {
    using Clock = std::chrono::steady_clock;
    cpu_set_t before;
    CPU_ZERO(&before);
    const bool pinnable = ::sched_getaffinity(0, sizeof before, &before) == 0;
    std::vector<int> processors = allowed_processors();
    if (processors.empty()) processors.push_back(-1);  // wherever the scheduler puts it
    std::vector<double> times(processors.size() * std::size_t(runs));
    std::size_t at = 0;
    for (int c : processors) {
        if (c >= 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(c, &one);
            ::sched_setaffinity(0, sizeof one, &one);
        }
        fftwf_execute(plan);
        for (int k = 0; k < runs; ++k) {
            const auto t0 = Clock::now();
            fftwf_execute(plan);
            const auto t1 = Clock::now();
            times[at++] = std::chrono::duration<double>(t1 - t0).count();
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
