// Per-tone correlations of a frame's 46 data symbols, and the schedule of list decodes that
// turns them into a CRC-valid payload.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <vector>

#include "vorq/channel/tbcc.hpp"

namespace vorq {

struct PayloadResult {
  int32_t hypothesis = 0, returned = 0, distinct = 0, coherent_length = 0, stage = 0;
  double clean_metric = 0.0, path_metric = -1.7976931348623157e308;
  int32_t fallback = 0;
};

// 4 x 46 correlations, tone fastest.
using Correlations = std::array<std::complex<float>, 4 * kInfoBits>;

class PayloadCorrelator {
 public:
  void prepare(int m);
  int symbol_length() const { return m_; }
  // Correlations of the frame whose first data sample is s0 in y (n samples).
  void correlations(const std::complex<float>* y, int n, int s0, Correlations& K, Correlations& M) const;
  // Payload of the first hypothesis that passes the CRC; false when none does.
  bool correlate_payload(const Correlations& K, const Correlations& M, Payload& bits, PayloadResult* result = nullptr);

 private:
  int m_ = 0;
  std::vector<float> cos_, sin_;  // [n * 4 + t]
};

}  // namespace vorq
