/*
 * Packs call signs into integers, tests whether a word has the form of a call, and scans free text
 * for calls, grids and escaped characters. The patterns and the group call table come from
 * tables.hpp, and each regex is compiled once, on first use. find_callsigns filters its matches
 * through is_valid_callsign, which relies on is_plausible_callsign for compound forms. The packers
 * do not call these checks, and only pack_callsign converts to upper case.
 */
#include "js8/codec/callsign.hpp"

#include <cctype>
#include <regex>

#include "js8/codec/tables.hpp"
#include "js8/codec/varicode.hpp"

namespace js8 {

namespace {

const std::regex& base_whole() {
    // The inner group makes both anchors apply to the whole pattern; without it, alternatives in
    // the pattern could match only a part of the text.
    static const std::regex re("^(?:" + base_callsign_pattern + ")$", std::regex::ECMAScript);
    return re;
}
const std::regex& compound_whole() {
    static const std::regex re("^(?:" + compound_callsign_pattern + ")$", std::regex::ECMAScript);
    return re;
}
const std::regex& compound_any() {
    static const std::regex re(compound_callsign_pattern, std::regex::ECMAScript);
    return re;
}
const std::regex& grid_any() {
    static const std::regex re(grid_pattern, std::regex::ECMAScript);
    return re;
}
const std::regex& digit_by_letter() {
    static const std::regex re("[0-9][A-Z]|[A-Z][0-9]", std::regex::ECMAScript);
    return re;
}

// A character not in the table gives 0, the same as the table's first character, so callers have
// to filter their input beforehand.
int index_of(char c) {
    const auto p = alphanumeric.find(c);
    return p == std::string::npos ? 0 : static_cast<int>(p);
}

// Drops lower-case letters too, so text has to be in upper case before it gets here.
std::string keep_only(const std::string& text, const std::string& allowed_extra) {
    std::string out;
    for (char c : text)
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || allowed_extra.find(c) != std::string::npos) out += c;
    return out;
}

}  // namespace

// Returns 0 when the text cannot be packed. portable is only ever set to true, so the caller must
// start it at false.
std::uint32_t pack_callsign(const std::string& input, bool& portable) {
    std::string text = input;
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    text = trim_whitespace(text);
    const auto group = group_calls.find(text);
    // Group calls have fixed codes and return before the "/P" test, leaving portable untouched.
    if (group != group_calls.end()) return group->second;
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "/P") == 0) {
        text.resize(text.size() - 2);
        portable = true;
    }
    // Shortens two prefixes that do not fit the six-character layout: "3DA0AB" becomes "3D0AB",
    // and "3XA1B" becomes "QA1B".
    if (text.rfind("3DA0", 0) == 0) text = "3D0" + text.substr(4);
    if (text.rfind("3X", 0) == 0 && text.size() > 2 && text[2] >= 'A' && text[2] <= 'Z') text = "Q" + text.substr(2);
    const std::size_t n = text.size();
    if (n < 2 || n > 6) return 0;
    // The layout needs a digit in its third place, so shorter calls are tried with different
    // padding: " K1ABC" has the digit there, "K1ABC " does not.
    std::vector<std::string> candidates = {text};
    if (n == 2) candidates.push_back(" " + text + "   ");
    if (n == 3) candidates.insert(candidates.end(), {" " + text + "  ", text + "   "});
    if (n == 4) candidates.insert(candidates.end(), {" " + text + " ", text + "  "});
    if (n == 5) candidates.insert(candidates.end(), {" " + text, text + " "});
    static const std::regex fields(callsign_fields_pattern, std::regex::ECMAScript);
    std::string six;
    for (const auto& c : candidates) {
        std::smatch m;
        // There is no break, so if several paddings match, the last one wins.
        if (std::regex_search(c, m, fields)) six = m.str(0);
    }
    if (six.size() < 6) return 0;
    const std::uint32_t c0 = index_of(six[0]), c1 = index_of(six[1]), c2 = index_of(six[2]);
    // The last three places have radix 27 and hold a letter or a space, so the ten digits at the
    // head of the table are subtracted.
    const std::uint32_t c3 = index_of(six[3]) - 10, c4 = index_of(six[4]) - 10, c5 = index_of(six[5]) - 10;
    return ((((c0 * 36 + c1) * 10 + c2) * 27 + c3) * 27 + c4) * 27 + c5;
}

