/*
 * Owns FFTW float plans together with the buffers they were planned on. A constructor allocates
 * and plans, run() executes that plan as often as wanted, and the destructor releases both. Plan
 * creation and destruction go through one process-wide lock because FFTW's planner has shared
 * state, while execution takes no lock. FftPlans keeps one object per length, and per direction
 * for complex ones, so planning is paid for once.
 */
#include "engine/analysis/analysis_fft.hpp"

#include <fftw3.h>

#include <mutex>
#include <new>

namespace sig {
namespace {

std::mutex& planner_lock() {
    static std::once_flag once;
    std::call_once(once, [] { fftwf_make_planner_thread_safe(); });
    static std::mutex lock;
    return lock;
}

}  // namespace

RealFft::RealFft(int n) : n_(n) {
    in_ = static_cast<float*>(fftwf_malloc(sizeof(float) * n));
    // The spectrum of real input is mirrored, so n/2 + 1 bins hold it: n = 4096 needs 2049.
    out_ = static_cast<std::complex<float>*>(fftwf_malloc(sizeof(fftwf_complex) * (n / 2 + 1)));
    if (!in_ || !out_) {
        // The destructor does not run when a constructor throws, so a buffer already obtained is
        // released here.
        fftwf_free(in_);
        fftwf_free(out_);
        throw std::bad_alloc();
    }
    std::lock_guard lock(planner_lock());
    plan_ = fftwf_plan_dft_r2c_1d(n, in_, reinterpret_cast<fftwf_complex*>(out_), FFTW_ESTIMATE);
}

RealFft::~RealFft() {
    {
        std::lock_guard lock(planner_lock());
        fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
    }
    fftwf_free(in_);
    fftwf_free(out_);
}

void RealFft::run() { fftwf_execute(static_cast<fftwf_plan>(plan_)); }

ComplexFft::ComplexFft(int n, bool inverse) : n_(n) {
    data_ = static_cast<std::complex<float>*>(fftwf_malloc(sizeof(fftwf_complex) * n));
    if (!data_) throw std::bad_alloc();
    std::lock_guard lock(planner_lock());
    auto* d = reinterpret_cast<fftwf_complex*>(data_);
    plan_ = fftwf_plan_dft_1d(n, d, d, inverse ? FFTW_BACKWARD : FFTW_FORWARD, FFTW_ESTIMATE);
}

ComplexFft::~ComplexFft() {
    {
        std::lock_guard lock(planner_lock());
        fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
    }
    fftwf_free(data_);
}

void ComplexFft::run() { fftwf_execute(static_cast<fftwf_plan>(plan_)); }

RealFft& FftPlans::real(int n) {
    // A new length inserts an empty pointer; if construction throws, it stays empty and the next
    // call tries again.
    auto& slot = real_[n];
    if (!slot) slot = std::make_unique<RealFft>(n);
    return *slot;
}

ComplexFft& FftPlans::complex(int n, bool inverse) {
    auto& slot = complex_[{n, inverse}];
    if (!slot) slot = std::make_unique<ComplexFft>(n, inverse);
    return *slot;
}

}  // namespace sig
