/*
 * Builds lines of text from decoded frames and queues them as output records. A frame either opens
 * a line or is appended to an open one, and each visible change is pushed to the queue under the
 * line's key. Lines leave the open table on a final frame, after a quiet spell or when all are
 * closed; take_records then hands the queue out in order.
 */
#include "vorq/receiver/stream.hpp"

#include <cmath>

#include "vorq/message/text.hpp"

namespace vorq {

// The first key is 1, so the default 0 in a record is never a real line.
int64_t next_stream_key() {
  static int64_t key = 0;
  return ++key;
}

void DecoderState::add_recent(float frequency, double time) {
  if (int(recent.size()) >= kMaxRecent) recent.pop_front();
  recent.push_back({frequency, time});
}

// A record still waiting is updated in place, keeping its first time and SNR. Once it has been
// fetched, the next change queues a new record with the same key.
void DecoderState::queue_push(const StreamLine& line, int cls) {
  for (OutputRecord& r : queue)
    if (r.key == line.key) {
      r.frequency = line.frequency;
      r.last_time = line.last_time;
      r.text = line.text;
      r.cls = cls;
      return;
    }
  queue.push_back({line.key, line.frequency, line.first_time, line.last_time, line.snr, line.text, cls});
}

bool DecoderState::stream_open(const DecodedFrameRecord& f) {
  // A final frame takes no slot in the table, so it is accepted even when 30 lines are open.
  if (!f.final && int(open.size()) >= kMaxOpenLines) return false;
  add_recent(f.frequency, f.time);
  StreamLine line;
  line.key = next_stream_key();
  line.frequency = f.frequency;
  line.last_time = line.first_time = f.time;
  line.snr = f.snr;
  line.text = fixed(f.text, 80);
  line.separator = f.separator;
  // The mark takes one character of the budget, "599 K" counting 6, and display_text removes it
  // again.
  if (starts_with(line.text, "599 ")) line.text = fixed("~" + line.text, 80);
  line.budget = int(trimmed_length(line.text));
  line.held = !f.final && f.share < kLoneFrameShare;
  if (!line.held) queue_push(line, f.final ? kComplete : kProgress);
  if (!f.final) open.push_back(line);
  return true;
}

bool DecoderState::stream_append_frame(int b, const DecodedFrameRecord& f, int gap) {
  if (b < 1 || b > int(open.size())) return false;
  add_recent(f.frequency, f.time);
  StreamLine& line = open[size_t(b - 1)];
  const int L = line.budget;
  std::string ft = fixed(f.text, 80);
  std::string joined = trim(line.text);
  if (gap <= 1) {
    const int t = int(trimmed_length(ft));
    const int c = std::min(t, 80 - L);
    // The separator comes from the frame before; this frame's own is stored below for the next
    // join.
    if (line.separator) joined += ' ';
    joined += ft.substr(0, size_t(std::max(c, 0)));
    line.budget = L + std::max(c, 0);
  } else {
    // A leading mark would make six in a row with the five added for the gap, and show as an extra
    // blank.
    if (ft[0] == '~') ft = fixed(ft.substr(1), 80);
    const int t = int(trimmed_length(ft));
    // Five places are kept for the gap marks: with 60 used and 20 new characters, 15 fit and the
    // budget reaches 80.
    const int c = std::max(0, std::min(t, 75 - L));
    joined += "~~~~~" + ft.substr(0, size_t(c));
    line.budget = L + 5 + c;
  }
  line.text = fixed(joined, 80);
  line.separator = f.separator;
  line.frequency = f.frequency;
  line.last_time = f.time;
  line.held = false;
  queue_push(line, f.final ? kComplete : kProgress);
  // Removal comes after the push because it overwrites the line. The last open line moves into
  // this place, so its number changes.
  if (f.final) {
    line = open.back();
    open.pop_back();
  }
  return true;
}

void DecoderState::stream_expire(double t, double a) {
  // With a frame of 2 s and a window start of 20, u is 18.5, and lines last heard before 12.4
  // expire.
  const double u = t - 0.75 * a;
  std::deque<RecentDecode> kept;
  for (const RecentDecode& r : recent)
    if (!(r.time < u - 0.05)) kept.push_back(r);
  recent.swap(kept);
  for (size_t i = 0; i < open.size();) {
    if (u - open[i].last_time > 3.0 * a + 0.1) {
      if (!open[i].held) queue_push(open[i], kExpired);
      // The index stays put so that the line moved in here is checked as well.
      open[i] = open.back();
      open.pop_back();
    } else {
      ++i;
    }
  }
}

// Held lines vanish without a record. The queue is left alone and can still be fetched.
void DecoderState::close_all(int kind) {
  for (const StreamLine& l : open)
    if (!l.held) queue_push(l, kind == 2 ? kExpired : kFlushed);
  open.clear();
  recent.clear();
}

std::vector<FetchedRecord> DecoderState::take_records(int n) {
  std::vector<FetchedRecord> out;
  n = std::min(n, int(queue.size()));
  for (int i = 0; i < n; ++i) {
    const OutputRecord& r = queue.front();
    out.push_back({display_text(r.text), r.key, r.frequency, r.first_time, r.last_time, r.cls,
                   int(std::lround(r.snr))});
    queue.pop_front();
  }
  if (queue.empty()) queue.shrink_to_fit();
  return out;
}

std::string display_text(const std::string& in) {
  std::string t = fixed(in, 80);
  size_t n = trimmed_length(t);
  std::string out;
  for (size_t i = 0; i < n;) {
    if (i + 5 <= n && t.compare(i, 5, "~~~~~") == 0) {
      // Both strings have five characters, so the text keeps its length.
      out += " ... ";
      i += 5;
    } else {
      out += t[i++];
    }
  }
  out = fixed(out, 80);
  n = trimmed_length(out);
  for (size_t i = 0; i < n; ++i)
    if (out[i] == '~') out[i] = ' ';
  if (out[0] == ' ') out = out.substr(1) + " ";
  return out;
}

}  // namespace vorq
