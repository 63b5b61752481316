/*
 * Runs the receiver from sample stream to text lines. Streams at 12000 samples per second go into
 * a context in windows of 28320 samples; decoded frames become DecoderState lines, and
 * rx_context_fetch hands these out as records marked progress, complete or expired, among others.
 * Separate tests cover the band limits, waveform, subtraction, sync map and FFT plans, and the
 * last ones run whole streams to see that noise gives no line and weak messages still do. Contexts
 * come from one pool shared by the process, so tests free what they create.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "support/vorq_signal.hpp"
#include "vorq/message/frames.hpp"
#include "vorq/message/source_codec.hpp"
#include "vorq/receiver/context.hpp"
#include "vorq/receiver/decoder.hpp"
#include "vorq/receiver/dsp.hpp"
#include "vorq/receiver/stream.hpp"

using namespace vorq;

namespace {
DecodedFrameRecord frame(float f, double t, const std::string& text, int sep = 1, int fin = 0) {
  DecodedFrameRecord r;
  r.frequency = f;
  r.time = t;
  r.text = std::string(80, ' ').replace(0, text.size(), text);
  r.separator = sep;
  r.final = fin;
  return r;
}
std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}
}  // namespace

TEST(StreamLines, GapJoinsAndDisplayText) {
  DecoderState st;
  ASSERT_TRUE(st.stream_open(frame(1000, 10.0, "CQ K1ABC CQ")));
  ASSERT_TRUE(st.stream_append_frame(1, frame(1001, 11.888, "FN42"), 1));
  // 11.888 to 15.664 is two frames of 1.888 s, so the last argument is 2 and one frame is missing;
  // the joined text marks the hole with dots.
  ASSERT_TRUE(st.stream_append_frame(1, frame(1002, 15.664, "TU", 1, 1), 2));
  EXPECT_TRUE(st.open.empty());
  const auto recs = st.take_records(30);
  ASSERT_EQ(recs.size(), 1u);  // one record, updated in place
  EXPECT_EQ(trimmed(recs[0].text), "CQ K1ABC CQ FN42 ... TU");
  EXPECT_EQ(recs[0].cls, kComplete);
  EXPECT_EQ(trimmed(display_text("~~~~~A")), "... A");
  EXPECT_EQ(trimmed(display_text("HI~~~THERE")), "HI   THERE");
}

TEST(StreamLines, ALoneWeakFrameIsShownOnlyWhenAnotherJoinsIt) {
  DecoderState st;
  DecodedFrameRecord weak = frame(1000, 10.0, "CQ K1ABC CQ");
  weak.share = 0.47f;
  ASSERT_TRUE(st.stream_open(weak));
  EXPECT_TRUE(st.take_records(30).empty());
  st.stream_expire(40.0, 1.888);  // it went quiet: no line at all
  EXPECT_TRUE(st.open.empty());
  EXPECT_TRUE(st.take_records(30).empty());

  ASSERT_TRUE(st.stream_open(weak));
  st.close_all(3);
  EXPECT_TRUE(st.take_records(30).empty());

  ASSERT_TRUE(st.stream_open(weak));
  // The second frame confirms the weak one, so both come out as a single record; once shown, the
  // line also gets its expired record below.
  ASSERT_TRUE(st.stream_append_frame(1, frame(1001, 11.888, "FN42"), 1));
  auto recs = st.take_records(30);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(trimmed(recs[0].text), "CQ K1ABC CQ FN42");
  st.stream_expire(40.0, 1.888);
  recs = st.take_records(30);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].cls, kExpired);

  // A strong lone frame and a weak final one are lines of their own.
  DecodedFrameRecord strong = frame(500, 50.0, "TU LE7FUV CQ");
  strong.share = 0.55f;
  DecodedFrameRecord final_weak = frame(1500, 50.0, "HELLO", 0, 1);
  final_weak.share = 0.47f;
  st.stream_open(strong);
  st.stream_open(final_weak);
  EXPECT_EQ(st.take_records(30).size(), 2u);
}

TEST(StreamLines, PushAfterTakeAppendsAgainWithTheSameKey) {
  DecoderState st;
  st.stream_open(frame(500, 1.0, "599 FN42"));
  const auto first = st.take_records(30);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(trimmed(first[0].text), "599 FN42");  // the "~" of a 599 start is a display blank
  // The earlier record was already taken, so this append has to produce a new one, and the
  // unchanged key ties it to the same line.
  st.stream_append_frame(1, frame(500, 2.888, "TU"), 1);
  const auto second = st.take_records(30);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].key, first[0].key);
  EXPECT_EQ(second[0].cls, kProgress);
}

TEST(StreamLines, TableLimitsAndExpiry) {
  DecoderState st;
  for (int i = 0; i < 31; ++i) st.stream_open(frame(100.0f + 20.0f * float(i), 1.0, "X"));
  EXPECT_EQ(st.open.size(), 30u);
  // The table is full with 30 lines, but a frame that is both start and end needs no place in it.
  EXPECT_TRUE(st.stream_open(frame(5000, 1.0, "TU", 1, 1)));  // completes on its own
  for (int i = 0; i < 481; ++i) st.add_recent(1.0f, double(i));
  EXPECT_EQ(st.recent.size(), 480u);
  EXPECT_EQ(st.recent.front().time, 1.0);
  DecoderState e;
  // The limit lies between these two, at about 3.8 frames of 1.888 s: 7.2 s of quiet expires a
  // line and 7.1 s does not.
  e.stream_open(frame(1000, 100.0 - 7.2, "OLD"));
  e.stream_open(frame(1500, 100.0 - 7.1, "NEW"));
  e.take_records(100);
  e.stream_expire(100.0, 1.888);
  ASSERT_EQ(e.open.size(), 1u);
  EXPECT_EQ(trimmed(e.open[0].text), "NEW");
  const auto r = e.take_records(10);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].cls, kExpired);
}

TEST(CandidateDecode, ContinuesLineTolerances) {
  const float T = 1.888f;
  EXPECT_FALSE(continues_line(1000, 10.0, 1012, 10.0 + T, T).continues);
  // The same 12 Hz offset that fails at one frame passes at two, so the frequency tolerance grows
  // with the gap.
  const LineMatch two = continues_line(1000, 10.0, 1012, 10.0 + 2 * T, T);
  EXPECT_TRUE(two.continues);
  EXPECT_EQ(two.gap, 2);
  EXPECT_TRUE(continues_line(1000, 10.0, 1005, 10.0, T).same);
  // 0.472 s is a quarter of a frame, one window step, and still counts as the same frame.
  EXPECT_TRUE(continues_line(1000, 10.0, 1000, 10.472, T).same);
  const LineMatch far = continues_line(1000, 10.0, 1011, 10.0, T);
  EXPECT_FALSE(far.continues || far.same);
}

TEST(WindowDriver, BandsAndCandidateCounts) {
  Band b = mode_band(0, 200, 2800, 1500, 1300);
  // Bins are 6000 / 8192 Hz wide, so 200 Hz is 273.07 and 2800 Hz is 3822.9, both cut down to
  // whole numbers.
  EXPECT_EQ(b.lo, 273);
  EXPECT_EQ(b.hi, 3822);
  EXPECT_EQ(mode0_candidates(1300), 8);
  b = mode_band(1, 200, 2800, 1500, 1300);
  // Modes 1 and 2 split the 300 Hz on either side of 1500 Hz: 1200 Hz is bin 1638 and 1800 Hz bin
  // 2457. In the narrow band below, both modes get the full 1500 to 1600 Hz instead.
  EXPECT_EQ(b.lo, 1638);
  EXPECT_EQ(b.hi, 2048);
  b = mode_band(2, 200, 2800, 1500, 1300);
  EXPECT_EQ(b.lo, 2048);
  EXPECT_EQ(b.hi, 2457);
  b = mode_band(0, 1500, 1600, 1550, 50);
  EXPECT_EQ(b.lo, 2048);
  EXPECT_EQ(b.hi, 2184);
  EXPECT_EQ(mode0_candidates(50), 5);
  for (int mode : {1, 2}) {
    b = mode_band(mode, 1500, 1600, 1550, 50);
    EXPECT_EQ(b.lo, 2048);
    EXPECT_EQ(b.hi, 2184);
  }
  EXPECT_TRUE(mode_band(0, 3100, 3500, 3300, 200).empty());
}

TEST(ReceiveContexts, PoolStartAndFeedErrors) {
  std::vector<int> handles;
  for (int i = 0; i < 8; ++i) handles.push_back(rx_context_create());
  // Handles run from 1 to 8 and 0 means that the pool has none left; a freed handle is given out
  // again.
  EXPECT_EQ(rx_context_create(), 0);
  rx_context_free(3);
  EXPECT_EQ(rx_context_create(), 3);
  rx_context_start(1, 1, 0, 1, 384);
  // Starts are moved up to the next multiple of 5664 samples, a quarter frame; 11328 is one
  // already and stays.
  EXPECT_EQ(rx_context_next_start(1), 5664);
  rx_context_start(1, 1, 0, 11328, 384);
  EXPECT_EQ(rx_context_next_start(1), 11328);
  EXPECT_EQ(rx_context_keep_from(1), 11328);
  std::vector<int16_t> x(30000);
  // The buffer begins at 11329, one sample after the first that must be kept, and ends at 41329,
  // short of the 50000 announced.
  EXPECT_EQ(rx_context_feed(1, x.data(), 30000, 11329, 50000, 1, 200, 2800, 1500, 1300), -2);
  rx_context_start(2, 1, 0, 0, 400);
  EXPECT_EQ(rx_context_feed(2, x.data(), 30000, 0, 30000, 1, 200, 2800, 1500, 1300), -1);
  EXPECT_EQ(rx_context_next_start(9), -1);
  for (int h : handles) rx_context_free(h);
}

TEST(ReceiveContexts, TwoDecodesInAWindowAreFollowedBySixLookBackRuns) {
  const int64_t at = 4 * 5664 + 3000;
  // Both frames start together, 800 Hz apart, so a single window can decode them both.
  std::vector<vorq_signal::Frame> frames = {{source_encode_frame(make_phrase_item(12), 1).frame, 900.0, at},
                                            {source_encode_frame(make_phrase_item(15), 1).frame, 1700.0, at}};
  const auto x = vorq_signal::make_stream(5.0, frames, 0.0, 4);
  const int h = rx_context_create();
  rx_context_start(h, 1, 0, 0, 384);
  std::vector<int64_t> starts;  // next start after each single run
  for (int k = 0; k < 20; ++k) {
    if (rx_context_feed(h, x.data(), int32_t(x.size()), 0, int64_t(x.size()), 1, 200, 2800, 1500, 1300) != 1) break;
    starts.push_back(rx_context_next_start(h));
  }
  const auto recs = rx_context_fetch(h, 30);
  ASSERT_EQ(recs.size(), 2u);
  // The window that decoded both frames leaves the grid in place, and so do the 2 x 3
  // look-back runs after it; only then does it move on.
  int held = 0;
  for (size_t i = 1; i < starts.size(); ++i) held += starts[i] == starts[i - 1];
  EXPECT_EQ(held, 1 + 6);
  rx_context_free(h);
}

TEST(Subtraction, RemovesAKnownFrame) {
  const int m = 192, n = 16384, nsig = 14160;
  std::vector<int32_t> tones(vorq_signal::frame_tones("1010101010101010101010101010101001"));
  std::vector<cfloat> sig(size_t(n), cfloat{});
  int w = 59 * m;
  gen_vorqwave(tones.data(), 59, m, 2.0f, 6000.0f, 1234.5f, sig.data() + 600, nullptr, true, w);
  // Gives the frame an amplitude of 0.5 and a phase that subtract_vorq is not told and has to
  // estimate itself; the 0.1 s passed to it is the offset of 600 samples at 6000 Hz.
  for (int i = 600; i < 600 + w; ++i) sig[size_t(i)] *= cfloat(0.3f, -0.4f);
  double before = 0.0, after = 0.0;
  // Leaves out the first and last symbol, where the waveform ramps.
  for (int i = 600 + m; i < 600 + w - m; ++i) before += std::norm(sig[size_t(i)]);
  subtract_vorq(sig.data(), 32768, nsig, tones.data(), 59, m, 1234.5f, 0.1f);
  for (int i = 600 + m; i < 600 + w - m; ++i) after += std::norm(sig[size_t(i)]);
  EXPECT_LT(after, 1e-4 * before);
  // The plain logarithm would give about -98.9997, so this input sits on the floor value.
  EXPECT_EQ(db(1.259e-10f), -99.0f);
  EXPECT_EQ(db(1.0f), 0.0f);
  std::vector<cfloat> in{{1, 2}, {3, 4}}, out(2);
  tweak_frequency(in.data(), out.data(), 2, 6000.0f, 0.0f);
  EXPECT_EQ(out, in);
}

TEST(Waveform, TableCacheIsKeyedOnEveryParameter) {
  const std::vector<int32_t> tones(59, 1);
  std::vector<cfloat> a(59 * 192), b(59 * 193), c(59 * 192);
  int w = 59 * 192;
  gen_vorqwave(tones.data(), 59, 192, 2.0f, 6000.0f, 100.0f, a.data(), nullptr, true, w);
  const int builds = waveform_table_builds();
  // Same sum Q + L + bt + fs, different speed and BT: the tables must be rebuilt.
  w = 59 * 193;
  gen_vorqwave(tones.data(), 59, 193, 1.0f, 6000.0f, 100.0f, b.data(), nullptr, true, w);
  EXPECT_EQ(waveform_table_builds(), builds + 1);
  w = 59 * 192;
  gen_vorqwave(tones.data(), 59, 192, 2.0f, 6000.0f, 100.0f, c.data(), nullptr, true, w);
  EXPECT_EQ(a, c);
  // A constant tone is a pure tone at f0 + tone spacing between the ramps.
  const double step = 2 * M_PI * (100.0 + 6000.0 / 192) / 6000.0;
  for (int i = 100; i < 1000; ++i) EXPECT_NEAR(std::arg(c[size_t(i + 1)] * std::conj(c[size_t(i)])), step, 2e-3);
  int zero = 0;
  // The expression zero = 5 passes zero itself by reference, so the test shows that the call
  // resets it when there are no symbols.
  gen_vorqwave(tones.data(), 0, 192, 2.0f, 6000.0f, 100.0f, c.data(), nullptr, true, zero = 5);
  EXPECT_EQ(zero, 0);
}

TEST(FftPlans, CountStaysBoundedOverManyWindows) {
  const auto x = vorq_signal::make_stream(14.0, {}, 0.0, 8);
  const int h = rx_context_create();
  rx_context_start(h, 1, 0, 0, 384);
  rx_context_feed(h, x.data(), 28320, 0, 28320, 1, 200, 2800, 1500, 1300);
  const int plans = fft_plan_count();
  EXPECT_LE(plans, 4);
  // Windows at new buffer addresses reuse the same plans.
  for (int k = 1; k < 20; ++k) {
    // Each copy starts up to three steps of 5664 before its window, as history for the context:
    // for k = 5 it covers samples 11328 to 56640.
    std::vector<int16_t> copy(x.begin() + k * 5664 - std::min(k, 3) * 5664, x.begin() + k * 5664 + 28320);
    const int64_t base = int64_t(k) * 5664 - std::min(k, 3) * 5664;
    ASSERT_GE(rx_context_feed(h, copy.data(), int32_t(copy.size()), base, k * 5664 + 28320, 1, 200, 2800, 1500, 1300), 0);
  }
  EXPECT_EQ(fft_plan_count(), plans);
  rx_context_free(h);
}

TEST(SyncSearch, ZoomedAndFullTransformsGiveTheSameMap) {
  // 236 steps of 12 samples are 2832, the room a frame of 59 * 192 samples has in 14160, so 237
  // rows cover the possible lags.
  const int m = 192, rows = 237, nsig = 14160;
  std::vector<cfloat> ref(13 * 192), sig(14160);
  double phi = 0.0;
  for (int j = 0; j < 13; ++j)
    for (int k = 0; k < m; ++k) {
      ref[size_t(j * m + k)] = std::polar(1.0f, float(phi));
      phi += 2.0 * M_PI * kSyncTones[j] / m;
    }
  std::mt19937 rng(5);
  std::normal_distribution<float> g;
  for (auto& v : sig) v = {g(rng), g(rng)};
  // A sync pattern at 1500 Hz, 120 samples in.
  for (int i = 0; i < 13 * m; ++i) sig[size_t(120 + i)] += 3.0f * ref[size_t(i)] * std::polar(1.0f, float(2 * M_PI * 1500.0 * i / 6000));
  std::vector<float> full(size_t(rows) * kMapBins), zoom(size_t(rows) * kMapBins);
  compute_sync_map(sig.data(), nsig, ref.data(), m, rows, 1638, 2457, false, full.data());
  compute_sync_map(sig.data(), nsig, ref.data(), m, rows, 1638, 2457, true, zoom.data());
  float peak = 0.0f;
  for (float v : full) peak = std::max(peak, v);
  for (size_t i = 0; i < full.size(); ++i) ASSERT_NEAR(zoom[i], full[i], 1e-4f * peak) << i;
  const size_t at = size_t(std::max_element(full.begin(), full.end()) - full.begin());
  EXPECT_EQ(at % kMapBins, 2048u);  // 1500 Hz
  EXPECT_EQ(at / kMapBins, 10u);    // lag 120 = 10 rows of 12
}

namespace {

// Every final line (complete, expired, flushed) the receiver gives for `x`, decoded window
// by window as `vorq-rx` does.
std::vector<std::string> final_lines(const std::vector<int16_t>& x) {
  const int h = rx_context_create();
  rx_context_start(h, 1, 0, 0, 384);
  std::vector<std::string> out;
  const auto collect = [&] {
    for (const auto& r : rx_context_fetch(h, 1000))
      if (r.cls != kProgress) out.push_back(trimmed(r.text));
  };
  // Announces one more window per pass and hands over the samples from the earliest one the
  // context still needs. Both positions are read anew because look-back runs can hold the next
  // start in place. Progress records are skipped, as the same line comes back later with its end
  // state.
  for (;;) {
    const int64_t keep = rx_context_keep_from(h);
    const int64_t next = rx_context_next_start(h);
    if (next + 28320 > int64_t(x.size())) break;
    EXPECT_GE(rx_context_feed(h, x.data() + keep, int32_t(x.size() - size_t(keep)), keep, next + 28320, 1, 200, 2800,
                              1500.0f, 1300.0f),
              0);
    collect();
  }
  // Ends the lines still open; without it, a message near the end of the stream could be missing
  // from the result.
  rx_context_flush(h, 3);
  collect();
  rx_context_free(h);
  return out;
}

// The seeds pick particular noise, so a change to the generator in make_stream could leave these
// tests passing without exercising their cases.
void expect_no_line_from_noise(uint32_t seed) {
  for (const auto& l : final_lines(vorq_signal::make_stream(600.0, {}, 0.0, seed)))
    ADD_FAILURE() << "line from noise: " << l;
}

}  // namespace

// Ten minutes of noise each in which a CRC-valid codeword came through as a line.
TEST(FalseDecodes, NoiseCodewordsThatPassTheCrcGiveNoLine) {
  // A call frame found at the list decoder's second hypothesis, its tones holding 0.465 of
  // the power.
  expect_no_line_from_noise(5011);
}

TEST(FalseDecodes, AStructuredFinalFrameFromNoiseGivesNoLine) {
  // "L70KZJ AGN?" at the first hypothesis, 0.469.
  expect_no_line_from_noise(5118);
}

TEST(FalseDecodes, FreeCharactersFromNoiseGiveNoLine) {
  // "W,*N." at the fourth hypothesis, 0.491.
  expect_no_line_from_noise(5172);
}

TEST(FalseDecodes, ACodewordWithoutPowerAboveTheFloorGivesNoLine) {
  // "TU RW1LUO CQ" at the first hypothesis, 0.515 of the data power on its tones, yet the four
  // tones together hold no more power than the noise beside them.
  expect_no_line_from_noise(5204);
}

// Counterweight to the noise tests: stricter limits on power that keep noise out can lose these
// messages first.
TEST(FalseDecodes, MessagesNearTheDecodeThresholdStillDecode) {
  // One-frame messages of each kind at -14 dB, a dB above the 50 % point, and a three-frame
  // message at -13 dB; two frames near the ends of the band, where the noise beside the frame
  // can be measured on one side only.
  struct Case {
    const char* text;
    double snr, f0;
    uint32_t seed;
  } cases[] = {{"CQ K1ABC CQ", -14, 700, 1}, {"TU NOW W9XYZ", -14, 1300, 2}, {"599 FN42", -14, 2100, 3},
               {"QSL TU", -14, 900, 4},       {"HELLO", -14, 1700, 5},        {"CQ K1ABC CQ FN42 73", -13, 1100, 6},
               {"CQ K1ABC CQ", -14, 260, 7},  {"TU NOW W9XYZ", -14, 2690, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const BuiltMessage b = message_to_frames(c.text);
    ASSERT_GT(b.count, 0);
    std::vector<vorq_signal::Frame> frames;
    // Frames follow one another without a gap from sample 15000, which is off the 5664 grid, so no
    // window starts exactly on the first frame.
    for (int i = 0; i < b.count; ++i)
      frames.push_back({b.frames[size_t(i)], c.f0, 15000 + int64_t(i) * vorq_signal::kFrameSamples});
    // Leaves one and a half frames behind the last one, room for the windows that cover it.
    const auto x = vorq_signal::make_stream((15000.0 + (b.count + 1.5) * vorq_signal::kFrameSamples) / 12000.0, frames,
                                            c.snr, c.seed);
    const auto lines = final_lines(x);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.text), lines.end()) << (lines.empty() ? "no line" : lines[0]);
  }
}
