#pragma once
// Likelihood soft bits for the extra decode attempts that follow the standard ones.
//
// The transmitter keeps its phase across symbols, and every tone completes whole
// cycles in a symbol, so one carrier phase holds for the whole frame. Once the frame's
// timing and frequency have been trimmed on the 21 known Costas symbols, runs of
// neighbouring symbols can be detected coherently: the soft bits of a symbol come from
// the exact (log-MAP) likelihood of every tone sequence over a window of symbols
// around it, the unknown carrier phase averaged out. A window of one symbol is the
// exact non-coherent metric.
#include <array>
#include <complex>

#include "js8/frame.hpp"
#include "js8/soft_combiner.hpp"

namespace GFSK8 {

// Complex tone bins of the 79 symbols: [tone][symbol], on one phase reference.
using ToneBins = std::array<std::array<std::complex<float>, 79>, 8>;

struct ChannelEstimate {
    float amplitude = 0.0f;  // signal amplitude in a tone bin
    float noise = 0.0f;      // noise power per complex bin
    bool usable() const { return amplitude > 0.0f && noise > 0.0f; }
};

// Trims the bins in place: the residual timing (a tone-proportional phase) and
// frequency (a phase growing from symbol to symbol) that make the Costas symbols of
// each block most coherent. Returns the signal and noise levels measured on them.
ChannelEstimate align_on_costas(ToneBins& bins, const Costas& costas, int samples_per_symbol);

// What the three Costas blocks say of the carrier phase at each symbol, as a phase
// density exp(Re(prior * e^{-i phase})): its direction the phase, interpolated between
// the blocks, and its size the confidence, in the metric's scale.
using PhasePrior = std::array<std::complex<float>, 79>;
PhasePrior costas_phase_prior(const ToneBins& bins, const Costas& costas, const ChannelEstimate& channel);

// Soft bits (positive means 1, codeword order) of the 58 data symbols from windows of
// 2 * half_width + 1 symbols; known Costas neighbours enter with their tones fixed.
// With a prior, the carrier phase is averaged over it instead of over the circle.
SoftBits window_soft_bits(const ToneBins& bins, const Costas& costas, const ChannelEstimate& channel,
                          int half_width, const PhasePrior* prior = nullptr);

}  // namespace GFSK8
