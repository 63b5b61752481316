/*
 * Wraps FFTW plans so that each is created once on scratch memory and then applied to the arrays
 * given at execution. The constructor's arrays only settle whether the plan may assume SIMD
 * alignment. A plan owns its FFTW handle, and a move leaves null in the source so that the handle
 * is destroyed once.
 */
#include "engine/receive/fft.hpp"

#include <fftw3.h>

#include <mutex>
#include <new>
#include <stdexcept>

namespace receive_fft {

namespace {

// Makes FFTW's planner safe to call from several threads.
void prepare_planner() {
    static std::once_flag once;
    std::call_once(once, [] { fftwf_make_planner_thread_safe(); });
}

}  // namespace

int alignment_of(const std::complex<float>* p) {
    return fftwf_alignment_of(reinterpret_cast<float*>(const_cast<std::complex<float>*>(p)));
}

Plan::Plan(std::size_t n, std::size_t howmany, std::size_t stride, std::size_t dist, Direction direction,
           bool in_place, const std::complex<float>* in, const std::complex<float>* out, Effort effort) {
    prepare_planner();
    const bool unaligned = alignment_of(in) != 0 || alignment_of(out) != 0;
    // Index of the last element plus one: n = 4, howmany = 3, stride 3 and dist 1 give 9 + 2 + 1 =
    // 12. Both counts must be at least 1, since the subtractions are unsigned.
    std::size_t span = (n - 1) * stride + (howmany - 1) * dist + 1;
    // Scratch, so that measuring never overwrites the caller's data.
    auto* a = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * span));
    auto* b = in_place ? a : static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * span));
    if (!a || !b) {
        fftwf_free(a);
        if (b != a) fftwf_free(b);
        throw std::bad_alloc();
    }
    int length = static_cast<int>(n);
    // The scratch arrays are aligned, so FFTW must be told when the caller's are not; otherwise it
    // could choose SIMD code that fails on them.
    unsigned flags = (effort == Effort::measure ? FFTW_MEASURE : FFTW_ESTIMATE) | (unaligned ? FFTW_UNALIGNED : 0);
    plan_ = fftwf_plan_many_dft(1, &length, static_cast<int>(howmany), a, nullptr, static_cast<int>(stride),
                                static_cast<int>(dist), b, nullptr, static_cast<int>(stride), static_cast<int>(dist),
                                direction == Direction::forward ? FFTW_FORWARD : FFTW_BACKWARD, flags);
    fftwf_free(a);
    if (b != a) fftwf_free(b);
    if (!plan_) throw std::runtime_error("FFT plan failed");
}

Plan::~Plan() {
    if (plan_) fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
}

Plan::Plan(Plan&& other) noexcept : plan_(other.plan_) { other.plan_ = nullptr; }

Plan& Plan::operator=(Plan&& other) noexcept {
    if (this != &other) {
        if (plan_) fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
        plan_ = other.plan_;
        other.plan_ = nullptr;
    }
    return *this;
}

// FFTW allows this new-array call on one plan from several threads at once. An empty or moved-from
// plan holds null and must not be executed.
void Plan::execute(const std::complex<float>* in, std::complex<float>* out) const {
    fftwf_execute_dft(static_cast<fftwf_plan>(plan_),
                      reinterpret_cast<fftwf_complex*>(const_cast<std::complex<float>*>(in)),
                      reinterpret_cast<fftwf_complex*>(out));
}

}  // namespace receive_fft
