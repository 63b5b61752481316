#pragma once
// The constant tables of the JS8 message format.
#include <cstdint>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace js8 {

using BitVector = std::vector<bool>;

enum class FrameType : std::uint8_t { heartbeat = 0, compound = 1, compound_directed = 2, directed = 3 };

inline constexpr std::uint32_t base_call_count = 262177560;
inline constexpr std::uint32_t grid_count = 32400;
inline constexpr std::uint32_t user_grid_base = 32410;
inline constexpr std::uint32_t max_grid = 32767;

extern const std::string alphabet41;
extern const std::string frame_alphabet;
extern const std::string alphanumeric;

extern const std::string grid_pattern;
extern const std::string base_callsign_pattern;
extern const std::string compound_callsign_pattern;
extern const std::string callsign_fields_pattern;

extern const std::map<std::string, int> directed_commands;
extern const std::set<int> allowed_commands;
extern const std::set<int> autoreply_commands;
extern const std::set<int> buffered_commands;
extern const std::set<int> snr_commands;
extern const std::map<int, int> checksummed_commands;

extern const std::regex directed_message_re;
extern const std::regex heartbeat_message_re;
extern const std::regex compound_message_re;

extern const std::map<std::string, std::string> huffman_table;
extern const std::map<std::string, std::uint32_t> group_calls;
extern const std::map<int, std::string> cq_texts;
extern const std::map<int, std::string> heartbeat_texts;
extern const std::map<int, int> dbm_to_mw;

// The command alternation shared by the directed and compound expressions.
extern const std::string command_alternation;

// Copy of huffman_table for the data-frame coders.
std::map<std::string, std::string> default_huffman_table();

// First text, in key order, of a directed command code; empty when none has it.
std::string command_text(int code);

}  // namespace js8
