#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "support/vorq_signal.hpp"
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
      bytes_[2 * i] = uint8_t(uint16_t(s[i]) & 0xFF);
      bytes_[2 * i + 1] = uint8_t(uint16_t(s[i]) >> 8);
    }
  }
  ssize_t read(unsigned char* into, size_t max) override {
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

Outcome feed(const std::vector<int16_t>& samples, size_t chunk = 8192, ShellOptions o = {}) {
  char *ob = nullptr, *eb = nullptr;
  size_t on = 0, en = 0;
  FILE* out = open_memstream(&ob, &on);
  FILE* err = open_memstream(&eb, &en);
  MemorySource src(samples, chunk);
  const int status = run_receiver(o, src, out, err);
  std::fclose(out);
  std::fclose(err);
  Outcome r{status, std::string(ob, on), std::string(eb, en)};
  std::free(ob);
  std::free(eb);
  return r;
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

std::vector<vorq_signal::Frame> message_frames(const std::string& text, double f0, int64_t start) {
  const BuiltMessage b = message_to_frames(text);
  std::vector<vorq_signal::Frame> v;
  for (int i = 0; i < b.count; ++i)
    v.push_back({b.frames[size_t(i)], f0, start + int64_t(i) * vorq_signal::kFrameSamples});
  return v;
}

}  // namespace

TEST(VorqReceiver, ThreeFrameMessageAtMinusTenDb) {
  const auto frames = message_frames("CQ K1ABC CQ FN42 73", 1000.0, 5 * 12000);
  ASSERT_EQ(frames.size(), 3u);
  const auto stream = vorq_signal::make_stream(60.0, frames, -10.0, 11);
  const Outcome r = feed(stream);
  std::cout << r.out << r.err;
  EXPECT_EQ(r.status, 0);
}
