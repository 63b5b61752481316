/*
 * Converts between the number, bit, character and text forms that JS8 frames are built from. Bits
 * run from the most significant down, and texts are packed as mixed-radix numbers whose digits
 * index the shared alphabets, so an unpacker must divide by the same place values its packer used.
 * The command helpers rest on the shared lookup tables. Bad input usually yields a neutral result
 * or a cleared flag, whereas check_submode throws.
 */
#include "js8/codec/varicode.hpp"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace js8 {

BitVector int_to_bits(std::uint64_t value, int min_width) {
    BitVector bits;
    // Bits are put in front, so the highest ends up first. The width only pads: 5 with width 8
    // gives 00000101, a larger value keeps its extra bits, and 0 with width 0 gives an empty
    // vector.
    for (std::uint64_t v = value; v != 0; v >>= 1) bits.insert(bits.begin(), (v & 1) != 0);
    if (static_cast<int>(bits.size()) < min_width) bits.insert(bits.begin(), min_width - bits.size(), false);
    return bits;
}

std::uint64_t bits_to_int(const BitVector& bits) { return bits_to_int(bits, 0, bits.size()); }

std::uint64_t bits_to_int(const BitVector& bits, std::size_t from, std::size_t to) {
    std::uint64_t v = 0;
    // The range is clipped to the vector, so a short vector gives fewer digits instead of a
    // failure. Past 64 bits the earliest ones are shifted out.
    for (std::size_t i = from; i < to && i < bits.size(); ++i) v = (v << 1) | (bits[i] ? 1 : 0);
    return v;
}

BitVector bits_from_text(const std::string& text) {
    BitVector bits;
    for (char c : text) bits.push_back(c == '1');
    return bits;
}

BitVector bits_from_bytes(const std::uint8_t* bytes, std::size_t length) {
    BitVector bits;
    for (std::size_t i = 0; i < length; ++i) bits.push_back(bytes[i] == 1);
    return bits;
}

std::string bits_to_text(const BitVector& bits) {
    std::string s;
    for (bool b : bits) s += b ? '1' : '0';
    return s;
}

