#pragma once
// KISS FFT transforms of fixed length, made and released one at a time process-wide
// (the library's configuration step is not documented as thread-safe); running a plan
// takes no lock.
#include <complex>
#include <mutex>

namespace GFSK8 {

std::mutex& plan_mutex();

class FftPlan {
public:
    enum class Kind { complex_forward, complex_inverse, real_forward };

    FftPlan() = default;
    // Throws "Failed to create FFT plan". `buffer` is worked in place: n complex values,
    // or for the real transform n floats in and n/2 + 1 complex values out.
    FftPlan(Kind kind, int n, std::complex<float>* buffer);
    ~FftPlan();
    FftPlan(FftPlan&& other) noexcept;
    FftPlan& operator=(FftPlan&& other) noexcept;
    FftPlan(const FftPlan&) = delete;
    FftPlan& operator=(const FftPlan&) = delete;

    void run() const;  // nothing for an empty plan
    bool empty() const { return cfg_ == nullptr; }

private:
    void release() noexcept;
    Kind kind_ = Kind::complex_forward;
    void* cfg_ = nullptr;
    std::complex<float>* buffer_ = nullptr;
};

}  // namespace GFSK8
