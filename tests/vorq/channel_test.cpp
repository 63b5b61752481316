/*
 * Checks the channel code from CRC to decoding. A payload gets its CRC from tbcc_append_crc12,
 * tbcc_encode turns the 46 resulting bits into 46 four-valued tones, and the decoders receive 184
 * values laid out as tone + 4 * symbol. Fixed vectors pin down the CRC and encoder first; the list
 * decoder is then compared with tbcc_list_decode_reference on noisy frames whose random seeds are
 * fixed, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <random>

#include "vorq/channel/list_decoder.hpp"
#include "vorq/channel/tbcc.hpp"

using namespace vorq;

namespace {
// Positions count from one, so {1} sets p[0] and {34} sets the last payload bit, p[33]; a 0 would
// index before the array.
Payload bits_of(std::initializer_list<int> ones) {
  Payload p{};
  for (int k : ones) p[k - 1] = 1;
  return p;
}
uint32_t crc_field(const InfoBlock& b) {
  uint32_t c = 0;
  for (int i = 34; i < 46; ++i) c = c * 2 + b[i];
  return c;
}
}  // namespace

TEST(Crc12, MatchesTheDectCheckValueOverAsciiDigits) {
  std::vector<int32_t> bits;
  for (char ch : std::string("123456789"))
    for (int k = 7; k >= 0; --k) bits.push_back((ch >> k) & 1);
  EXPECT_EQ(crc12_run(bits.data(), int(bits.size())), 0xF5Bu);
}

TEST(Crc12, StatedRemainders) {
  EXPECT_EQ(crc_field(tbcc_append_crc12(Payload{})), 0u);
  EXPECT_EQ(crc_field(tbcc_append_crc12(bits_of({34}))), 0x80Fu);
  EXPECT_EQ(crc_field(tbcc_append_crc12(bits_of({1}))), 0xA07u);
  Payload all;
  all.fill(1);
  EXPECT_EQ(crc_field(tbcc_append_crc12(all)), 0x3FAu);
}

TEST(TbccEncoder, StatedToneVectors) {
  for (int t : tbcc_encode(Payload{})) EXPECT_EQ(t, 0);
  // Besides bit 1, the CRC 0xA07 (1010 0000 0111) sets bits 35, 37 and 44 to 46. A register of ten
  // bits carries them into tones 0 to 9, partly by wrapping round the end, and 34 to 45; the 24
  // tones between stay zero.
  const std::vector<int> want = {3, 2, 3, 3, 3, 1, 1, 3, 3, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 0, 3, 1, 2, 1, 2, 3, 0, 0, 1};
  const DataTones got = tbcc_encode(bits_of({1}));
  EXPECT_EQ(std::vector<int>(got.begin(), got.end()), want);
}

TEST(TbccEncoder, EveryBlockPassesItsCrcAndTailBites) {
  std::mt19937 rng(7);
  for (int n = 0; n < 200; ++n) {
    Payload p;
    for (auto& b : p) b = int(rng() & 1);
    const InfoBlock b = tbcc_append_crc12(p);
    EXPECT_TRUE(tbcc_crc_ok(vorq_profile, b.data()));
    // From the state after bit 46 the same steps give the same tones.
    int s = tbcc_word_start_state(vorq_profile, b.data());
    const DataTones tones = tbcc_encode(p);
    for (int i = 0; i < 46; ++i) {
      auto [ns, t] = tbcc_step(vorq_profile, s, b[i]);
      EXPECT_EQ(t, tones[i]);
      s = ns;
    }
    EXPECT_EQ(s, tbcc_word_start_state(vorq_profile, b.data()));
  }
}

TEST(TbccProfile, ChecksAndGeneratorTable) {
  EXPECT_TRUE(tbcc_profile_supported(vorq_profile));
  TbccCodeProfile p = vorq_profile;
  p.g2 = 870;
  EXPECT_FALSE(tbcc_profile_supported(p));
  p = vorq_profile;
  // These five fields agree with one another (1024 states for 10 memory bits, masks one less than
  // a power of two), so consistency passes while support does not, and tbcc_encode throws.
  p.memory = 10, p.constraint_length = 11, p.states = 1024, p.state_mask = 1023, p.register_mask = 2047;
  EXPECT_TRUE(tbcc_profile_consistent(p));
  EXPECT_FALSE(tbcc_profile_supported(p));
  EXPECT_THROW(tbcc_encode(Payload{}, p), Stop);
  EXPECT_EQ(tbcc_generator_pair(12), std::make_pair(4443, 8113));
  testing::internal::CaptureStdout();
  EXPECT_THROW(tbcc_generator_pair(13), Stop);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "No optimal generator polynomial pair defined for memory_nu = 13\n"
            "Supported values: 9, 10, 11, 12 (K = 10, 11, 12, 13)\n");
}

TEST(TbccListPlan, BlockLayoutAndSizes) {
  TbccListPlan plan;
  tbcc_list_plan(plan, vorq_profile, 4, 4, 2, 4);
  EXPECT_EQ(plan.blocks, 12);
  // Eleven blocks of four bits take 4^4 = 256 metrics each and the last block of two bits takes
  // 16: 11 * 256 + 16 = 2832.
  EXPECT_EQ(plan.metric_size, 2832);
  EXPECT_EQ(plan.block_start[11], 45);
  EXPECT_EQ(plan.block_length[11], 2);
  EXPECT_EQ(plan.list_capacity, 2048);
  EXPECT_EQ(plan.hash_size, 4096);
  EXPECT_EQ(plan.block_bits[0b1010], (int64_t(1) << 45) | (int64_t(1) << 43));
  tbcc_list_plan(plan, vorq_profile, 2, 1, 1, 1);
  EXPECT_EQ(plan.metric_size, 368);
  EXPECT_EQ(plan.hash_size, 1024);
  tbcc_list_plan(plan, vorq_profile, 1, 2, 1, 1);
  EXPECT_EQ(plan.metric_size, 184);
  // Entries run by block, then bit pattern, then old state; the value is 4 * block + tone, so this
  // one lies between 28 and 31.
  EXPECT_EQ(plan.metric_index[(size_t(7) * 2 + 1) * 512 + 5], 4 * 7 + tbcc_step(vorq_profile, 5, 1).second);
}

TEST(TbccListPlan, ParameterErrorsInCheckOrder) {
  TbccListPlan plan;
  // Returns the text of the Stop, or an empty string if nothing was thrown. The calls below mend
  // one argument at a time, which exposes the next check in line.
  const auto msg = [&](int L, int W, int wr, int H) {
    try {
      tbcc_list_plan(plan, vorq_profile, L, W, wr, H);
    } catch (const Stop& s) {
      return std::string(s.what());
    }
    return std::string();
  };
  EXPECT_EQ(msg(3, 0, 3, 5), "TBCC list decoder supports coherent lengths 1, 2, and 4");
  EXPECT_EQ(msg(1, 0, 3, 5), "TBCC list decoder per-state width must be between 1 and 4");
  EXPECT_EQ(msg(1, 1, 3, 5), "TBCC list decoder supports one or two wraps");
  EXPECT_EQ(msg(1, 1, 1, 5), "TBCC list decoder hypothesis count must be between 1 and 4");
  TbccListWorkspace ws;
  EXPECT_THROW(tbcc_list_workspace(ws, TbccListPlan{}), Stop);
  TbccListPlan p4, p2;
  tbcc_list_plan(p4, vorq_profile, 1, 4, 1, 4);
  tbcc_list_plan(p2, vorq_profile, 1, 2, 1, 4);
  tbcc_list_workspace(ws, p4);
  std::vector<std::complex<float>> sym(184);
  TbccListResult out(4), small(3);
  // The workspace was sized by p4, so a plan of another width is refused; so is a result with room
  // for 3 hypotheses when the plan asks for 4.
  EXPECT_THROW(tbcc_list_decode(p2, ws, sym.data(), out, true), Stop);
  EXPECT_THROW(tbcc_list_decode(p4, ws, sym.data(), small, true), Stop);
}

TEST(TbccListDecoder, ZeroInputRanksTheAllZeroBlockFirst) {
  std::vector<std::complex<float>> sym(184);
  for (int L : {1, 2, 4})
    for (int wraps : {1, 2}) {
      TbccListResult out(4);
      // With zero input the metrics tie, so the expected word 0 at rank one depends on how the
      // decoder orders ties.
      tbcc_list_decode_once(sym.data(), vorq_profile, L, 4, wraps, 4, out, true);
      ASSERT_GE(out.count, 1);
      EXPECT_EQ(out.words[0], 0);
      EXPECT_EQ(out.end_states[0], 0);
      EXPECT_EQ(out.clean_metrics[0], 0.0);
      EXPECT_TRUE(out.crc_flags[0]);
    }
}

namespace {
// Tone correlations of a frame seen with a random phase per symbol and Gaussian noise.
std::vector<std::complex<float>> noisy_symbols(const DataTones& tones, float amp, std::mt19937& rng,
                                               bool coherent) {
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::uniform_real_distribution<float> u(0.0f, 6.2831853f);
  std::vector<std::complex<float>> s(184);
  const float ph0 = u(rng);
  for (int i = 0; i < 46; ++i) {
    const float ph = coherent ? ph0 : u(rng);
    for (int t = 0; t < 4; ++t) s[t + 4 * i] = {g(rng), g(rng)};
    s[tones[i] + 4 * i] += std::polar(amp, ph);
  }
  return s;
}
}  // namespace

// 1000 inputs in four shards, so ctest can run them side by side.
class PlannedAgainstReference : public testing::TestWithParam<int> {};

TEST_P(PlannedAgainstReference, SameHypothesesOnRandomNoisyInputs) {
  std::mt19937 rng(2026 + GetParam());
  const int Ls[] = {1, 2, 4};
  int agreements = 0, decoded = 0;
  for (int n = 0; n < 250; ++n) {
    // The divisors count through the settings like digits: 3 * 4 * 2 * 4 combinations, times two
    // for z, repeat after 192 runs, so 250 cover them. For n = 100: L = 2, W = 2, wraps = 1, H =
    // 1, z false.
    const int L = Ls[n % 3], W = 1 + (n / 3) % 4, wraps = 1 + (n / 12) % 2, H = 1 + (n / 24) % 4;
    const bool z = (n / 96) % 2 == 0;
    Payload p;
    for (auto& b : p) b = int(rng() & 1);
    // When z is set the decoder returns just words whose payload bit 33 is zero, so the sent word
    // must have it zero to be found.
    p[32] = 0;
    const InfoBlock info = tbcc_append_crc12(p);
    const auto sym = noisy_symbols(tbcc_encode(p), 1.0f + float(n % 5), rng, n % 2 == 0);
    TbccListResult a(H), b(H);
    tbcc_list_decode_once(sym.data(), vorq_profile, L, W, wraps, H, a, z, info.data());
    tbcc_list_decode_reference(sym.data(), vorq_profile, L, W, wraps, H, b, z, info.data());
    ASSERT_EQ(a.count, b.count) << n;
    ASSERT_EQ(a.distinct, b.distinct) << n;
    // Runs to H rather than count, so both decoders must fill the unused entries alike; metrics
    // are compared for exact equality, without a tolerance.
    for (int r = 0; r < H; ++r) {
      ASSERT_EQ(a.words[r], b.words[r]) << n;
      ASSERT_EQ(a.bits[r], b.bits[r]) << n;
      ASSERT_EQ(a.clean_metrics[r], b.clean_metrics[r]) << n;
      ASSERT_EQ(a.path_metrics[r], b.path_metrics[r]) << n;
      ASSERT_EQ(a.end_states[r], b.end_states[r]) << n;
      ASSERT_EQ(a.crc_flags[r], b.crc_flags[r]) << n;
      if (z && a.count > r) {
        ASSERT_EQ(a.bits[r][32], 0);
      }
    }
    ASSERT_EQ(a.found, b.found);
    ASSERT_EQ(a.rank, b.rank);
    ASSERT_EQ(a.rank_in_list, b.rank_in_list);
    ++agreements;
    decoded += a.rank_in_list == 1;
  }
  EXPECT_EQ(agreements, 250);
  EXPECT_GT(decoded, 100);  // the stronger inputs decode to the sent block
}

INSTANTIATE_TEST_SUITE_P(Shards, PlannedAgainstReference, testing::Range(0, 4));

TEST(TbccViterbi, DecodesCleanFramesAndHonoursItsArguments) {
  EXPECT_FALSE(tbcc_viterbi_decode(std::vector<float>(184).data(), 4, 0, 0, &vorq_profile).ok);
  std::mt19937 rng(3);
  for (int n = 0; n < 20; ++n) {
    Payload p;
    for (auto& b : p) b = int(rng() & 1);
    const DataTones tones = tbcc_encode(p);
    std::vector<float> m(184, 0.0f);
    for (int i = 0; i < 46; ++i) m[size_t(tones[size_t(i)] + 4 * i)] = 1.0f;
    const ViterbiResult r = tbcc_viterbi_decode(m.data(), 4, 2, 0, &vorq_profile);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.payload, p);
  }
  tbcc_set_default_profile(9);
  EXPECT_EQ(tbcc_profile_params().g2, 869);
  tbcc_seed_random();
  // Has to be the first draw after seeding, since the value below is one generator step from the
  // seed.
  const float u = tbcc_uniform();
  EXPECT_GE(u, 0.0f);
  EXPECT_LT(u, 1.0f);
  // x = 9999 after one xorshift32 step, computed by hand.
  uint32_t x = 9999;
  x ^= x << 13, x ^= x >> 17, x ^= x << 5;
  EXPECT_EQ(u, float(x & 0x7FFFFFFF) / 2147483648.0f);
  EXPECT_EQ(tbcc_random_bits(10).size(), 10u);
}
