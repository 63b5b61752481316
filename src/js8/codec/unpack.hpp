#pragma once
// Readers of the frame kinds: heartbeat, compound, directed, data and fast data.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "js8/codec/tables.hpp"

namespace js8 {

// Each refuses (empty result, out-values untouched) a text shorter than 12
// characters, one holding a blank, and one holding a character that is no frame
// character; only the first 12 characters are read. Out-pointers may be null.
std::vector<std::string> unpack_compound_frame(const std::string& frame, std::uint8_t* type, std::uint16_t* extra,
                                               std::uint8_t* code);
std::vector<std::string> unpack_heartbeat_message(const std::string& frame, std::uint8_t* type, bool* cq,
                                                  std::uint8_t* code);
std::vector<std::string> unpack_compound_message(const std::string& frame, std::uint8_t* type, std::uint8_t* code);
std::vector<std::string> unpack_directed_message(const std::string& frame, std::uint8_t* type);
std::string unpack_data_message(const std::string& frame);
std::string unpack_fast_data_message(const std::string& frame);
std::string huffman_decode(const std::map<std::string, std::string>& table, const BitVector& bits);

}  // namespace js8
