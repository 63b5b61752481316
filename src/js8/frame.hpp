#pragma once
// A JS8 frame: twelve characters of a 64-character alphabet and a 3-bit type,
// packed with its CRC-12 into an 87-bit message, coded and sent as 79 tones.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "js8/ldpc.hpp"

namespace GFSK8 {

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-+";

using Costas = std::array<int, 21>;  // array 1, array 2, array 3
extern const Costas kCostasSet1;
extern const Costas kCostasSet2;

using Message = std::array<std::uint8_t, kMessageBits>;
using Codeword = std::array<std::uint8_t, kCodeBits>;
using Tones = std::array<int, 79>;

// Value of a frame character, or 255 for a byte outside the alphabet.
int character_value(char c);

// The twelve characters when the CRC holds, else "".
std::string frame_to_characters(const std::uint8_t* message87);

// Characters, type and CRC as 87 bits; throws "Invalid character in message".
Message pack_frame(int type, std::string_view frame);
// Parity bits then message bits.
Codeword encode_codeword(const Message& message);
// The 79 tones; throws "Invalid character in message" and leaves `tones` alone then.
void encode_frame_tones(int type, const Costas& set, std::string_view frame, Tones& tones);

}  // namespace GFSK8
