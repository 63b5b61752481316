// The 77-bit message format of FT8/FT4: field schema, text operations, pack and unpack.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorq/message/calls.hpp"

namespace vorq {

using Bits77 = std::string;  // 77 characters '0'/'1'

struct BitFieldSpec {
  const char* name;
  int start, width;
  int64_t min, max;
  bool bit_string = false;
};
struct MessageTypeSchema {
  int i3, n3;
  const char* name;
  std::vector<BitFieldSpec> fields;
};
// The thirteen records, in the order of the table.
const std::vector<MessageTypeSchema>& schema_table();
const MessageTypeSchema& schema(const char* name);

bool field_write(Bits77& bits, const BitFieldSpec& spec, int64_t value);
// Writes the record's variable fields from `values` (the fixed ones it fills itself).
bool schema_write(const MessageTypeSchema& s, const std::vector<int64_t>& values, Bits77& bits);
// Reads the variable fields; false on a bad character or a value out of range.
bool schema_read(const MessageTypeSchema& s, const Bits77& bits, std::vector<int64_t>& values, bool checked = false);
bool free_text_write(const std::string& bits71, Bits77& bits);
bool free_text_read(const Bits77& bits, std::string& bits71, bool checked = false);
struct TypeCode {
  int i3 = -1, n3 = -1;
  bool ok = false;
};
TypeCode read_type_code(const Bits77& bits);
int wspr_kind(const Bits77& bits);

// Text operations.
std::string normalise_message37(std::string_view text);
struct SplitMessage {
  int count = 0;
  std::vector<int> lengths;          // 19
  std::vector<std::string> words;    // 19 of 13 characters
  std::string text;                  // the compacted text
};
SplitMessage split_message_words(std::string_view text);
std::string substitute_dx_placeholder(std::string_view text, std::string_view call);
std::string text71_pack(std::string_view text13);
std::string text71_unpack(std::string_view bits71);

struct PackOptions {
  int flags = 0, remember = 1, substitute = 0;
  std::string substitute_call;
};
struct PackResult {
  int ok = 0, reason = 0, i3 = -1, n3 = -1;
  Bits77 bits = std::string(77, ' ');
  CallList calls;
};
PackResult make_pack_result(int i3, int n3, const Bits77& bits, bool valid);
PackResult make_free_text_result(std::string_view text);
PackResult pack_free_text(std::string_view text37);
PackResult pack_telemetry_text(std::string_view text37);

struct UnpackContext {
  int received = 0, call_check = 0, strict = 0, own_valid = 0, dx_valid = 0;
  std::string own_call = std::string(13, ' '), dx_call = std::string(13, ' ');
  int32_t own_h10 = -1, own_h12 = -1, own_h22 = -1, dx_h10 = -1;
  CallTables* tables = nullptr;  // shared, not copied
};
UnpackContext snapshot_call_tables(CallTables& t, int received);

struct UnpackResult {
  int ok = 0, i3 = -1, n3 = -1;
  std::string text = std::string(37, ' ');
  CallList list_a, list_b;
};

// `options` null means the defaults (remember on).
PackResult message77_pack(CallTables& tables, std::string_view text, const PackOptions* options = nullptr);
UnpackResult message77_unpack(const Bits77& bits, const UnpackContext& context);

// Word comparison of the round trip: same words, and whether the text fits.
struct TextCompare {
  bool same = false, fit = false;
};
TextCompare compare_texts(std::string_view a, std::string_view b, const CallList& hashed_calls);

// Entry points over a context's tables or the global set.
struct RememberOptions {
  int slot = 1, flag_a = 1, flag_b = 1;
};
PackResult pack_message(CallTableContext& c, std::string_view text, const PackOptions* options = nullptr);
PackResult pack_message_global(std::string_view text, const PackOptions* options = nullptr);
// As pack_message, falling back to the first 13 characters as free text.
PackResult pack_message_or_text(CallTables& tables, std::string_view text, const PackOptions* options = nullptr);
// Unpacks with a snapshot of the tables and stages the message's calls at the slot.
UnpackResult unpack_message(CallTables& tables, const Bits77& bits, int received, const RememberOptions& remember);
// Unpacks and remembers list A in the tables and list B in the recent calls.
UnpackResult unpack_and_remember(const Bits77& bits, const UnpackContext& context, const RememberOptions& remember);
// Unpacks with the own and DX calls of the tables, without remembering anything.
UnpackResult unpack_with_context_calls(CallTables& tables, const Bits77& bits, int received);

}  // namespace vorq
