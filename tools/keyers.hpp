#pragma once
// Keyed audio at 12 kHz: a carrier, Morse and ITA2 teleprinter FSK, phase-continuous and
// of amplitude 1 unless said. The test-signal tool sends its CW and RTTY stations with
// them; the tests' DSP kit builds on them.
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

namespace dsp_kit {

inline constexpr double rate = 12000;
inline constexpr double two_pi = 2 * M_PI;

using Samples = std::vector<float>;

// Samples in `seconds` at the kit's rate, rounded.
std::size_t samples_for(double seconds);

// Appends a tone segment, keeping the phase running across calls.
struct Oscillator {
    double phase = 0;
    void run(Samples& out, std::size_t count, double hz, double amplitude = 1.0);
};

// `seconds` of silence.
Samples silence(double seconds);
// A steady carrier.
Samples carrier(double hz, double seconds, double amplitude = 1.0, double phase = 0);
// Morse of `text` (letters, digits, space, / ? . ,) at `wpm` (PARIS timing, dot = 1.2/wpm s)
// with 5 ms raised-cosine edges; `lead` and `tail` seconds of silence around it. A prosign
// written <AR> sends its letters as one character. `jitter` > 0 keys by hand: every mark
// and pause lasts its nominal length times 1 + jitter × a normal draw (from `seed`).
Samples cw(std::string_view text, double wpm, double hz, double lead = 0.2, double tail = 0.2, double jitter = 0,
           std::uint32_t seed = 1);
// How a station keys beyond its speed, as the bands give it.
struct CwStyle {
    double jitter = 0;           // as above
    double spread = 0;           // > 0: every mark and pause off by up to this share, evenly at random
    std::uint32_t seed = 1;
    double weight = 1;           // every mark lasts (weight - 1) dots longer, the pause after it as much shorter
    double spacing_wpm = 0;      // > 0 and below the speed: Farnsworth, the pauses between characters and
                                 // words stretched to this overall speed
    double fade_db = 0;          // > 0: the level falls this far and back, as a cosine in dB,
    double fade_hz = 0.5;        // this many times a second,
    double fade_phase = 0;       // starting at this phase (radians; 0 at the top)
};
Samples cw(std::string_view text, double wpm, double hz, double lead, double tail, const CwStyle& style);
// Audio FSK of 5-bit ITA2 characters: start bit (space), 5 bits LSB first, 1.5 stop bits
// (mark). Mark is the upper tone when `mark_high`, else the lower; tones at centre ± shift/2.
Samples rtty(std::string_view text, double baud, double shift, double centre, bool mark_high = true);
// The same keying from raw mark(1)/space(0) bits, one bit per 1/baud seconds.
Samples fsk(const std::vector<int>& bits, double baud, double shift, double centre, bool mark_high = true);
// ITA2 codes of the text (letters/figures shifts inserted; unknown characters skipped).
std::vector<int> ita2_codes(std::string_view text);
// The half-bit mark(1)/space(0) keying rtty() sends for `text`: a short mark lead-in, then per
// character a start bit, five data bits LSB first and 1.5 stop bits.
std::vector<int> rtty_half_bits(std::string_view text);

}  // namespace dsp_kit
