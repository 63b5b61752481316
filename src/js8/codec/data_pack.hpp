#pragma once
// Data frame packers (Huffman and dictionary forms) and the message checksums.
#include <map>
#include <string>
#include <vector>

#include "js8/codec/tables.hpp"

namespace js8 {

struct HuffmanCode {
    int characters = 0;
    BitVector bits;
};

std::string pack_data_frame(const std::string& text, const BitVector& prefix, int& consumed);
std::string pack_fast_data_message(const std::string& text, int& consumed);
std::string pack_data_message(const std::string& text, int& consumed);
std::vector<HuffmanCode> huffman_encode(const std::map<std::string, std::string>& table, const std::string& text);

std::string checksum16(const std::string& text);
std::string checksum32(const std::string& text);
bool checksum16_valid(const std::string& checksum, const std::string& text);
bool checksum32_valid(const std::string& checksum, const std::string& text);
std::string escape_non_ascii(const std::string& text);
std::string dictionary_single_characters();

// The raw check values the checksum texts are written from.
std::uint16_t crc16_kermit(const std::string& text);
std::uint32_t crc32_bzip2(const std::string& text);

}  // namespace js8
