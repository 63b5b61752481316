// List Viterbi decoder over the tail-biting VORQ trellis: a plan of fixed tables, a
// workspace of scratch arrays, and the decode; plus a plain reference decoder.
#pragma once

#include <complex>
#include <cstdint>
#include <limits>
#include <vector>

#include "vorq/channel/tbcc.hpp"

namespace vorq {

inline constexpr double kUnsetMetric = -std::numeric_limits<double>::max();

struct TbccListEntry {
  double metric = kUnsetMetric;
  int64_t path = 0;  // bits 0..45 decoded bits, 46..56 start state, 57 valid
  bool valid() const { return (path >> 57) & 1; }
};

struct TbccCandidate {
  std::array<int32_t, kInfoBits> bits{};
  int32_t end_state = -1;
  int64_t word = 0;
  double clean_metric = kUnsetMetric;
  double path_metric = kUnsetMetric;
  int32_t crc_ok = 0;
};

struct TbccListPlan {
  int32_t initialized = 0;
  TbccCodeProfile profile{};
  int32_t coherent_length = 0, width = 0, wraps = 0, hypotheses = 0;
  int32_t states = 0, blocks = 0, patterns = 0, list_capacity = 0, hash_size = 0, metric_size = 0;
  std::vector<int32_t> next_state, step_tone;  // [s*2+b]
  std::vector<int32_t> block_start, block_length, block_patterns, block_offset;  // [j], 0-based j
  std::vector<int64_t> block_bits;    // [j*P + p]
  std::vector<int32_t> end_state;     // [(j*P + p)*N + s]
  std::vector<int32_t> metric_index;  // same shape; 0-based index into the metric table
};

struct TbccListWorkspace {
  int32_t initialized = 0;
  int32_t states = 0, width = 0, metric_size = 0;
  std::vector<TbccListEntry> current, next;  // [s*W + slot]
  std::vector<TbccCandidate> candidates;
  std::vector<int32_t> order, hash_value;
  std::vector<int64_t> hash_key;
  std::vector<double> metric_table;
  std::vector<uint8_t> hash_used;
};

// Ranked hypotheses of one decode; every vector has at least H entries.
struct TbccListResult {
  std::vector<std::array<int32_t, kInfoBits>> bits;
  std::vector<int64_t> words;
  std::vector<double> clean_metrics, path_metrics;
  std::vector<int32_t> end_states;
  std::vector<uint8_t> crc_flags;
  int32_t count = 0, distinct = 0;
  bool found = false;
  int32_t rank = 0, rank_in_list = 0;
  explicit TbccListResult(int h = 4);
};

using Symbols46 = std::complex<float>;  // symbols[t + 4*i], i = 0..45

void tbcc_list_check_params(const TbccCodeProfile& p, int L, int W, int wraps, int H);
void tbcc_list_plan(TbccListPlan& plan, const TbccCodeProfile& p, int L, int W, int wraps, int H);
void tbcc_list_workspace(TbccListWorkspace& ws, const TbccListPlan& plan);
// `reference` (46 bits) is optional.
void tbcc_list_decode(const TbccListPlan& plan, TbccListWorkspace& ws, const std::complex<float>* symbols,
                      TbccListResult& out, bool zero_bit_33, const int32_t* reference = nullptr);
void tbcc_list_decode_once(const std::complex<float>* symbols, const TbccCodeProfile& p, int L, int W,
                           int wraps, int H, TbccListResult& out, bool zero_bit_33,
                           const int32_t* reference = nullptr);
void tbcc_list_decode_reference(const std::complex<float>* symbols, const TbccCodeProfile& p, int L, int W,
                                int wraps, int H, TbccListResult& out, bool zero_bit_33,
                                const int32_t* reference = nullptr);

double tbcc_block_metric(const std::complex<float>* symbols, int i0, const int* tones, int n);
std::pair<double, bool> tbcc_score_word(const TbccCodeProfile& p, const std::complex<float>* symbols, int L,
                                        const int32_t* bits46);

}  // namespace vorq
