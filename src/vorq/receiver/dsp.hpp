// Signal pieces of the VORQ receiver: FFT plans, the frame waveform, frequency shifts,
// and removal of a decoded frame from the window's signal.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

namespace vorq {

using cfloat = std::complex<float>;

inline constexpr int kSymbols = 59;
inline constexpr int kSyncSymbols = 13;
inline constexpr int kSyncTones[kSyncSymbols] = {0, 2, 2, 3, 0, 0, 3, 2, 1, 3, 1, 2, 0};

// In-place complex transform, not normalised; direction -1 forward, +1 backward. Plans are
// keyed by length and direction and serve any array, so their number stays bounded.
void fft_inplace(cfloat* data, int n, int direction);
int fft_plan_count();

float db(float x);
void tweak_frequency(const cfloat* in, cfloat* out, int n, float fs, float a0, float a1 = 0.0f, float a2 = 0.0f);

float gfsk_pulse(float bt, float t);
// Frame waveform of `tones` (Q symbols, L samples each) with tone 0 at f0; `w` samples.
void gen_vorqwave(const int32_t* tones, int Q, int L, float bt, float fs, float f0, cfloat* complex_out,
                  float* real_out, bool complex_output, int& w);
// How often the pulse and phase tables were built (for the cache test).
int waveform_table_builds();

void subtract_vorq(cfloat* signal, int nfft, int nsamples, const int32_t* tones, int nsym, int m, float f0,
                   float dt);

}  // namespace vorq
