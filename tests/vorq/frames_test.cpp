/*
 * Takes messages through the frame layer in both directions: text is normalised and cut into
 * frames by message_to_frames, and frames_to_message joins frames back into text with flags for
 * success, separator and final. The round-trip test feeds the output of the first into the second,
 * while the others build frames from single items or probe the limits of 16 frames and 80
 * characters.
 */
#include <gtest/gtest.h>

#include "vorq/message/frames.hpp"
#include "vorq/message/source_codec.hpp"
#include "vorq/message/text.hpp"

using namespace vorq;

namespace {
std::string frame(const FrameItem& it, int last = 0) { return source_encode_frame(it, last).frame; }
}  // namespace

TEST(FramesToMessage, JoinsItemsAndFlags) {
  FramesText r = frames_to_message({});
  EXPECT_FALSE(r.success || r.separator || r.final);
  r = frames_to_message({frame(make_call_item(0, "K1ABC"), 1)});
  EXPECT_EQ(trim(r.text), "CQ K1ABC CQ");
  EXPECT_TRUE(r.success && r.separator && r.final);
  r = frames_to_message({frame(make_chars_item("HI", 2))});
  EXPECT_EQ(trim(r.text), "HI~~~");
  EXPECT_FALSE(r.separator);
  EXPECT_FALSE(r.final);
  r = frames_to_message({frame(make_call_item(1, "K1ABC")), frame(make_grid_item(0, "FN42"), 1)});
  EXPECT_EQ(trim(r.text), "K1ABC FN42");
  r = frames_to_message({frame(make_chars_item("HELLO", 5)), frame(make_phrase_item(12), 1)});
  EXPECT_EQ(trim(r.text), "HELLOTU");
  // The all-zero frame adds no text, and it costs the whole message its success and final flags
  // even though the last frame carries the final mark.
  r = frames_to_message({frame(make_phrase_item(12)), std::string(34, '0'), frame(make_phrase_item(15), 1)});
  EXPECT_EQ(trim(r.text), "TU WAIT");
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(r.final);
  // Seventeen frames are one too many, yet the text of the first sixteen, 16 * 5 = 80 characters,
  // is still returned.
  r = frames_to_message(std::vector<std::string>(17, frame(make_chars_item("ABCDE", 5))));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.text.substr(75, 5), "ABCDE");
}

TEST(MessageBuilder, NormalisesText) {
  EXPECT_EQ(trim(normalise_message_text("  cq  k1abc~~fn42 \x01")), "CQ K1ABC FN42 #");
}

TEST(MessageBuilder, TextToFramesToText) {
  for (const char* msg : {"CQ K1ABC CQ FN42", "K1ABC 599 NR? TU", "HELLO WORLD 73", "TU NOW W1AW 599 FN42",
                          "3D EMA QSL TU", "599 07 AB"}) {
    const BuiltMessage b = message_to_frames(msg);
    ASSERT_GT(b.count, 0) << msg;
    std::vector<std::string> frames(b.frames.begin(), b.frames.begin() + b.count);
    const FramesText t = frames_to_message(frames);
    EXPECT_TRUE(t.success) << msg;
    EXPECT_TRUE(t.final) << msg;
    std::string s = trim(t.text);
    for (char& c : s)
      if (c == '~') c = ' ';
    EXPECT_EQ(trim(normalise_message_text(s)), msg);
  }
  const BuiltMessage b = message_to_frames("CQ K1ABC CQ FN42");
  EXPECT_EQ(b.count, 2);
  // Starts count from one: "CQ K1ABC CQ " fills 12 places, so FN42 begins at 13.
  EXPECT_EQ(b.starts, (std::vector<int>{1, 13}));
}

TEST(MessageBuilder, SixteenFrameLimitAndFailures) {
  // 80 characters without a word item need 16 five-character frames, the most there are.
  const std::string eighty = std::string(40, 'A') + " " + std::string(39, 'B');
  const BuiltMessage b = message_to_frames(eighty);
  ASSERT_EQ(b.count, 16);
  const FramesText t = frames_to_message(b.frames);
  EXPECT_TRUE(t.success && t.final);
  EXPECT_EQ(t.text.substr(0, 41), std::string(40, 'A') + "~");
  EXPECT_EQ(message_to_frames(eighty + "C").count, 16);  // cut to 80 first
  EXPECT_EQ(message_to_frames("CQ K1ABC", 3).count, -1);
  std::string grows;
  // The input is 78 characters, but widening each 1 to 001, as 599 7 becomes 599 007 below, would
  // make it 104, past the 80 limit.
  for (int i = 0; i < 13; ++i) grows += "599 1 ";
  EXPECT_EQ(message_to_frames(grows, 2).count, -1);
  EXPECT_EQ(trim(message_to_frames("599 7", 2).text), "599 007");
  EXPECT_EQ(message_to_frames("").count, -1);
}
