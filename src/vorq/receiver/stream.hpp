// Stream lines: the frames of one transmission joined into one line of text, closed when
// complete or quiet, and the queue of output records the program prints.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace vorq {

enum RecordClass : int32_t { kProgress = 0, kComplete = 1, kExpired = 2, kFlushed = 3 };

struct DecodedFrameRecord {
  float frequency = 0.0f;
  float dt = 0.0f;
  double time = 0.0;
  float snr = 0.0f;
  std::string text = std::string(80, ' ');
  int separator = 0;
  int final = 0;
  float share = 1.0f;  // of the data symbols' power on the decoded tones
};

// A line of one weaker frame that never gets a second one is no evidence of a station: noise
// codewords come through as such lines. It is shown only once another frame joins it.
inline constexpr float kLoneFrameShare = 0.5f;

struct StreamLine {
  int64_t key = 0;
  float frequency = 0.0f;
  double last_time = 0.0, first_time = 0.0;
  float snr = 0.0f;
  int budget = 0;
  std::string text = std::string(80, ' ');
  int separator = 0;
  bool held = false;  // a lone weaker frame, not shown yet
};

struct OutputRecord {
  int64_t key = 0;
  float frequency = 0.0f;
  double first_time = 0.0, last_time = 0.0;
  float snr = 0.0f;
  std::string text = std::string(80, ' ');
  int32_t cls = 0;
};

// A record as fetched: its text cleaned for display and the SNR rounded.
struct FetchedRecord {
  std::string text;  // 80 characters
  int64_t key = 0;
  float frequency = 0.0f;
  double first_time = 0.0, last_time = 0.0;
  int32_t cls = 0;
  int snr = 0;
};

inline constexpr int kMaxOpenLines = 30;
inline constexpr int kMaxRecent = 480;

struct RecentDecode {
  float frequency;
  double time;
};

// One per receive context.
struct DecoderState {
  std::vector<StreamLine> open;  // at most 30
  std::deque<RecentDecode> recent;
  std::deque<OutputRecord> queue;
  int32_t frames_decoded = 0;

  void queue_push(const StreamLine& line, int cls);
  bool stream_open(const DecodedFrameRecord& f);
  // `b` counts from 1 as the open-line table does.
  bool stream_append_frame(int b, const DecodedFrameRecord& f, int gap);
  void stream_expire(double window_start, double frame_duration);
  void close_all(int kind);
  std::vector<FetchedRecord> take_records(int n);
  void add_recent(float frequency, double time);
};

std::string display_text(const std::string& text80);
// Keys grow over every line any context opens; never reset.
int64_t next_stream_key();

}  // namespace vorq
