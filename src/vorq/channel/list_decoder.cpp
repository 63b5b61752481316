/*
 * Finds the highest-scoring words of a tail-biting convolutional code from complex tone samples,
 * keeping up to W paths per trellis state and returning up to H ranked words. A plan holds the
 * tables for a code and block length, and a workspace the buffers sized for it; both must be set
 * up before the planned decoder runs. Decoding extends the paths block by block over one or two
 * passes, then keeps those whose start and end states agree. A shared collector merges and ranks
 * the words for both the planned and the plain reference decoder.
 */
#include "vorq/channel/list_decoder.hpp"

#include <algorithm>
#include <cmath>

namespace vorq {
namespace {

// A survivor is one integer: information bit b (1 to 46) at position 46 - b, the start state in
// the 11 positions from 46, and this flag at 57. Comparing two such integers therefore orders them
// by start state, then by bits in sequence.
constexpr int64_t kValid = int64_t(1) << 57;
constexpr int kStartShift = 46;

// Rounds 46 / L up: L = 4 gives 49 / 4 = 12 blocks, eleven of four bits and a last one of two.
int blocks_for(int L) { return (L + 45) / L; }

int start_of(int64_t path) { return int((path >> kStartShift) & 0x7FF); }

// Block metric of tones t[0..n) starting at data symbol i0 (0-based).
double block_metric(const std::complex<float>* sym, int i0, const int* tones, int n) {
  // Samples are added as complex values before squaring, so phase matters within a block: two
  // samples of 1 give 4 / 2 = 2, while 1 and -1 cancel to 0.
  float re = 0.0f, im = 0.0f;
  for (int k = 0; k < n; ++k) {
    const std::complex<float> v = sym[tones[k] + 4 * (i0 + k)];
    re += v.real();
    im += v.imag();
  }
  const float e = re * re + im * im;
  return double(e) / n;
}

// Inserts (m, key) into a best-first list of W entries ordered by metric, then key.
template <class Entry, class Less>
void insert_entry(Entry* list, int W, const Entry& cand, Less key_less) {
  // An unset slot gives way to the candidate, and a full list drops its last entry. Equal paths
  // are not detected here, so callers remove duplicates first.
  for (int i = 0; i < W; ++i) {
    const Entry& e = list[i];
    if (!e.valid() || e.metric < cand.metric || (e.metric == cand.metric && key_less(cand, e))) {
      for (int k = W - 1; k > i; --k) list[k] = list[k - 1];
      list[i] = cand;
      return;
    }
  }
}

// Steps 7-10 shared by both decoders: merge identical closed paths, rank, output.
struct Collector {
  int hash_size;
  std::vector<TbccCandidate>& cands;
  std::vector<int32_t>& hash_value;
  std::vector<int64_t>& hash_key;
  std::vector<uint8_t>& hash_used;
  int distinct = 0;

