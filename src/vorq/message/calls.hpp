// Call signs: plausibility checks, the 10/12/22-bit call hashes, the call tables that show a
// hashed call again, and the 28-bit call field of the 77-bit format.
#pragma once

#include <array>
#include <memory>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorq {

inline constexpr int32_t kHashedCallBase = 2063592;
inline constexpr int32_t kStandardCallBase = 6257896;
inline const std::string kUnknownHashed = "<...>";
inline const std::string kQuirk = "QU1RK";

struct CallCheck {
  std::string base;  // six characters
  bool ok = false;
};
CallCheck check_call(std::string_view call);
bool plain_call_shape(std::string_view call);

int32_t call_hash_bits(int64_t n, int m);
int32_t call_hash_of_text(std::string_view call, int m);

// Up to 32 calls collected while packing a message.
struct CallList {
  std::vector<std::string> calls;
};
bool strip_call_brackets(std::string& call13);
void append_call_list(CallList& list, std::string_view call);

inline constexpr std::array<int, 25> kSlotOffsets = {0,   200, 300, 370, 420, 460, 500, 530, 560,
                                                     590, 610, 630, 650, 670, 690, 710, 730, 750,
                                                     770, 790, 800, 810, 820, 830, 840};

struct CallTables {
  std::array<std::string, 1024> by10;
  std::array<std::string, 4096> by12;
  std::array<int32_t, 1000> hash22;
  std::array<std::string, 1000> call22;
  int count22 = 0;
  std::array<std::string, 10> recent;
  std::string own_call, dx_call, last_own_call, last_dx_call, hashed_own_call, hashed_dx_call;
  int32_t own_h10 = 0, own_h12 = 0, own_h22 = 0, dx_h10 = 0;
  int own_set = 0, dx_set = 0;
  std::array<std::string, 840> stage_a, stage_b;
  std::array<int, 24> count_a{}, count_b{};
  CallTables();
};

// The process-wide set every receive context shares.
CallTables& global_call_tables();

struct RememberedHashes {
  int32_t h10 = -1, h12 = -1, h22 = -1;
};
RememberedHashes remember_call(CallTables& t, std::string_view call);
std::string lookup_hash22(const CallTables& t, int32_t h);
std::string lookup_hash12(const CallTables& t, int32_t h);
std::string lookup_hash10(const CallTables& t, int32_t h);

// `call` (13 characters) may be rewritten to the bare call of a bracketed form.
int32_t call28_pack(CallList& list, std::string& call);
struct PackedField {
  int32_t value = -1;
  bool ok = true;
};
PackedField call28_pack_field(std::string_view call, bool allow_nonstandard, CallList& list);
int32_t call28_pack_and_remember(CallTables& t, std::string_view call);
struct UnpackedCall {
  std::string call;  // 13 characters
  bool ok = false;
};
UnpackedCall call28_unpack(const CallTables& t, int32_t value, bool reject_two_digits = false);

void stage_call(CallTables& t, std::string_view call, int slot, bool list_b = false);
void add_recent_call(CallTables& t, std::string_view call);
void commit_recent_calls(CallTables& t, int n);
void update_own_calls(CallTables& t);

// A set of call tables of its own, for a user that must not touch the global set.
struct CallTableContext {
  std::unique_ptr<CallTables> tables;
};
void ensure_context_tables(CallTableContext& c);
void reset_context(CallTableContext& c);
void set_context_own_calls(CallTableContext& c, std::string_view own, std::string_view dx);
void commit_context_calls(CallTableContext& c, int n);

}  // namespace vorq
