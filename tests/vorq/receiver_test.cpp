/*
 * Feeds synthetic VORQ signals to run_receiver from memory and checks the text it prints. Message
 * text becomes frames, the frames become a stream of 12 kHz samples, and a ByteSource hands these
 * over as bytes; what the shell writes to its two streams comes back as strings, which are split
 * into lines and fields. Lines are picked by frequency before they are compared, so a chance
 * decode elsewhere in the band does not fail a test. The last tests cover a source that breaks off
 * in mid-message and the exact layout of a line.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>

#include "support/vorq_signal.hpp"
#include "vorq/channel/tbcc.hpp"
#include "vorq/message/frames.hpp"
#include "vorq/receiver/shell.hpp"

using namespace vorq;

namespace {

// Input bytes handed out `chunk` at a time.
class MemorySource : public ByteSource {
 public:
  MemorySource(const std::vector<int16_t>& s, size_t chunk) : chunk_(chunk) {
    bytes_.resize(s.size() * 2);
    for (size_t i = 0; i < s.size(); ++i) {
      // Low byte first. Going through uint16_t gives negative samples their two's complement
      // bytes: -2 is 0xFFFE and becomes FE, FF.
      bytes_[2 * i] = uint8_t(uint16_t(s[i]) & 0xFF);
      bytes_[2 * i + 1] = uint8_t(uint16_t(s[i]) >> 8);
    }
  }
  ssize_t read(unsigned char* into, size_t max) override {
    // at_ never passes the size, so the unsigned subtraction cannot wrap. Once the bytes are used
    // up n is 0, which tells the reader that the input has ended.
    const size_t n = std::min({max, chunk_, bytes_.size() - at_});
    std::memcpy(into, bytes_.data() + at_, n);
    at_ += n;
    return ssize_t(n);
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t at_ = 0, chunk_;
};

struct Outcome {
  int status;
  std::string out, err;
};

// Runs the program shell on `src` and collects what it prints.
Outcome feed_source(ByteSource& src, ShellOptions o = {}) {
  char *ob = nullptr, *eb = nullptr;
  size_t on = 0, en = 0;
  FILE* out = open_memstream(&ob, &on);
  FILE* err = open_memstream(&eb, &en);
  const int status = run_receiver(o, src, out, err);
  // The buffers and lengths of open_memstream are valid only after a flush or close, so both
  // streams are closed before the strings are built. The buffers then belong to the caller, hence
  // the free calls.
  std::fclose(out);
  std::fclose(err);
  Outcome r{status, std::string(ob, on), std::string(eb, en)};
  std::free(ob);
  std::free(eb);
  return r;
}

Outcome feed(const std::vector<int16_t>& samples, size_t chunk = 8192) {
  MemorySource src(samples, chunk);
  return feed_source(src);
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

// Frames of `text` laid end to end at one frequency: frame i begins i * kFrameSamples after
// `start`, which counts samples from the beginning of the stream.
std::vector<vorq_signal::Frame> message_frames(const std::string& text, double f0, int64_t start) {
  const BuiltMessage b = message_to_frames(text);
  std::vector<vorq_signal::Frame> v;
  for (int i = 0; i < b.count; ++i)
    v.push_back({b.frames[size_t(i)], f0, start + int64_t(i) * vorq_signal::kFrameSamples});
  return v;
}

// One printed line in the order of its fields. `first` and `last` are seconds into the stream at
// which the message's first and last frames begin, so `last` is not the end of the signal.
struct Line {
  long long key;
  char cls;
  double freq;
  int snr;
  double first, last;
  std::string text;
};

// A malformed line fails the test but still returns a Line. sscanf does not count %n, hence 6
// conversions; the blank before %n skips the separator, so `used` is where the text starts.
Line parse(const std::string& l) {
  Line v{};
  char cls = 0;
  int used = 0;
  EXPECT_EQ(std::sscanf(l.c_str(), "VORQ %lld %c %lf %d %lf %lf %n", &v.key, &cls, &v.freq, &v.snr, &v.first,
                        &v.last, &used),
            6)
      << l;
  v.cls = cls;
  v.text = l.substr(size_t(used));
  return v;
}

// Lines of the transmission at `f0`; decodes elsewhere (noise can pass the CRC) are left out.
std::vector<Line> lines_near(const std::string& out, double f0) {
  std::vector<Line> v;
  for (const std::string& l : lines(out)) {
    const Line p = parse(l);
    // The window of 20 Hz either side keeps signals 60 Hz apart in separate lists.
    if (std::fabs(p.freq - f0) < 20.0) v.push_back(p);
  }
  return v;
}

}  // namespace

TEST(VorqReceiver, ThreeFrameMessageAtMinusTenDbGivesProgressThenOneCompleteLine) {
  const auto frames = message_frames("CQ K1ABC CQ FN42 73", 1000.0, 5 * 12000);
  ASSERT_EQ(frames.size(), 3u);
  const Outcome r = feed(vorq_signal::make_stream(60.0, frames, -10.0, 11));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::vector<Line> v = lines_near(r.out, 1000.0);
  ASSERT_GE(v.size(), 2u) << r.out;
  // Every line but the last reports progress under the final line's key. Writing i + 1 < size
  // avoids the wrap that size() - 1 would have on an empty list.
  for (size_t i = 0; i + 1 < v.size(); ++i) {
    EXPECT_EQ(v[i].cls, 'G');
    EXPECT_EQ(v[i].key, v.back().key);
  }
  EXPECT_EQ(v.back().cls, 'C');
  EXPECT_EQ(v.back().text, "CQ K1ABC CQ FN42 73");
  EXPECT_NEAR(v.back().first, 5.0, 0.01);
  // The third frame starts two frame lengths of 1.888 s after the first, at 8.776 s.
  EXPECT_NEAR(v.back().last, 5.0 + 2 * 1.888, 0.01);
  EXPECT_NEAR(v.back().snr, -10, 2);
}

TEST(VorqReceiver, OneBytePerReadGivesTheSameOutput) {
  const auto frames = message_frames("TU W1AW 599 FN42", 1400.0, 3 * 12000 + 777);
  const auto stream = vorq_signal::make_stream(16.0, frames, -8.0, 5);
  const Outcome whole = feed(stream);
  // With one byte per read each sample is split over two reads, so the receiver has to join the
  // halves itself.
  const Outcome bytes = feed(stream, 1);
  // Without this, two empty outputs would compare equal and the test would prove nothing.
  EXPECT_NE(whole.out, "");
  // Keys run on over the process, so compare the lines with keys counted from each run's first.
  const auto rekeyed = [](const std::string& out) {
    std::string r;
    long long first = -1;
    for (const std::string& l : lines(out)) {
      Line p = parse(l);
      if (first < 0) first = p.key;
      // Position 5 is just past "VORQ ", so the search finds the blank after the key and the rest
      // of the line is kept as printed. If the run's first key is 7, "VORQ 9 C ..." turns into "2
      // C ...".
      r += std::to_string(p.key - first) + l.substr(l.find(' ', 5)) + "\n";
    }
    return r;
  };
  EXPECT_EQ(rekeyed(whole.out), rekeyed(bytes.out));
  EXPECT_EQ(bytes.status, 0);
}

TEST(VorqReceiver, TwoFramesSixtyHertzApartBothDecode) {
  std::vector<vorq_signal::Frame> frames = message_frames("CQ K1ABC CQ", 1200.0, 2 * 12000);
  // Both messages start on the same sample, so they overlap in time and differ only in frequency
  // and text.
  for (const auto& f : message_frames("CQ W9XYZ CQ", 1260.0, 2 * 12000)) frames.push_back(f);
  const Outcome r = feed(vorq_signal::make_stream(8.0, frames, -6.0, 3));
  const std::vector<Line> a = lines_near(r.out, 1200.0), b = lines_near(r.out, 1260.0);
  ASSERT_EQ(a.size(), 1u) << r.out;
  ASSERT_EQ(b.size(), 1u) << r.out;
  EXPECT_EQ(a[0].text, "CQ K1ABC CQ");
  EXPECT_EQ(b[0].text, "CQ W9XYZ CQ");
  EXPECT_EQ(a[0].cls, 'C');
  EXPECT_NE(a[0].key, b[0].key);
}

TEST(VorqReceiver, EmptyAndShortInputPrintNothing) {
  EXPECT_EQ(feed({}).out, "");
  EXPECT_EQ(feed({}).status, 0);
  const Outcome r = feed(vorq_signal::make_stream(28319.0 / 12000.0, {}, 0.0, 1));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
}

namespace {
// Hands out two frames of a three-frame message (the line is still open), then fails like
// a broken pipe or meets a condition that stops the program.
class BreakingSource : public ByteSource {
 public:
  explicit BreakingSource(bool stop) : stop_(stop) {
    auto frames = message_frames("CQ K1ABC CQ FN42 73", 1000.0, 12000);
    // Without its last frame the message never completes, so its record is still open when the
    // source breaks.
    frames.pop_back();
    inner_ = std::make_unique<MemorySource>(vorq_signal::make_stream(7.0, frames, 0.0, 9), 8192);
  }
  ssize_t read(unsigned char* into, size_t max) override {
    const ssize_t n = inner_->read(into, max);
    // Data passes through until the inner source reports its end. That 0 is never passed on, so
    // the shell meets a failure and not an ordinary end of input.
    if (n > 0) return n;
    if (stop_) throw Stop("ERROR STOP unprepared VORQ payload correlator", 1);
    // Set right before returning, since the shell's message ends with the system's text for this
    // error.
    errno = EIO;
    return -1;
  }

 private:
  bool stop_;
  std::unique_ptr<MemorySource> inner_;
};
}  // namespace

TEST(VorqReceiver, ReadErrorAndStopPrintQueuedRecordsThenExitNonZero) {
  for (bool stop : {false, true}) {
    BreakingSource src(stop);
    const Outcome r = feed_source(src);
    EXPECT_EQ(r.status, 1);
    // The Stop must not escape run_receiver: its text is expected on the error stream, with a
    // newline added.
    EXPECT_EQ(r.err, stop ? "ERROR STOP unprepared VORQ payload correlator\n"
                          : "vorq-rx: cannot read standard input: Input/output error\n");
    const std::vector<Line> v = lines_near(r.out, 1000.0);
    ASSERT_FALSE(v.empty()) << r.out;
    // The unfinished message still comes out, under class R, with the text of the two frames that
    // were sent.
    EXPECT_EQ(v.back().cls, 'R');
    EXPECT_EQ(v.back().text, "CQ K1ABC CQ FN42");
  }
}

TEST(VorqReceiver, DecodeLineFormat) {
  FetchedRecord r;
  r.key = 12;
  r.cls = kExpired;
  r.frequency = 1234.56f;
  r.snr = -7;
  r.first_time = 1.5;
  r.last_time = 3.3884;
  r.text = std::string(80, ' ');
  // Frequency is rounded to one decimal and times to three, so 3.3884 gives 3.388. An all-blank
  // text is trimmed away, but the separator before it stays.
  EXPECT_EQ(decode_line(r), "VORQ 12 E 1234.6 -7 1.500 3.388 \n");
  // The literal is split because B is a hex digit and would otherwise join the \xC8 escape. Bytes
  // outside printable ASCII are expected as '#', and an unknown class as '?'.
  r.text.replace(0, 4, std::string("A\xC8" "B\x01", 4));
  r.cls = 7;
  EXPECT_EQ(decode_line(r), "VORQ 12 ? 1234.6 -7 1.500 3.388 A#B#\n");
}
