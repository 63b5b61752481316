/*
 * Supplies the signal operations under the decoder: cached in-place Fourier transforms, frequency
 * shifting, waveform synthesis and removal of a decoded frame. Removal synthesises the frame,
 * measures its slowly changing amplitude against the signal and subtracts the product. Plans,
 * tables and work buffers live in function statics without locks, so calls must not overlap.
 */
#include "vorq/receiver/dsp.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

namespace vorq {
namespace {

constexpr float kTwoPi = 6.2831855f;

// Owns the plans, keyed by length and direction, until the program ends.
struct PlanCache {
  std::map<std::pair<int, int>, fftwf_plan> plans;
  ~PlanCache() {
    for (auto& [key, p] : plans) fftwf_destroy_plan(p);
  }
};
PlanCache& plan_cache() {
  static PlanCache c;
  return c;
}

}  // namespace

void fft_inplace(cfloat* data, int n, int direction) {
  auto& plans = plan_cache().plans;
  auto it = plans.find({n, direction});
  if (it == plans.end()) {
    fftwf_complex* buf = fftwf_alloc_complex(size_t(n));
    // Planned in place, so it must be run in place. FFTW_UNALIGNED is needed because callers pass
    // ordinary vectors, not the aligned buffer used for planning. A forward and a backward run
    // together multiply the data by n.
    fftwf_plan p = fftwf_plan_dft_1d(n, buf, buf, direction < 0 ? FFTW_FORWARD : FFTW_BACKWARD,
                                     FFTW_ESTIMATE | FFTW_UNALIGNED);
    fftwf_free(buf);
    it = plans.emplace(std::make_pair(n, direction), p).first;
  }
  auto* d = reinterpret_cast<fftwf_complex*>(data);
  fftwf_execute_dft(it->second, d, d);
}

int fft_plan_count() { return int(plan_cache().plans.size()); }

// Zero, negative and NaN inputs fail the comparison and give -99.
float db(float x) { return x > 1.259e-10f ? 10.0f * std::log10(x) : -99.0f; }

// Multiplies by a running phasor, so out may be the same buffer as in. The first sample already
// carries one phase step. Nonzero a1 or a2 add a linear and a quadratic drift over u, which for n
// = 4 runs from -0.75 to 0.75.
void tweak_frequency(const cfloat* in, cfloat* out, int n, float fs, float a0, float a1, float a2) {
  cfloat p(1.0f, 0.0f);
  if (a1 == 0.0f && a2 == 0.0f) {
    const float ph = kTwoPi * a0 / fs;
    const cfloat w(std::cos(ph), std::sin(ph));
    for (int i = 0; i < n; ++i) {
      p *= w;
      out[i] = in[i] * p;
    }
    return;
  }
  for (int i = 1; i <= n; ++i) {
    const float u = (2.0f / float(n)) * (float(i) - float(n + 1) / 2.0f);
    const float f = a0 + a1 * u + a2 * (1.5f * u * u - 0.5f);
    const float ph = kTwoPi * f / fs;
    p *= cfloat(std::cos(ph), std::sin(ph));
    out[i - 1] = in[i - 1] * p;
  }
}

// t is in symbols. Copies shifted by whole symbols add up to one, so a run of equal tones settles
// at a constant frequency.
float gfsk_pulse(float bt, float t) {
  const float c = 5.3364463f;
  return 0.5f * (std::erf(c * bt * (t + 0.5f)) - std::erf(c * bt * (t - 0.5f)));
}

namespace {
struct WaveTables {
  bool built = false;
  int L = 0;
  float bt = 0.0f, fs = 0.0f;  // the cache key: every parameter the tables depend on
  std::vector<float> pulse;
  std::vector<cfloat> phase;
  int builds = 0;
};
WaveTables& wave_tables() {
  static WaveTables t;
  return t;
}
}  // namespace

int waveform_table_builds() { return wave_tables().builds; }

// Writes w samples of a phase-continuous wave whose tones are fs / L apart, using cout or rout as
// complex_output says. An empty request sets w to 0.
void gen_vorqwave(const int32_t* tones, int Q, int L, float bt, float fs, float f0, cfloat* cout, float* rout,
                  bool complex_output, int& w) {
  if (Q <= 0 || w <= 0) {
    w = 0;
    return;
  }
  WaveTables& t = wave_tables();
  if (!t.built || t.L != L || t.bt != bt || t.fs != fs) {
    t.pulse.resize(size_t(3 * L));
    for (int i = 1; i <= 3 * L; ++i) t.pulse[size_t(i - 1)] = gfsk_pulse(bt, (float(i) - 1.5f * float(L)) / float(L));
    // The phase table depends on none of the key values, so it is filled once.
    if (t.phase.empty()) {
      t.phase.resize(65536);
      for (int i = 0; i < 65536; ++i) {
        const float a = float(i) * kTwoPi * (1.0f / 65536.0f);
        t.phase[size_t(i)] = {std::cos(a), std::sin(a)};
      }
    }
    t.built = true;
    t.L = L;
    t.bt = bt;
    t.fs = fs;
    ++t.builds;
  }
  std::vector<float> step(size_t((Q + 2) * L), 0.0f);
  const float p = kTwoPi * 1.0f / float(L);
  for (int j = 1; j <= Q; ++j) {
    const int b = (j - 1) * L;
    for (int i = 0; i < 3 * L; ++i) step[size_t(b + i)] += p * t.pulse[size_t(i)] * float(tones[j - 1]);
  }
  // Repeats the first tone before the frame and the last one after it, so the edge symbols have
  // neighbours to blend with.
  for (int i = 0; i < 2 * L; ++i) step[size_t(i)] += p * float(tones[0]) * t.pulse[size_t(L + i)];
  for (int i = 0; i < 2 * L; ++i) step[size_t(Q * L + i)] += p * float(tones[Q - 1]) * t.pulse[size_t(i)];
  const float carrier = kTwoPi * f0 * (1.0f / fs);
  for (float& s : step) s += carrier;
  if (complex_output) std::fill(cout, cout + w, cfloat{});
  else std::fill(rout, rout + w, 0.0f);
  float phi = 0.0f;
  for (int k = 1; k <= w; ++k) {
    if (complex_output) {
      int idx = int(phi * 65536.0f / kTwoPi);
      idx = std::clamp(idx, 0, 65535);
      cout[k - 1] = t.phase[size_t(idx)];
    } else {
      rout[k - 1] = std::sin(phi);
    }
    // Output starts at step[L], past the extra leading symbol; beyond the table the bare carrier
    // goes on.
    const size_t si = size_t(L + k - 1);
    phi = std::fmod(phi + (si < step.size() ? step[si] : carrier), kTwoPi);
    if (phi < 0.0f) phi += kTwoPi;
  }
  // Raised-cosine ramps cover an eighth of a symbol at both ends: 24 samples for L = 192.
  const int r = int(std::lround(float(L) * 0.125f));
  const int e = Q * L - r + 1;
  for (int i = 0; i < r; ++i) {
    const float up = (1.0f - std::cos(kTwoPi * float(i) / float(2 * r))) / 2.0f;
    const float down = (1.0f + std::cos(kTwoPi * float(i) / float(2 * r))) / 2.0f;
    const int a = i, b = e - 1 + i;
    if (a < w) complex_output ? void(cout[a] *= up) : void(rout[a] *= up);
    if (b >= 0 && b < w) complex_output ? void(cout[b] *= down) : void(rout[b] *= down);
  }
}

namespace {
struct SubtractState {
  int frame_len = -1, nfft = -1;
  std::vector<cfloat> ref, camp, cfilt, cw;
};
SubtractState& subtract_state() {
  static SubtractState s;
  return s;
}
}  // namespace

// Needs nfft >= nframe, as the frame is filtered in buffers of nfft points. The spare zeros keep
// the 2 * m + 1 filter taps from wrapping the frame's end onto its start.
void subtract_vorq(cfloat* signal, int nfft, int nsamples, const int32_t* tones, int nsym, int m, float f0,
                   float dt) {
  SubtractState& st = subtract_state();
  const int nframe = kSymbols * m;
  if (st.frame_len != nframe || st.nfft != nfft) {
    st.ref.assign(size_t(nframe), {});
    st.camp.assign(size_t(nfft), {});
    st.cfilt.assign(size_t(nfft), {});
    st.cw.assign(size_t(nfft), {});
    std::vector<float> window(size_t(2 * m + 1));
    float sum = 0.0f;
    for (int j = -m; j <= m; ++j) {
      const float c = std::cos(3.1415927f * float(j) / float(2 * m));
      window[size_t(j + m)] = c * c;
      sum += c * c;
    }
    // Tap j at position (j - 1) mod nfft: the window rotated left by m + 1 places.
    for (int j = -m; j <= m; ++j) st.cw[size_t(((j - 1) % nfft + nfft) % nfft)] = window[size_t(j + m)] / sum;
    fft_inplace(st.cw.data(), nfft, -1);
    for (cfloat& c : st.cw) c *= 1.0f / float(nfft);
    st.frame_len = nframe;
    st.nfft = nfft;
  }
  int w = nframe;
  gen_vorqwave(tones, nsym, m, 2.0f, 6000.0f, f0, st.ref.data(), nullptr, true, w);
  const int k0 = int(std::lround(6000.0f * dt));
  std::fill(st.camp.begin(), st.camp.end(), cfloat{});
  for (int i = 0; i < nframe; ++i) {
    const int k = k0 + i;
    // Mixing with the conjugate wave leaves the frame's amplitude and phase as a slow signal;
    // parts outside the window stay zero.
    if (k >= 0 && k < nsamples) st.camp[size_t(i)] = signal[k] * std::conj(st.ref[size_t(i)]);
  }
  st.cfilt = st.camp;
  fft_inplace(st.cfilt.data(), nfft, -1);
  for (int i = 0; i < nfft; ++i) st.cfilt[size_t(i)] *= st.cw[size_t(i)];
  fft_inplace(st.cfilt.data(), nfft, 1);
  for (int i = 0; i < nframe; ++i) {
    const int k = k0 + i;
    if (k >= 0 && k < nsamples) signal[k] -= st.ref[size_t(i)] * st.cfilt[size_t(i)];
  }
}

}  // namespace vorq
