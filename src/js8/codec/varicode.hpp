#pragma once
// Arithmetic of the JS8 message format: bit vectors, frame characters, the
// three-character forms, callsign, grid, number and command fields.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "js8/codec/tables.hpp"

namespace js8 {

BitVector int_to_bits(std::uint64_t value, int min_width);
std::uint64_t bits_to_int(const BitVector& bits);
// Bits [from, to) of a vector as a number.
std::uint64_t bits_to_int(const BitVector& bits, std::size_t from, std::size_t to);
BitVector bits_from_text(const std::string& text);
BitVector bits_from_bytes(const std::uint8_t* bytes, std::size_t length);
std::string bits_to_text(const BitVector& bits);
BitVector append_bits(const BitVector& a, const BitVector& b);
BitVector concat_bit_vectors(const std::vector<BitVector>& parts);
BitVector slice_bits(const BitVector& bits, std::size_t from, std::size_t to);

struct Frame72 {
    std::uint64_t value = 0;
    std::uint8_t remainder = 0;
};

std::string pack_72bits(std::uint64_t value, std::uint8_t remainder);
// Nothing when the text is shorter than 12 characters or one of its first 12 is not a
// frame character, so no position outside the 6-bit range is ever shifted in.
std::optional<Frame72> unpack_72bits(const std::string& frame);

int alphabet41_index(const std::string& text);
std::string alphabet41_char(std::uint8_t value);
std::string alphabet41_char32(std::uint8_t value);

// 0 when the text holds a character outside alphabet41 or the value exceeds 16 bits.
std::uint16_t pack_16bits(const std::string& text);
std::string unpack_16bits(std::uint16_t value);
std::uint32_t pack_32bits(const std::string& text);
std::string unpack_32bits(std::uint32_t value);
std::uint64_t pack_64bits(const std::string& text);
std::string unpack_64bits(std::uint64_t value);

std::string unpack_callsign(std::uint32_t value, bool portable);
std::string unpack_alphanumeric50(std::uint64_t value);
std::string unpack_alphanumeric22(std::uint32_t value, bool& flag);

std::string grid_from_degrees(float west_longitude, float latitude);
std::pair<float, float> degrees_from_grid(const std::string& grid);
std::uint16_t pack_grid(const std::string& text);
std::string unpack_grid(std::uint16_t value);

std::string format_snr(int snr);
std::uint8_t pack_number(const std::string& text, bool& ok);
std::uint8_t pack_command(std::uint8_t code, std::uint8_t number, bool& packed_number);
std::uint8_t unpack_command(std::uint8_t field, std::uint8_t& number);

bool is_snr_command(const std::string& command);
bool is_command_allowed(const std::string& command);
bool is_command_buffered(const std::string& command);
bool is_command_autoreply(const std::string& command);
int command_checksum_size(const std::string& command);

std::string cq_text(unsigned code);
std::string heartbeat_text(unsigned code);
bool starts_with_cq(const std::string& text);
bool starts_with_heartbeat(const std::string& text);
bool is_group_allowed(const std::string& group);

std::string format_power(int dbm);
std::uint8_t power_mw_to_dbm(const std::string& text, bool& ok);

std::string trim_whitespace(const std::string& text);
std::string trim_left(const std::string& text);
std::string trim_right(const std::string& text);

unsigned check_submode(unsigned code);

}  // namespace js8
