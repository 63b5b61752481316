// Source codec of the 34-bit VORQ frame: one typed item of a contact per frame.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorq {

// The kind is not sent as a number: the type, subtype and selector bits imply it.
enum ItemKind : int32_t { kNoItem = -1, kCall = 0, kNumber, kShortText, kExchange, kSerialTime, kPhrase, kGrid, kChars };

// One item before packing or after unpacking. What form, value and value2 mean depends on kind:
// for kSerialTime value is the number and value2 the minute of the day, for kExchange form 1 they
// are the count and the section.
struct FrameItem {
  int32_t kind = kNoItem, form = 0, flag = 0, value = 0, value2 = 0;
  std::string text = std::string(13, ' ');
};

// The position of a character is its six-bit code, so the string must keep exactly 64 entries in
// this order; the blank is code 36.
inline constexpr std::string_view kAlphabet64 =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ +-./?!\"#$%,&*()_'=[]{}<>|:;";
inline constexpr int kPhrases = 18;
std::string phrase_text(int index);  // trimmed

char char_of_code6(int code);
int code6_of_char(char c);
std::string item_grid_text(int value);  // four characters
struct ValueOk {
  int32_t value = 0;
  bool ok = false;
};
ValueOk item_grid_value(std::string_view text);
std::string base36_text(int value, int L);  // 13 characters
ValueOk base36_value(std::string_view text, int L);
std::string format_item_number(int form, int value);  // 16 characters
std::string add_report_prefix(int flag, std::string_view text);  // 80 characters
bool valid_plain_call(std::string_view call);
bool valid_number_item(int form, int value);
// Puts the subtype and type 2 below the value: type2_word(0, 4) is 18, the constant in phrase and
// grid frames.
int64_t type2_word(int64_t value, int subtype);

// When ok is false the item stays kNoItem and last stays false.
struct DecodedFrame {
  FrameItem item;
  bool ok = false;
  bool last = false;
};
DecodedFrame source_decode_frame(std::string_view frame34);
struct Formatted {
  std::string text = std::string(80, ' ');
  bool ok = false;
};
Formatted source_format_item(const FrameItem& item);
struct EncodedFrame {
  std::string frame = std::string(34, ' ');
  bool ok = false;
};
EncodedFrame source_encode_frame(const FrameItem& item, int last);
// If ok is false, count is 0 and every frame is 34 blanks.
struct EncodedItems {
  std::vector<std::string> frames;
  int count = 0;
  bool ok = false;
};
// Every frame is set; the last one carries the last-frame bit unless `mark_last` is 0.
EncodedItems encode_items(const std::vector<FrameItem>& items, int mark_last = 1);

FrameItem make_call_item(int form, std::string_view call);
FrameItem make_number_item(int flag, int form, int value);
FrameItem make_short_text_item(int flag, int cls, std::string_view text);
FrameItem make_zone_text_item(int number, std::string_view text);
FrameItem make_field_day_item(int count, std::string_view cls, int section);
FrameItem make_serial_time_item(int flag, int number, int minute);
FrameItem make_phrase_item(int index);
FrameItem make_grid_item(int flag, std::string_view grid);
FrameItem make_chars_item(std::string_view text, int length);

}  // namespace vorq
