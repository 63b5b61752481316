#pragma once
// Listener audio and waterfall payloads: the level and 16-bit conversion, the IMA ADPCM
// encoder, the run-time Opus binding, and the compact waterfall row.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellix::broker {

// Raises the level (x 2.6) and limits it to -1..1, in place.
void level(float* samples, std::size_t count);
// A level-adjusted sample as 16 bits, rounded to nearest (ties to even).
std::int16_t pcm16(float sample);

struct Adpcm {
    static const std::array<std::int16_t, 89> steps;
    static const std::array<int, 8> shifts;
    std::int16_t predictor = 0;
    std::uint8_t step_index = 0;
    // The 4-bit code of one sample; the state moves on.
    std::uint8_t encode(std::int16_t sample);
};

// Payloads of one 40 ms chunk: PCM16 (kind 1) and IMA ADPCM (kind 4).
std::string pcm16_payload(std::uint32_t chunk, const std::vector<std::int16_t>& samples);
std::string adpcm_payload(std::uint32_t chunk, Adpcm& state, const std::vector<std::int16_t>& samples);

// The Opus encoder library's entries; empty when it is missing.
struct Opus {
    void* (*create)(std::int32_t rate, int channels, int application, int* error) = nullptr;
    int (*ctl)(void* encoder, int request, ...) = nullptr;
    std::int32_t (*encode_float)(void* encoder, const float* pcm, int frame, unsigned char* data,
                                 std::int32_t max_bytes) = nullptr;
    void (*destroy)(void* encoder) = nullptr;
    bool complete() const { return create && ctl && encode_float && destroy; }
    // Loads the library (kept loaded) and takes its entries.
    static Opus bind(const std::string& library);
};
// A listener's encoder: mono at `rate`, 20 kbit/s; nothing when the library is missing or
// refuses.
void* listener_opus_encoder(const Opus& binding, int rate);

// A waterfall row (kind 2) from an engine's "OK SPECTRUM " answer; nothing for an
// answer that holds no complete row. `row`, `low` and `high` come back for the caller's
// repeat check.
struct SpectrumRow {
    double row = 0;
    double low = 0;
    double high = 0;
    std::string payload;
};
std::optional<SpectrumRow> spectrum_row(std::string_view answer);
std::uint8_t row_byte(double power_db);

}  // namespace vellix::broker
