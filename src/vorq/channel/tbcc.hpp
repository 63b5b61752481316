// VORQ channel code: rate-1/2 tail-biting convolutional code, constraint length 10,
// protecting a 34-bit payload with a CRC-12.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorq {

// A condition the receive path never meets; the program's edge prints `text` and exits.
struct Stop : std::runtime_error {
  Stop(const std::string& text, int status) : std::runtime_error(text), status(status) {}
  int status;
};

struct TbccCodeProfile {
  int32_t kind, memory, constraint_length, states, state_mask, register_mask, g1, g2,
      crc_poly, crc_top, crc_mask, payload_bits, crc_bits, info_bits;
};

inline constexpr TbccCodeProfile vorq_profile{1, 9, 10, 512, 511, 1023, 631, 869,
                                              0x80F, 0x800, 0xFFF, 34, 12, 46};
inline constexpr int kPayloadBits = 34;
inline constexpr int kInfoBits = 46;
inline constexpr std::array<int, 4> kGray{0, 1, 3, 2};

using Payload = std::array<int32_t, kPayloadBits>;
using InfoBlock = std::array<int32_t, kInfoBits>;
using DataTones = std::array<int32_t, kInfoBits>;

bool tbcc_profile_consistent(const TbccCodeProfile& p);
bool tbcc_profile_supported(const TbccCodeProfile& p);
// Throws Stop (exit 1) for a memory outside 9..12, after printing the two lines.
std::pair<int, int> tbcc_generator_pair(int memory);
int tbcc_parity(uint32_t x);

// CRC register run over `n` bits (MSB-first) starting from 0.
uint32_t crc12_run(const int32_t* bits, int n, const TbccCodeProfile& p = vorq_profile);
InfoBlock tbcc_append_crc12(const Payload& payload, const TbccCodeProfile& p = vorq_profile);
bool tbcc_crc_ok(const TbccCodeProfile& p, const int32_t* bits46);

// Encodes payload to 46 Gray-mapped tones; `pairs` (optional) receives (c1, c2) per step.
DataTones tbcc_encode(const Payload& payload, const TbccCodeProfile& p = vorq_profile,
                      std::array<std::array<int32_t, 2>, kInfoBits>* pairs = nullptr);
std::vector<int32_t> tbcc_output_table(int memory, int states, int g1, int g2);

// Small trellis helpers shared with the list decoders.
int tbcc_word_start_state(const TbccCodeProfile& p, const int32_t* bits46);
std::pair<int, int> tbcc_step(const TbccCodeProfile& p, int state, int bit);  // next, tone
int64_t tbcc_pack_word(const int32_t* bits46);

void check_profile(const TbccCodeProfile& p);  // Stop unless supported

// The process-wide default code used by the operations called without a profile.
void tbcc_set_default_profile(int memory);
struct TbccParams {
  int memory, states, g1, g2, register_mask, crc_poly, crc_bits, crc_top, crc_mask;
};
TbccParams tbcc_profile_params(const TbccCodeProfile* p = nullptr);

// Single-survivor tail-biting Viterbi decoder with CRC selection over a list of Q end
// states; metrics[t + 4*i] scores tone t in data symbol i (larger is better). `zero_bit`
// (1-based, 0 = none) names an information bit that must be 0.
struct ViterbiResult {
  Payload payload{};
  bool ok = false;
};
ViterbiResult tbcc_viterbi_decode(const float* metrics, int Q, int passes, int zero_bit = 0,
                                  const TbccCodeProfile* p = nullptr);

// xorshift32 test-signal generator.
void tbcc_seed_random();
float tbcc_uniform();
std::vector<int32_t> tbcc_random_bits(int n);
float tbcc_gaussian();

}  // namespace vorq
