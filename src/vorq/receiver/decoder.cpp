/*
 * Finds and decodes the frames in one window of audio. run() converts the samples to a complex 6
 * kHz signal, removes a known frame if one is given, and searches a map of sync power over time
 * and frequency in three bands. Each peak is shifted to baseband, tested against the sync pattern
 * and decoded; a frame that passes the noise checks is subtracted from the signal, which makes the
 * map stale, and is then joined to a message stream. The signal, map, baseband copy and record
 * list are shared between the steps, so their order matters: base_ belongs to the candidate opened
 * last.
 */
#include "vorq/receiver/decoder.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "vorq/message/frames.hpp"

namespace vorq {
namespace {

constexpr int kMaxRecords = 100;
constexpr int kMaxDecoded = 16;
// Half-size of the area closed around a chosen peak: 14 bins are about 10.3 Hz and 8 rows are 16
// ms.
constexpr int kExcludeBins = 14;
constexpr int kExcludeRows = 8;

int nint(double x) { return int(std::lround(x)); }

// The 59 tones of a frame: the sync pattern, then the coded data.
std::array<int32_t, kSymbols> frame_tones(const DataTones& d) {
  std::array<int32_t, kSymbols> t{};
  std::copy(kSyncTones, kSyncTones + kSyncSymbols, t.begin());
  std::copy(d.begin(), d.end(), t.begin() + kSyncSymbols);
  return t;
}

}  // namespace

WindowDecoder& window_decoder() {
  static WindowDecoder d;
  return d;
}

// Gives the map bins to search: mode 0 takes the caller's centre and half-width, modes 1 and 2
// take fixed 300 Hz bands that are moved and cut to fit low..high. The limits 3 and 4094 leave
// room for the two neighbours on each side that the map's weighting reads. Mode 1 with a wide
// range covers 1200 to 1500 Hz, bins 1638 to 2048. A band that cannot be formed keeps lo > hi and
// counts as empty.
Band mode_band(int mode, int low, int high, float centre, float half) {
  Band b;
  const float df = kBinWidth;
  if (mode == 0) {
    b.centre = centre;
    b.half = half;
    if (df <= 0.0f || half < 0.0f) return b;
    b.lo = std::max(3, int((centre - half) / df));
    b.hi = std::min(4094, int((centre + half) / df));
    return b;
  }
  b.centre = mode == 1 ? 1350.0f : 1650.0f;
  b.half = 150.0f;
  if (low > high) return b;
  // std::clamp needs low <= high, which the test above ensures.
  b.centre = std::clamp(b.centre, float(low), float(high));
  b.lo = std::max({3, int((b.centre - 150.0f) / df), int(std::ceil(float(low) / df))});
  b.hi = std::min({4094, int((b.centre + 150.0f) / df), int(std::floor(float(high) / df))});
  return b;
}

// One candidate for each 14 bins of half-width, held between 2 and 8: 50 Hz gives 5, 1300 Hz gives
// 8.
int mode0_candidates(float half) { return std::max(2, std::min(8, nint(half / (14.0f * kBinWidth)))); }

// Tells whether a frame follows a line's last frame by one to three frame lengths, or is that same
// frame found again. With T = 1.888 s and a distance of 3.80 s, n is 2 and the error 0.024 s, so
// the frame continues the line with gap 2. The frequency tolerance grows from 10 to 13 to 16 Hz
// with the gap.
LineMatch continues_line(float line_freq, double line_last, float freq, double time, float T) {
  LineMatch r;
  const double d = time - line_last;
  const float df = std::fabs(freq - line_freq);
  const int n = nint(d / T);
  if (n >= 1 && n <= 3 && std::fabs(d - n * double(T)) < 0.1 && df < 10.0f + 3.0f * float(n - 1)) {
    r.continues = true;
    r.gap = n;
    return r;
  }
  // A distance within 3 ms of a multiple of a quarter frame, up to three quarters either way,
  // counts as the same frame.
  const int q = nint(d / (T / 4.0));
  if (std::abs(q) <= 3 && df < 10.0f && std::fabs(d - q * double(T) / 4.0) < 0.003) {
    r.continues = true;
    r.same = true;
  }
  return r;
}

void WindowDecoder::set_speed(int n) {
  n_ = n;
  m_ = n / 2;
  // The rows cover start times from zero to a quarter of a frame in steps of 12 samples (2 ms); m_
  // = 192 gives 237 rows.
  rows_ = (kSymbols * m_ / 4) / 12 + 1;
  ref_.assign(size_t(kSyncSymbols * m_), {});
  // The phase runs on from symbol to symbol, so the reference is one continuous wave, whereas the
  // tone tables below start each symbol at phase zero.
  double phi = 0.0;
  for (int j = 0; j < kSyncSymbols; ++j)
    for (int k = 0; k < m_; ++k) {
      ref_[size_t(j * m_ + k)] = std::polar(1.0f, float(phi));
      phi += 2.0 * M_PI * double(kSyncTones[j]) / double(m_);
    }
  for (int t = 0; t < 4; ++t) {
    tone_tables_[t].resize(size_t(m_));
    for (int k = 0; k < m_; ++k) tone_tables_[t][size_t(k)] = std::polar(1.0f, float(2.0 * M_PI * t * k / m_));
  }
  map_.assign(size_t(rows_) * kMapBins, 0.0f);
  mask_.assign(size_t(rows_) * kMapBins, 0);
  sync_buf_.assign(kSyncFft, {});
}

// Makes a complex signal at half the input rate by keeping just the positive frequencies up to 3
// kHz and transforming back at half the length. The factor 2 makes up for the dropped negative
// half, and dividing by N undoes the gain of the unscaled transforms. Needs w <= nfft_.
void WindowDecoder::decimate(const int16_t* x, int w) {
  const int N = nfft_;
  fft_buf_.assign(size_t(N), {});
  const float scale = 2.0f / (float(N) * 32767.0f);
  for (int i = 0; i < w; ++i) fft_buf_[size_t(i)] = {float(x[i]) * scale, 0.0f};
  fft_inplace(fft_buf_.data(), N, -1);
  fft_buf_.resize(size_t(N / 2));
  for (int k = N / 4 + 1; k < N / 2; ++k) fft_buf_[size_t(k)] = {};
  // The zero-frequency bin has no negative twin, so it must not get the doubling in the scale.
  fft_buf_[0] *= 0.5f;
  fft_inplace(fft_buf_.data(), N / 2, 1);
  signal_ = fft_buf_;
  // Clears what the band limiting has spread into the padding after the window's end.
  for (int i = nsig_; i < N / 2; ++i) signal_[size_t(i)] = {};
}

void WindowDecoder::sync_search(int ia, int ib) {
  ++sync_searches_;
  map_valid_ = true;
  compute_sync_map(signal_.data(), nsig_, ref_.data(), m_, rows_, ia, ib, true, map_.data());
}

namespace {

// Chirp-z state for the zoomed transform, kept while the speed and band stay the same.
struct ChirpCache {
  // The lengths and first bin form the cache key. The reference samples are not part of it, so one
  // length must go with one reference.
  int len = 0, first = -1, count = 0, c = 0;
  std::vector<cfloat> premul, kernel;
};
ChirpCache& chirp_cache() {
  static ChirpCache z;
  return z;
}

}  // namespace

void compute_sync_map(const cfloat* s, int nsig, const cfloat* ref, int m, int rows, int ia, int ib,
                      bool allow_zoom, float* map) {
  // An empty band leaves the map as it was; otherwise columns ia..ib are written and the others
  // keep their old contents.
  if (ia > ib) return;
  // b counts the band's bins plus two on each side for the weighted sum.
  const int len = kSyncSymbols * m, b = ib - ia + 5;
  int c = 1;
  while (c < len + (ib - ia) + 4) c <<= 1;
  std::vector<float> P(static_cast<size_t>(kSyncFft));
  // The short transform must hold len + b - 1 points so that the circular convolution does not
  // wrap onto the wanted bins. With len 2496 and bins 1638..2048 that is 2910, so c becomes 4096
  // and the zoom is used; a band that needs 8192 takes the plain path.
  const bool zoom = allow_zoom && b >= 1 && c <= kSyncFft / 2;
  std::vector<cfloat> buf(size_t(zoom ? c : kSyncFft));
  ChirpCache& z = chirp_cache();
  const int u = ia - 2;
  if (zoom && (z.len != len || z.first != u || z.count != b || z.c != c)) {
    z.premul.resize(size_t(len));
    for (int i = 0; i < len; ++i) {
      // Uses t*i = (t*t + i*i - (t - i)*(t - i)) / 2 to turn the transform into a convolution with
      // a chirp. The remaining factor in t*t has magnitude one and is left out, since the result
      // is used as power.
      const double ph = -2.0 * M_PI * (0.5 * double(i) * i + double(u) * i) / kSyncFft;
      z.premul[size_t(i)] = std::conj(ref[i]) * cfloat(float(std::cos(ph)), float(std::sin(ph)));
    }
    z.kernel.assign(size_t(c), cfloat{});
    const auto chirp = [](double n) {
      const double ph = M_PI * n * n / kSyncFft;
      return cfloat(float(std::cos(ph)), float(std::sin(ph)));
    };
    for (int n = 0; n < b; ++n) z.kernel[size_t(n)] = chirp(n);
    // Negative chirp offsets go to the end of the buffer, where circular convolution expects them.
    for (int n = 1; n < len; ++n) z.kernel[size_t(c - n)] = chirp(n);
    fft_inplace(z.kernel.data(), c, -1);
    z.len = len, z.first = u, z.count = b, z.c = c;
  }
  for (int q = 0; q < rows; ++q) {
    const int Y = 12 * q;
    std::fill(buf.begin(), buf.end(), cfloat{});
    if (zoom) {
      // Samples past the signal's end count as zero, so late rows may hold a partial sync pattern.
      for (int i = 0; i < len && Y + i < nsig; ++i) buf[size_t(i)] = s[Y + i] * z.premul[size_t(i)];
      fft_inplace(buf.data(), c, -1);
      for (int i = 0; i < c; ++i) buf[size_t(i)] *= z.kernel[size_t(i)];
      fft_inplace(buf.data(), c, 1);
      // Dividing by c undoes the unscaled forward and backward transforms and brings the values
      // level with the plain path.
      for (int t = 0; t < b; ++t) P[size_t(u + t)] = std::norm(buf[size_t(t)] / float(c));
    } else {
      for (int i = 0; i < len && Y + i < nsig; ++i) buf[size_t(i)] = s[Y + i] * std::conj(ref[i]);
      fft_inplace(buf.data(), kSyncFft, -1);
      for (int k = ia - 2; k <= ib + 2; ++k) P[size_t(k)] = std::norm(buf[size_t(k)]);
    }
    float* row = map + size_t(q) * kMapBins;
    for (int k = ia; k <= ib; ++k)
      row[k] = P[size_t(k - 2)] + 2.0f * P[size_t(k - 1)] + 3.0f * P[size_t(k)] + 2.0f * P[size_t(k + 1)] +
               P[size_t(k + 2)];
  }
}

// Refines a map peak over 11 frequencies within 2.5 Hz and lags 4 samples apart within 4 ms, then
// corrects the frequency from the drift of the symbol phases. For dt = 0.1 the lags run from 576
// to 624. If no full sync pattern fits in the signal, f and dt stay unchanged.
void WindowDecoder::fine_search(float& f, float& dt) {
  const int len = kSyncSymbols * m_;
  const int lo = std::max(0, nint((dt - 0.004) * 6000.0));
  const int hi = std::min(nint((dt + 0.004) * 6000.0), nsig_ - len);
  if (lo > hi) return;
  const int seg = hi + len - lo;
  std::vector<cfloat> y(static_cast<size_t>(seg));
  float best = -1.0f, best_f = f, best_dt = dt;
  cfloat best_c[kSyncSymbols];
  for (int s = 0; s < 11; ++s) {
    const float fs = f + 2.5f - 0.5f * float(s);
    tweak_frequency(&signal_[size_t(lo)], y.data(), seg, 6000.0f, -fs);
    for (int lag = lo; lag <= hi; lag += 4) {
      cfloat c[kSyncSymbols];
      float metric = 0.0f;
      for (int j = 0; j < kSyncSymbols; ++j) {
        cfloat acc{};
        const cfloat* x = &y[size_t(lag - lo + j * m_)];
        const cfloat* r = &ref_[size_t(j * m_)];
        for (int k = 0; k < m_; ++k) acc += x[k] * std::conj(r[k]);
        c[j] = acc;
        // Adding powers per symbol, not complex sums, keeps a small frequency error from
        // cancelling the total; the phases are kept for the fit below.
        metric += std::norm(acc);
      }
      if (metric > best) {
        best = metric;
        best_f = fs;
        best_dt = float(lag) / 6000.0f;
        std::copy(c, c + kSyncSymbols, best_c);
      }
    }
  }
  f = best_f;
  dt = best_dt;
  if (best <= 0.0f) return;
  double ph[kSyncSymbols];
  ph[0] = std::arg(best_c[0]);
  for (int j = 1; j < kSyncSymbols; ++j) {
    // Steps are wrapped into (-pi, pi] so that the phases form a line that can be fitted.
    double d = std::arg(best_c[j]) - std::arg(best_c[j - 1]);
    while (d <= -M_PI) d += 2.0 * M_PI;
    while (d > M_PI) d -= 2.0 * M_PI;
    ph[j] = ph[j - 1] + d;
  }
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (int j = 0; j < kSyncSymbols; ++j) {
    const double x = j - 6;
    sx += x, sy += ph[j], sxx += x * x, sxy += x * ph[j];
  }
  const double slope = (sxy - sx * sy / kSyncSymbols) / (sxx - sx * sx / kSyncSymbols);
  const double icpt = (sy - slope * sx) / kSyncSymbols;
  double rss = 0;
  for (int j = 0; j < kSyncSymbols; ++j) {
    const double e = ph[j] - (icpt + slope * (j - 6));
    rss += e * e;
  }
  // The fit is used when its rms error is under 1 radian. A slope of 0.06 radian per symbol at m_
  // = 192 gives 0.06 / 0.201, about 0.3 Hz; corrections above 0.5 Hz, the search step, are
  // dropped.
  if (std::sqrt(rss / kSyncSymbols) < 1.0) {
    const double corr = slope / (2.0 * M_PI * m_ / 6000.0);
    if (std::fabs(corr) <= 0.5) f += float(corr);
  }
}

// Counts sync symbols whose strongest tone is the expected one, and compares the power on expected
// tones with the mean of the other three. Sums of S = 10 and T = 16 give N = 2 and about 7 dB. It
// reads base_, so the signal must already be shifted to the candidate. Symbols that do not fit in
// the signal end the loop and add nothing.
void WindowDecoder::sync_test(float dt, int& matches, float& snr, float& s_sync, float& a_sync) {
  const int s = nint(dt * 6000.0);
  matches = 0;
  float S = 0.0f, T = 0.0f;
  for (int j = 0; j < kSyncSymbols; ++j) {
    const int at = s + j * m_;
    if (at < 0 || at + m_ > nsig_) break;
    float pw[4];
    int tone = 0;
    for (int t = 0; t < 4; ++t) {
      cfloat acc{};
      for (int k = 0; k < m_; ++k) acc += base_[size_t(at + k)] * std::conj(tone_tables_[t][size_t(k)]);
      pw[t] = std::norm(acc);
      if (pw[t] > pw[tone]) tone = t;
    }
    if (tone == kSyncTones[j]) ++matches;
    S += pw[kSyncTones[j]];
    T += pw[0] + pw[1] + pw[2] + pw[3];
  }
  const float N = (T - S) / 3.0f;
  snr = N > 0.0f ? db(S / N) : -99.9f;
  s_sync = S;
  a_sync = T;
}

void WindowDecoder::run(const WindowInput& in, DecoderState& state, std::vector<LookbackEntry>& found) {
  records_.clear();
  decoded_.clear();
  const int W = in.length;
  if (W < 1) return;
  // A window of zeros returns before any transform, with the record lists already emptied.
  bool silent = true;
  for (int i = 0; i < W && silent; ++i) silent = in.samples[i] == 0;
  if (silent) return;
  // Picks the power of two strictly above W: 30000 gives 32768, and 32768 gives 65536. This leaves
  // zero padding after the window.
  nfft_ = 1 << nint(std::log2(double(W)) + 0.5);
  nsig_ = W / 2;
  if (in.samples_per_symbol != n_) set_speed(in.samples_per_symbol);
  correlator_.prepare(m_);
  window_time_ = double(in.start) / 12000.0;
  map_valid_ = false;
  decimate(in.samples, W);
  // The known frame is removed before the first map is built, so that a weaker frame beneath it
  // can show up.
  if (in.lookback) {
    const auto tones = frame_tones(tbcc_encode(in.lookback->bits));
    subtract_vorq(signal_.data(), nfft_, nsig_, tones.data(), kSymbols, m_, in.lookback->frequency,
                  float(in.lookback->time - window_time_));
  }
  // The limits start reversed, so if all three bands are empty the map search returns at once.
  union_lo_ = 4094;
  union_hi_ = 3;
  for (int mode = 0; mode < 3; ++mode) {
    const Band b = mode_band(mode, in.low, in.high, in.centre, in.half_width);
    if (b.empty()) continue;
    union_lo_ = std::min(union_lo_, b.lo);
    union_hi_ = std::max(union_hi_, b.hi);
  }
  sync_searches_ = 0;
  // Phase A: the caller's band, a second pass only after a decode.
  for (int p = 0; p < 2; ++p) {
    // The map is rebuilt just when a subtraction has made it stale. Mode 0 marks used peaks in
    // mask_ and leaves the map whole, so a window without a decode needs a single map for both
    // phases.
    if (!map_valid_) sync_search(union_lo_, union_hi_);
    new_decode_ = false;
    pass(0, in, state, found);
    if (!new_decode_) break;
  }
  // Phase B: the two fixed bands on one map.
  for (int p = 0; p < 2; ++p) {
    new_decode_ = false;
    if (!map_valid_) sync_search(union_lo_, union_hi_);
    bool decoded = false;
    pass(1, in, state, found);
    decoded = decoded || new_decode_;
    pass(2, in, state, found);
    decoded = decoded || new_decode_;
    // Modes 1 and 2 write zeros into the map, so it cannot serve another round.
    map_valid_ = false;
    if (!decoded) break;
  }
}

void WindowDecoder::pass(int mode, const WindowInput& in, DecoderState& state, std::vector<LookbackEntry>& found) {
  const Band b = mode_band(mode, in.low, in.high, in.centre, in.half_width);
  if (b.empty()) return;
  // Saves an earlier pass's result so that the fallback below sees this pass alone; the last line
  // joins the two again.
  const bool before = new_decode_;
  new_decode_ = false;
  const int count = mode == 0 ? mode0_candidates(b.half) : 2;
  if (mode == 0) {
    for (int q = 0; q < rows_; ++q)
      std::fill(&mask_[size_t(q) * kMapBins + size_t(b.lo)], &mask_[size_t(q) * kMapBins + size_t(b.hi)] + 1, 1);
  } else {
    // Blanks the bins of frames already decoded in mode 0, so the fixed bands spend their two
    // candidates elsewhere.
    for (const DecodedEntry& d : decoded_)
      for (int q = 0; q < rows_; ++q)
        for (int k = std::max(d.lo, b.lo); k <= std::min(d.hi, b.hi); ++k) map_[size_t(q) * kMapBins + size_t(k)] = 0.0f;
  }
  bool decoded_here = false;
  for (int c = 1; c <= count; ++c) {
    int best_q = -1, best_k = -1;
    float best = 0.0f;
    for (int q = 0; q < rows_; ++q)
      for (int k = b.lo; k <= b.hi; ++k) {
        const size_t at = size_t(q) * kMapBins + size_t(k);
        if (mode == 0 && !mask_[at]) continue;
        if (best_q < 0 || map_[at] > best) {
          best = map_[at];
          best_q = q;
          best_k = k;
        }
      }
    if (best_q < 0) break;  // every position already taken
    for (int q = std::max(0, best_q - kExcludeRows); q <= std::min(rows_ - 1, best_q + kExcludeRows); ++q)
      for (int k = std::max(b.lo, best_k - kExcludeBins); k <= std::min(b.hi, best_k + kExcludeBins); ++k) {
        const size_t at = size_t(q) * kMapBins + size_t(k);
        if (mode == 0) mask_[at] = 0;
        else map_[at] = 0.0f;
      }
    float f = float(best_k) * kBinWidth, dt = float(best_q) * 0.002f;
    if (mode == 0) fine_search(f, dt);
    if (int(records_.size()) >= kMaxRecords) break;
    float s_sync, a_sync;
    const int matches = open_candidate(f, dt, s_sync, a_sync);
    const float snr = records_.back().snr;
    // The caller's band needs 7 matching sync symbols and the caller's threshold; the fixed bands
    // need 9 and 5 dB.
    const bool pass_test = mode == 0 ? (matches >= 7 && snr >= in.threshold) : (matches >= 9 && snr >= 5.0f);
    // A repeat of a known frame also returns true, though it leaves new_decode_ unset, and so
    // keeps the fallback from running.
    if (pass_test && decode_candidate(in, mode, s_sync, a_sync, state, found)) decoded_here = true;
  }
  if (!decoded_here && !new_decode_) {
    const float T = float(kSymbols * m_) / 6000.0f;
    // With nothing decoded, tries the place where an open line should continue, whatever the sync
    // test says. A last frame at 10.000 s with T = 1.888 s and a window starting at 11.850 s gives
    // dt = 0.038, inside the accepted 0 to 0.1 s.
    for (const StreamLine& line : state.open) {
      if (std::fabs(line.frequency - b.centre) > b.half) continue;
      const double dt = line.last_time + T - window_time_;
      if (std::fabs(dt) > 0.1 || dt < 0.0) continue;
      if (int(records_.size()) >= kMaxRecords) break;
      float s_sync, a_sync;
      open_candidate(line.frequency, float(dt), s_sync, a_sync);
      decode_candidate(in, mode, s_sync, a_sync, state, found);
      // Stops after one attempt; going on would walk state.open after report() may have changed
      // it.
      break;
    }
  }
  new_decode_ = new_decode_ || before;
}

// Adds the record before testing, so failed candidates count towards kMaxRecords too. It rewrites
// base_ from the current signal with the candidate's lowest tone at zero, which decode_candidate()
// and floor_ratio() rely on.
int WindowDecoder::open_candidate(float f, float dt, float& s_sync, float& a_sync) {
  DecodedFrameRecord rec;
  rec.frequency = f;
  rec.dt = dt;
  records_.push_back(rec);
  base_.resize(signal_.size());
  tweak_frequency(signal_.data(), base_.data(), nsig_, 6000.0f, -f);
  int matches;
  float snr;
  sync_test(dt, matches, snr, s_sync, a_sync);
  records_.back().snr = snr;
  return matches;
}

namespace {

// Shares of the data symbols' power on the decoded tones (a quarter for noise on average).
// At 0.45 a structured one-frame message from noise ("L70KZJ AGN?", share 0.469) came
// through in ten hours; 0.47 costs the threshold under 0.1 dB, 0.48 for every frame about
// 0.2 dB. Five free characters carry no structure of their own: in another ten hours a
// frame of them ("W,*N.", share 0.491, the list's fourth hypothesis) passed 0.48.
constexpr double kDataShare = 0.47, kStrictDataShare = 0.48, kFreeCharsShare = 0.50;

// Noise passes a CRC-12 now and then: the list decoder tries four hypotheses in four
// attempts on every candidate of every window. A frame is taken only when its data tones hold
// a share of the symbols' power that noise reaches rarely; a stricter share when the decoder
// had to go past its first hypothesis or to the non-coherent attempt (more words tried, more
// chances), and the strictest when the frame carries no spare structure of its own.
bool plausible_payload(const Correlations& K, const DataTones& d, const Payload& bits, const PayloadResult& pr,
                       float& share_out) {
  double on = 0.0, all = 0.0;
  for (int i = 0; i < kInfoBits; ++i)
    for (int t = 0; t < 4; ++t) {
      const double p = std::norm(K[size_t(t + 4 * i)]);
      all += p;
      if (t == d[size_t(i)]) on += p;
    }
  // Written as a negation so that a NaN sum is refused along with zero power.
  if (!(all > 0.0)) return false;
  const double share = on / all;
  share_out = float(share);
  // Free characters are checked first, so their limit of 0.50 holds even when the decoder also had
  // to search.
  const bool free_chars = bits[30] == 1 && bits[31] == 1;
  const bool searched = pr.hypothesis > 1 || pr.stage == 4;
  const double need = free_chars ? kFreeCharsShare : searched ? kStrictDataShare : kDataShare;
  return share >= need;
}

// The four tones of a frame carry the signal's power on top of the noise; a codeword that
// noise lined up only moves power between them. Their mean power over the whole frame must
// stand this far above the tones beside the frame (the quieter side, so that a neighbouring
// station does not lift the floor). Noise sits near 1.0 with a spread of about 0.08 (the three
// call frames that passed the share rule in 14 hours of noise: 0.99 to 1.04); frames decoded at
// -16 and -17 dB measured 1.16 and above, most of them over 1.3.
constexpr float kFloorRatio = 1.2f;  // also the answer when there is no floor to measure
// Skips three tones next to the frame, then measures eight per side: tones -4 to -11 and 7 to 14.
constexpr int kFloorGap = 3, kFloorTones = 8;

}  // namespace

float WindowDecoder::floor_ratio(float f, float dt) const {
  const int s = nint(dt * 6000.0);
  if (s < 0) return 0.0f;
  std::vector<int> tones;
  for (int t = 0; t < 4; ++t) tones.push_back(t);
  for (int j = 0; j < kFloorTones; ++j) tones.push_back(-kFloorGap - 1 - j);
  for (int j = 0; j < kFloorTones; ++j) tones.push_back(3 + kFloorGap + 1 + j);
  std::vector<cfloat> table(size_t(m_) * tones.size());
  for (size_t u = 0; u < tones.size(); ++u)
    for (int k = 0; k < m_; ++k)
      table[u * size_t(m_) + size_t(k)] = std::polar(1.0f, float(-2.0 * M_PI * tones[u] * k / m_));
  double on = 0.0, below = 0.0, above = 0.0;
  for (int j = 0; j < kSymbols && s + (j + 1) * m_ <= nsig_; ++j)
    for (size_t u = 0; u < tones.size(); ++u) {
      cfloat acc{};
      const cfloat* x = &base_[size_t(s + j * m_)];
      const cfloat* r = &table[u * size_t(m_)];
      for (int k = 0; k < m_; ++k) acc += x[k] * r[k];
      const double p = std::norm(acc);
      if (u < 4) on += p;
      else if (u < size_t(4 + kFloorTones)) below += p;
      else above += p;
    }
  // A side past the ends of the audio band holds no noise to compare with.
  const float spacing = 6000.0f / float(m_);
  // At m_ = 192 the tones are 31.25 Hz apart, so the lower side needs f >= 343.75 Hz and the upper
  // side f <= 2562.5 Hz.
  const bool has_below = f - float(kFloorGap + kFloorTones) * spacing >= 0.0f;
  const bool has_above = f + float(3 + kFloorGap + kFloorTones) * spacing <= 3000.0f;
  // With neither side usable the result equals the limit, which the caller's less-than test lets
  // through.
  if (!has_below && !has_above) return kFloorRatio;
  const double floor = (has_below && has_above ? std::min(below, above) : has_below ? below : above) / kFloorTones;
  return floor > 0.0 ? float(on / 4.0 / floor) : kFloorRatio;
}

// Decodes the newest record from base_ and returns true for a new frame as well as for a repeat.
// Only a new one is subtracted and reported. The reference to records_.back() stays valid because
// nothing is added to records_ in here.
bool WindowDecoder::decode_candidate(const WindowInput& in, int mode, float s_sync, float a_sync,
                                     DecoderState& state, std::vector<LookbackEntry>& found) {
  DecodedFrameRecord& rec = records_.back();
  // Data starts after the sync symbols: dt = 0.1 at m_ = 192 gives 600 + 2496 = 3096.
  const int s0 = nint(rec.dt * 6000.0) + kSyncSymbols * m_;
  if (s0 < 0) return false;
  Correlations K, M;
  correlator_.correlations(base_.data(), nsig_, s0, K, M);
  Payload bits;
  PayloadResult pr;
  const bool ok = correlator_.correlate_payload(K, M, bits, &pr);
  rec.text = std::string(80, ' ');
  if (!ok) return false;
  std::string frame(34, '0');
  for (int k = 0; k < kPayloadBits; ++k) frame[size_t(k)] = bits[size_t(k)] ? '1' : '0';
  const FramesText ft = frames_to_message({frame});
  rec.text = ft.text;
  rec.separator = ft.separator;
  rec.final = ft.final;
  if (!ft.success) return false;
  const DataTones d = tbcc_encode(bits);
  if (!plausible_payload(K, d, bits, pr, rec.share) || floor_ratio(rec.frequency, rec.dt) < kFloorRatio) {
    // The refused text is blanked so that the repeat test below cannot match it in a later
    // candidate.
    rec.text = std::string(80, ' ');
    return false;
  }
  ++state.frames_decoded;
  float S = s_sync, A = a_sync;
  for (int i = 0; i < kInfoBits; ++i)
    for (int t = 0; t < 4; ++t) {
      const float p = std::norm(K[size_t(t + 4 * i)]);
      A += p;
      if (t == d[size_t(i)]) S += p;
    }
  const float N = (A - S) / 3.0f;
  // Converts from the width of one tone to 2500 Hz. With A = 130 and S = 100, N is 10 and the
  // ratio 9, or 9.5 dB; at m_ = 192 the conversion takes off 19.0 dB, giving -9.5. Results stop at
  // -17, and without measurable noise the sync test's value stays.
  if (N > 0.0f) rec.snr = std::max(-17.0f, db((S - N) / N) - db(2500.0f / (6000.0f / float(m_))));
  rec.time = window_time_ + double(rec.dt);
  // The same text within 32 ms is a repeat, for example from what a subtraction left behind.
  for (size_t r = 0; r + 1 < records_.size(); ++r)
    if (records_[r].text == rec.text && std::fabs(records_[r].time - rec.time) < 0.032) return true;
  if (mode != 0)
    for (const DecodedEntry& e : decoded_)
      if (std::fabs(rec.frequency - e.frequency) < 3.0f && std::fabs(rec.time - e.time) < 0.05) return true;
  const auto tones = frame_tones(d);
  subtract_vorq(signal_.data(), nfft_, nsig_, tones.data(), kSymbols, m_, rec.frequency, rec.dt);
  map_valid_ = false;
  new_decode_ = true;
  if (mode == 0 && int(decoded_.size()) < kMaxDecoded) {
    const int k = nint(rec.frequency / kBinWidth);
    decoded_.push_back({k - kExcludeBins, k + kExcludeBins, rec.frequency, rec.time});
  }
  // Windows re-decoded with a known frame removed do not add entries of their own.
  if (!in.lookback && int(found.size()) < kMaxDecoded) found.push_back({rec.frequency, rec.time, bits});
  report(rec, state);
  return true;
}

// Passes a frame to the stream it continues, or opens a new stream. Frames close to a recent one
// (12 Hz, 50 ms) or judged the same as a line's last frame are dropped. When several lines fit,
// the nearest in frequency wins.
void WindowDecoder::report(DecodedFrameRecord& rec, DecoderState& state) {
  for (const RecentDecode& r : state.recent)
    if (std::fabs(rec.frequency - r.frequency) < 12.0f && std::fabs(rec.time - r.time) < 0.05) return;
  if (state.open.empty()) {
    state.stream_open(rec);
    return;
  }
  const float T = float(kSymbols * m_) / 6000.0f;
  int best = -1, gap = 1;
  float best_df = 0.0f;
  for (size_t i = 0; i < state.open.size(); ++i) {
    const StreamLine& l = state.open[i];
    const LineMatch mt = continues_line(l.frequency, l.last_time, rec.frequency, rec.time, T);
    if (mt.same) return;
    if (!mt.continues) continue;
    const float df = std::fabs(rec.frequency - l.frequency);
    if (best < 0 || df < best_df) {
      best = int(i);
      best_df = df;
      gap = mt.gap;
    }
  }
  // Streams are numbered from 1 in this call, hence best + 1.
  if (best >= 0) state.stream_append_frame(best + 1, rec, gap);
  else state.stream_open(rec);
}

}  // namespace vorq
