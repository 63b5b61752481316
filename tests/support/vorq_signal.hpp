// VORQ test transmitter: frames as 12 kHz audio (4-GFSK, BT 2.0, 31.25 baud, 13 sync
// symbols then 46 coded symbols), in white Gaussian noise at an SNR in 2500 Hz.
// Written straight from the waveform description in double precision, apart from the
// receiver's own table-driven generator.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "vorq/channel/tbcc.hpp"

namespace vorq_signal {

constexpr int kRate = 12000;
constexpr int kSps = 384;
constexpr int kFrameSamples = 59 * kSps;
constexpr int kSync[13] = {0, 2, 2, 3, 0, 0, 3, 2, 1, 3, 1, 2, 0};

struct Frame {
  std::string bits;     // 34 characters '0'/'1'
  double frequency;     // tone 0, Hz
  int64_t start;        // first sample
  double amplitude = 1.0;  // relative to the stream's signal level
};

inline std::vector<int> frame_tones(const std::string& bits) {
  vorq::Payload p{};
  for (int i = 0; i < 34; ++i) p[size_t(i)] = bits[size_t(i)] == '1';
  const vorq::DataTones d = vorq::tbcc_encode(p);
  std::vector<int> t(kSync, kSync + 13);
  t.insert(t.end(), d.begin(), d.end());
  return t;
}

// Adds one frame of peak amplitude `amp` to `out`.
inline void add_frame(std::vector<double>& out, const std::vector<int>& tones, double f0, int64_t start, double amp) {
  const int L = kSps, Q = int(tones.size());
  const double c = M_PI * std::sqrt(2.0 / std::log(2.0)), bt = 2.0;
  std::vector<double> pulse(size_t(3 * L));
  for (int i = 0; i < 3 * L; ++i) {
    const double t = (i + 1 - 1.5 * L) / L;
    pulse[size_t(i)] = 0.5 * (std::erf(c * bt * (t + 0.5)) - std::erf(c * bt * (t - 0.5)));
  }
  std::vector<double> dev(size_t((Q + 2) * L), 0.0);  // deviation in tone units per sample
  for (int j = 0; j < Q; ++j)
    for (int i = 0; i < 3 * L; ++i) dev[size_t(j * L + i)] += pulse[size_t(i)] * tones[size_t(j)];
  for (int i = 0; i < 2 * L; ++i) dev[size_t(i)] += tones[0] * pulse[size_t(L + i)];
  for (int i = 0; i < 2 * L; ++i) dev[size_t(Q * L + i)] += tones[size_t(Q - 1)] * pulse[size_t(i)];
  const double spacing = double(kRate) / L;
  double phi = 0.0;
  const int ramp = L / 8;
  for (int k = 0; k < Q * L; ++k) {
    double env = 1.0;
    if (k < ramp) env = 0.5 * (1.0 - std::cos(M_PI * k / ramp));
    if (k >= Q * L - ramp) env = 0.5 * (1.0 + std::cos(M_PI * (k - (Q * L - ramp)) / ramp));
    const int64_t at = start + k;
    if (at >= 0 && at < int64_t(out.size())) out[size_t(at)] += amp * env * std::sin(phi);
    phi += 2.0 * M_PI * (f0 + spacing * dev[size_t(L + k)]) / kRate;
  }
}

// `seconds` of audio with the frames at `snr_db` (in 2500 Hz) over noise of rms `sigma`.
inline std::vector<int16_t> make_stream(double seconds, const std::vector<Frame>& frames, double snr_db,
                                        uint32_t seed, double sigma = 300.0) {
  std::vector<double> x(size_t(seconds * kRate), 0.0);
  const double amp = std::sqrt(2.0 * std::pow(10.0, snr_db / 10.0) * sigma * sigma * 2500.0 / (kRate / 2.0));
  for (const Frame& f : frames) add_frame(x, frame_tones(f.bits), f.frequency, f.start, amp * f.amplitude);
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, sigma);
  std::vector<int16_t> out(x.size());
  for (size_t i = 0; i < x.size(); ++i)
    out[i] = int16_t(std::lround(std::clamp(x[i] + (sigma > 0 ? g(rng) : 0.0), -32767.0, 32767.0)));
  return out;
}

}  // namespace vorq_signal
