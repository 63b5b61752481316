/*
 * Turns the samples of a frame's data symbols into payload bits in two steps. prepare() builds
 * tone tables for one symbol length, correlations() fills one coherent and one half-coherent set
 * of tone values, and correlate_payload() hands these to the list decoder until an attempt yields
 * a payload. The decoder plans and workspaces are shared by every correlator, so decodes must not
 * overlap.
 */
#include "vorq/receiver/correlators.hpp"

#include <cmath>
#include <memory>

#include "vorq/channel/list_decoder.hpp"

namespace vorq {
namespace {

// Three decoder plans that differ in coherent length (1, 2 and 4 symbols), built once on first use
// because they are kept for the whole run.
struct Plans {
  TbccListPlan plan[3];
  TbccListWorkspace ws[3];
  Plans() {
    const int L[3] = {1, 2, 4};
    for (int i = 0; i < 3; ++i) {
      tbcc_list_plan(plan[i], vorq_profile, L[i], 4, 2, 4);
      tbcc_list_workspace(ws[i], plan[i]);
    }
  }
};
Plans& plans() {
  static Plans p;
  return p;
}

// Chooses the first CRC-valid hypothesis; an all-zero payload refuses the frame.
bool list_decode_payload(const Correlations& sym, int p, Payload& bits, PayloadResult* res, int stage) {
  Plans& pl = plans();
  TbccListResult out(4);
  tbcc_list_decode(pl.plan[p], pl.ws[p], sym.data(), out, true);
  for (int r = 0; r < out.count; ++r) {
    if (!out.crc_flags[size_t(r)]) continue;
    bool any = false;
    for (int k = 0; k < kPayloadBits; ++k) any = any || out.bits[size_t(r)][size_t(k)];
    // An all-zero word ends this attempt without trying later hypotheses; the caller still goes on
    // to its next attempt.
    if (!any) return false;
    for (int k = 0; k < kPayloadBits; ++k) bits[size_t(k)] = out.bits[size_t(r)][size_t(k)];
    if (res) *res = {r + 1, out.count, out.distinct, pl.plan[p].coherent_length, stage,
                     out.clean_metrics[size_t(r)], out.path_metrics[size_t(r)], stage == 4};
    return true;
  }
  return false;
}

}  // namespace

void PayloadCorrelator::prepare(int m) {
  // The length must be even because correlations() splits each symbol into two equal halves.
  if (m < 1 || m % 2) throw Stop("ERROR STOP invalid VORQ payload symbol length", 1);
  if (m == m_ && !cos_.empty()) return;
  m_ = m;
  cos_.assign(size_t(m) * 4, 0.0f);
  sin_.assign(size_t(m) * 4, 0.0f);
  for (int t = 0; t < 4; ++t) {
    float phase = 0.0f;
    const float step = 6.2831855f * float(t) / float(m);
    cos_[size_t(t)] = 1.0f;
    for (int n = 1; n < m; ++n) {
      phase += step;
      cos_[size_t(n * 4 + t)] = std::cos(phase);
      sin_[size_t(n * 4 + t)] = std::sin(phase);
    }
  }
}

void PayloadCorrelator::correlations(const std::complex<float>* y, int n, int s0, Correlations& K,
                                     Correlations& M) const {
  if (cos_.empty() || m_ < 1) throw Stop("ERROR STOP unprepared VORQ payload correlator", 1);
  if (s0 < 0) throw Stop("ERROR STOP invalid VORQ payload offset", 1);
  K.fill({});
  M.fill({});
  if (s0 >= n) return;
  // Counts whole symbols: with m_ = 192 and 1000 samples left, 5 are correlated and the rest stay
  // zero.
  const int count = std::min(kInfoBits, (n - s0) / m_);
  const int half = m_ / 2;
  for (int i = 0; i < count; ++i) {
    const std::complex<float>* x = y + s0 + i * m_;
    std::complex<float> acc[4] = {}, part[4];
    double energy[4] = {};
    for (int h = 0; h < 2; ++h) {
      for (auto& p : part) p = {};
      for (int u = h * half; u < (h + 1) * half; ++u)
        for (int t = 0; t < 4; ++t)
          part[t] += x[u] * std::complex<float>(cos_[size_t(u * 4 + t)], -sin_[size_t(u * 4 + t)]);
      // K adds the halves with their phase, while M adds their powers, so a phase change in
      // mid-symbol weakens K but not M.
      for (int t = 0; t < 4; ++t) {
        acc[t] += part[t];
        energy[t] += double(std::norm(part[t]));
      }
    }
    for (int t = 0; t < 4; ++t) {
      K[size_t(t + 4 * i)] = acc[t];
      M[size_t(t + 4 * i)] = {float(std::sqrt(energy[t])), 0.0f};
    }
  }
}

bool PayloadCorrelator::correlate_payload(const Correlations& K, const Correlations& M, Payload& bits,
                                          PayloadResult* result) {
  bits.fill(0);
  if (result) *result = PayloadResult{};
  for (int p = 0; p < 3; ++p)
    if (list_decode_payload(K, p, bits, result, p + 1)) return true;
  if (list_decode_payload(M, 0, bits, result, 4)) return true;
  if (result) result->stage = 4;
  bits.fill(0);
  return false;
}

}  // namespace vorq
