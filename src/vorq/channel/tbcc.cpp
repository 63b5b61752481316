/*
 * Turns a 34-bit payload into 46 four-valued tones and tone scores back into a payload. Encoding
 * appends a 12-bit CRC, then shifts the 46 bits through a register preloaded with the block's last
 * bits, so the trellis path ends in the state where it began. The decoder runs Viterbi passes over
 * that trellis, keeps the paths that close this way and lets the CRC choose among the best. Calls
 * without a profile use a process-wide default that tbcc_set_default_profile must fill first.
 */
#include "vorq/channel/tbcc.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

namespace vorq {

bool tbcc_profile_consistent(const TbccCodeProfile& p) {
  // The memory range is tested first so that the shifts below stay within an int.
  if (p.memory < 1 || p.memory > 20 || p.constraint_length != p.memory + 1) return false;
  if (p.states != (1 << p.memory) || p.state_mask != p.states - 1) return false;
  if (p.register_mask != (1 << p.constraint_length) - 1) return false;
  if (p.g1 < 1 || p.g2 < 1 || (p.g1 & ~p.register_mask) || (p.g2 & ~p.register_mask)) return false;
  return p.payload_bits == 34 && p.crc_bits == 12 && p.info_bits == 46 && p.crc_top == 2048 &&
         p.crc_mask == 4095 && p.crc_poly >= 1 && p.crc_poly <= 4095;
}

bool tbcc_profile_supported(const TbccCodeProfile& p) {
  return tbcc_profile_consistent(p) && p.kind == 1 && p.memory == 9 && p.register_mask == 1023 &&
         p.g1 == 631 && p.g2 == 869 && p.crc_poly == 2063;
}

void check_profile(const TbccCodeProfile& p) {
  if (!tbcc_profile_supported(p)) throw Stop("unsupported VORQ TBCC code profile", 1);
}

std::pair<int, int> tbcc_generator_pair(int memory) {
  switch (memory) {
    case 9: return {631, 869};
    case 10: return {1245, 1969};
    case 11: return {3707, 2737};
    case 12: return {4443, 8113};
    default:
      std::printf("No optimal generator polynomial pair defined for memory_nu = %d\n", memory);
      std::printf("Supported values: 9, 10, 11, 12 (K = 10, 11, 12, 13)\n");
      std::fflush(stdout);
      throw Stop("", 1);
  }
}

int tbcc_parity(uint32_t x) { return std::popcount(x) & 1; }

uint32_t crc12_run(const int32_t* bits, int n, const TbccCodeProfile& p) {
  uint32_t c = 0;
  for (int i = 0; i < n; ++i) {
    // Each bit is folded into the top of the register, and the polynomial is applied when a 1
    // shifts out. Feeding the register's own 12 bits back in, high bit first, brings it to 0,
    // which is what tbcc_crc_ok and the decoder test for.
    c ^= uint32_t(bits[i] != 0) << (p.crc_bits - 1);
    c = (c & uint32_t(p.crc_top)) ? ((c << 1) ^ uint32_t(p.crc_poly)) & uint32_t(p.crc_mask)
                                  : (c << 1) & uint32_t(p.crc_mask);
  }
  return c;
}

InfoBlock tbcc_append_crc12(const Payload& payload, const TbccCodeProfile& p) {
  check_profile(p);
  InfoBlock b{};
  for (int i = 0; i < kPayloadBits; ++i) b[i] = payload[i] != 0;
  uint32_t c = crc12_run(b.data(), kPayloadBits, p);
  for (int k = 0; k < 12; ++k) b[kPayloadBits + k] = (c >> (11 - k)) & 1;
  return b;
}

bool tbcc_crc_ok(const TbccCodeProfile& p, const int32_t* bits46) {
  if (p.crc_bits - 1 < 0 || p.crc_bits - 1 > 31) return true;
  return crc12_run(bits46, kInfoBits, p) == 0;
}

int tbcc_word_start_state(const TbccCodeProfile& p, const int32_t* bits46) {
  if (p.memory < 1) return 0;
  int s = 0;
  // With memory 9 this reads bits 37 to 45: bit 45 lands in the lowest place and bit 37 is worth
  // 256. The encoder's register holds the same bits after its last step, which closes the path.
  for (int i = kInfoBits - p.memory; i < kInfoBits; ++i) s = ((s << 1) | (bits46[i] != 0)) & p.state_mask;
  return s;
}

std::pair<int, int> tbcc_step(const TbccCodeProfile& p, int state, int bit) {
  uint32_t r = uint32_t((state << 1) | (bit & 1)) & uint32_t(p.register_mask);
  int c1 = tbcc_parity(r & uint32_t(p.g1)), c2 = tbcc_parity(r & uint32_t(p.g2));
  // The coded pair (1,0) gives index 2 and so tone 3, while (1,1) gives tone 2; neighbouring tones
  // differ in one coded bit.
  return {int(r & uint32_t(p.state_mask)), kGray[2 * c1 + c2]};
}

int64_t tbcc_pack_word(const int32_t* bits46) {
  int64_t w = 0;
  for (int k = 0; k < kInfoBits; ++k)
    if (bits46[k]) w |= int64_t(1) << k;
  return w;
}

DataTones tbcc_encode(const Payload& payload, const TbccCodeProfile& p,
                      std::array<std::array<int32_t, 2>, kInfoBits>* pairs) {
  InfoBlock b = tbcc_append_crc12(payload, p);
  int s = tbcc_word_start_state(p, b.data());
  DataTones tones{};
  for (int i = 0; i < kInfoBits; ++i) {
    uint32_t r = uint32_t((s << 1) | b[i]) & uint32_t(p.register_mask);
    int c1 = tbcc_parity(r & uint32_t(p.g1)), c2 = tbcc_parity(r & uint32_t(p.g2));
    if (pairs) (*pairs)[i] = {c1, c2};
    tones[i] = kGray[2 * c1 + c2];
    s = int(r & uint32_t(p.state_mask));
  }
  return tones;
}

std::vector<int32_t> tbcc_output_table(int memory, int states, int g1, int g2) {
  std::vector<int32_t> t(size_t(states) * 2);
  for (int s = 0; s < states; ++s)
    for (int f = 0; f < 2; ++f) {
      // Here s is the state arrived at and f the oldest bit, about to drop out, whereas tbcc_step
      // begins from the state being left. For memory 9, s = 5 and f = 1 give register 517, whose
      // predecessor is 517 >> 1 = 258.
      uint32_t r = uint32_t(s) + uint32_t(f) * (1u << memory);
      t[2 * s + f] = kGray[2 * tbcc_parity(r & uint32_t(g1)) + tbcc_parity(r & uint32_t(g2))];
    }
  return t;
}

namespace {
struct DefaultCode {
  int memory = 0, states = 0, g1 = 0, g2 = 0, register_mask = 0;
  std::vector<int32_t> table;
};
DefaultCode& default_code() {
  static DefaultCode d;
  return d;
}
uint32_t& random_state() {
  static uint32_t x = 0;
  return x;
}
}  // namespace

void tbcc_set_default_profile(int memory) {
  const auto [g1, g2] = tbcc_generator_pair(memory);
  DefaultCode& d = default_code();
  d.memory = memory;
  d.states = 1 << memory;
  d.g1 = g1;
  d.g2 = g2;
  d.register_mask = (1 << (memory + 1)) - 1;
  d.table = tbcc_output_table(memory, d.states, g1, g2);
}

TbccParams tbcc_profile_params(const TbccCodeProfile* p) {
  // A given profile must be the supported memory-9 code; longer codes come only through the
  // default, whose state count is 0 until it is set, and then the decoder returns with ok false.
  if (p) {
    check_profile(*p);
    return {p->memory, p->states, p->g1, p->g2, p->register_mask, p->crc_poly, p->crc_bits, p->crc_top, p->crc_mask};
  }
  const DefaultCode& d = default_code();
  return {d.memory, d.states, d.g1, d.g2, d.register_mask, 0x80F, 12, 0x800, 0xFFF};
}

ViterbiResult tbcc_viterbi_decode(const float* metrics, int Q, int passes, int zero_bit, const TbccCodeProfile* p) {
  ViterbiResult r;
  const TbccParams c = tbcc_profile_params(p);
  if (passes <= 0 || c.states <= 0) return r;
  TbccCodeProfile prof = vorq_profile;
  prof.crc_poly = c.crc_poly;
  const std::vector<int32_t> out =
      p ? tbcc_output_table(c.memory, c.states, c.g1, c.g2) : default_code().table;
  const int N = c.states;
  // All states start level because the starting state is unknown. M carries over between passes,
  // so a later pass begins with what the end of the block has already shown.
  std::vector<float> M(static_cast<size_t>(N), 0.0f), next(static_cast<size_t>(N));
  std::vector<uint8_t> decision(static_cast<size_t>(N) * kInfoBits);
  for (int pass = 0; pass < passes; ++pass)
    for (int i = 0; i < kInfoBits; ++i) {
      for (int s = 0; s < N; ++s) {
        const int p0 = s >> 1, p1 = p0 + N / 2;
        const float m0 = M[size_t(p0)] + metrics[out[size_t(2 * s)] + 4 * i];
        const float m1 = M[size_t(p1)] + metrics[out[size_t(2 * s + 1)] + 4 * i];
        next[size_t(s)] = std::max(m0, m1);
        // A tie picks the upper predecessor. Each pass overwrites the decisions, so the traceback
        // follows the last pass.
        decision[size_t(i) * N + size_t(s)] = !(m0 > m1);
      }
      M.swap(next);
    }
  struct Entry {
    float metric = -1e30f;
    InfoBlock bits{};
  };
  std::vector<Entry> list(size_t(std::max(Q, 0)));
  for (int e = 0; e < N; ++e) {
    InfoBlock bits{};
    int s = e;
    for (int i = kInfoBits - 1; i >= 0; --i) {
      bits[size_t(i)] = s & 1;
      s = (s >> 1) + (decision[size_t(i) * N + size_t(s)] ? N / 2 : 0);
    }
    if (s != e) continue;
    // Insertion keeps the list in falling order of metric; on a tie the strict comparison leaves
    // the earlier end state ahead.
    for (size_t k = 0; k < list.size(); ++k)
      if (list[k].metric < M[size_t(e)]) {
        for (size_t j = list.size() - 1; j > k; --j) list[j] = list[j - 1];
        list[k] = {M[size_t(e)], bits};
        break;
      }
  }
  for (const Entry& en : list) {
    // Places never filled still hold -1e30 and are passed over. zero_bit counts from 1 and must
    // not exceed 46.
    if (en.metric <= -1e29f || (zero_bit > 0 && en.bits[size_t(zero_bit - 1)])) continue;
    if (crc12_run(en.bits.data(), kInfoBits, prof) == 0) {
      std::copy(en.bits.begin(), en.bits.begin() + kPayloadBits, r.payload.begin());
      r.ok = true;
      break;
    }
  }
  return r;
}

void tbcc_seed_random() { random_state() = 9999; }

float tbcc_uniform() {
  uint32_t& x = random_state();
  // Zero maps to itself under these shifts, so until tbcc_seed_random has run every draw is 0.
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return float(x & 0x7FFFFFFFu) * (1.0f / 2147483648.0f);
}

std::vector<int32_t> tbcc_random_bits(int n) {
  std::vector<int32_t> b(size_t(std::max(n, 0)));
  for (auto& v : b) v = tbcc_uniform() >= 0.5f;
  return b;
}

float tbcc_gaussian() {
  const float u1 = tbcc_uniform(), u2 = tbcc_uniform();
  // Box-Muller transform: a u1 of 0 would make the logarithm infinite, so the radius is capped at
  // its value for u1 = 1e-30.
  const float r = u1 < 1e-30f ? 11.75394f : std::sqrt(-2.0f * std::log(u1));
  return r * std::cos(6.2831855f * u2);
}

}  // namespace vorq
