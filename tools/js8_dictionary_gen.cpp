// Writes the JS8 dictionary tables as a C++ source file: the word table (one text
// pool and its offsets), the prefix-search list and its first-byte index.
//
// The entries the message format fixes (single characters, reports, @ALLCALL, the
// grid squares, the emoticons and a few words whose codeword length is known) stand
// at their indices; every other index holds a word of our own, made by the rule in
// `Filler` below. Decoding a word index of our filler therefore gives our word, not
// the one another implementation's dictionary holds there.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kEntries = 262144;
constexpr std::size_t kGridFirst = 10144;
constexpr std::size_t kGridEnd = 28044;
constexpr std::size_t kLatinFirst = 10704;
constexpr std::size_t kSGroupSize = 19054;

// Indices 0..69.
const std::vector<std::string> kSingles = {
    "E", "T", "A", "O", "I", "N", "S", "H", "R", "D", "L", "C", "U", "M", "W", "F", "G", "Y", "P", "B",
    ",", ".", "V", "K", "-", "+", "\"", "?", "!", "'", "X", ")", "(", "0", "J", "1", "Q", "=", "2", ":",
    "Z", "3", "5", "4", "9", "8", "6", "7", "_", "/", "&", "$", "%", "#", "@", "*", ">", "<", "[", "]",
    "{", "}", "|", ";", "^", "`", "~", " ", "\\", "\n"};

// Amateur-radio words, abbreviations, Q codes and numbers after the fixed entries of
// 70..81; the band 70..399 is filled in this order.
const std::vector<std::string> kRadioWords = {
    "DE", "CQ", "QSL", "TNX", "RR", "SNR", "73", "88", "QRZ", "QTH", "QSO", "QRP", "QRO", "GM", "GA", "GE",
    "GN", "OM", "YL", "XYL", "FB", "WX", "RIG", "ANT", "PWR", "HW", "CPY", "AGN", "PSE", "BK", "KN", "SK",
    "AR", "BT", "UR", "RST", "OP", "DX", "ES", "HR", "CUL", "TU", "NR", "QRM", "QRN", "QSB", "QSY", "QRT",
    "QRV", "QRL", "QRX", "QSK", "QTC", "ACK", "NACK", "MSG", "CMD", "GRID", "INFO", "STATUS", "HEARING",
    "QUERY", "CALL", "ALL", "HB", "HEARTBEAT", "APRS", "JS8", "FT8", "HF", "VHF", "UHF", "SWR", "DIPOLE",
    "YAGI", "BAND", "MHZ", "KHZ", "HZ", "DB", "DBM", "WPM", "RPRT", "SIG", "CONDX", "LOC", "POTA", "SOTA",
    "IOTA", "NET", "CONTEST", "QRQ", "QRS", "FER", "BCNU", "CFM", "FREQ", "MODE", "BEAM", "VERT", "LOOP",
    "WIRE", "TEMP", "SUNNY", "RAIN", "SNOW", "CLOUDY", "WINDY", "HOT", "COLD", "RELAY", "ROGER", "COPY",
    "5W", "59", "55", "50W", "500MW", "500", "50", "-10", "-11", "-12", "-13", "-14", "-15", "-16", "-17",
    "-18", "-19", "-20", "-21", "-22", "-23", "-24"};

// Common message words; the band 400..633 is these and filler, sorted.
const std::vector<std::string> kCommonWords = {
    "ABOUT", "AGAIN", "AND", "ANY", "ARE", "AT", "BACK", "BE", "BEEN", "BUT", "BY", "CAN", "COME", "DAY",
    "DID", "DO", "DOWN", "END", "FOR", "FROM", "GET", "GO", "GOOD", "GOT", "HAD", "HAS", "HAVE", "HERE",
    "HIM", "HIS", "HOW", "IF", "IN", "INTO", "IS", "IT", "JUST", "KNOW", "LIKE", "LOOK", "MAKE", "ME",
    "MORE", "MY", "NEW", "NO", "NOT", "NOW", "OF", "ON", "ONE", "ONLY", "OR", "OUR", "OUT", "OVER", "SEE",
    "SO", "SOME", "TAKE", "THAN", "THAT", "THEN", "THERE", "THEY", "THIS", "TIME", "TO", "TWO", "UP", "US",
    "USE", "WANT", "WAS", "WAY", "WE", "WELL", "WERE", "WHAT", "WHEN", "WHO", "WILL", "WITH", "WORK",
    "WOULD", "YEAR", "YES", "YOU", "YOUR", "THANKS", "PLEASE", "NAME", "HOME", "TODAY", "TONIGHT"};

// From 634: emoticons, contractions, then words.
const std::vector<std::string> kEmoticons = {":)", ":(", ":D", ":P", ":-)", ";)", "<3"};
const std::vector<std::string> kContractions = {"DON'T", "I'M", "IT'S", "CAN'T", "WON'T", "I'LL", "YOU'RE"};

