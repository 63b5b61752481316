#pragma once
// RTTY found directly in the spectrum: strong tones, pairs of them spaced like an RTTY
// shift, and the measure of whether a pair alternates the way frequency-shift keying does.
#include <complex>
#include <cstdint>
#include <vector>

namespace sig {

struct SpectrumPeak {
    double hz = 0;
    float strength = 0;  // over the median of the searched range
};

struct RttyPair {
    double centre_hz = 0;
    double shift_hz = 0;  // the nominal shift that matched: 170, 450 or 850
    float strength = 0;
    double baud = 45.45;  // the keying rate measured (45.45, 50 or 75); 45.45 until measured
};

struct FskAlternation {
    double correlation = 0, spread = 0, overlap = 1, continuity = 0, coherence = 0, baud = 0;
    double low_offset_hz = 0, high_offset_hz = 0, shift_error_hz = 1e9;
    std::int32_t transitions = 0;
};

// The one rule by which a measured pair counts as RTTY keying. Rejected: the tones do not
// alternate like FSK (or the shift is wrong); inconclusive: they do, but too few changes
// fell on a bit grid yet to tell.
enum class KeyingVerdict { rejected, inconclusive, accepted };
KeyingVerdict judge_keying(const FskAlternation& a, double shift_hz);

// Peaks of a power spectrum (bin k at k × bin_hz) at least `factor` × the median, strongest first.
std::vector<SpectrumPeak> find_tones(const std::vector<float>& spectrum, double bin_hz, double lo_hz, double hi_hz,
                                     float factor);
// Pairs of those tones spaced 170, 450 or 850 Hz (within 12 %), strongest first.
std::vector<RttyPair> find_rtty_pairs(const std::vector<float>& spectrum, double bin_hz, double lo_hz, double hi_hz);
// How the analytic signal around `centre_hz` alternates between centre ∓ shift/2.
FskAlternation fsk_alternation(const std::complex<float>* samples, std::size_t count, double rate, double centre_hz,
                               double shift_hz);

}  // namespace sig
