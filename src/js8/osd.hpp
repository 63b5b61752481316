#pragma once
// Ordered-statistics decoding of the (174,87) code, for when belief propagation gives
// up: the 87 most reliable independent bits are taken as they stand, every pattern of
// up to three flips among them is re-encoded, and the codeword nearest the soft bits
// (least total reliability against it) wins. Only that one codeword is offered to the
// CRC, so the CRC keeps its full strength against noise.
#include <cstdint>

namespace GFSK8 {

// Writes the message and codeword of the nearest codeword found and returns its hard
// errors (bits whose soft sign it contradicts); -1 for a non-finite soft bit.
int ldpc174_osd_decode(const float* llr, std::uint8_t* message, std::uint8_t* codeword);

}  // namespace GFSK8
