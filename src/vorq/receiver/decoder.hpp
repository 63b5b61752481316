// One analysis window: decimation, sync map, candidate passes over three bands, and the
// decode, de-duplication, subtraction and reporting of each frame found.
#pragma once

#include <cstdint>
#include <vector>

#include "vorq/channel/tbcc.hpp"
#include "vorq/receiver/correlators.hpp"
#include "vorq/receiver/dsp.hpp"
#include "vorq/receiver/stream.hpp"

namespace vorq {

inline constexpr float kBinWidth = 6000.0f / 8192.0f;
inline constexpr int kSyncFft = 8192;
inline constexpr int kMapBins = 4097;

// Sync map S(k, q) for bins ia..ib at lags 12 q: the 1-2-3-2-1 weighted power of the signal
// against the sync reference. A narrow band uses a zoomed chirp-z transform of 2048 or 4096
// points instead of the full 8192-point one when `allow_zoom` is set; the values agree.
void compute_sync_map(const cfloat* signal, int nsig, const cfloat* ref, int m, int rows, int ia, int ib,
                      bool allow_zoom, float* map);

struct LookbackEntry {
  float frequency = 0.0f;
  double time = 0.0;
  Payload bits{};
};

struct WindowInput {
  const int16_t* samples = nullptr;  // the window's first sample
  int length = 0;                    // W
  int samples_per_symbol = 384;      // at 12 kHz
  int low = 200, high = 2800;
  float centre = 1500.0f, half_width = 1300.0f;
  float threshold = 4.6f;
  int64_t start = 0;                       // absolute index of the window's first sample
  const LookbackEntry* lookback = nullptr;  // a known frame to remove first
};

struct Band {
  int lo = 0, hi = -1;
  float centre = 0.0f, half = 0.0f;
  bool empty() const { return lo > hi; }
};
Band mode_band(int mode, int low, int high, float centre, float half_width);
int mode0_candidates(float half_width);

struct LineMatch {
  bool continues = false, same = false;
  int gap = 1;
};
LineMatch continues_line(float line_freq, double line_last, float freq, double time, float frame_duration);

// Shared by every context; calls must not overlap.
class WindowDecoder {
 public:
  // Decodes one window into `state`; frames decoded and subtracted are added to `found`.
  void run(const WindowInput& in, DecoderState& state, std::vector<LookbackEntry>& found);
  // Statistics of the last window (tests and the benchmark).
  int sync_searches() const { return sync_searches_; }

 private:
  struct Record {
    DecodedFrameRecord frame;
  };
  void set_speed(int n);
  void decimate(const int16_t* x, int w);
  void sync_search(int ia, int ib);
  void pass(int mode, const WindowInput& in, DecoderState& state, std::vector<LookbackEntry>& found);
  void fine_search(float& f, float& dt);
  void sync_test(float dt, int& matches, float& snr, float& s_sync, float& a_sync);
  // Opens a record at (f, dt), shifts the signal down to it and runs the sync test; gives the
  // number of sync symbols that matched.
  int open_candidate(float f, float dt, float& s_sync, float& a_sync);
  // Mean power of the frame's four tones over that of the tones beside it, on the baseband copy.
  float floor_ratio(float f, float dt) const;
  bool decode_candidate(const WindowInput& in, int mode, float s_sync, float a_sync, DecoderState& state,
                        std::vector<LookbackEntry>& found);
  void report(DecodedFrameRecord& rec, DecoderState& state);

  int n_ = 0, m_ = 0, rows_ = 0, nfft_ = 0, nsig_ = 0;
  std::vector<cfloat> ref_, tone_tables_[4], signal_, base_, fft_buf_, sync_buf_;
  std::vector<float> map_;
  std::vector<uint8_t> mask_;
  bool map_valid_ = false, new_decode_ = false;
  int union_lo_ = 0, union_hi_ = -1;
  std::vector<DecodedFrameRecord> records_;
  struct DecodedEntry {
    int lo, hi;
    float frequency;
    double time;
  };
  std::vector<DecodedEntry> decoded_;
  double window_time_ = 0.0;
  PayloadCorrelator correlator_;
  int sync_searches_ = 0;
};

WindowDecoder& window_decoder();

}  // namespace vorq
