/*
 * Splits an outgoing text into frames. build_message_frames tries the heartbeat, compound and
 * directed packers on the front of the text; each reports how many characters it took, and that
 * count, not the frame, decides which one is used. Once a directed or data frame has gone out, the
 * rest of the text is sent as data. The header packers match a pattern, turn the pieces into
 * numbers and lay them out as 64 bits plus an 8-bit remainder for pack_72bits.
 */
#include "js8/codec/message_pack.hpp"

#include <cctype>
#include <regex>

#include "js8/codec/callsign.hpp"
#include "js8/codec/data_pack.hpp"
#include "js8/codec/tables.hpp"
#include "js8/codec/varicode.hpp"

namespace js8 {

// The layout is 3 type bits, 50 callsign bits and the upper 11 bits of extra, then a remainder
// with the lower 5 bits of extra above a 3-bit code. Extra 0x8025 with code 2 splits into 1025 and
// 5 * 8 + 2 = 42. The code must stay within 0 to 7, or it would add into the bits of extra. An
// empty result means a refused type or a callsign that packed to 0.
std::string pack_compound_frame(const std::string& callsign, std::uint8_t type, std::uint16_t extra, std::uint8_t code) {
    if (type == 3 || type == 4) return {};
    const std::uint64_t call = pack_alphanumeric50(callsign);
    if (call == 0) return {};
    BitVector bits = int_to_bits(type, 3);
    bits = append_bits(bits, int_to_bits(call, 50));
    bits = append_bits(bits, int_to_bits(extra >> 5, 11));
    const auto remainder = static_cast<std::uint8_t>((extra * 8 + code) & 0xFF);
    return pack_72bits(bits_to_int(bits), remainder);
}

// consumed stays 0 unless a frame was made, so a failed attempt leaves the text for the next
// packer. On success it also covers leading blanks and an "@ALLCALL" or "@HB" in front.
std::string pack_heartbeat_message(const std::string& text, const std::string& my_call, int& consumed) {
    consumed = 0;
    std::smatch m;
    if (!std::regex_search(text, m, heartbeat_message_re)) return {};
    if (my_call.empty()) return {};
    const std::string word = m.str(1), grid = m.str(2);
    // Built on first call, because grid_pattern lives in another translation unit and a
    // namespace-level regex here could be initialised before it.
    static const std::regex grid_re(grid_pattern, std::regex::ECMAScript);
    std::uint16_t extra = (grid.size() == 4 && std::regex_search(grid, grid_re)) ? pack_grid(grid) : max_grid;
    std::uint8_t code = 0;
    for (const auto& [c, t] : heartbeat_texts)
        if (t == word) {
            code = static_cast<std::uint8_t>(c);
            break;
        }
    // The top bit of extra tells a CQ from a heartbeat, and the code then counts in cq_texts: "CQ
    // DX" gives 1. A word not found in its table keeps code 0.
    if (word.rfind("CQ", 0) == 0) {
        extra |= 0x8000;
        code = 0;
        for (const auto& [c, t] : cq_texts)
            if (t == word) {
                code = static_cast<std::uint8_t>(c);
                break;
            }
    }
    const std::string frame = pack_compound_frame(my_call, 0, extra, code);
    if (!frame.empty()) consumed = static_cast<int>(m.length(0));
    return frame;
}

// Needs a backtick before the callsign. consumed is set as soon as the pattern matches, before
// packing, so it can be positive while the returned frame is empty.
std::string pack_compound_message(const std::string& text, int* consumed) {
    if (consumed) *consumed = 0;
    std::smatch m;
    if (!std::regex_search(text, m, compound_message_re)) return {};
    const std::string call = m.str(1), extra_part = m.str(2);
    // The extra part again, in the pattern's order, with its three pieces as groups.
    static const std::regex parts("^(\\s?[A-R]{2}[0-9]{2})?(\\s?" + command_alternation +
                                      ")?(\\s?[-+]?(?:3[01]|[0-2]?[0-9]))?",
                                  std::regex::ECMAScript);
    std::string grid, command, number;
    std::smatch p;
    if (std::regex_search(extra_part, p, parts)) {
        static const std::regex grid_re("^\\s?([A-R]{2}[0-9]{2})", std::regex::ECMAScript);
        std::smatch g;
        const std::string grid_part = p.str(1);
        if (std::regex_search(grid_part, g, grid_re)) grid = g.str(1);
        command = p.str(2);
        number = trim_whitespace(p.str(3));
    }
    if (call.empty()) return {};
    if (consumed) *consumed = static_cast<int>(m.length(0));
    std::uint8_t type = 1;
    std::uint16_t extra = 0;
    // A known command makes a type 2 frame, whose extra holds command and number above
    // user_grid_base; a grid in the same text is then not sent. Otherwise type 1 carries the grid,
    // or max_grid when there is none.
    if (!command.empty() && directed_commands.count(command) && is_command_allowed(command)) {
        type = 2;
        bool ok = false, packed = false;
        const std::uint8_t n = pack_number(number, ok);
        extra = static_cast<std::uint16_t>(
            user_grid_base + pack_command(static_cast<std::uint8_t>(directed_commands.at(command)), n, packed));
    } else {
        extra = grid.empty() ? max_grid : pack_grid(grid);
    }
    return pack_compound_frame(call, type, extra, 0);
}

// Fills out step by step, so out->to can be set even when packing fails later; consumed is written
// only on success. The bits are type 3, two 28-bit callsigns and a 5-bit command. In the
// remainder, 128 and 64 mark a portable sender and addressee, and the low 6 bits hold the number.
std::string pack_directed_message(const std::string& text, const std::string& my_call, DirectedOut* out,
                                  int& consumed) {
    consumed = 0;
    std::smatch m;
    if (!std::regex_search(text, m, directed_message_re)) return {};
    std::string to = m.str(1);
    const std::string command = m.str(2), number = m.str(3);
    const std::string from = is_compound_callsign(my_call) ? "<....>" : my_call;
    if (command.empty()) return {};
    bool to_compound = false;
    if (to == my_call || !is_valid_callsign(to, &to_compound)) return {};
    if (out) {
        out->to = to;
        out->to_is_compound = to_compound;
    }
    // A compound callsign is replaced by the placeholder from group_calls; build_message_frames
    // sends the real one in a compound frame instead.
    if (to_compound) to = "<....>";
    const std::string trimmed = trim_whitespace(command);
    if (!is_command_allowed(command) && !is_command_allowed(trimmed)) return {};
    bool number_ok = false;
    const std::uint8_t number_field = pack_number(trim_whitespace(number), number_ok);
    // The number is kept untrimmed, so its leading blank still separates it when the compound text
    // is put together from these pieces.
    if (number_ok && out) out->number = number;
    bool from_portable = false, to_portable = false;
    const std::uint32_t from_number = pack_callsign(from, from_portable);
    const std::uint32_t to_number = pack_callsign(to, to_portable);
    if (from_number == 0 || to_number == 0) return {};
    // Both spellings are needed: " ?" is found only as the trimmed "?", while " SNR?" is found
    // only with its blank.
    std::string found = directed_commands.count(trimmed) ? trimmed : (directed_commands.count(command) ? command : "");
    const int code = found.empty() ? 0 : directed_commands.at(found);
    if (out) out->command = found;
    BitVector bits = int_to_bits(3, 3);
    bits = append_bits(bits, int_to_bits(from_number, 28));
    bits = append_bits(bits, int_to_bits(to_number, 28));
    bits = append_bits(bits, int_to_bits(static_cast<std::uint64_t>(code) & 31, 5));
    const auto remainder =
        static_cast<std::uint8_t>((from_portable ? 128 : 0) | (to_portable ? 64 : 0) | (number_field & 63));
    consumed = static_cast<int>(m.length(0));
    return pack_72bits(bits_to_int(bits), remainder);
}

namespace {

bool begins_with(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }

// A count at or past the end leaves an empty text, which ends the loop in build_message_frames.
std::string drop(const std::string& text, int k) {
    return static_cast<std::size_t>(k) >= text.size() ? std::string() : text.substr(static_cast<std::size_t>(k));
}

}  // namespace

std::vector<MessageFrame> build_message_frames(const std::string& my_call, const std::string& my_grid,
                                               const std::string& selected_call, const std::string& input,
                                               bool force_identify, bool force_data, bool headerless_data,
                                               DirectedParts* directed_parts) {
    std::string text = input;
    if (force_data) force_identify = false;
    // The own callsign is stripped first, so that the addressee stands at the front where the
    // directed pattern looks for it.
    if (!my_call.empty() && (begins_with(text, my_call + ":") || begins_with(text, my_call + " ")))
        text = trim_left(text.substr(my_call.size() + 1));
    // The selected callsign is put in front only if the text names no addressee itself: not for a
    // CQ, heartbeat or "@ALLCALL", a leading callsign of four or more characters, a backtick text
    // or forced data.
    if (!selected_call.empty() && !begins_with(text, selected_call) && !force_data && !begins_with(text, "`")) {
        const bool base_call = begins_with(text, "@ALLCALL") || starts_with_cq(text) || starts_with_heartbeat(text);
        const auto calls = find_callsigns(text);
        const bool standard_call = !calls.empty() && begins_with(text, calls.front()) && calls.front().size() >= 4;
        if (!base_call && !standard_call) text = selected_call + (begins_with(text, " ") ? "" : " ") + text;
    }

    std::vector<MessageFrame> frames;
    bool directed_sent = false, data_sent = force_data;
    const bool compound_me = is_compound_callsign(my_call);
    while (!text.empty()) {
        int l = 0, o = 0, n = 0;
        const std::string heartbeat = pack_heartbeat_message(text, my_call, l);
        const std::string compound = pack_compound_message(text, &o);
        DirectedOut directed_out;
        const std::string directed = pack_directed_message(text, my_call, &directed_out, n);
        // Applies to the first frame only, when no header matched. It has to come before the data
        // packing below, so that m counts characters of the extended text.
        if (frames.empty() && selected_call.empty() && directed_out.to.empty() && l == 0 && o == 0 &&
            force_identify && !my_call.empty() && text.find(my_call) == std::string::npos)
            text = my_call + ": " + text;
        int m = 0;
        const std::string data = headerless_data ? pack_data_frame(text, {}, m) : pack_data_message(text, m);

        bool data_step = directed_sent || data_sent;
        // Heartbeat and compound frames leave both flags unset, so another header may follow them;
        // a directed frame does not.
        if (!data_step) {
            if (l > 0) {
                frames.push_back({heartbeat, 0});
                text = drop(text, l);
                directed_sent = false;
                continue;
            }
            if (o > 0) {
                // A consumed match whose frame came out empty still moves the text on.
                if (!compound.empty()) frames.push_back({compound, 0});
                text = drop(text, o);
                directed_sent = false;
                continue;
            }
            if (n > 0) {
                // Two compound frames stand in for the directed one: the first names the sender
                // with its grid, the second the addressee with command and number.
                if (directed_out.to_is_compound || compound_me) {
                    const std::string mine = pack_compound_message("`" + my_call + " " + my_grid);
                    if (!mine.empty()) frames.push_back({mine, 0});
                    const std::string theirs =
                        pack_compound_message("`" + directed_out.to + directed_out.command + directed_out.number);
                    if (!theirs.empty()) frames.push_back({theirs, 0});
                } else {
                    frames.push_back({directed, 0});
                }
                text = drop(text, n);
                // The checksum covers the remaining text after trimming and is appended to it, so
                // it goes out in the data frames that follow. A size other than 16 or 32 adds
                // nothing.
                if (is_command_buffered(directed_out.command) && !text.empty()) {
                    text = trim_left(text);
                    std::string upper_to = directed_out.to;
                    for (auto& c : upper_to) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                    if (upper_to != "@APRSIS") {
                        const int size = command_checksum_size(directed_out.command);
                        if (size == 32) text += " " + checksum32(text);
                        else if (size == 16) text += " " + checksum16(text);
                    }
                }
                if (directed_parts) *directed_parts = {directed_out.to, directed_out.command, directed_out.number};
                directed_sent = true;
                continue;
            }
            data_step = true;
        }
        if (m <= 0) break;  // nothing can take the next characters: stop with what was made
        frames.push_back({data, headerless_data ? 4 : 0});
        text = drop(text, m);
        data_sent = true;
    }
    // Set only now, as the last frame is not known earlier. A lone frame gets both bits, 3, or 7
    // when header-less; three header-less frames get 5, 4 and 6.
    if (!frames.empty()) {
        frames.front().type_bits |= 1;
        frames.back().type_bits |= 2;
    }
    return frames;
}

}  // namespace js8
