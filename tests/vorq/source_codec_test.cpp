/*
 * Checks the codec between message items and 34-character frames of '0' and '1', and the text an
 * item is shown as. An item is encoded with a flag for the last frame of a message, decoded back
 * and formatted. Expected bits and texts are written out by hand, so a change of layout shows up
 * here even if encoder and decoder change together.
 */
#include <gtest/gtest.h>

#include "vorq/message/source_codec.hpp"
#include "vorq/message/text.hpp"

using namespace vorq;

namespace {
// The formatter pads its text with blanks to 80 characters; trimming lets the tables below list
// bare text. Checks on the padding itself call source_format_item directly.
std::string formatted(const FrameItem& it) { return trim(source_format_item(it).text); }
}  // namespace

TEST(SourceCodec, PhraseFrameBits) {
  // The frame ends in two type bits, a reserved bit and the last-frame flag: here 10, 0 and 1
  // after the 30 bits of content.
  EXPECT_EQ(source_encode_frame(make_phrase_item(0), 1).frame, std::string(27, '0') + "1001001");
  EXPECT_EQ(source_encode_frame(make_phrase_item(0), 0).frame, std::string(27, '0') + "1001000");
}

TEST(SourceCodec, InvalidFrames) {
  EXPECT_FALSE(source_decode_frame(std::string(33, '0') + "1").ok);
  EXPECT_FALSE(source_decode_frame(std::string(27, '0') + "1001011").ok);  // reserved bit
  // A character other than '0' or '1' is refused as well.
  EXPECT_FALSE(source_decode_frame(std::string(27, '0') + "1002001").ok);
  // Type 1 with f = 2; type 2 with S = 5; S = 4 with selector 2.
  EXPECT_FALSE(source_decode_frame("000000000000000000000000000010" "01" "00").ok);
  EXPECT_FALSE(source_decode_frame("000000000000000000000000000101" "10" "00").ok);
  EXPECT_FALSE(source_decode_frame("001000000000000000000000000100" "10" "00").ok);
}

TEST(SourceCodec, FormattingTable) {
  EXPECT_EQ(formatted(make_number_item(0, 0, 7)), "007");
  EXPECT_EQ(formatted(make_number_item(0, 0, 1234)), "1234");
  EXPECT_EQ(formatted(make_number_item(0, 5, 7)), "07");
  EXPECT_EQ(formatted(make_number_item(0, 6, 42)), "0042");
  EXPECT_EQ(formatted(make_field_day_item(3, "D", 11)), "3D EMA");
  EXPECT_EQ(source_format_item(make_field_day_item(3, "D", 1)).text, fixed("3D AB", 80));
  // The time is in minutes of the day: 754 = 12 * 60 + 34 prints as 1234. The leading 1 puts "599"
  // in front.
  EXPECT_EQ(formatted(make_serial_time_item(1, 5, 754)), "599 005 1234");
  EXPECT_EQ(formatted(make_grid_item(1, "FN42")), "599 FN42");
  EXPECT_EQ(formatted(make_call_item(0, "K1ABC")), "CQ K1ABC CQ");
  EXPECT_EQ(formatted(make_call_item(5, "K1ABC")), "TU NOW K1ABC");
  EXPECT_EQ(formatted(make_zone_text_item(5, "AB")), "599 05 AB");
  EXPECT_EQ(source_format_item(make_chars_item("HI", 2)).text, fixed("HI", 80));
  // Values just outside a form's range. Formatter and encoder have to refuse the same ones, so
  // that nothing can be shown which cannot be sent.
  for (auto [form, v] : {std::pair{1, 0}, {1, 41}, {2, 91}, {6, 10000}}) {
    EXPECT_FALSE(source_format_item(make_number_item(0, form, v)).ok);
    EXPECT_FALSE(source_encode_frame(make_number_item(0, form, v), 0).ok);
  }
}

TEST(SourceCodec, EncodeRefusals) {
  // Three characters with a leading 0 are refused, while the two-character text on the next line
  // passes.
  EXPECT_FALSE(source_encode_frame(make_short_text_item(0, 0, "0AB"), 0).ok);
  EXPECT_TRUE(source_encode_frame(make_short_text_item(0, 0, "0A"), 0).ok);
  EXPECT_FALSE(source_encode_frame(make_short_text_item(0, 0, "ab"), 0).ok);
  // Grid fields run from A to R, so S is out of range; RR99 in the round trips below is the
  // highest square.
  EXPECT_FALSE(source_encode_frame(make_grid_item(0, "FS42"), 0).ok);
  EXPECT_FALSE(source_encode_frame(make_call_item(1, "QA1BC"), 0).ok);
  EXPECT_FALSE(source_encode_frame(make_call_item(1, "K1ABC/P"), 0).ok);
}

TEST(SourceCodec, EveryKindRoundTrips) {
  // Several rows sit at the top of a range: 131071 is 2^17 - 1, 16383 is 2^14 - 1, and minute 1439
  // is 23:59.
  const std::vector<std::pair<FrameItem, std::string>> cases = {
      {make_call_item(0, "K1ABC"), "CQ K1ABC CQ"},   {make_call_item(1, "VK2XYZ"), "VK2XYZ"},
      {make_call_item(2, "G4X"), "TU G4X CQ"},        {make_call_item(3, "9A1AA"), "9A1AA TU"},
      {make_call_item(4, "W1AW"), "W1AW AGN?"},       {make_call_item(5, "JA1ABC"), "TU NOW JA1ABC"},
      {make_number_item(1, 7, 131071), "599 131071"}, {make_number_item(0, 2, 90), "90"},
      {make_short_text_item(1, 4, "ZZZ"), "599 ZZZ"}, {make_zone_text_item(40, "1AB"), "599 40 1AB"},
      {make_field_day_item(32, "F", 86), "32F NB"},   {make_serial_time_item(0, 16383, 1439), "16383 2359"},
      {make_phrase_item(17), "OK?"},                  {make_grid_item(0, "RR99"), "RR99"},
      {make_chars_item("A;<>|", 5), "A;<>|"},
  };
  for (const auto& [item, text] : cases) {
    for (int last : {0, 1}) {
      const EncodedFrame e = source_encode_frame(item, last);
      ASSERT_TRUE(e.ok) << text;
      const DecodedFrame d = source_decode_frame(e.frame);
      ASSERT_TRUE(d.ok) << text;
      EXPECT_EQ(d.last, last == 1);
      EXPECT_EQ(d.item.kind, item.kind);
      EXPECT_EQ(formatted(d.item), text);
      // Encoding the decoded item again must give the same bits, which also catches a field that
      // was lost without showing in the text.
      EXPECT_EQ(source_encode_frame(d.item, last).frame, e.frame);
    }
  }
}

TEST(SourceCodec, EncodeItemsLimits) {
  std::vector<FrameItem> items(16, make_phrase_item(12));
  EncodedItems e = encode_items(items);
  ASSERT_TRUE(e.ok);
  // The flag is set on frame 16 and not on the one before it. Sixteen items are the limit;
  // seventeen are refused.
  EXPECT_EQ(e.frames[14].back(), '0');
  EXPECT_EQ(e.frames[15].back(), '1');
  EXPECT_FALSE(encode_items(std::vector<FrameItem>(17, make_phrase_item(1))).ok);
  items[3] = make_grid_item(0, "ZZ99");
  e = encode_items(items);
  EXPECT_FALSE(e.ok);
  // One bad item fails the whole message: even frame 0, whose own item is good, comes back as 34
  // blanks.
  EXPECT_EQ(e.frames[0], std::string(34, ' '));
}
