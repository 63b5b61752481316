#pragma once
// The decoders' input file: 12 kHz mono 16-bit PCM WAV, little-endian. The engine writes
// one per period; the test-signal tool writes the same form for direct decoding.
#include <cstddef>
#include <cstdint>
#include <string>

namespace wav {

inline void append_le16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}

inline void append_le32(std::string& out, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<char>((v >> (8 * b)) & 0xff));
}

// The 44-byte header of a file holding `samples` samples at `rate`, which follow it.
inline std::string pcm16_header(std::size_t samples, std::uint32_t rate = 12000) {
    const auto data = static_cast<std::uint32_t>(samples * 2);
    std::string out = "RIFF";
    append_le32(out, 36 + data);
    out += "WAVEfmt ";
    append_le32(out, 16);     // format chunk size
    append_le16(out, 1);      // PCM
    append_le16(out, 1);      // mono
    append_le32(out, rate);      // samples per second
    append_le32(out, rate * 2);  // bytes per second
    append_le16(out, 2);      // bytes per frame
    append_le16(out, 16);     // bits per sample
    out += "data";
    append_le32(out, data);
    return out;
}

inline void append_sample(std::string& out, std::int16_t sample) { append_le16(out, static_cast<std::uint16_t>(sample)); }

}  // namespace wav
