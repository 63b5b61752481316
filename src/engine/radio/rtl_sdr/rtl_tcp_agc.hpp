#pragma once
// The pure parts of the RTL-SDR tuner gain control: gain tables, the AGC's window
// decisions, clip detection and the one-off HF check of direct sampling.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Tuner gain steps in tenths of a dB, ascending; empty for tuners without a table.
std::vector<std::int32_t> rtl_tuner_gains(unsigned type);
// -10 gives "-1.0", 496 gives "49.6".
std::string tenths_text(int tenths);

// Smallest and largest byte of a block's pairs, and whether it clipped.
struct ByteRange {
    std::uint8_t smallest = 255;
    std::uint8_t largest = 0;
    bool clipped() const { return smallest == 0 || largest == 255; }
};
ByteRange byte_range(const std::uint8_t* bytes, std::size_t count);

// The engine's own tuner AGC, walking the tuner's gain table from sample peaks.
struct TunerAgc {
    std::vector<std::int32_t> table;
    std::uint64_t window = 0;  // pairs per decision: a quarter second
    std::uint64_t count = 0;
    std::size_t index = 0;
    std::uint32_t low_windows = 0;
    std::int32_t hold = 0;
    bool clipped = false;
    double peak = 0;
    double level = 0;

    TunerAgc(std::vector<std::int32_t> gains, int sample_rate, double start_gain);
    // Step nearest `gain` dB; ties keep the lower step.
    static std::size_t nearest(const std::vector<std::int32_t>& table, double gain);
    // Adds one block; returns the new index when a finished window changed it.
    std::optional<std::size_t> step(const ByteRange& range, std::uint64_t pairs);
    // "-inf" or 20 log10(level) rounded.
    std::string peak_text() const;
};

// Measures two seconds of the Q-branch input once and tells whether HF reaches it.
class HfCheck {
public:
    HfCheck(bool enabled, int sample_rate);
    // Feeds the pairs of one block; returns the lines to print once the target is reached.
    std::vector<std::string> feed(const std::uint8_t* bytes, std::size_t pairs);

private:
    bool enabled_;
    std::uint64_t target_;
    std::uint64_t pairs_ = 0;
    double sum_i_ = 0, sum_q_ = 0, squares_i_ = 0, squares_q_ = 0;
    std::uint8_t min_i_ = 255, max_i_ = 0, min_q_ = 255, max_q_ = 0;
};
