/*
 * Chooses tuner gain from the sample levels and checks whether a direct-sampling dongle hears
 * anything. Each received block is reduced to its smallest and largest byte, and TunerAgc gathers
 * these over quarter-second windows before moving along a gain table. It returns a table index and
 * sends nothing itself; the caller must set the gain. HfCheck works on its own, gathering
 * statistics over the first two seconds it is fed and reporting once.
 */
#include "engine/radio/rtl_sdr/rtl_tcp_agc.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "engine/radio/meters.hpp"

// Gains are in tenths of a dB and must stay in ascending order, since the AGC takes a lower index
// as less gain. An empty table means the AGC cannot run for that tuner.
std::vector<std::int32_t> rtl_tuner_gains(unsigned type) {
    switch (type) {
        case 1:  // E4000
            return {-10, 15, 40, 65, 90, 115, 140, 165, 190, 215, 240, 290, 340, 420};
        case 2:  // FC0012
            return {-99, -40, 71, 179, 192};
        case 3:  // FC0013
            return {-99, -73, -65, -63, -60, -58, -54, 58, 61, 63, 65, 67,
                    68,  70,  71,  179, 181, 182, 184, 186, 188, 191, 197};
        case 5:  // R820T/R820T2
        case 6:  // R828D
            return {0,   9,   14,  27,  37,  77,  87,  125, 144, 157, 166, 197, 207, 229, 254,
                    280, 297, 328, 338, 364, 372, 386, 402, 421, 434, 439, 445, 480, 496};
        default:
            return {};
    }
}

std::string tenths_text(int tenths) {
    int magnitude = std::abs(tenths);
    // The sign is written separately because -4 / 10 is 0 and would lose it: -4 gives "-0.4".
    return std::string(tenths < 0 ? "-" : "").append(std::to_string(magnitude / 10)).append(".").append(std::to_string(magnitude % 10));
}

ByteRange byte_range(const std::uint8_t* bytes, std::size_t count) {
    ByteRange r;
    for (std::size_t i = 0; i < count; ++i) {
        r.smallest = std::min(r.smallest, bytes[i]);
        r.largest = std::max(r.largest, bytes[i]);
    }
    return r;
}

TunerAgc::TunerAgc(std::vector<std::int32_t> gains, int sample_rate, double start_gain)
    : table(std::move(gains)), window(static_cast<std::uint64_t>(sample_rate * 0.25)) {
    index = nearest(table, start_gain);
}

std::size_t TunerAgc::nearest(const std::vector<std::int32_t>& table, double gain) {
    std::size_t choice = 0;
    for (std::size_t i = 1; i < table.size(); ++i)
        if (std::fabs(table[i] / 10.0 - gain) < std::fabs(table[choice] / 10.0 - gain)) choice = i;
    return choice;
}

std::optional<std::size_t> TunerAgc::step(const ByteRange& range, std::uint64_t pairs) {
    clipped = clipped || range.clipped();
    count += pairs;
    peak = std::max({peak, 127.5 - range.smallest, range.largest - 127.5});
    if (count < window) return std::nullopt;

    const bool window_clipped = clipped;
    clipped = false;
    // The surplus counts towards the next window, so blocks need not fit the window length.
    count -= window;
    level = peak / 127.5;
    peak = 0;

    const std::size_t i = index, n = table.size();
    std::size_t next = i;
    // After a change three windows pass without a decision, even clipped ones, so the new gain can
    // show in the samples first.
    if (hold > 0) {
        --hold;
    } else if (window_clipped) {
        // Down is quick, up is slow. Clipping drops two steps at once, from index 14 (25.4 dB) to
        // 12 (20.7 dB) on an R820T; a peak within about 1 dB of full scale drops one.
        next = i <= 1 ? 0 : i - 2;
        low_windows = 0;
    } else if (level >= 0.89) {
        next = i == 0 ? 0 : i - 1;
        low_windows = 0;
    } else if (level < 0.355) {
        // Going up takes four windows in a row below about -9 dBFS, two steps if the last is below
        // about -15 dBFS.
        if (++low_windows >= 4) {
            next = std::min(i + (level < 0.178 ? 2 : 1), n - 1);
            low_windows = 0;
        }
    } else {
        low_windows = 0;
    }
    if (next == i) return std::nullopt;
    index = next;
    hold = 3;
    return next;
}

std::string TunerAgc::peak_text() const {
    if (level <= 0) return "-inf";
    return std::to_string(static_cast<long long>(std::round(20 * std::log10(level))));
}

HfCheck::HfCheck(bool enabled, int sample_rate)
    : enabled_(enabled), target_(static_cast<std::uint64_t>(sample_rate * 2.0)) {}

std::vector<std::string> HfCheck::feed(const std::uint8_t* bytes, std::size_t pairs) {
    // Nothing more is returned once the target is reached, so the result comes a single time.
    if (!enabled_ || pairs_ >= target_) return {};
    for (std::size_t p = 0; p < pairs && pairs_ < target_; ++p) {
        std::uint8_t i = bytes[2 * p], q = bytes[2 * p + 1];
        min_i_ = std::min(min_i_, i);
        max_i_ = std::max(max_i_, i);
        sum_i_ += i;
        squares_i_ += static_cast<double>(i) * i;
        min_q_ = std::min(min_q_, q);
        max_q_ = std::max(max_q_, q);
        sum_q_ += q;
        squares_q_ += static_cast<double>(q) * q;
        ++pairs_;
    }
    if (pairs_ < target_) return {};
    const int spread = std::max(max_q_ - min_q_, max_i_ - min_i_);
    const double n = static_cast<double>(pairs_);
    auto variance = [n](double sum, double squares) {
        double v = squares / n - (sum / n) * (sum / n);
        return v > 0 ? v : 0.0;
    };
    // Subtracting the squared mean removes a constant offset, so a steady byte value counts as
    // silence.
    const double rms = std::sqrt((variance(sum_i_, squares_i_) + variance(sum_q_, squares_q_)) / 2);
    std::vector<std::string> lines{"RTL-SDR HF check (direct sampling, Q branch): " + radio_real_text(rms) +
                                   " LSB RMS, " + std::to_string(spread) + " LSB peak to peak over 2 s"};
    if (rms < 1 && spread <= 6)
        lines.push_back(
            "This RTL-SDR hears nothing on HF with direct sampling. Either no HF antenna is connected, or this dongle "
            "cannot receive HF without an upconverter in front of it; it receives 24 MHz and up as it is.");
    return lines;
}