// Lays the text out as three groups of three characters with a separator before the second and
// third. "KN4CRD/P" becomes "KN4 CRD/P" and is padded to 11. Characters past the eleventh are
// ignored.
std::uint64_t pack_alphanumeric50(const std::string& input) {
    std::string text = keep_only(input, " /@");
    if (text.size() < 4) {
        text.resize(11, ' ');
    } else {
        if (text[3] != '/') text.insert(text.begin() + 3, ' ');
        if (text.size() < 8) {
            text.resize(11, ' ');
        } else {
            if (text[7] != '/') text.insert(text.begin() + 7, ' ');
            if (text.size() <= 10) text.resize(11, ' ');
        }
    }
    // Place values of a mixed-radix number: a character place counts 38, while separator places 3
    // and 7 count 2, which is why 109744 is only twice 54872.
    static constexpr std::uint64_t weights[11] = {17391168553984ULL, 457662330368ULL, 12043745536ULL,
                                                  6021872768ULL,     158470336ULL,     4170272ULL,
                                                  109744ULL,         54872ULL,         1444ULL,
                                                  38ULL,             1ULL};
    std::uint64_t v = 0;
    for (int i = 0; i < 11; ++i) {
        // A separator is 1 for a slash and 0 for a space.
        const std::uint64_t digit = (i == 3 || i == 7) ? (text[i] == '/' ? 1 : 0) : index_of(text[i]);
        v += digit * weights[i];
    }
    return v;
}

std::uint32_t pack_alphanumeric22(const std::string& input, bool flag) {
    std::string text = keep_only(input, "/ ");
    if (text.size() < 4) text.resize(4, ' ');
    std::uint32_t v = 0;
    // Uses the first four characters only. 38^4 values times 2 for the flag is 4,170,272, which
    // fits in 22 bits.
    for (int i = 0; i < 4; ++i) v = v * 38 + index_of(text[i]);
    return v * 2 + (flag ? 1 : 0);
}

bool is_plausible_callsign(const std::string& text) {
    if (text.empty()) return false;
    std::size_t non_slash = 0;
    for (char c : text)
        if (c != '/') ++non_slash;
    if (non_slash > 9) return false;
    const auto slash = text.find('/');
    // With a slash, only the part before the first one is tested, and only against the group
    // calls; the form itself is left to the caller's pattern.
    if (slash != std::string::npos) return !group_calls.count(text.substr(0, slash));
    if (text[0] == '@') return true;
    // A digit next to a letter is what tells a call from an ordinary word.
    if (text.size() > 2) return std::regex_search(text, digit_by_letter());
    return false;
}

bool is_valid_callsign(const std::string& text, bool* is_compound) {
    if (is_compound) *is_compound = false;
    if (group_calls.count(text)) return true;
    // A text of the base form is decided here, so a failure does not fall through to the compound
    // pattern.
    if (std::regex_match(text, base_whole())) return text.size() > 2 && std::regex_search(text, digit_by_letter());
    if (std::regex_match(text, compound_whole())) {
        const bool plausible = is_plausible_callsign(text);
        if (is_compound) *is_compound = plausible;
        return plausible;
    }
    return false;
}

bool is_compound_callsign(const std::string& text) {
    const auto group = group_calls.find(text);
    // Group names without a leading "@" are never compound; those with one go on to the patterns
    // below.
    if (group != group_calls.end() && text[0] != '@') return false;
    if (std::regex_match(text, base_whole())) return false;
    if (std::regex_match(text, compound_whole())) return is_plausible_callsign(text);
    return false;
}

std::vector<std::string> find_callsigns(const std::string& text) {
    std::vector<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), compound_any()), end; it != end; ++it) {
        const std::string match = trim_whitespace(it->str(0));
        if (match.empty()) continue;
        // A grid locator also has a letter beside a digit and could pass as a call, so a match
        // containing one is left out.
        if (is_valid_callsign(match) && !std::regex_search(match, grid_any())) out.push_back(match);
    }
    return out;
}

std::vector<std::string> find_grids(const std::string& text) {
    std::vector<std::string> out;
    // "RR73" has the shape of a grid but is a common sign-off.
    for (std::sregex_iterator it(text.begin(), text.end(), grid_any()), end; it != end; ++it)
        if (it->str(0) != "RR73") out.push_back(it->str(0));
    return out;
}

// Reverses escape_non_ascii and also accepts "U+00E9": four hex digits become one byte, here 0xE9.
// Values above 255 do not fit a byte and are removed with their escape.
std::string unescape_non_ascii(const std::string& text) {
    static const std::regex escape(R"(((?:[uU][+]|\\[uU])[0-9a-fA-F]{4}))", std::regex::ECMAScript);
    std::string out;
    auto last = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), escape), end; it != end; ++it) {
        out.append(last, (*it)[0].first);
        const std::string m = it->str(0);
        const unsigned long v = std::stoul(m.substr(m.size() - 4), nullptr, 16);
        if (v <= 255) out += static_cast<char>(v);
        last = (*it)[0].second;
    }
    out.append(last, text.cend());
    return out;
}

}  // namespace js8
