/*
 * Packs text into 72-bit data frames and provides the checksums and escaping used with message
 * text. The frame functions turn text into a list of codes, fill takes as many as fit, and
 * finish_frame pads and writes the result. The consumed count tells the caller how much text the
 * frame took, so the rest can go into the next one. pack_data_message tries two encodings and
 * keeps the one that carries more.
 */
#include "js8/codec/data_pack.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "js8/codec/dictionary.hpp"
#include "js8/codec/varicode.hpp"

namespace js8 {

namespace {

// Pads with a 0 bit and 1 bits to 72 and writes the frame.
std::string finish_frame(BitVector bits) {
    // The last 0 bit in the frame marks the end of the data, since only ones follow it: 60 bits of
    // data get a 0 and eleven ones. It needs a free bit, hence the limit of 71 in fill.
    bits.push_back(false);
    while (bits.size() < 72) bits.push_back(true);
    return pack_72bits(bits_to_int(bits, 0, 64), static_cast<std::uint8_t>(bits_to_int(bits, 64, 72)));
}

// Appends codes while they fit in 71 bits; stops at the first that does not.
template <typename Codes>
int fill(BitVector& bits, const Codes& codes) {
    int consumed = 0;
    for (const auto& c : codes) {
        // Stops instead of trying later, shorter codes, because consumed must describe an unbroken
        // run from the start of the text.
        if (bits.size() + c.bits.size() > 71) break;
        bits.insert(bits.end(), c.bits.begin(), c.bits.end());
        consumed += static_cast<int>(c.characters);
    }
    return consumed;
}

}  // namespace

std::string pack_data_frame(const std::string& text, const BitVector& prefix, int& consumed) {
    BitVector bits = prefix;
    consumed = fill(bits, dictionary_compress(text));
    return finish_frame(std::move(bits));
}

// With no prefix bits, all 71 bits are free for codes, against 69 in pack_data_message.
std::string pack_fast_data_message(const std::string& text, int& consumed) { return pack_data_frame(text, {}, consumed); }

std::string pack_data_message(const std::string& text, int& consumed) {
    const auto table = default_huffman_table();
    // One character without an entry rules the Huffman form out, as huffman_encode would step over
    // it and lose it.
    bool possible = true;
    for (unsigned char c : text)
        if (!table.count(std::string(1, static_cast<char>(std::toupper(c))))) possible = false;
    std::string huffman_frame;
    int huffman_consumed = 0;
    if (possible) {
        // The first two bits tell the encodings apart: 10 for Huffman, 11 for the dictionary.
        BitVector bits = {true, false};
        huffman_consumed = fill(bits, huffman_encode(table, text));
        huffman_frame = finish_frame(std::move(bits));
    }
    int dictionary_consumed = 0;
    std::string dictionary_frame = pack_data_frame(text, {true, true}, dictionary_consumed);
    // On a tie the dictionary frame is used.
    if (possible && huffman_consumed > dictionary_consumed) {
        consumed = huffman_consumed;
        return huffman_frame;
    }
    consumed = dictionary_consumed;
    return dictionary_frame;
}

std::vector<HuffmanCode> huffman_encode(const std::map<std::string, std::string>& table, const std::string& text) {
    std::vector<std::pair<std::string, std::string>> keys(table.begin(), table.end());
    // Longest keys come first, so a key of several characters is matched before a shorter key that
    // begins it.
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
        if (a.first.size() != b.first.size()) return a.first.size() > b.first.size();
        return a.first > b.first;
    });
    std::vector<HuffmanCode> out;
    std::size_t i = 0;
    while (i < text.size()) {
        bool found = false;
        for (const auto& [key, code] : keys) {
            // An empty key would match without moving i forward and the loop would never end.
            if (!key.empty() && text.compare(i, key.size(), key) == 0) {
                out.push_back({static_cast<int>(key.size()), bits_from_text(code)});
                i += key.size();
                found = true;
                break;
            }
        }
        // An unmatched character produces no code and is missing from the characters counts.
        if (!found) ++i;
    }
    return out;
}

// Works from the lowest bit up, so the polynomial is bit-reversed. "123456789" gives 0x2189, a
// quick test after a change.
std::uint16_t crc16_kermit(const std::string& text) {
    std::uint16_t crc = 0;
    for (unsigned char c : text) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0x8408) : crc >> 1;
    }
    return crc;
}

// Works from the highest bit down, unlike the common zlib CRC-32, and the two are not
// interchangeable. "123456789" gives 0xFC891918.
std::uint32_t crc32_bzip2(const std::string& text) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : text) {
        crc ^= static_cast<std::uint32_t>(c) << 24;
        for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc ^ 0xFFFFFFFFu;
}

std::string checksum16(const std::string& text) {
    std::string s = unpack_16bits(crc16_kermit(text));
    // Fixes the width at three characters. The validity test compares exactly, so a checksum
    // stripped of its trailing spaces fails.
    s.resize(3, ' ');
    return s;
}

std::string checksum32(const std::string& text) {
    std::string s = unpack_32bits(crc32_bzip2(text));
    s.resize(6, ' ');
    return s;
}

bool checksum16_valid(const std::string& checksum, const std::string& text) { return checksum16(text) == checksum; }
bool checksum32_valid(const std::string& checksum, const std::string& text) { return checksum32(text) == checksum; }

std::string escape_non_ascii(const std::string& text) {
    std::string out;
    // Unsigned, so that bytes from 128 up do not turn negative and pass as ASCII. Each byte is
    // escaped by itself, so a two-byte UTF-8 character gives two escapes.
    for (unsigned char c : text) {
        if (c < 128) {
            out += static_cast<char>(c);
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\U%04x", c);
            out += b;
        }
    }
    return out;
}

std::string dictionary_single_characters() {
    // Built once from the dictionary groups that hold a single entry.
    static const std::string singles = [] {
        std::string s;
        for (const auto& g : dictionary_groups())
            if (g.count == 1) s += static_cast<char>(g.byte);
        return s;
    }();
    return singles;
}

}  // namespace js8
