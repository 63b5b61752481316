/*
 * Converts float audio into the bytes of a listener's chunk, and an engine's text spectrum answer
 * into a binary row. Samples pass through level, then pcm16, then one of the two payload builders.
 * The ADPCM state lives in the caller's Adpcm, so each stream needs its own and its chunks must be
 * encoded in order. Opus is reached through function pointers found at run time, so a missing
 * library shows up as a null encoder.
 */
#include "vellix/broker/audio.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/dl.hpp"

namespace vellix::broker {

// Indexed by step_index, 0 to 88. Steps grow by roughly a tenth each, so a few large codes in a
// row are enough to follow a loud onset.
const std::array<std::int16_t, 89> Adpcm::steps = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Indexed by the code without its sign bit: magnitudes 0 to 3 shrink the step slowly, 4 to 7 grow
// it fast.
const std::array<int, 8> Adpcm::shifts = {-1, -1, -1, -1, 2, 4, 6, 8};

// Comparisons the compiler makes vector instructions of (fmin and fmax are library calls).
void level(float* samples, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const float v = samples[i] * 2.6f;
        samples[i] = v > 1.0f ? 1.0f : (v >= -1.0f ? v : -1.0f);  // NaN gives -1, as fmax did
    }
}

// The sample must already lie in -1..1, because the cast does not clamp. Full scale gives 32767
// and -32767.
std::int16_t pcm16(float sample) { return static_cast<std::int16_t>(std::nearbyint(sample * 32767.0f)); }

// Quantises the difference from the predictor to a sign bit and three magnitude bits. From a fresh
// state (step 7), sample 10 passes the tests against 7 and 3, giving code 6, predictor 10 and
// step_index 6.
std::uint8_t Adpcm::encode(std::int16_t sample) {
    const int step = steps[step_index];
    int diff = sample - predictor;
    std::uint8_t code = 0;
    if (diff < 0) {
        code = 8;
        diff = -diff;
    }
    // delta rebuilds the difference from the code bits alone, as a decoder does; the starting
    // eighth of a step is that formula's rounding term.
    int delta = step >> 3;
    if (diff >= step) {
        code |= 4;
        diff -= step;
        delta += step;
    }
    if (diff >= step >> 1) {
        code |= 2;
        diff -= step >> 1;
        delta += step >> 1;
    }
    if (diff >= step >> 2) {
        code |= 1;
        delta += step >> 2;
    }
    // The predictor follows the quantised value, not the true sample, so quantising errors do not
    // pile up between encoder and decoder.
    int next = (code & 8) ? predictor - delta : predictor + delta;
    predictor = static_cast<std::int16_t>(std::clamp(next, -32768, 32767));
    step_index = static_cast<std::uint8_t>(std::clamp(step_index + shifts[code & 7], 0, 88));
    return code;
}