  // Clearing the flags is enough, because keys and values are read only from slots marked used.
  void reset() {
    distinct = 0;
    std::fill(hash_used.begin(), hash_used.end(), 0);
  }
  // Returns the slot of a new word, or -1 when the word was already known (and merged).
  template <class Clean>
  void add(int64_t x, int e, double metric, const TbccCodeProfile& p, Clean clean) {
    // Linear probing ends because the table has at least twice as many slots as there can be
    // survivors.
    int place = int(uint64_t(x) % uint64_t(hash_size));
    while (hash_used[place] && hash_key[place] != x) place = (place + 1) % hash_size;
    if (!hash_used[place]) {
      hash_used[place] = 1;
      hash_key[place] = x;
      hash_value[place] = distinct;
      TbccCandidate& c = cands[distinct++];
      for (int k = 0; k < kInfoBits; ++k) c.bits[k] = int32_t((x >> k) & 1);
      c.end_state = e;
      c.word = x;
      c.path_metric = metric;
      // Scored once per distinct word: the clean metric and CRC depend on the bits alone, so a
      // repeat updates just the path metric and end state below.
      c.clean_metric = clean(c.bits.data());
      c.crc_ok = tbcc_crc_ok(p, c.bits.data());
      return;
    }
    TbccCandidate& c = cands[hash_value[place]];
    if (metric > c.path_metric || (metric == c.path_metric && e < c.end_state)) {
      c.path_metric = metric;
      c.end_state = e;
    }
  }
  void finish(std::vector<int32_t>& order, int H, TbccListResult& out, const int32_t* reference) {
    order.resize(std::max<size_t>(order.size(), size_t(distinct)));
    for (int i = 0; i < distinct; ++i) order[i] = i;
    // Ranks by the clean metric, because the path metric after two wraps still contains the first
    // pass. Equal scores fall back to the smaller word, which keeps the order repeatable.
    std::stable_sort(order.begin(), order.begin() + distinct, [&](int a, int b) {
      const TbccCandidate &x = cands[a], &y = cands[b];
      if (x.clean_metric != y.clean_metric) return x.clean_metric > y.clean_metric;
      if (x.word != y.word) return x.word < y.word;
      if (x.end_state != y.end_state) return x.end_state < y.end_state;
      return x.path_metric > y.path_metric;
    });
    // Resets the whole output, also slots past H, so nothing from an earlier decode shows through
    // when fewer words are found.
    for (size_t r = 0; r < out.words.size(); ++r) {
      out.bits[r].fill(0);
      out.words[r] = 0;
      out.clean_metrics[r] = out.path_metrics[r] = kUnsetMetric;
      out.end_states[r] = -1;
      out.crc_flags[r] = 0;
    }
    out.count = std::min(H, distinct);
    out.distinct = distinct;
    for (int r = 0; r < out.count; ++r) {
      const TbccCandidate& c = cands[order[r]];
      out.bits[r] = c.bits;
      out.words[r] = c.word;
      out.clean_metrics[r] = c.clean_metric;
      out.path_metrics[r] = c.path_metric;
      out.end_states[r] = c.end_state;
      out.crc_flags[r] = uint8_t(c.crc_ok);
    }
    out.found = false;
    out.rank = out.rank_in_list = 0;
    // Searches the full ranking, not just the returned part: with H = 4 and the reference seventh,
    // found is true, rank is 7 and rank_in_list is 0.
    if (reference) {
      const int64_t w = tbcc_pack_word(reference);
      for (int r = 0; r < distinct; ++r)
        if (cands[order[r]].word == w) {
          out.found = true;
          out.rank = r + 1;
          out.rank_in_list = r < out.count ? r + 1 : 0;
          break;
        }
    }
  }
};

void check_output(const TbccListResult& out, int H) {
  if (int(out.bits.size()) < H || int(out.words.size()) < H || int(out.clean_metrics.size()) < H ||
      int(out.path_metrics.size()) < H || int(out.end_states.size()) < H || int(out.crc_flags.size()) < H)
    throw Stop("TBCC list decoder output storage is too small", 1);
}

// Rounds W * N up to a power of two and doubles it: W = 3 and N = 64 give 192, then 256, then 512.
int hash_size_for(int W, int N) {
  if (2 * W * N < 1) return 1;
  int s = 1;
  while (s < W * N) s <<= 1;
  return 2 * s;
}

}  // namespace

TbccListResult::TbccListResult(int h)
    : bits(size_t(h)), words(size_t(h)), clean_metrics(size_t(h), kUnsetMetric),
      path_metrics(size_t(h), kUnsetMetric), end_states(size_t(h), -1), crc_flags(size_t(h)) {}

double tbcc_block_metric(const std::complex<float>* symbols, int i0, const int* tones, int n) {
  return block_metric(symbols, i0 - 1, tones, n);
}

// The word fixes its own start state, so its path is rebuilt without a search; the flag tells
// whether it returned to that state. L must be 1 to 4, as it steps the loop and tones has four
// places.
std::pair<double, bool> tbcc_score_word(const TbccCodeProfile& p, const std::complex<float>* symbols, int L,
                                        const int32_t* bits46) {
  const int s0 = tbcc_word_start_state(p, bits46);
  int s = s0;
  double total = 0.0;
  for (int i = 0; i < kInfoBits; i += L) {
    const int n = std::min(L, kInfoBits - i);
    int tones[4];
    for (int k = 0; k < n; ++k) {
      auto [ns, t] = tbcc_step(p, s, bits46[i + k]);
      tones[k] = t;
      s = ns;
    }
    total += block_metric(symbols, i, tones, n);
  }
  return {total, s == s0};
}

// The upper limits on L and W match the fixed arrays of four in the decoders (tones and local);
// raising either means enlarging those too.
void tbcc_list_check_params(const TbccCodeProfile& p, int L, int W, int wraps, int H) {
  if (!tbcc_profile_supported(p)) throw Stop("TBCC list decoder requires a supported code profile", 1);
  if (L != 1 && L != 2 && L != 4) throw Stop("TBCC list decoder supports coherent lengths 1, 2, and 4", 1);
  if (W < 1 || W > 4) throw Stop("TBCC list decoder per-state width must be between 1 and 4", 1);
  if (wraps != 1 && wraps != 2) throw Stop("TBCC list decoder supports one or two wraps", 1);
  if (H < 1 || H > 4) throw Stop("TBCC list decoder hypothesis count must be between 1 and 4", 1);
}

void tbcc_list_plan(TbccListPlan& plan, const TbccCodeProfile& p, int L, int W, int wraps, int H) {
  // Cleared first and marked initialized last, so a plan whose parameters were refused is turned
  // away by later calls.
  plan = TbccListPlan{};
  tbcc_list_check_params(p, L, W, wraps, H);
  // The start state has 11 positions in the packed path; a larger one would run into the valid
  // flag.
  if (p.memory > 11) throw Stop("TBCC state does not fit packed survivor", 1);
  const int N = p.states;
  plan.profile = p;
  plan.coherent_length = L;
  plan.width = W;
  plan.wraps = wraps;
  plan.hypotheses = H;
  plan.states = N;
  plan.blocks = blocks_for(L);
  plan.patterns = 1 << L;
  plan.list_capacity = W * N;
  plan.hash_size = hash_size_for(W, N);
  plan.next_state.resize(size_t(N) * 2);
  plan.step_tone.resize(size_t(N) * 2);
  for (int s = 0; s < N; ++s)
    for (int b = 0; b < 2; ++b) {
      auto [ns, t] = tbcc_step(p, s, b);
      plan.next_state[2 * s + b] = ns;
      plan.step_tone[2 * s + b] = t;
    }
  const int B = plan.blocks, P = plan.patterns;
  plan.block_start.resize(B);
  plan.block_length.resize(B);
  plan.block_patterns.resize(B);
  plan.block_offset.resize(B);
  plan.block_bits.assign(size_t(B) * P, 0);
  plan.end_state.assign(size_t(B) * P * N, 0);
  plan.metric_index.assign(size_t(B) * P * N, 0);
  int remaining = kInfoBits, offset = 0;
  for (int j = 0; j < B; ++j) {
    const int n = std::min(L, remaining);
    // Counted from 1: with L = 4 the last block, j = 11, starts at 45 and has length 2.
    plan.block_start[j] = 1 + j * L;
    plan.block_length[j] = n;
    plan.block_patterns[j] = 1 << n;
    plan.block_offset[j] = offset;
    // A pattern's highest bit is the first in time: for L = 4, j = 0 and pattern 8, just i = 1
    // matches and sets path position 45.
    for (int pat = 0; pat < (1 << n); ++pat) {
      int64_t bb = 0;
      for (int i = 1; i <= n; ++i)
        if ((pat >> (n - i)) & 1) bb |= int64_t(1) << (46 - (plan.block_start[j] + i - 1));
      plan.block_bits[size_t(j) * P + pat] = bb;
      for (int s = 0; s < N; ++s) {
        int st = s, q = 0;
        for (int i = 1; i <= n; ++i) {
          const int b = (pat >> (n - i)) & 1;
          // Tones become base-4 digits, the first one highest: tones 2 and 1 give 2 * 4 + 1 = 9.
          // Decoding unpacks the index the same way, so the two must stay in step.
          q = q * 4 + plan.step_tone[2 * st + b];
          st = plan.next_state[2 * st + b];
        }
        plan.end_state[(size_t(j) * P + pat) * N + s] = st;
        plan.metric_index[(size_t(j) * P + pat) * N + s] = offset + q;
      }
    }
    // A block of n symbols has 4^n tone sequences; for L = 4 the table has 11 * 256 + 16 = 2832
    // metrics.
    offset += 1 << (2 * n);
    remaining -= n;
  }
  plan.metric_size = offset;
  plan.initialized = 1;
}

void tbcc_list_workspace(TbccListWorkspace& ws, const TbccListPlan& plan) {
  ws = TbccListWorkspace{};
  if (!plan.initialized) throw Stop("TBCC list decoder plan is not initialized", 1);
  const size_t cap = size_t(plan.states) * plan.width;
  ws.states = plan.states;
  ws.width = plan.width;
  ws.metric_size = plan.metric_size;
  ws.current.assign(cap, TbccListEntry{});
  ws.next.assign(cap, TbccListEntry{});
  ws.candidates.assign(cap, TbccCandidate{});
  ws.order.assign(cap, 0);
  ws.hash_value.assign(size_t(plan.hash_size), 0);
  ws.hash_key.assign(size_t(plan.hash_size), 0);
  ws.hash_used.assign(size_t(plan.hash_size), 0);
  ws.metric_table.assign(size_t(plan.metric_size), 0.0);
  ws.initialized = 1;
}

using PackedEntry = TbccListEntry;

void tbcc_list_decode(const TbccListPlan& plan, TbccListWorkspace& ws, const std::complex<float>* sym,
                      TbccListResult& out, bool zero_bit_33, const int32_t* reference) {
  if (!plan.initialized) throw Stop("TBCC list decoder plan is not initialized", 1);
  if (!ws.initialized) throw Stop("TBCC list decoder workspace is not initialized", 1);
  if (ws.states != plan.states || ws.width != plan.width || ws.metric_size != plan.metric_size)
    throw Stop("TBCC list decoder workspace does not match plan", 1);
  check_output(out, plan.hypotheses);
  const int N = plan.states, W = plan.width, B = plan.blocks, P = plan.patterns;

  bool finite = true;
  for (int j = 0; j < B; ++j) {
    const int n = plan.block_length[j], i0 = plan.block_start[j] - 1;
    // Scores every tone sequence of the block up front, so state and pattern pairs that produce
    // the same tones share one entry.
    for (int q = 0; q < (1 << (2 * n)); ++q) {
      int tones[4];
      for (int k = 1; k <= n; ++k) tones[k - 1] = (q >> (2 * (n - k))) & 3;
      const double v = block_metric(sym, i0, tones, n);
      ws.metric_table[plan.block_offset[j] + q] = v;
      if (!std::isfinite(v)) finite = false;
    }
  }

  PackedEntry* cur = ws.current.data();
  PackedEntry* nxt = ws.next.data();
  for (int i = 0; i < N * W; ++i) cur[i] = {kUnsetMetric, 0};
  for (int s = 0; s < N; ++s) cur[s * W] = {0.0, (int64_t(s) << kStartShift) | kValid};

  const auto key_less = [](const PackedEntry& a, const PackedEntry& b) { return a.path < b.path; };
  for (int pass = 0; pass < plan.wraps; ++pass) {
    // A new pass keeps the metrics but forgets the bits and takes the current state as the start.
    // With two wraps the first pass thus weights the start states, and the output word comes from
    // the second.
    for (int s = 0; s < N; ++s)
      for (int k = 0; k < W; ++k)
        if (cur[s * W + k].valid()) cur[s * W + k].path = (int64_t(s) << kStartShift) | kValid;
    for (int j = 0; j < B; ++j) {
      const int n = plan.block_length[j], Pj = 1 << n;
      // Information bit 33 sits at path position 46 - 33 = 13, the bit tested below.
      const bool constrained = zero_bit_33 && plan.block_start[j] <= 33 && 33 < plan.block_start[j] + n;
      for (int t = 0; t < N; ++t) {
        PackedEntry local[4];
        for (int k = 0; k < W; ++k) local[k] = {kUnsetMetric, 0};
        // The newest bits are at the low end of a state, so the target tells which pattern led to
        // it. Its sources share t >> n and differ in the bits shifted out: N = 64, n = 2, t = 13
        // give pattern 1 and sources 3, 19, 35 and 51.
        const int pat = t & (Pj - 1);
        const int64_t bb = plan.block_bits[size_t(j) * P + pat];
        if (!(constrained && (bb & (int64_t(1) << 13)))) {
          for (int k = 0; k < Pj; ++k) {
            const int o = (t >> n) + k * (N >> n);
            const double bm = ws.metric_table[plan.metric_index[(size_t(j) * P + pat) * N + o]];
            for (int slot = 0; slot < W; ++slot) {
              const PackedEntry& e = cur[o * W + slot];
              if (!e.valid()) continue;
              const double m = e.metric + bm;
              // The list is full and its last entry is strictly better. Source lists run best
              // first, so with finite metrics the remaining slots cannot get in either; otherwise
              // that order is not certain and the scan goes on. An equal metric passes, as its
              // path may win the tie.
              if (local[W - 1].valid() && local[W - 1].metric > m) {
                if (finite) break;
                continue;
              }
              const int64_t w = e.path | bb;
              // Duplicates arise just in the first block, because the restart gave the slots of a
              // state identical paths. Later, start state and bits together determine the state,
              // and the paths within a state differ.
              if (j == 0) {
                int dup = -1;
                for (int i = 0; i < W; ++i)
                  if (local[i].valid() && local[i].path == w) dup = i;
                if (dup >= 0) {
                  if (local[dup].metric >= m) continue;
                  for (int i = dup; i < W - 1; ++i) local[i] = local[i + 1];
                  local[W - 1] = {kUnsetMetric, 0};
                }
              }
              insert_entry(local, W, PackedEntry{m, w}, key_less);
            }
          }
        }
        for (int k = 0; k < W; ++k) nxt[t * W + k] = local[k];
      }
      std::swap(cur, nxt);
    }
  }
  // The two arrays swapped an unknown number of times; keep `current` the live one.
  if (cur != ws.current.data()) std::swap(ws.current, ws.next);
  cur = ws.current.data();

  Collector col{plan.hash_size, ws.candidates, ws.hash_value, ws.hash_key, ws.hash_used};
  col.reset();
  // Follows the word through the plan's tables, where tbcc_score_word steps the code itself; the
  // bits are packed first bit highest to match the pattern index.
  const auto clean = [&](const int32_t* bits) {
    const int s0 = tbcc_word_start_state(plan.profile, bits);
    int s = s0;
    double total = 0.0;
    for (int j = 0; j < B; ++j) {
      int q = 0;
      for (int i = 0; i < plan.block_length[j]; ++i) q = q * 2 + bits[plan.block_start[j] - 1 + i];
      const size_t at = (size_t(j) * P + q) * N + s;
      total += ws.metric_table[plan.metric_index[at]];
      s = plan.end_state[at];
    }
    if (s != s0) throw Stop("closed TBCC survivor failed clean scoring closure", 1);
    return total;
  };
  for (int e = 0; e < N; ++e)
    for (int slot = 0; slot < W; ++slot) {
      const PackedEntry& en = cur[e * W + slot];
      // A tail-biting path must end where it began. Others are dropped, so fewer than H words, or
      // none, may come out.
      if (!en.valid() || start_of(en.path) != e) continue;
      int64_t x = 0;
      // Reverses the bit order: information bit 1 moves from path position 45 to word position 0.
      for (int k = 1; k <= kInfoBits; ++k)
        if ((en.path >> (46 - k)) & 1) x |= int64_t(1) << (k - 1);
      col.add(x, e, en.metric, plan.profile, clean);
    }
  col.finish(ws.order, plan.hypotheses, out, reference);
}

void tbcc_list_decode_once(const std::complex<float>* symbols, const TbccCodeProfile& p, int L, int W,
                           int wraps, int H, TbccListResult& out, bool zero_bit_33, const int32_t* reference) {
  TbccListPlan plan;
  TbccListWorkspace ws;
  tbcc_list_plan(plan, p, L, W, wraps, H);
  tbcc_list_workspace(ws, plan);
  tbcc_list_decode(plan, ws, symbols, out, zero_bit_33, reference);
}

namespace {
struct RefEntry {
  double metric = kUnsetMetric;
  bool ok = false;
  int start = 0;
  std::array<int32_t, kInfoBits> bits{};
  bool valid() const { return ok; }
};
// Gives the same order as comparing packed paths, so both decoders settle ties alike.
bool ref_less(const RefEntry& a, const RefEntry& b) {
  if (a.start != b.start) return a.start < b.start;
  return a.bits < b.bits;
}
}  // namespace

// Runs the search without tables or packed paths, pushing each survivor forward with tbcc_step
// where the planned decoder gathers from the sources. A change to the pruning, tie or duplicate
// rules in one has to be made in the other for their results to agree.
void tbcc_list_decode_reference(const std::complex<float>* sym, const TbccCodeProfile& p, int L, int W,
                                int wraps, int H, TbccListResult& out, bool zero_bit_33,
                                const int32_t* reference) {
  tbcc_list_check_params(p, L, W, wraps, H);
  check_output(out, H);
  const int N = p.states;
  std::vector<RefEntry> cur(size_t(N) * W), nxt(size_t(N) * W);
  for (int s = 0; s < N; ++s) {
    cur[size_t(s) * W].ok = true;
    cur[size_t(s) * W].metric = 0.0;
    cur[size_t(s) * W].start = s;
  }
  int done = 0;  // information bits decoded so far in this pass
  for (int pass = 0; pass < wraps; ++pass) {
    for (int s = 0; s < N; ++s)
      for (int k = 0; k < W; ++k)
        if (cur[size_t(s) * W + k].ok) {
          cur[size_t(s) * W + k].start = s;
          cur[size_t(s) * W + k].bits.fill(0);
        }
    for (done = 0; done < kInfoBits; done += L) {
      const int n = std::min(L, kInfoBits - done);
      const bool constrained = zero_bit_33 && done + 1 <= 33 && 33 < done + 1 + n;
      // Survivors arrive from several source states in turn, so the target lists must start empty
      // for the block.
      for (auto& e : nxt) e = RefEntry{};
      for (int s = 0; s < N; ++s)
        for (int k = 0; k < W; ++k) {
          const RefEntry& e = cur[size_t(s) * W + k];
          if (!e.ok) continue;
          for (int pat = 0; pat < (1 << n); ++pat) {
            RefEntry c = e;
            int st = s, tones[4];
            for (int i = 0; i < n; ++i) {
              const int b = (pat >> (n - 1 - i)) & 1;
              c.bits[done + i] = b;
              auto [ns, t] = tbcc_step(p, st, b);
              tones[i] = t;
              st = ns;
            }
            if (constrained && c.bits[32]) continue;
            c.metric = e.metric + block_metric(sym, done, tones, n);
            RefEntry* list = &nxt[size_t(st) * W];
            int dup = -1;
            for (int i = 0; i < W; ++i)
              if (list[i].ok && list[i].start == c.start && list[i].bits == c.bits) dup = i;
            if (dup >= 0) {
              if (list[dup].metric >= c.metric) continue;
              for (int i = dup; i < W - 1; ++i) list[i] = list[i + 1];
              list[W - 1] = RefEntry{};
            }
            insert_entry(list, W, c, ref_less);
          }
        }
      std::swap(cur, nxt);
    }
  }
  std::vector<TbccCandidate> cands(size_t(N) * W);
  const int hs = hash_size_for(W, N);
  std::vector<int32_t> hv(static_cast<size_t>(hs)), order;
  std::vector<int64_t> hk(static_cast<size_t>(hs));
  std::vector<uint8_t> hu(static_cast<size_t>(hs));
  Collector col{hs, cands, hv, hk, hu};
  col.reset();
  const auto clean = [&](const int32_t* bits) {
    auto [m, closed] = tbcc_score_word(p, sym, L, bits);
    if (!closed) throw Stop("closed TBCC survivor failed clean scoring closure", 1);
    return m;
  };
  for (int e = 0; e < N; ++e)
    for (int k = 0; k < W; ++k) {
      const RefEntry& en = cur[size_t(e) * W + k];
      if (!en.ok || en.start != e) continue;
      col.add(tbcc_pack_word(en.bits.data()), e, en.metric, p, clean);
    }
  col.finish(order, H, out, reference);
}

}  // namespace vorq
