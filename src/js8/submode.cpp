/*
 * Answers lookups by submode code from one constant table, at 12000 samples per second. Each
 * public function reaches the table through row(), directly or by way of another, so an unknown
 * code throws instead of yielding a default. The index functions work on positions in a 60 s cycle
 * of 720000 samples.
 */
#include "js8/submode.hpp"

namespace GFSK8::Submode {

error::error(std::int32_t code) : std::runtime_error("Invalid JS8 submode " + std::to_string(code)) {}

namespace {

// The durations are stored, not computed, and must agree with the other columns: 79 * 1920 / 12000
// = 12.64 s, and 13.14 s with the 500 ms delay.
struct Row {
    const char* name;
    std::int32_t samples_per_symbol;
    double tone_spacing;
    std::int32_t period;
    std::int32_t start_delay_ms;
    double frame_seconds;
    double frame_and_delay;
    std::int32_t selector;
    std::int32_t snr_threshold;
    std::int32_t threshold_number;
    std::int32_t mask_bit;
};

constexpr Row kRows[] = {
    {"NORMAL", 1920, 6.25, 15, 500, 12.64, 13.14, 0, -24, 10, 1},
    {"FAST", 1200, 10.0, 10, 200, 7.9, 8.1, 1, -22, 16, 2},
    {"JS8 40", 600, 20.0, 6, 100, 3.95, 4.05, 1, -20, 32, 4},
    {"SLOW", 3840, 3.125, 30, 500, 25.28, 25.78, 1, -28, 10, 8},
    {"JS8 60", 384, 31.25, 4, 100, 2.528, 2.628, 1, -18, 50, 16},
};

// Codes are not row numbers: code 4 is row 3 and code 8 is row 4.
const Row& row(std::int32_t code) {
    switch (code) {
    case 0: return kRows[0];
    case 1: return kRows[1];
    case 2: return kRows[2];
    case 4: return kRows[3];
    case 8: return kRows[4];
    default: throw error(code);
    }
}

}  // namespace

std::string name(std::int32_t code) { return row(code).name; }
std::int32_t samples_per_symbol(std::int32_t code) { return row(code).samples_per_symbol; }
double tone_spacing_hz(std::int32_t code) { return row(code).tone_spacing; }
std::int32_t bandwidth_hz(std::int32_t code) { return static_cast<std::int32_t>(8 * row(code).tone_spacing); }
std::int32_t period_seconds(std::int32_t code) { return row(code).period; }
std::int32_t period_samples(std::int32_t code) { return 12000 * row(code).period; }
std::int32_t start_delay_ms(std::int32_t code) { return row(code).start_delay_ms; }
std::int32_t frame_samples(std::int32_t code) { return 79 * row(code).samples_per_symbol; }
double frame_seconds(std::int32_t code) { return row(code).frame_seconds; }
double frame_and_delay_seconds(std::int32_t code) { return row(code).frame_and_delay; }
std::int32_t samples_needed(std::int32_t code) {
    const Row& r = row(code);
    // 12 samples make a millisecond, and 6000 add half a second: code 0 needs 151680 + 6000 + 6000
    // = 163680.
    return 79 * r.samples_per_symbol + r.start_delay_ms * 12 + 6000;
}
std::int32_t costas_selector(std::int32_t code) { return row(code).selector; }
std::int32_t snr_threshold_db(std::int32_t code) { return row(code).snr_threshold; }
std::int32_t threshold_number(std::int32_t code) { return row(code).threshold_number; }
std::int32_t mask_bit(std::int32_t code) { return row(code).mask_bit; }

// Negative when x is shorter than the frame; x must not be zero.
double remaining_fraction(std::int32_t code, double x) { return (x - row(code).frame_seconds) / x; }

std::int32_t period_index(std::int32_t code, std::int32_t position) {
    const std::int32_t p = period_samples(code);
    // For code 0 a period is 180000 samples, so position 400000 is in period 2 and 720000 wraps to
    // 0.
    return (position / p) % (720000 / p);
}

std::int32_t period_index_from(std::int32_t code, std::int32_t position, std::int32_t offset) {
    std::int32_t d = position - offset;
    // One wrap suffices while offset leads position by no more than a cycle: 6000 - 12000 becomes
    // 714000, period 3 for code 0.
    if (d < 0) d += 720000;
    return period_index(code, d);
}

}  // namespace GFSK8::Submode
