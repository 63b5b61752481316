#pragma once
// Single-precision FFTW transforms for the analysis path: each object owns its plan and
// its buffers and is used by one thread at a time. Planning is serialised process-wide.
#include <complex>
#include <map>
#include <memory>
#include <vector>

namespace sig {

// Forward real transform of length n, unscaled: input() holds n samples, after run()
// output() holds bins 0..n/2.
class RealFft {
public:
    explicit RealFft(int n);
    ~RealFft();
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;
    int size() const { return n_; }
    float* input() { return in_; }
    const std::complex<float>* output() const { return out_; }
    void run();

private:
    int n_;
    float* in_;
    std::complex<float>* out_;
    void* plan_;
};

// Complex transform of length n (forward or inverse, unscaled), in place on data().
class ComplexFft {
public:
    ComplexFft(int n, bool inverse);
    ~ComplexFft();
    ComplexFft(const ComplexFft&) = delete;
    ComplexFft& operator=(const ComplexFft&) = delete;
    int size() const { return n_; }
    std::complex<float>* data() { return data_; }
    void run();

private:
    int n_;
    std::complex<float>* data_;
    void* plan_;
};

// Plans by length, made on first use and kept.
class FftPlans {
public:
    RealFft& real(int n);
    ComplexFft& complex(int n, bool inverse = false);

private:
    std::map<int, std::unique_ptr<RealFft>> real_;
    std::map<std::pair<int, bool>, std::unique_ptr<ComplexFft>> complex_;
};

}  // namespace sig