BitVector append_bits(const BitVector& a, const BitVector& b) {
    BitVector r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

BitVector concat_bit_vectors(const std::vector<BitVector>& parts) {
    BitVector r;
    for (const auto& p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
}

BitVector slice_bits(const BitVector& bits, std::size_t from, std::size_t to) {
    if (to > bits.size()) to = bits.size();
    if (from >= to) return {};
    return BitVector(bits.begin() + from, bits.begin() + to);
}

std::string pack_72bits(std::uint64_t value, std::uint8_t remainder) {
    std::string s(12, '0');
    // Ten characters carry the top 60 bits; the eleventh joins the last 4 bits of value with the
    // top 2 of remainder. With value ending in 0101 and remainder 200, its index is (5 << 2) | 3 =
    // 23, and the twelfth is 200 & 63 = 8.
    for (int k = 0; k < 10; ++k) s[k] = frame_alphabet[(value >> (58 - 6 * k)) & 63];
    s[10] = frame_alphabet[((value & 15) << 2) | (remainder >> 6)];
    s[11] = frame_alphabet[remainder & 63];
    return s;
}

std::optional<Frame72> unpack_72bits(const std::string& frame) {
    if (frame.size() < 12) return std::nullopt;
    std::uint64_t idx[12];
    for (int k = 0; k < 12; ++k) {
        const auto p = frame_alphabet.find(frame[k]);
        if (p == std::string::npos || p > 63) return std::nullopt;
        idx[k] = p;
    }
    Frame72 f;
    for (int k = 0; k < 10; ++k) f.value |= idx[k] << (58 - 6 * k);
    f.value |= idx[10] >> 2;
    f.remainder = static_cast<std::uint8_t>(((idx[10] & 3) << 6) | idx[11]);
    return f;
}

int alphabet41_index(const std::string& text) {
    if (text.empty()) return -1;
    const auto p = alphabet41.find(text[0]);
    return p == std::string::npos ? -1 : static_cast<int>(p);
}

std::string alphabet41_char(std::uint8_t value) { return std::string(1, alphabet41[value % 41]); }
std::string alphabet41_char32(std::uint8_t value) { return std::string(1, alphabet41[value % 32]); }

std::uint16_t pack_16bits(const std::string& text) {
    if (text.size() < 3) return 0;
    long sum = 0;
    for (int k = 0; k < 3; ++k) {
        const int i = alphabet41_index(text.substr(k, 1));
        if (i < 0) return 0;
        sum = sum * 41 + i;
    }
    // Three base-41 digits reach 68920, more than 16 bits hold, hence the cap. Digits 1, 2, 3 give
    // 1681 + 82 + 3 = 1766. Three index-0 characters also give 0, so 0 alone does not prove a
    // failure.
    return sum > 65535 ? 0 : static_cast<std::uint16_t>(sum);
}

std::string unpack_16bits(std::uint16_t value) {
    return {alphabet41[value / 1681], alphabet41[(value % 1681) / 41], alphabet41[value % 41]};
}

std::uint32_t pack_32bits(const std::string& text) {
    // A text of up to three characters is used for both halves.
    const std::string low = text.size() <= 3 ? text : text.substr(3, 3);
    return (static_cast<std::uint32_t>(pack_16bits(text.substr(0, 3))) << 16) | pack_16bits(low);
}

std::string unpack_32bits(std::uint32_t value) {
    return unpack_16bits(static_cast<std::uint16_t>(value >> 16)) + unpack_16bits(static_cast<std::uint16_t>(value));
}

std::uint64_t pack_64bits(const std::string& text) {
    const std::string low = text.size() <= 6 ? text : text.substr(6, 6);
    return (static_cast<std::uint64_t>(pack_32bits(text.substr(0, 6))) << 32) | pack_32bits(low);
}

std::string unpack_64bits(std::uint64_t value) {
    return unpack_32bits(static_cast<std::uint32_t>(value >> 32)) + unpack_32bits(static_cast<std::uint32_t>(value));
}

std::string unpack_callsign(std::uint32_t v, bool portable) {
    // Group numbers are looked up first, so they take priority over the arithmetic below.
    for (const auto& [text, number] : group_calls)
        if (number == v) return text;
    std::string s;
    // Below the leading digit the radices are 36, 10, 27, 27, 27, whose product is 7085880. The
    // offset 10 makes the last three places skip the first ten entries of alphanumeric.
    s += alphanumeric[v / 7085880];  // at most 37 for 28 bits
    s += alphanumeric[(v / 196830) % 36];
    s += alphanumeric[(v / 19683) % 10];
    s += alphanumeric[10 + (v / 729) % 27];
    s += alphanumeric[10 + (v / 27) % 27];
    s += alphanumeric[10 + v % 27];
    // Two prefixes are held in a shorter form that fits the six places and are restored here:
    // 3D0XYZ becomes 3DA0XYZ, and QA1BCD becomes 3XA1BCD.
    if (s.rfind("3D0", 0) == 0) s = "3DA0" + s.substr(3);
    if (s.size() >= 2 && s[0] == 'Q' && s[1] >= 'A' && s[1] <= 'Z') s = "3X" + s.substr(1);
    // Trimming comes before the suffix, or padding blanks would end up inside the call.
    if (portable) s = trim_whitespace(s) + "/P";
    return trim_whitespace(s);
}

std::string unpack_alphanumeric50(std::uint64_t v) {
    static constexpr std::uint64_t divisors[11] = {17391168553984ULL, 457662330368ULL, 12043745536ULL,
                                                   6021872768ULL,     158470336ULL,     4170272ULL,
                                                   109744ULL,         54872ULL,         1444ULL,
                                                   38ULL,             1ULL};
    std::string s;
    for (int i = 0; i < 11; ++i) {
        const std::uint64_t q = v / divisors[i];
        // Positions 3 and 7 are two-valued slash marks, the first place has 39 values and the
        // others 38; thus 54872 is 38 cubed and 109744 twice that. Blanks are dropped afterwards
        // wherever they stand.
        if (i == 3 || i == 7) s += (q % 2) ? '/' : ' ';
        else if (i == 0) s += alphanumeric[q % 39];
        else s += alphanumeric[q % 38];
    }
    std::string out;
    for (char c : s)
        if (c != ' ') out += c;
    return out;
}

std::string unpack_alphanumeric22(std::uint32_t v, bool& flag) {
    // The lowest bit is the flag, so each divisor is twice a power of 38, such as 76 = 2 * 38.
    flag = (v & 1) != 0;
    return {alphanumeric[(v / 109744) % 38], alphanumeric[(v / 2888) % 38], alphanumeric[(v / 76) % 38],
            alphanumeric[(v / 2) % 38]};
}

std::string grid_from_degrees(float lon_in, float lat_in) {
    double lon = lon_in, lat = lat_in;
    if (lon < -180) lon += 360;
    else if (lon > 180) lon -= 360;
    // Longitude is positive to the west. c counts steps of 5 minutes and d steps of 2.5, so 240
    // steps make a field letter and 24 a digit: longitude 0 and latitude 0 give 2160 twice, hence
    // JJ00aa.
    const long c = static_cast<long>((180 - lon) * 60 / 5);
    const long d = static_cast<long>((lat + 90) * 60 / 2.5);
    std::string g;
    g += static_cast<char>('A' + c / 240);
    g += static_cast<char>('A' + d / 240);
    g += static_cast<char>('0' + (c % 240) / 24);
    g += static_cast<char>('0' + (d % 240) / 24);
    g += static_cast<char>('a' + (c % 240) % 24);
    g += static_cast<char>('a' + (d % 240) % 24);
    return g;
}

std::pair<float, float> degrees_from_grid(const std::string& grid) {
    std::string g = grid;
    // A four-character locator gets the middle sub-square, and the 0.5 below aims at its centre:
    // JJ00 gives about -1.04 and 0.52.
    if (g.size() < 6) g = g.substr(0, 4) + "mm";
    for (std::size_t i = 0; i < g.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(g[i]);
        g[i] = static_cast<char>(i < 4 ? std::toupper(c) : std::tolower(c));
    }
    const float lon = 180.0f - 20.0f * (g[0] - 'A') - 2.0f * (g[2] - '0') - 5.0f * (g[4] - 'a' + 0.5f) / 60.0f;
    const float lat = -90.0f + 10.0f * (g[1] - 'A') + (g[3] - '0') + 2.5f * (g[5] - 'a' + 0.5f) / 60.0f;
    return {lon, lat};
}

std::uint16_t pack_grid(const std::string& text) {
    const std::string g = trim_whitespace(text);
    if (g.size() < 4) return max_grid;
    const auto [lon, lat] = degrees_from_grid(g.substr(0, 4));
    // The casts drop the fraction that the centre added. JJ00 gives -1 and 90, so (179 / 2) * 180
    // + 90 = 16110, which unpack_grid turns back into JJ00.
    const int ilon = static_cast<int>(lon);
    const int ilat = static_cast<int>(lat + 90);
    return static_cast<std::uint16_t>(((ilon + 180) / 2) * 180 + ilat);
}

std::string unpack_grid(std::uint16_t v) {
    if (v > grid_count) return {};
    const float lon = static_cast<float>((v / 180) * 2 - 178);
    const float lat = static_cast<float>(v % 180) - 90;
    return grid_from_degrees(lon, lat).substr(0, 4);
}

std::string format_snr(int snr) {
    if (snr < -60 || snr > 60) return {};
    char b[8];
    std::snprintf(b, sizeof b, snr >= 0 ? "+%02d" : "%03d", snr);
    return b;
}

namespace {

// The leading decimal integer (white space and a sign allowed before it).
bool leading_int(const std::string& text, long& value) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(begin, &end, 10);
    // strtol never clears errno, so it is zeroed beforehand. Trailing text is accepted: 12abc
    // reads as 12. On failure value stays untouched.
    if (end == begin || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    value = v;
    return true;
}

int command_code(const std::string& command, bool& known) {
    const auto it = directed_commands.find(command);
    known = it != directed_commands.end();
    return known ? it->second : 0;
}

bool command_in(const std::string& command, const std::set<int>& codes) {
    bool known = false;
    const int code = command_code(command, known);
    return known && codes.count(code);
}

}  // namespace

std::uint8_t pack_number(const std::string& text, bool& ok) {
    ok = false;
    if (text.empty()) return 0;
    long v = 0;
    if (leading_int(text, v)) ok = true;
    else v = 0;
    if (v < -30) v = -30;
    if (v > 31) v = 31;
    // Clamping keeps the field within 1 to 62, which leaves 0 for an empty text. Unreadable text
    // packs as 31, the field of zero, with ok false.
    return static_cast<std::uint8_t>(v + 31);
}

std::uint8_t pack_command(std::uint8_t code, std::uint8_t number, bool& packed_number) {
    const std::string text = command_text(code);
    if (!text.empty() && snr_commands.count(directed_commands.at(text))) {
        packed_number = true;
        // Bit 7 marks a field with a number and bit 6 selects HEARTBEAT SNR: number 36 with
        // another SNR command gives 164. Remaining codes are cut to 7 bits, so unpack_command can
        // tell them apart.
        return static_cast<std::uint8_t>(128 + 64 * (text == " HEARTBEAT SNR" ? 1 : 0) + (number & 63));
    }
    packed_number = false;
    return code & 127;
}

std::uint8_t unpack_command(std::uint8_t field, std::uint8_t& number) {
    if ((field & 128) == 0) {
        number = 0;
        return field;
    }
    number = field & 63;
    return (field & 64) ? 29 : 25;
}

bool is_snr_command(const std::string& command) { return command_in(command, snr_commands); }
bool is_command_allowed(const std::string& command) { return command_in(command, allowed_commands); }
bool is_command_autoreply(const std::string& command) { return command_in(command, autoreply_commands); }
bool is_command_buffered(const std::string& command) {
    bool known = false;
    const int code = command_code(command, known);
    if (!known) return false;
    // A known command containing a blank counts as buffered whatever its code.
    return command.find(' ') != std::string::npos || buffered_commands.count(code);
}
int command_checksum_size(const std::string& command) {
    bool known = false;
    const int code = command_code(command, known);
    if (!known) return 0;
    const auto it = checksummed_commands.find(code);
    return it == checksummed_commands.end() ? 0 : it->second;
}

std::string cq_text(unsigned code) {
    const auto it = cq_texts.find(static_cast<int>(code));
    return code > 7 || it == cq_texts.end() ? std::string() : it->second;
}
std::string heartbeat_text(unsigned code) {
    const auto it = heartbeat_texts.find(static_cast<int>(code));
    return code > 7 || it == heartbeat_texts.end() ? std::string() : it->second;
}
bool starts_with_cq(const std::string& text) {
    for (const auto& [code, cq] : cq_texts)
        if (text.rfind(cq, 0) == 0) return true;
    return false;
}
bool starts_with_heartbeat(const std::string& text) { return text.rfind("HB", 0) == 0; }

bool is_group_allowed(const std::string& group) {
    static const std::set<std::string> excluded_groups = {"@JS8NET", "@APRSIS"};
    return !excluded_groups.count(group);
}

std::string format_power(int dbm) {
    int mw = 1000000;
    // The map runs in rising dBm, so the first entry not below dbm rounds the power up; beyond the
    // last entry the preset gives 1000W.
    for (const auto& [d, m] : dbm_to_mw)
        if (d >= dbm) {
            mw = m;
            break;
        }
    char b[32];
    if (mw < 1000) std::snprintf(b, sizeof b, "%dmW", mw);
    else std::snprintf(b, sizeof b, "%dW", mw / 1000);
    return b;
}

std::uint8_t power_mw_to_dbm(const std::string& text, bool& ok) {
    long v = 0;
    ok = !text.empty() && leading_int(text, v);
    if (!ok) v = 0;
    int best_mw = -1, best_dbm = 0;
    // Finds the smallest table power not below v; on a tie the lower dBm stays. A power above the
    // whole table gives 0 with ok still true.
    for (const auto& [d, m] : dbm_to_mw)
        if (m >= v && (best_mw < 0 || m < best_mw)) {
            best_mw = m;
            best_dbm = d;
        }
    return static_cast<std::uint8_t>(best_mw < 0 ? 0 : best_dbm);
}

std::string trim_whitespace(const std::string& text) {
    const char* set = " \t\n\r";
    const auto a = text.find_first_not_of(set);
    if (a == std::string::npos) return {};
    // This set leaves out vertical tab and form feed, which trim_left and trim_right do remove.
    return text.substr(a, text.find_last_not_of(set) - a + 1);
}
std::string trim_left(const std::string& text) {
    const auto a = text.find_first_not_of(" \t\n\v\f\r");
    return a == std::string::npos ? std::string() : text.substr(a);
}
std::string trim_right(const std::string& text) {
    const auto b = text.find_last_not_of(" \t\n\v\f\r");
    return b == std::string::npos ? std::string() : text.substr(0, b + 1);
}

unsigned check_submode(unsigned code) {
    if (code == 0 || code == 1 || code == 2 || code == 4 || code == 8) return code;
    char b[64];
    // The cast makes a code beyond the int range print as a negative number.
    std::snprintf(b, sizeof b, "Unexpected JS8 submode %d", static_cast<int>(code));
    throw std::invalid_argument(b);
}

}  // namespace js8
