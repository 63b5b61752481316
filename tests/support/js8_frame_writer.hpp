#pragma once
// An independent JS8 frame writer for tests and benchmarks: message, CRC-12, the
// (174,87) parity bits, the 79 tones and the audio of a frame, written from the frame's
// definition without any of src/js8, so that the decoder is checked against frames its
// own transmit side did not make. Its audio may start at any fractional sample, at any
// frequency and carrier phase.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace js8_writer {

using Bits87 = std::array<std::uint8_t, 87>;
using Bits174 = std::array<std::uint8_t, 174>;
using Tones79 = std::array<int, 79>;

// Submode figures by code (0, 1, 2, 4, 8); throws std::invalid_argument for others.
struct SubmodeFigures {
    int samples_per_symbol;
    double tone_spacing;
    int period_seconds;
    int start_delay_ms;
    int costas_set;  // 1 or 2
};
SubmodeFigures submode(int code);

// The 12-bit CRC of 75 payload bits.
std::uint16_t crc12(const std::uint8_t* payload75);

// Twelve frame characters, a 3-bit type and the CRC; throws std::invalid_argument for a
// character outside the 64 or a text that is not 12 long.
Bits87 message(std::string_view text, int type);

// Parity bits (0..86) then message bits (87..173).
Bits174 codeword(const Bits87& message);

// True when every parity check of the code holds for `c`.
bool satisfies_checks(const Bits174& c);

// Figures of the parity structure and its generator, to be compared with the code's
// published check values.
struct CodeFigures {
    int memberships;        // bits summed over all checks
    int checks_of_degree[8];
    int generator_row0_ones;
    int generator_ones;
};
CodeFigures code_figures();

Tones79 tones(int code, const Bits174& codeword);

// Adds one frame to `period` (12 kHz samples): amplitude `amplitude`, tone 0 at
// `frequency` Hz, the first tone starting `start_s` seconds after sample 0 (any
// fraction of a sample), carrier phase `phase` rad at that instant, phase continuous
// across symbols.
void add_frame(std::vector<float>& period, int code, const Tones79& tones, double frequency, double start_s,
               double amplitude, double phase);

}  // namespace js8_writer