// Entries that must not exist: a lookup of the named texts has to find shorter ones.
const std::set<std::string> kForbidden = {"TH", "THE", "HE", "ALLC", "ALLCA", "ALLCAL", "ALLCALL", "@ALL"};

// Our filler words: a first letter, then vowel-consonant units (a vowel first when the
// letter is a consonant, the other way round when it is a vowel), numbered in order.
struct Filler {
    static constexpr const char* vowels = "AEIOUY";
    static constexpr const char* consonants = "BCDFGKLMNPRSTVZ";
    char first;
    std::uint64_t next = 0;

    std::string make(std::uint64_t n) const {
        const bool vowel_first = std::string("AEIOU").find(first) != std::string::npos;
        const std::uint64_t unit_count = 6 * 15;
        std::string word(1, first);
        // Bijective base-90 numbering: 0..89 one unit, then two units, and so on.
        std::uint64_t m = n;
        std::string units;
        while (true) {
            std::uint64_t u = m % unit_count;
            const char v = vowels[u % 6], c = consonants[u / 6];
            units.insert(units.begin(), {vowel_first ? c : v, vowel_first ? v : c});
            if (m < unit_count) break;
            m = m / unit_count - 1;
        }
        return word + units;
    }
};

std::string escape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f && c != '?') {
            out += static_cast<char>(c);
        } else {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\%03o", c);
            out += buffer;
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc != 2) throw std::runtime_error("usage: js8_dictionary_gen OUTPUT.cpp");
    std::vector<std::string> table(kEntries);
    std::vector<bool> fixed(kEntries, false);
    std::set<std::string> used;
    auto place = [&](std::size_t index, const std::string& text) {
        if (fixed[index]) throw std::runtime_error("index placed twice: " + std::to_string(index));
        if (!used.insert(text).second) throw std::runtime_error("text placed twice: " + text);
        table[index] = text;
        fixed[index] = true;
    };

    for (std::size_t i = 0; i < kSingles.size(); ++i) place(i, kSingles[i]);
    place(72, std::string(1, '\x1a'));
    const char* reports[] = {"599", "559", "589", "579", "569"};
    for (std::size_t i = 0; i < 5; ++i) place(76 + i, reports[i]);
    place(81, "@ALLCALL");
    // Latin-1 single bytes stand where the squares BO60..BO91 would.
    std::vector<unsigned char> latin = {0xA1, 0xBF};
    for (int b = 0xC0; b <= 0xD6; ++b) latin.push_back(static_cast<unsigned char>(b));
    for (int b = 0xD8; b <= 0xDE; ++b) latin.push_back(static_cast<unsigned char>(b));
    for (std::size_t i = 0; i < latin.size(); ++i) place(kLatinFirst + i, std::string(1, static_cast<char>(latin[i])));
    place(6571, "HELLO");  // 21-bit codeword, digits 7 8 11 8 and stopper 5
    place(1200, "WORLD");  // 17-bit codeword

    // Grid squares: 179 fields from AO to RP in alphabetical order, BO the sixth.
    std::vector<std::string> fields = {"AO", "AP", "AQ", "AR", "BN", "BO"};
    {
        std::vector<std::string> later;
        for (char a = 'B'; a <= 'R'; ++a)
            for (char b = 'A'; b <= 'R'; ++b) {
                std::string f{a, b};
                if (f > "BO" && f < "RP") later.push_back(f);
            }
        // Every field whose place in that run is not 2 modulo 5, and so on until 172.
        for (std::size_t i = 0; i < later.size() && fields.size() < 178; ++i)
            if (i % 5 != 2) fields.push_back(later[i]);
        fields.push_back("RP");
    }
    if (fields.size() != 179) throw std::runtime_error("grid fields: " + std::to_string(fields.size()));
    std::size_t g = kGridFirst;
    for (const auto& f : fields)
        for (int sq = 0; sq < 100; ++sq, ++g) {
            if (fixed[g]) continue;  // the Latin-1 entries
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02d", sq);
            place(g, f + digits);
        }
    if (g != kGridEnd) throw std::runtime_error("grid band does not end at 28044");

    // Band 70..399.
    {
        std::size_t i = 70;
        auto next_free = [&] {
            while (fixed[i]) ++i;
            return i;
        };
        for (const auto& w : kRadioWords) place(next_free(), w);
        // Numbers: two digits that do not begin with 5, and signed reports +00..+30.
        for (int n = 0; n < 100 && next_free() < 400; ++n) {
            if (n / 10 == 5) continue;
            char t[4];
            std::snprintf(t, sizeof t, "%02d", n);
            if (!used.count(t)) place(next_free(), t);
        }
        for (int n = 0; n <= 30 && next_free() < 400; ++n) {
            char t[5];
            std::snprintf(t, sizeof t, "+%02d", n);
            place(next_free(), t);
        }
        for (int n : {1, 2, 3, 4, 6, 7, 8, 9})
            if (next_free() < 400) place(next_free(), std::to_string(n) + "W");
    }
    // Band 634..: emoticons and contractions first; a 26-byte letter group at the end.
    {
        std::size_t i = 634;
        for (const auto& w : kEmoticons) place(i++, w);
        for (const auto& w : kContractions) place(i++, w);
        place(kEntries - 1, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    }
    for (std::size_t i = 0; i < kCommonWords.size(); ++i) place(400 + i, kCommonWords[i]);

    // Filler, one first letter per free index, spread so that S ends with kSGroupSize.
    std::size_t free_count = 0, s_count = 0;
    for (std::size_t i = 0; i < kEntries; ++i) {
        if (!fixed[i]) ++free_count;
        else if (!table[i].empty() && table[i][0] == 'S') ++s_count;
    }
    const std::size_t s_quota = kSGroupSize - s_count;
    std::array<Filler, 26> fillers;
    for (int l = 0; l < 26; ++l) fillers[l].first = static_cast<char>('A' + l);
    std::size_t s_given = 0, seen = 0;
    std::size_t letter = 0;
    for (std::size_t i = 0; i < kEntries; ++i) {
        if (fixed[i]) continue;
        // S takes its share evenly over the free indices; the others go round in turn.
        Filler* f;
        if ((seen + 1) * s_quota / free_count > s_given) {
            f = &fillers['S' - 'A'];
            ++s_given;
        } else {
            do letter = (letter + 1) % 26;
            while (letter == 'S' - 'A');
            f = &fillers[letter];
        }
        ++seen;
        std::string w;
        do w = f->make(f->next++);
        while (used.count(w) || kForbidden.count(w) || w.size() > 26);
        place(i, w);
    }
    if (s_given != s_quota) throw std::runtime_error("S quota missed");
    // Band 400..633 in alphabetical order.
    std::sort(table.begin() + 400, table.begin() + 634);

    // Prefix-search list: grouped by first byte, texts in descending byte order; the
    // at-sign group holds "@" alone and @ALLCALL stands after every group.
    std::map<unsigned char, std::vector<std::uint32_t>> groups;
    for (std::uint32_t i = 0; i < kEntries; ++i)
        if (i != 81) groups[static_cast<unsigned char>(table[i][0])].push_back(i);
    std::vector<std::uint32_t> list;
    struct Group {
        unsigned byte, count, first;
    };
    std::vector<Group> index;
    for (auto& [byte, members] : groups) {
        std::sort(members.begin(), members.end(), [&](std::uint32_t a, std::uint32_t b) { return table[a] > table[b]; });
        index.push_back({byte, static_cast<unsigned>(members.size()), static_cast<unsigned>(list.size())});
        list.insert(list.end(), members.begin(), members.end());
    }
    list.push_back(81);

    std::ofstream out(argv[1], std::ios::binary);
    out << "// Generated by tools/js8_dictionary_gen.cpp; do not edit.\n"
           "#include <cstdint>\n\n#include \"js8/codec/dictionary_data.hpp\"\n\nnamespace js8::dictionary_data {\n\n";
    out << "const char text_pool[] =\n";
    std::vector<std::uint32_t> offsets;
    std::uint32_t at = 0;
    std::string line;
    for (std::size_t i = 0; i < kEntries; ++i) {
        offsets.push_back(at);
        at += static_cast<std::uint32_t>(table[i].size());
        line += escape(table[i]);
        if (line.size() > 100) {
            out << "    \"" << line << "\"\n";
            line.clear();
        }
    }
    offsets.push_back(at);
    out << "    \"" << line << "\";\n\n";
    auto numbers = [&](const char* name, const std::vector<std::uint32_t>& v) {
        out << "const std::uint32_t " << name << "[] = {";
        for (std::size_t i = 0; i < v.size(); ++i) out << (i % 16 == 0 ? "\n    " : " ") << v[i] << ",";
        out << "\n};\n\n";
    };
    numbers("text_offsets", offsets);
    numbers("list_words", list);
    out << "const Group groups[] = {\n";
    for (const auto& gr : index) out << "    {" << gr.byte << ", " << gr.count << ", " << gr.first << "},\n";
    out << "};\n\nconst std::uint32_t group_count = " << index.size() << ";\n\n}  // namespace js8::dictionary_data\n";
    if (!out) throw std::runtime_error("cannot write the dictionary source");
    return 0;
} catch (const std::exception& e) {
    std::cerr << "js8_dictionary_gen: " << e.what() << "\n";
    return 1;
}