namespace {

// Low byte first, whatever the host's byte order.
void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

std::string pcm16_payload(std::uint32_t chunk, const std::vector<std::int16_t>& samples) {
    std::string out;
    out.reserve(4 + 2 * samples.size());
    put_u32(out, chunk);
    for (std::int16_t s : samples) {
        auto u = static_cast<std::uint16_t>(s);
        out.push_back(static_cast<char>(u & 0xff));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

std::string adpcm_payload(std::uint32_t chunk, Adpcm& state, const std::vector<std::int16_t>& samples) {
    std::string out;
    out.reserve(7 + samples.size() / 2);
    put_u32(out, chunk);
    // The state goes out before encode changes it, so a decoder can start at any chunk without the
    // earlier ones.
    auto p = static_cast<std::uint16_t>(state.predictor);
    out.push_back(static_cast<char>(p & 0xff));
    out.push_back(static_cast<char>(p >> 8));
    out.push_back(static_cast<char>(state.step_index));
    // Two samples share a byte, the earlier in the low half. A last unpaired sample is left out;
    // 480 samples make 7 + 240 bytes.
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
        std::uint8_t first = state.encode(samples[i]);
        std::uint8_t second = state.encode(samples[i + 1]);
        out.push_back(static_cast<char>(first | (second << 4)));
    }
    return out;
}

// The library is not closed after binding, since the pointers lead into it.
Opus Opus::bind(const std::string& library_name) {
    Opus found;
    void* library = platform::dlopen(library_name.c_str());
    if (!library) return found;
    found.create = reinterpret_cast<decltype(found.create)>(platform::dlsym(library, "opus_encoder_create"));
    found.ctl = reinterpret_cast<decltype(found.ctl)>(platform::dlsym(library, "opus_encoder_ctl"));
    found.encode_float = reinterpret_cast<decltype(found.encode_float)>(platform::dlsym(library, "opus_encode_float"));
    found.destroy = reinterpret_cast<decltype(found.destroy)>(platform::dlsym(library, "opus_encoder_destroy"));
    return found;
}

// The caller owns the returned encoder and releases it with binding.destroy.
void* listener_opus_encoder(const Opus& binding, int rate) {
    if (!binding.complete()) return nullptr;
    int error = 0;
    void* encoder = binding.create(rate, 1, 2049, &error);
    if (!encoder || error != 0) return nullptr;
    // ctl is variadic, so the argument must have exactly the type the library reads.
    binding.ctl(encoder, 4002, static_cast<std::int32_t>(20000));  // OPUS_SET_BITRATE
    // OPUS_SET_COMPLEXITY 0: on a speech channel at this rate it costs under half of the
    // default's time, and the decoded audio keeps more of the channel's SNR than at the
    // complexities between (some 3 dB below the default's on clean speech, nothing on a
    // noisy one). A station runs one encoder per listener.
    binding.ctl(encoder, 4010, static_cast<std::int32_t>(0));
    return encoder;
}

std::uint8_t row_byte(double power_db) {
    // Half-decibel steps up from -150 dB: -100 gives 100, and -22.5 or more gives 255.
    const double v = (power_db + 150.0) * 2.0;
    // Written as a negation so that NaN also gives 0 and does not reach the cast.
    if (!(v >= 0)) return 0;
    if (v >= 255) return 255;
    return static_cast<std::uint8_t>(v);  // the conversion truncates toward zero
}

namespace {

// strtod's value of the number at `p` (leading white space skipped), moving `p` past it;
// false when there is none. Plain decimals such as the engine's "-123.4" are read here
// directly (an exact integer over an exact power of ten, so rounded as strtod rounds);
// anything else goes to strtod.
bool read_number(const char*& p, double& value) {
    const char* s = p;
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\f' || *s == '\v') ++s;
    const char* q = s;
    const bool negative = *q == '-';
    if (*q == '-' || *q == '+') ++q;
    std::uint64_t digits = 0;
    int count = 0, decimals = 0;
    // A very long number may wrap digits, which does no harm: more than 15 digits go to strtod.
    for (; *q >= '0' && *q <= '9'; ++q, ++count) digits = digits * 10 + static_cast<unsigned>(*q - '0');
    const int whole = count;
    if (*q == '.') {
        for (++q; *q >= '0' && *q <= '9'; ++q, ++count, ++decimals)
            digits = digits * 10 + static_cast<unsigned>(*q - '0');
    }
    static const double tens[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    // Up to 15 digits stay below 2^53, so both operands are exact and the division rounds once:
    // "-123.4" is 1234 / 10, negated. A letter right after the digits may be an exponent or a hex
    // prefix, so strtod decides.
    const bool plain = count > 0 && count <= 15 && (whole > 0 || decimals > 0) &&
                       !(*q == 'e' || *q == 'E' || *q == 'x' || *q == 'X' || (*q >= 'a' && *q <= 'z') ||
                         (*q >= 'A' && *q <= 'Z'));
    if (plain) {
        double v = static_cast<double>(digits) / tens[decimals];
        value = negative ? -v : v;
        p = q;
        return true;
    }
    char* end = nullptr;
    value = std::strtod(p, &end);
    if (end == p) return false;
    p = end;
    return true;
}

}  // namespace

std::optional<SpectrumRow> spectrum_row(std::string_view answer) {
    static const std::string_view head = "OK SPECTRUM ";
    if (answer.substr(0, head.size()) != head) return std::nullopt;
    // The copy supplies the terminating zero that read_number and strtod rely on and a string_view
    // does not promise.
    std::string text(answer.substr(head.size()));
    const char* p = text.c_str();
    SpectrumRow row;
    double values[4];
    for (double& v : values)
        if (!read_number(p, v)) return std::nullopt;
    row.row = values[0];
    row.low = values[1];
    row.high = values[2];
    // Checked before the cast and the resize; NaN fails the floor comparison and infinity the
    // upper bound.
    if (values[3] != std::floor(values[3]) || values[3] < 1 || values[3] > 4096) return std::nullopt;
    const int n = static_cast<int>(values[3]);
    // Two bytes of count, two 8-byte doubles, then one byte per value. The doubles are copied in
    // the host's byte order.
    row.payload.resize(18 + n);
    auto n16 = static_cast<std::uint16_t>(n);
    row.payload[0] = static_cast<char>(n16 & 0xff);
    row.payload[1] = static_cast<char>(n16 >> 8);
    std::memcpy(row.payload.data() + 2, &row.low, 8);
    std::memcpy(row.payload.data() + 10, &row.high, 8);
    for (int i = 0; i < n; ++i) {
        double v = 0;
        // A row with fewer values than announced is rejected whole; text after the last one is
        // ignored.
        if (!read_number(p, v)) return std::nullopt;
        row.payload[18 + i] = static_cast<char>(row_byte(v));
    }
    return row;
}

}  // namespace vellix::broker
