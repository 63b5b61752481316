#include "engine/modems/cw_reader.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sig {
namespace {

struct MorseRow {
    const char* pattern;
    char c;
};
constexpr MorseRow kMorse[] = {
    {".-", 'A'},     {"-...", 'B'},   {"-.-.", 'C'},   {"-..", 'D'},     {".", 'E'},      {"..-.", 'F'},
    {"--.", 'G'},    {"....", 'H'},   {"..", 'I'},     {".---", 'J'},    {"-.-", 'K'},    {".-..", 'L'},
    {"--", 'M'},     {"-.", 'N'},     {"---", 'O'},    {".--.", 'P'},    {"--.-", 'Q'},   {".-.", 'R'},
    {"...", 'S'},    {"-", 'T'},      {"..-", 'U'},    {"...-", 'V'},    {".--", 'W'},    {"-..-", 'X'},
    {"-.--", 'Y'},   {"--..", 'Z'},   {"-----", '0'},  {".----", '1'},   {"..---", '2'},  {"...--", '3'},
    {"....-", '4'},  {".....", '5'},  {"-....", '6'},  {"--...", '7'},   {"---..", '8'},  {"----.", '9'},
    {".-.-.-", '.'}, {"--..--", ','}, {"..--..", '?'}, {".----.", '\''}, {"-.-.--", '!'}, {"-..-.", '/'},
    {"-.--.", '('},  {"-.--.-", ')'}, {".-...", '&'},  {"---...", ':'},  {"-.-.-.", ';'}, {"-...-", '='},
    {".-.-.", '+'},  {"-....-", '-'}, {"..--.-", '_'}, {".-..-.", '"'},  {"...-..-", '$'}, {".--.-.", '@'},
};
struct Prosign {
    const char* pattern;
    const char* text;
};
constexpr Prosign kProsigns[] = {{".-.-.", "<AR>"}, {"...-.-", "<SK>"}, {"-...-", "<BT>"}};

// A character re-read whole is taken only when it asks no more of its lengths than this
// beyond what each alone says (a mark 1.8 dots long read as a dash instead of a dot asks 0.5).
constexpr double most_doubt = 0.5;
// Marks kept of one character to re-read it.
constexpr std::size_t longest_reread = 16;

// The character of as many elements as `marks` from `from` to `to` that fits them best.
std::pair<double, std::string> closest_character(const std::vector<double>& marks, std::size_t from, std::size_t to,
                                                 double dot, double dash) {
    std::pair<double, std::string> best{INFINITY, {}};
    auto consider = [&](const char* p) {
        if (std::strlen(p) != to - from) return;
        double d = 0;
        for (std::size_t i = from; i < to; ++i) d += cw_doubt(marks[i], p[i - from] == '.' ? dot : dash);
        if (d < best.first) best = {d, morse_text(p)};
    };
    for (const auto& p : kProsigns) consider(p.pattern);
    for (const auto& row : kMorse) consider(row.pattern);
    return best;
}

}  // namespace

std::string morse_text(const std::string& pattern) {
    for (const auto& p : kProsigns)
        if (pattern == p.pattern) return p.text;
    for (const auto& row : kMorse)
        if (pattern == row.pattern) return std::string(1, row.c);
    return {};
}

char morse_character(const std::string& pattern) {
    for (const auto& row : kMorse)
        if (pattern == row.pattern) return row.c;
    return '\0';
}

std::string morse_pattern(char c) {
    if (c >= 'a' && c <= 'z') c = char(c - 32);
    for (const auto& row : kMorse)
        if (row.c == c) return row.pattern;
    return {};
}

void CwReader::mark(double length, bool dash) {
    if (pattern_.size() >= 8) pattern_ += 'x';
    else pattern_ += dash ? '-' : '.';
    if (char_marks_.size() <= longest_reread) char_marks_.push_back(length);
    char_done_ = word_done_ = false;
    ++word_marks_;
}

void CwReader::pause_ended(double length) {
    if (!char_done_ && length >= timing_.character_gap()) {
        complete_character();
        char_done_ = true;
    }
    if (!word_done_ && length >= timing_.ended_word_gap()) end_word();
    if (!char_done_) char_pauses_.push_back(length);
    else lead_pause_ = length;
}

void CwReader::pausing(double length) {
    if (!char_done_ && length >= timing_.character_gap()) {
        complete_character();
        char_done_ = true;
    }
    // The line is not kept waiting for a character already shown whole, unless it is one mark
    // alone: the pause after it shows whether it stands alone.
    if (char_done_ && !held_.text.empty() && parts_for_sure(length) && !held_.lone) release();
    if (!word_done_ && length >= timing_.online_word_gap()) end_word();
}

void CwReader::clear() {
    release();
    drop_character();
    char_done_ = word_done_ = true;
    word_marks_ = 0;
}

