/*
 * Declares a streaming Olivia receiver whose state hides behind a pointer, next to static coding
 * functions that need no receiver. Audio goes in through process, and take_output collects the
 * text decoded since the last call.
 */
#pragma once
// Olivia MFSK receiver and its block code (Walsh rows, scrambling, diagonal interleave).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/modems/modem.hpp"

namespace sig {

// Copying is disabled because each receiver owns its running state; the static functions share
// none of it.
class OliviaModem final : public Modem {
public:
    // character is a 7-bit code and confidence runs from 0 to 1.
    struct WalshDecision {
        int character = 0;
        float confidence = 0;
    };

    // variant: tones/bandwidth, or empty/"auto" to choose from the track; search range in Hz.
    OliviaModem(const SignalTrack& track, const ModemContext& context, std::string variant, double search_hz);
    // Defined where Impl is complete, as unique_ptr needs the full type to delete it.
    ~OliviaModem() override;
    OliviaModem(const OliviaModem&) = delete;
    OliviaModem& operator=(const OliviaModem&) = delete;

    SignalMode mode() const override { return SignalMode::OLIVIA; }
    void process(const AudioBlock& block) override;
    void retune(double audio_hz) override;
    void reset() override;
    Output take_output() override;

    // The receiver's geometry, as derived from the variant and the search range.
    struct Layout {
        double bin_hz;
        int search_bins, half_span_bins, rate_multiplier, decimated_rate, decimation, symbol_samples, hop, fft_size,
            filter_taps, soft_frames;
    };
    Layout layout() const;

    int tones() const;
    int bandwidth_hz() const;
    double baud() const;
    std::string variant() const;
    // True only after two successive blocks have agreed, so text starts with the lock.
    bool locked() const;

    // With both pointers left null, this only checks the text.
    static bool parse_variant(const std::string& text, int* tones = nullptr, int* bandwidth = nullptr);
    static std::string resolve_variant(const SignalTrack& track, const std::string& requested);
    static int symbol_len_8k(int tones, int bandwidth_hz);
    static double lowest_tone_offset_hz(int tones, int bandwidth_hz);
    static double symbol_window(int k, int n);
    static int gray_encode(int x);
    static int gray_decode(int x);
    static std::uint64_t walsh_encode(int character);
    static std::uint64_t scrambler_bits(int k);
    static std::uint64_t scramble(std::uint64_t word, int k);
    static std::uint64_t descramble(std::uint64_t word, int k);
    static void fht64(float* values);
    // Reads exactly 64 values, positive for a 0 bit and negative for a 1.
    static WalshDecision walsh_decode(const float* soft);
    static std::vector<int> encode_block(const std::string& text);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace sig
