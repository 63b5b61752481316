#pragma once
// The (174,87) LDPC code of a JS8 frame and the CRC-12 inside its message.
// Bit arrays hold one byte (0 or 1) per bit.
#include <array>
#include <cstdint>

namespace GFSK8 {

constexpr int kCodeBits = 174;
constexpr int kMessageBits = 87;
constexpr int kChecks = 87;

// Bits of each parity check, ascending; -1 pads checks of degree below 7.
extern const std::int16_t kCheckBits[kChecks][7];

// Parity row r of the systematic generator: parity bit r is the xor of the message
// bits whose bit is set. Derived once from the check structure.
using GeneratorRow = std::array<std::uint8_t, kMessageBits>;
const std::array<GeneratorRow, kMessageBits>& generator();

// Belief propagation on 174 LLRs (positive means 1), at most 30 rounds. Returns the
// number of hard errors of the codeword found, or -1 when it gives up. `message` is
// written only on success; `codeword` holds the last hard decisions. Non-finite inputs
// are not refused: they run through the arithmetic (a bit whose belief is NaN reads 0).
int ldpc174_bp_decode(const float* llr, std::uint8_t* message, std::uint8_t* codeword);

// CRC-12 of 75 payload bits, and the check of the CRC in message bits 75..86.
std::uint16_t crc12_compute(const std::uint8_t* payload75);
bool crc12_check(const std::uint8_t* message87);

}  // namespace GFSK8
