/*
 * Turns 12-character frame texts back into message parts. The text is screened and split into a
 * 64-bit value and an 8-bit remainder, from which fields are cut by bit position, highest bit
 * first. Heartbeat and compound messages share one reader and then interpret its 16-bit extra
 * field differently, while the data readers treat the 72 bits as a payload ended by the last 0
 * bit. Out-values are written only once a frame is accepted.
 */
#include "js8/codec/unpack.hpp"

#include <optional>

#include "js8/codec/dictionary.hpp"
#include "js8/codec/varicode.hpp"

namespace js8 {

namespace {

std::optional<Frame72> readable(const std::string& frame) {
    if (frame.size() < 12 || frame.find(' ') != std::string::npos) return std::nullopt;
    return unpack_72bits(frame);
}

// The 72 frame bits in order.
std::optional<BitVector> frame_bits(const std::string& frame) {
    const auto f = readable(frame);
    if (!f) return std::nullopt;
    // The fixed widths matter: without the padding, leading zeros would vanish and later bits
    // would shift forward.
    return append_bits(int_to_bits(f->value, 64), int_to_bits(f->remainder, 8));
}

// Position of the last 0 bit, or the size when there is none.
std::size_t last_zero(const BitVector& bits) {
    for (std::size_t i = bits.size(); i-- > 0;)
        if (!bits[i]) return i;
    return bits.size();
}

}  // namespace

std::vector<std::string> unpack_compound_frame(const std::string& frame, std::uint8_t* type, std::uint16_t* extra,
                                               std::uint8_t* code) {
    const auto f = readable(frame);
    if (!f) return {};
    const BitVector bits = int_to_bits(f->value, 64);
    const auto t = static_cast<std::uint8_t>(bits_to_int(bits, 0, 3));
    if (t == 3 || t == 4) return {};
    const std::string call = unpack_alphanumeric50(bits_to_int(bits, 3, 53));
    // The 16-bit extra straddles both words: 11 bits end the value, the remainder's top 5 complete
    // it, and its low 3 are the code.
    const auto high = static_cast<std::uint16_t>(bits_to_int(bits, 53, 64));
    if (type) *type = t;
    if (extra) *extra = static_cast<std::uint16_t>((high << 5) | (f->remainder >> 3));
    if (code) *code = f->remainder & 7;
    return {call, ""};
}

std::vector<std::string> unpack_heartbeat_message(const std::string& frame, std::uint8_t* type, bool* cq,
                                                  std::uint8_t* code) {
    std::uint8_t t = 255, c = 0;
    std::uint16_t extra = 0;
    auto parts = unpack_compound_frame(frame, &t, &extra, &c);
    if (parts.empty() || t != 0) return {};
    // The low 15 bits are the grid and bit 15 the CQ flag; a number above grid_count gives an
    // empty third part, not a refusal.
    parts.push_back(unpack_grid(extra & 32767));
    if (type) *type = 0;
    if (cq) *cq = (extra >> 15) != 0;
    if (code) *code = c;
    return parts;
}

std::vector<std::string> unpack_compound_message(const std::string& frame, std::uint8_t* type, std::uint8_t* code) {
    std::uint8_t t = 255, c = 0;
    std::uint16_t extra = 0;
    auto parts = unpack_compound_frame(frame, &t, &extra, &c);
    if (parts.empty() || (t != 1 && t != 2)) return {};
    // The range tells a grid from a command. Extra 32574 gives field 32574 - 32410 = 164, which is
    // command 25 with number 36; an SNR command shows 36 - 31 as +05. Values 32401 to 32409 and
    // 32767 add no part.
    if (extra <= grid_count) {
        parts.push_back(std::string(" ").append(unpack_grid(extra)));
    } else if (extra >= user_grid_base && extra <= 32766) {
        const auto field = static_cast<std::uint8_t>((extra - user_grid_base) % 256);
        std::uint8_t number = 0;
        const std::uint8_t command = unpack_command(field, number);
        const std::string text = command_text(command);
        parts.push_back(text);
        if (is_snr_command(text)) parts.push_back(format_snr(static_cast<int>(number) - 31));
    }
    if (type) *type = t;
    if (code) *code = c;
    return parts;
}

std::vector<std::string> unpack_directed_message(const std::string& frame, std::uint8_t* type) {
    const auto f = readable(frame);
    if (!f) return {};
    const BitVector bits = int_to_bits(f->value, 64);
    if (bits_to_int(bits, 0, 3) != 3) return {};
    const auto from = static_cast<std::uint32_t>(bits_to_int(bits, 3, 31));
    const auto to = static_cast<std::uint32_t>(bits_to_int(bits, 31, 59));
    const auto command = static_cast<int>(bits_to_int(bits, 59, 64));
    // The number is offset by 31, and 0 means there is none: 31 stands for 0, 26 for -5. The two
    // bits above it are the /P marks.
    const int number = f->remainder & 63;
    const std::string command_name = command_text(command);
    std::vector<std::string> parts = {unpack_callsign(from, (f->remainder & 128) != 0),
                                      unpack_callsign(to, (f->remainder & 64) != 0), command_name};
    if (number != 0) {
        parts.push_back(is_snr_command(command_name) ? format_snr(number - 31) : std::to_string(number - 31));
    }
    if (type) *type = 3;
    return parts;
}

std::string unpack_data_message(const std::string& frame) {
    const auto bits = frame_bits(frame);
    if (!bits || !(*bits)[0]) return {};
    const BitVector rest = slice_bits(*bits, 1, 72);
    const std::size_t z = last_zero(rest);
    // The ones after the last 0 are filler. If rest is 10110 followed by ones, z is 4 and codes is
    // 011. With z below 2 or no 0 at all, everything after the selector bit is taken.
    const BitVector codes = (z >= 2 && z < rest.size()) ? slice_bits(rest, 1, z) : slice_bits(rest, 1, 71);
    if (rest[0]) return dictionary_decompress(codes);
    return huffman_decode(default_huffman_table(), codes);
}

std::string unpack_fast_data_message(const std::string& frame) {
    const auto bits = frame_bits(frame);
    if (!bits) return {};
    const std::size_t z = last_zero(*bits);
    return dictionary_decompress(z == bits->size() ? *bits : slice_bits(*bits, 0, z));
}

std::string huffman_decode(const std::map<std::string, std::string>& table, const BitVector& bits) {
    std::string s = bits_to_text(bits);
    std::string out;
    while (!s.empty()) {
        bool matched = false;
        for (const auto& [key, code] : table) {
            // An empty code would match without shortening the text and loop forever. The scan
            // goes on after a match, which relies on no code being a prefix of another.
            if (code.empty() || s.compare(0, code.size(), code) != 0) continue;
            if (key == std::string(1, '\x04')) return out + " ";
            out += key;
            s.erase(0, code.size());
            matched = true;
        }
        if (!matched) break;
    }
    return out;
}

}  // namespace js8
