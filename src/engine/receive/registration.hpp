#pragma once
// A row or view as it was registered, kept so that it can be laid out again (new GPU
// tables, or the same registration on another engine).
#include <complex>
#include <vector>

template <class Centre>
struct Registration {
    bool view = false;
    Centre centre{};
    std::vector<long long> bins;
    std::vector<std::complex<float>> filter;  // rows
    std::vector<unsigned long long> starts;   // views
};
