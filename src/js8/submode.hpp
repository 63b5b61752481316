#pragma once
// The JS8 submodes: run-time lookups by code for the transmit side and the decoder
// interface, and the fixed constants each receive chain is built with.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace GFSK8 {

namespace Submode {

// Thrown for any code other than 0, 1, 2, 4 and 8.
class error : public std::runtime_error {
public:
    explicit error(std::int32_t code);
};

std::string name(std::int32_t code);
std::int32_t samples_per_symbol(std::int32_t code);
double tone_spacing_hz(std::int32_t code);
std::int32_t bandwidth_hz(std::int32_t code);
std::int32_t period_seconds(std::int32_t code);
std::int32_t period_samples(std::int32_t code);
std::int32_t start_delay_ms(std::int32_t code);
std::int32_t frame_samples(std::int32_t code);
double frame_seconds(std::int32_t code);
double frame_and_delay_seconds(std::int32_t code);
std::int32_t samples_needed(std::int32_t code);
std::int32_t costas_selector(std::int32_t code);
std::int32_t snr_threshold_db(std::int32_t code);
std::int32_t threshold_number(std::int32_t code);
double remaining_fraction(std::int32_t code, double x);
std::int32_t period_index(std::int32_t code, std::int32_t position);
std::int32_t period_index_from(std::int32_t code, std::int32_t position, std::int32_t offset);

// The mask bit that selects a code in a decoder's submode mask (not the code itself).
std::int32_t mask_bit(std::int32_t code);

}  // namespace Submode

// Constants of one receive chain, fixed when the program is built. Everything not
// listed here is the same for every submode.
template <int Code, int SamplesPerSymbol, int LongFft, int Decimation, int LagRange, int MergeHz,
          int NoiseRefDb, int StartDelayMs, int CostasSet>
struct Mode {
    static constexpr int code = Code;
    static constexpr int Ns = SamplesPerSymbol;            // samples per symbol at 12 kHz
    static constexpr float spacing = 12000.0f / SamplesPerSymbol;
    static constexpr int Np = 12000 * (SamplesPerSymbol == 1920   ? 15
                                       : SamplesPerSymbol == 1200 ? 10
                                       : SamplesPerSymbol == 600  ? 6
                                       : SamplesPerSymbol == 3840 ? 30
                                                                  : 4);
    static constexpr int period = Np / 12000;
    static constexpr int Nl = LongFft;                      // long real FFT
    static constexpr int Nd = LongFft / Decimation;         // downsampled FFT
    static constexpr int R = 12000 / Decimation;            // downsampled rate
    static constexpr int D = SamplesPerSymbol / Decimation; // downsampled samples per symbol
    static constexpr int H = D / 4;                         // coarse time search
    static constexpr int frame_samples = 79 * SamplesPerSymbol;
    static constexpr int lag_range = LagRange;
    static constexpr int merge_hz = MergeHz;
    static constexpr int noise_ref_db = NoiseRefDb;
    static constexpr int start_delay_ms = StartDelayMs;
    static constexpr float start_delay = StartDelayMs / 1000.0f;
    static constexpr int costas_set = CostasSet;            // 1 or 2
    static constexpr int cache_lifetime = 2 * period;
    static constexpr int step = SamplesPerSymbol / 4;       // spectrogram time step
    static constexpr float step_seconds = step / 12000.0f;
    static constexpr float bin_hz = 12000.0f / (2 * SamplesPerSymbol);
    static constexpr int columns = Np / step - 3;           // spectrogram columns
    static constexpr int computed = (Np - 2 * SamplesPerSymbol) / step + 1;
    static constexpr int lag_offset = StartDelayMs * 12 / step;   // start delay in steps, rounded down
    static constexpr int baseline_first = static_cast<int>(500 / bin_hz);
    static constexpr int baseline_points = static_cast<int>(2000 / bin_hz) + 1;
    static constexpr int node_half = baseline_points / 12;
};

// One figure per receive chain, chosen by its code: A, B, C, E, then I (codes 0, 1, 2, 4, 8).
template <class M> constexpr float per_submode(float a, float b, float c, float e, float i) {
    return M::code == 0 ? a : M::code == 1 ? b : M::code == 2 ? c : M::code == 4 ? e : i;
}

//                code  Ns   Nl      dec lag merge ref delay set
using Mode0 = Mode<0, 1920, 192000, 60, 62, 4, 40, 500, 1>;
using Mode1 = Mode<1, 1200, 120000, 60, 144, 8, 39, 200, 2>;
using Mode2 = Mode<2, 600, 72000, 50, 172, 12, 38, 100, 2>;
using Mode4 = Mode<4, 3840, 360960, 120, 32, 2, 42, 500, 2>;
using Mode8 = Mode<8, 384, 48000, 32, 250, 20, 36, 100, 2>;

static_assert(Mode0::Nd == 3200 && Mode1::Nd == 2000 && Mode2::Nd == 1440 && Mode4::Nd == 3008 && Mode8::Nd == 1500);
static_assert(Mode0::D == 32 && Mode1::D == 20 && Mode2::D == 12 && Mode4::D == 32 && Mode8::D == 12);
static_assert(Mode0::columns == 372 && Mode1::columns == 397 && Mode2::columns == 477 && Mode4::columns == 372 &&
              Mode8::columns == 497);
static_assert(Mode0::computed == 368 && Mode1::computed == 393 && Mode2::computed == 473 && Mode4::computed == 368 &&
              Mode8::computed == 493);
static_assert(Mode0::lag_offset == 12 && Mode1::lag_offset == 8 && Mode2::lag_offset == 8 && Mode4::lag_offset == 6 &&
              Mode8::lag_offset == 12);
static_assert(Mode0::baseline_first == 160 && Mode4::baseline_first == 320 && Mode8::baseline_first == 32);
static_assert(Mode0::baseline_points == 641 && Mode1::baseline_points == 401 && Mode2::baseline_points == 201 &&
              Mode4::baseline_points == 1281 && Mode8::baseline_points == 129);
static_assert(Mode0::node_half == 53 && Mode1::node_half == 33 && Mode2::node_half == 16 && Mode4::node_half == 106 &&
              Mode8::node_half == 10);
static_assert(Mode0::R == 200 && Mode2::R == 240 && Mode4::R == 100 && Mode8::R == 375);

}  // namespace GFSK8
