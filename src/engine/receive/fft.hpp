#pragma once
// Single-precision complex transforms on FFTW, planned once and executed many times
// from any thread. Planning is made thread-safe process-wide on first use.
#include <complex>
#include <cstddef>

namespace receive_fft {

enum class Direction { forward, inverse };  // both unnormalised
enum class Effort { estimate, measure };

// A batch of `howmany` transforms of length n; element k of transform b sits at
// base + b * dist + k * stride. Plans are made on scratch arrays, so planning never
// touches the caller's data; `in`/`out` are only looked at for their alignment.
class Plan {
public:
    Plan() = default;
    Plan(std::size_t n, std::size_t howmany, std::size_t stride, std::size_t dist, Direction direction,
         bool in_place, const std::complex<float>* in, const std::complex<float>* out, Effort effort);
    ~Plan();
    Plan(Plan&& other) noexcept;
    Plan& operator=(Plan&& other) noexcept;
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;

    // `in` and `out` must keep the layout the plan was made for (and be the same
    // pointer for an in-place plan); their alignment may differ only if the plan
    // was made for unaligned data.
    void execute(const std::complex<float>* in, std::complex<float>* out) const;

private:
    void* plan_ = nullptr;
};

// FFTW's SIMD alignment class of an address (0: aligned).
int alignment_of(const std::complex<float>* p);

}  // namespace receive_fft
