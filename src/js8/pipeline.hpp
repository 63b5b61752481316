#pragma once
// One submode's receive chain: its fixed constants, buffers and FFT plans, made once
// when a decoder is built so that decoding itself plans and allocates (almost) nothing.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "js8/events.hpp"
#include "js8/fft_plan.hpp"
#include "js8/frame.hpp"
#include "js8/soft_combiner.hpp"
#include "js8/submode.hpp"
#include "js8/tunables.hpp"

namespace GFSK8 {

using cf = std::complex<float>;

struct SyncCandidate {
    float freq;  // Hz of tone 0
    float dt;    // s, relative to the start delay
    float sync;
};

struct FrameResult {
    int type;
    std::string text;
};

// Nearest integer, halves away from zero.
inline int round_half_away(float x) { return static_cast<int>(std::lround(x)); }

// 2 pi as the receive chain's single-precision phase arithmetic uses it.
constexpr float kTwoPi = 6.2831855f;

// What became of one candidate, for the lost-frame benchmark: filled only while a probe
// is set on the pipeline.
struct CandidateTrace {
    struct Run {
        int soft_pass;  // 1..4
        bool refined;   // the run after the LDPC feedback
        int ldpc;       // hard errors, or -1 when belief propagation gave up
        bool rules;     // the codeword met the hard-error rules
        bool crc;       // and its CRC
    };
    int pass = 0;  // of the decode loop
    SyncCandidate candidate{};
    float frequency = 0.0f;    // refined, Hz
    float dt = 0.0f;           // refined, s from the period's first sample
    int costas_matches = -1;   // -1 until the symbols are measured
    SoftBits first{}, second{};  // the combined vectors the LDPC runs start from
    CombineKey key{};            // its place in the soft-combining cache
    bool combined = false;       // its soft bits were added to an earlier entry's
    std::vector<Run> runs;
    bool decoded = false;
    float snr = 0.0f;  // the SNR before rounding, when decoded
    std::string text;
};
using CandidateProbe = std::function<void(const CandidateTrace&)>;

template <class M> const Costas& costas_of() { return M::costas_set == 1 ? kCostasSet1 : kCostasSet2; }

// Downsampled span every submode works on.
constexpr int kDownSpan = 2812;
constexpr int kDownBuffer = 3200;

template <class M>
struct Pipeline {
    static constexpr int S = M::Ns;
    static constexpr int Hcols = M::columns;
    static constexpr int Ltaper = static_cast<int>(M::spacing * M::Nl / 12000.0f + 0.5f);

    Pipeline(const DecodeBlock& block, std::int32_t mask_bit);

    const DecodeBlock& block;
    std::int32_t mask_bit;
    Tunables tunables;
    SoftCombiner combiner;

    std::vector<float> window;                          // 2S
    std::array<std::array<std::array<cf, M::D>, 7>, 3> costas_ref{};
    std::array<std::array<cf, M::D>, 8> tone_ref{};     // e^{-i 2 pi t n / D}
    std::array<float, Ltaper + 1> taper{};
    std::vector<cf> filter;                             // Np, carries 1/Np
    std::vector<float> samples;                         // Np, the period being decoded
    std::vector<cf> long_buf;                           // Nl floats in, Nl/2 + 1 bins out
    std::vector<cf> sub_buf;                            // Np
    std::vector<cf> spec_buf;                           // 2S floats in, S + 1 bins out
    std::vector<cf> down;                               // kDownBuffer
    std::array<cf, M::D> sym{};
    std::vector<float> spectrogram;                     // S rows of Hcols columns
    std::vector<float> tone_sums;                       // per bin and column: its seven tones
    std::vector<float> avg;                             // S; the baseline (dB) after a search
    std::vector<SyncCandidate> candidates;
    std::vector<cf> reference;                          // 79 symbols of a decoded frame

    CandidateProbe probe;               // called after every candidate while set
    CandidateTrace* trace = nullptr;    // the candidate being demodulated, while probing

    FftPlan plan_down;   // 0: complex inverse Nd on down
    FftPlan plan_long;   // 1: real forward Nl on long_buf
    FftPlan plan_sub_f;  // 2: complex forward Np on sub_buf
    FftPlan plan_sub_i;  // 3: complex inverse Np on sub_buf
    FftPlan plan_spec;   // 4: real forward 2S on spec_buf
    FftPlan plan_sym;    // 5: complex forward D on sym
};

template <class M> std::vector<SyncCandidate> find_candidates(Pipeline<M>& p, int low, int high, int reference_hz);
template <class M> float costas_sync_power(const Pipeline<M>& p, int i0, float f);
template <class M>
std::optional<FrameResult> demodulate_candidate(Pipeline<M>& p, bool emit_sync_events, bool subtract, float& frequency,
                                                float& dt, int& hard_errors, float& snr, const EventSink& sink);
template <class M>
std::uint64_t decode_submode(Pipeline<M>& p, const DecodeBlock& block, int start, int count, const EventSink& sink);

// The refinement of soft bits between LDPC runs.
SoftBits apply_ldpc_feedback(const SoftBits& llr, const std::uint8_t* hard, float erasure_threshold);

// The soft-bit passes of one candidate: 1 the first vector, 2 the second, 3 the first
// with its bits 0..23 erased, 4 with bits 0..47 erased; each once as it is and, with
// feedback on, once refined by the hard decisions its failed run left in `hard`, within
// a budget of LDPC runs. attempt(llr, pass, refined) makes one decode attempt and
// returns its frame or nothing; the first frame ends the schedule.
template <class Attempt>
std::optional<FrameResult> pass_schedule(SoftBits first, const SoftBits& second, int budget, bool feedback,
                                         float erasure_threshold, const std::uint8_t* hard, Attempt&& attempt) {
    int used = 0;
    for (int pass = 1; pass <= 4 && used < budget; ++pass) {
        if (pass == 3) std::fill(first.begin(), first.begin() + 24, 0.0f);
        if (pass == 4) std::fill(first.begin() + 24, first.begin() + 48, 0.0f);
        const SoftBits& llr = pass == 2 ? second : first;
        if (auto r = attempt(llr, pass, false)) return r;
        if (feedback && used + 1 < budget) {
            if (auto r = attempt(apply_ldpc_feedback(llr, hard, erasure_threshold), pass, true)) return r;
            used += 2;
        } else {
            used += 1;
        }
    }
    return std::nullopt;
}

// Whether a codeword's hard errors pass the rules of soft-bit pass `pass` at a
// candidate's sync score.
bool plausible_hard_errors(int hard_errors, float sync_score, int pass);

// SNR in dB of a decoded frame: 10 log10 of the summed power of its 79 tones over the
// noise power, less 1, plus the submode's offset; never below -60.
float frame_snr(float tone_power, float noise_power, float offset_db);

// The offset that makes that the SNR in 2500 Hz. A single -32 dB reads 6 to 18 dB low,
// differently in each submode (tone power and baseline scale with each one's transform
// lengths and noise reference level); these are measured on frames of known SNR in white
// noise (js8_lost_frames --report).
template <class M> constexpr float snr_offset_db() { return per_submode<M>(-24.9f, -21.3f, -16.9f, -26.4f, -14.3f); }

// Window of the candidate search for a length-n transform (sums to n/300).
std::vector<float> search_window(int n);

// Band bins [ia, ib] of the candidate search for a band in Hz and a bin width.
std::pair<int, int> search_band(int low, int high, float bin_hz);

}  // namespace GFSK8
