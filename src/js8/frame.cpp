/*
 * Turns frame text and type into tones and a checked message back into text. Sending runs
 * pack_frame, then encode_codeword, then the tone mapping; receiving needs only
 * frame_to_characters, after the LDPC decoder has restored the message. Both directions use the
 * same bit order, high bit first.
 */
#include "js8/frame.hpp"

#include <stdexcept>

namespace GFSK8 {

const Costas kCostasSet1 = {4, 2, 5, 6, 1, 3, 0, 4, 2, 5, 6, 1, 3, 0, 4, 2, 5, 6, 1, 3, 0};
const Costas kCostasSet2 = {0, 6, 2, 3, 5, 4, 1, 1, 5, 0, 2, 3, 6, 4, 2, 5, 0, 6, 4, 1, 3};

namespace {

// 255 marks bytes outside the alphabet; real values end at 63, so the two cannot clash.
std::array<std::uint8_t, 256> build_lookup() {
    std::array<std::uint8_t, 256> t;
    t.fill(255);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
}

const std::array<std::uint8_t, 256> kLookup = build_lookup();

}  // namespace

int character_value(char c) { return kLookup[static_cast<unsigned char>(c)]; }

std::string frame_to_characters(const std::uint8_t* message87) {
    if (!crc12_check(message87)) return {};
    std::string text;
    for (int j = 0; j < 12; ++j) {
        int v = 0;
        for (int b = 0; b < 6; ++b) v = (v << 1) | (message87[6 * j + b] & 1);
        text.push_back(kAlphabet[v]);
    }
    return text;
}

Message pack_frame(int type, std::string_view frame) {
    Message m{};
    for (int j = 0; j < 12; ++j) {
        // A frame shorter than twelve characters fails like an invalid one, and characters past
        // the twelfth are ignored. 'A' has value 10 and is stored as 001010.
        const int v = j < static_cast<int>(frame.size()) ? character_value(frame[j]) : 255;
        if (v == 255) throw std::invalid_argument("Invalid character in message");
        for (int b = 0; b < 6; ++b) m[6 * j + b] = static_cast<std::uint8_t>((v >> (5 - b)) & 1);
    }
    for (int b = 0; b < 3; ++b) m[72 + b] = static_cast<std::uint8_t>((type >> (2 - b)) & 1);
    const std::uint16_t crc = crc12_compute(m.data());
    for (int b = 0; b < 12; ++b) m[75 + b] = static_cast<std::uint8_t>((crc >> (11 - b)) & 1);
    return m;
}

Codeword encode_codeword(const Message& message) {
    Codeword c{};
    const auto& g = generator();
    for (int r = 0; r < kMessageBits; ++r) {
        std::uint8_t p = 0;
        // Each parity bit is the GF(2) product of a generator row and the message.
        for (int m = 0; m < kMessageBits; ++m) p ^= g[r][m] & message[m];
        c[r] = p;
    }
    for (int m = 0; m < kMessageBits; ++m) c[kMessageBits + m] = message[m];
    return c;
}

void encode_frame_tones(int type, const Costas& set, std::string_view frame, Tones& tones) {
    const Codeword c = encode_codeword(pack_frame(type & 7, frame));
    for (int i = 0; i < 7; ++i) {
        tones[i] = set[i];
        tones[36 + i] = set[7 + i];
        tones[72 + i] = set[14 + i];
    }
    // Three bits make a tone, so 1, 0, 1 is tone 5. The first 29 data symbols carry the parity
    // bits and the last 29 the message.
    for (int k = 0; k < 29; ++k) {
        tones[7 + k] = 4 * c[3 * k] + 2 * c[3 * k + 1] + c[3 * k + 2];
        tones[43 + k] = 4 * c[87 + 3 * k] + 2 * c[87 + 3 * k + 1] + c[87 + 3 * k + 2];
    }
}

}  // namespace GFSK8