float CwReader::quality() const {
    const auto& r = recognised_;
    return r.empty() ? 0.f : float(std::count(r.begin(), r.end(), true)) / float(r.size());
}

void CwReader::end_word() {
    // One mark between the pauses of words is a crash or a fade's last mark, not a word.
    if (held_.lone) held_ = Read{}, last_char_ = ' ';
    release();
    word_marks_ = 0;
    if (last_char_ != ' ') text_ += ' ', last_char_ = ' ';
    word_done_ = true;
}

void CwReader::complete_character() {
    if (pattern_.empty()) return;
    const bool fits = keyed();
    std::string out = fits ? morse_text(pattern_) : std::string();
    recognised_.push_back(!out.empty());
    if (recognised_.size() > 20) recognised_.pop_front();
    if (!fits) {
        // A crash or a fade's bite: nothing of it is written, and what was held goes out as read.
        release();
        drop_character();
        return;
    }
    Read now{out, char_marks_, char_pauses_, 1 + doubtful(char_pauses_), word_marks_ == 1};
    // Marks that are no character are read with the character before them, else alone; marks
    // of which no character was read, with the character after them.
    if (out.empty() || (held_.text.empty() && !held_.marks.empty())) {
        Read both = held_;
        both.pauses.push_back(lead_pause_);
        both.marks.insert(both.marks.end(), char_marks_.begin(), char_marks_.end());
        both.pauses.insert(both.pauses.end(), char_pauses_.begin(), char_pauses_.end());
        // Noise read as more characters than were heard costs more than it mends: only a
        // doubtful pause may part one more.
        both.characters = held_.characters + 1 + doubtful(char_pauses_);
        if (!held_.marks.empty() && (both.text = reread(both)).size()) held_ = Read{}, now = both, now.lone = false;
        else if (out.empty()) now.text = reread(now);
    }
    release();
    held_ = now;
    if (!held_.text.empty()) last_char_ = held_.text.back();
    drop_character();
}

void CwReader::drop_character() {
    pattern_.clear();
    char_marks_.clear();
    char_pauses_.clear();
}

// The character being keyed fits the station's timing: each of its marks is a dot or a dash of
// the station's.
bool CwReader::keyed() const {
    return std::none_of(char_marks_.begin(), char_marks_.end(), [&](double m) { return timing_.odd_mark(m); });
}

// Pauses taken for inside a character that lie nearer the split than the typical pause
// inside: a hand's short pause between characters. Noise cutting a mark leaves shorter ones.
std::size_t CwReader::doubtful(const std::vector<double>& pauses) const {
    const double from = (timing_.typical_inside() + timing_.character_gap()) / 2;
    return std::size_t(std::count_if(pauses.begin(), pauses.end(), [&](double p) { return p >= from; }));
}

// A pause after which no character is read together with the one before it.
bool CwReader::parts_for_sure(double pause) const {
    return cw_doubt(pause, timing_.typical_inside()) - cw_doubt(pause, timing_.typical_between()) > most_doubt;
}

// The held character goes out as read.
void CwReader::release() {
    text_ += held_.text;
    held_ = Read{};
}

// Marks and pauses that are no character, read whole: the characters whose dots and dashes
// best fit the marks, parted where the pauses are most doubtful. Empty when that asks too
// much of them.
std::string CwReader::reread(const Read& r) const {
    const std::size_t n = r.marks.size();
    if (n == 0 || n > longest_reread || r.pauses.size() + 1 != n) return {};
    const double dot = timing_.typical_dot(), dash = timing_.typical_dash();
    const double inside = timing_.typical_inside(), between = timing_.typical_between();
    // Each mark and pause as doubtful as it is of its nearer kind, and a pause read as
    // inside a character as it is of that kind.
    double alone = 0, joined = 0;
    for (double m : r.marks) alone += std::min(cw_doubt(m, dot), cw_doubt(m, dash));
    for (double p : r.pauses) alone += std::min(cw_doubt(p, inside), cw_doubt(p, between)), joined += cw_doubt(p, inside);
    // best[i]: the least doubt of the first i marks read as characters.
    std::vector<double> best(n + 1, INFINITY);
    std::vector<std::string> read(n + 1);
    std::vector<std::size_t> count(n + 1, 0);
    best[0] = joined;
    for (std::size_t end = 1; end <= n; ++end)
        for (std::size_t start = 0; start < end; ++start) {
            if (!std::isfinite(best[start])) continue;
            const double cut = start ? cw_doubt(r.pauses[start - 1], between) - cw_doubt(r.pauses[start - 1], inside) : 0;
            const auto [fit, what] = closest_character(r.marks, start, end, dot, dash);
            if (what.empty() || count[start] >= r.characters || best[start] + cut + fit >= best[end]) continue;
            best[end] = best[start] + cut + fit, read[end] = read[start] + what, count[end] = count[start] + 1;
        }
    return best[n] - alone <= most_doubt ? read[n] : std::string();
}

}  // namespace sig
