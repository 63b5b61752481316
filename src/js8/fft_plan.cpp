/*
 * Owns KISS FFT configurations: the constructor and release() share one mutex, and run() picks the
 * real or complex call by kind and works on the buffer the caller supplied. The plan does not own
 * that buffer, which must outlive it and stay at its address.
 */
#include "js8/fft_plan.hpp"

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <stdexcept>
#include <utility>

namespace GFSK8 {

// run() casts between the two complex types, which needs equal sizes.
static_assert(sizeof(kiss_fft_cpx) == sizeof(std::complex<float>));

std::mutex& plan_mutex() {
    static std::mutex m;
    return m;
}

FftPlan::FftPlan(Kind kind, int n, std::complex<float>* buffer) : kind_(kind), buffer_(buffer) {
    std::lock_guard lock(plan_mutex());
    if (kind == Kind::real_forward)
        cfg_ = kiss_fftr_alloc(n, 0, nullptr, nullptr);
    else
        cfg_ = kiss_fft_alloc(n, kind == Kind::complex_inverse ? 1 : 0, nullptr, nullptr);
    if (!cfg_) throw std::runtime_error("Failed to create FFT plan");
}

FftPlan::~FftPlan() { release(); }

// The source is left empty, so just one plan frees the configuration.
FftPlan::FftPlan(FftPlan&& other) noexcept
    : kind_(other.kind_), cfg_(std::exchange(other.cfg_, nullptr)), buffer_(other.buffer_) {}

FftPlan& FftPlan::operator=(FftPlan&& other) noexcept {
    if (this != &other) {
        release();
        kind_ = other.kind_;
        cfg_ = std::exchange(other.cfg_, nullptr);
        buffer_ = other.buffer_;
    }
    return *this;
}

void FftPlan::release() noexcept {
    if (!cfg_) return;
    std::lock_guard lock(plan_mutex());
    kiss_fft_free(cfg_);
    cfg_ = nullptr;
}

void FftPlan::run() const {
    if (!cfg_) return;
    auto* cpx = reinterpret_cast<kiss_fft_cpx*>(buffer_);
    // KISS FFT goes through a temporary buffer here, which makes equal input and output allowed.
    if (kind_ == Kind::real_forward)
        kiss_fftr(static_cast<kiss_fftr_cfg>(cfg_), reinterpret_cast<const kiss_fft_scalar*>(buffer_), cpx);
    else
        kiss_fft(static_cast<kiss_fft_cfg>(cfg_), cpx, cpx);
}

}  // namespace GFSK8
