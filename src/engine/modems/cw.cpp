#include "engine/modems/cw.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <deque>
#include <tuple>
#include <utility>

#include "engine/modems/modem_dsp.hpp"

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

// What a pattern reads as: a prosign before the character it shares a pattern with.
std::string pattern_text(const std::string& pattern) {
    for (const auto& p : kProsigns)
        if (pattern == p.pattern) return p.text;
    for (const auto& row : kMorse)
        if (pattern == row.pattern) return std::string(1, row.c);
    return {};
}

// How far a length lies from a kind's typical one, in shares of it: a hand errs by a share of
// each length, so two kinds are as doubtful where this is equal (their harmonic mean).
double doubt(double length, double typical) { return (length / typical - 1) * (length / typical - 1); }

// A character re-read whole is taken only when it asks no more of its lengths than this
// beyond what each alone says (a mark 1.8 dots long read as a dash instead of a dot asks 0.5).
constexpr double most_doubt = 0.5;
// Marks kept of one character to re-read it.
constexpr std::size_t longest_reread = 16;

constexpr double kSqrt3 = 1.7320508075688772;
constexpr double kSqrt21 = 4.58257569495584;
// In dot lengths: marks shorter than min_mark are noise; marks and spaces shorter than
// min_timed do not time the dot length.
constexpr double min_mark = 0.25, min_timed = 0.5;
// The key changes state after this share of a dot length (at least 3 ms) of one decision.
constexpr double debounce_share = 0.125;
// A short mark whose tone lies further than this from the station's (a quarter of the
// passband) is a neighbour's key click come through the filter's slope.
constexpr double off_tone_hz = 12;

double geometric_mean(const double* a, std::size_t n) {
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) s += std::log(a[i]);
    return std::exp(s / double(n));
}

// The key is decided up to this many ms after the envelope comes, so that the level a
// decision is measured against is the signal's own around it, before and after: a fade of 20
// dB in half a second moves the level by several dB between two elements.
constexpr int decision_delay = 400;
constexpr int level_ring = 1024, level_block = 32;
// Timings kept to learn how this station keys.
constexpr std::size_t timing_log = 32;
// A third of the pauses part characters: more pauses are kept to know those as steadily.
constexpr std::size_t pause_log = 2 * timing_log;
// Pauses longer than this are the station's breaks, not its spacing.
constexpr double longest_spacing_ms = 4000;

// The lengths below `split`, and the rest.
std::pair<std::vector<double>, std::vector<double>> divide(const std::deque<double>& lengths, double split) {
    std::pair<std::vector<double>, std::vector<double>> out;
    for (double v : lengths) (v < split ? out.first : out.second).push_back(v);
    return out;
}

// Where two kinds of length part: a hand errs by a share of each length, so the longer kind
// spreads as much wider; the point as many of its spreads from either is their harmonic mean.
double between(double shorter, double longer) { return 2 * shorter * longer / (shorter + longer); }

// Lengths in the two groups of least spread (in ratio) when their typical lengths stand at
// least 1.6 apart and the first is no stray few (a word has more pauses between its
// characters than there are word gaps after it: a hand's odd pauses among the long ones of
// Farnsworth spacing, whose word gaps are too long to be kept, made a kind of their own, and
// every pause between characters was then a word gap); else all in the first.
std::pair<std::vector<double>, std::vector<double>> two_kinds(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    std::vector<double> s1(n + 1, 0), s2(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const double l = std::log(v[i]);
        s1[i + 1] = s1[i] + l, s2[i + 1] = s2[i] + l * l;
    }
    auto spread = [&](std::size_t a, std::size_t b) { return s2[b] - s2[a] - (s1[b] - s1[a]) * (s1[b] - s1[a]) / double(b - a); };
    std::size_t best = 0;
    double least = INFINITY;
    for (std::size_t i = 1; i < n; ++i)
        if (const double e = spread(0, i) + spread(i, n); e < least) least = e, best = i;
    if (best == 0 || 3 * best < n || v[best + (n - best) / 2] < 1.6 * v[best / 2]) return {v, {}};
    return {std::vector<double>(v.begin(), v.begin() + long(best)), std::vector<double>(v.begin() + long(best), v.end())};
}

double median(std::vector<double> v) {
    auto mid = v.begin() + long(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

// One kind of length as this station keys it: its typical length, how far its lengths stray
// from it (one standard deviation) and its share of the lengths of both kinds beside it.
struct Kind {
    double typical = 0, stray = 0, share = 0.5;
};

// Two kinds learnt from their lengths: each its own typical length and share, and both as
// far astray in parts of it (a hand errs by a share of each length), taken from the median
// of how far each length lies from its own (an odd length does not widen them) and drawn to
// a tenth while few are known.
std::pair<Kind, Kind> kinds_of(const std::vector<double>& shorter, const std::vector<double>& longer) {
    Kind a{median(shorter)}, b{median(longer)};
    std::vector<double> off;
    for (double v : shorter) off.push_back(std::abs(v / a.typical - 1));
    for (double v : longer) off.push_back(std::abs(v / b.typical - 1));
    const double n = double(off.size()), seen = 1.4826 * median(off), assumed = 0.1;
    const double astray = std::clamp(std::sqrt((n * seen * seen + 4 * assumed * assumed) / (n + 4)), 0.04, 0.4);
    a.stray = astray * a.typical, b.stray = astray * b.typical;
    a.share = std::clamp(double(shorter.size()) / n, 0.15, 0.85), b.share = 1 - a.share;
    return {a, b};
}

// How unlikely a length is of a kind (its negative log-likelihood, less a constant).
double unlikeliness(double length, const Kind& k) {
    const double z = (length - k.typical) / k.stray;
    return 0.5 * z * z + std::log(k.stray / k.share);
}

// Where a length becomes likelier of the longer kind than of the shorter: a wider or rarer kind
// takes fewer of the lengths between them.
double parting(const Kind& shorter, const Kind& longer) {
    double lo = shorter.typical, hi = longer.typical;
    auto longer_likelier = [&](double x) { return unlikeliness(x, longer) < unlikeliness(x, shorter); };
    if (longer_likelier(lo) || !longer_likelier(hi)) return between(shorter.typical, longer.typical);
    for (int i = 0; i < 40; ++i) {
        const double mid = (lo + hi) / 2;
        (longer_likelier(mid) ? hi : lo) = mid;
    }
    return (lo + hi) / 2;
}

// A length no kind explains (a hand's slip, a fade's bite) is taken as this unlikely at its
// kinds' typical length, and as likely at every speed: one odd length says nothing of a change.
constexpr double odd_length = 6;

// How unlikely a length is of the likeliest of `kinds` keyed `factor` times as long, or as an
// odd length.
template <std::size_t N>
double unlikeliness_at(double length, const std::array<Kind, N>& kinds, double factor) {
    const Kind& first = kinds.front();
    double least = std::log(length / first.typical * first.stray / first.share) + odd_length;
    for (const Kind& k : kinds)
        if (k.typical > 0) least = std::min(least, unlikeliness(length, {k.typical * factor, k.stray * factor, k.share}));
    return least;
}

// The speeds a sender may change to, as shares of the one learnt: nearer ones the logs follow
// as they turn over.
constexpr std::size_t speed_steps = 8;
double speed_factor(std::size_t i) {
    const double f = 1.4 * std::pow(1.14, double(i % speed_steps));
    return i < speed_steps ? f : 1 / f;
}
// How much likelier the marks and pauses since a run began must be at a new speed than at the
// learnt one (in nats), all told and in the marks and the pauses each.
constexpr double change_evidence = 16, change_evidence_each = 4;

}  // namespace

struct CwModem::Impl {
    double audio_hz = 0;
    modem_dsp::Mixer mixer;
    std::vector<float> taps1 = modem_dsp::blackman_lowpass(81, 24);
    std::vector<float> taps2 = modem_dsp::blackman_lowpass(63, 10);
    std::array<std::complex<float>, 128> mixed{};
    std::uint64_t mixed_count = 0;
    int decimation = 0;
    std::array<std::complex<float>, 64> decimated{};
    std::uint64_t decimated_count = 0;
    // The level a decision is measured against: the highest envelope around the sample.
    double peak = 0, noise = 0;
    bool levels_started = false, last_decision = false, key_down = false;
    // The envelope not yet decided, and the highest of each block of it.
    std::array<double, level_ring> level{};
    std::array<std::complex<float>, level_ring> delayed{};
    std::array<double, level_ring / level_block> block_top{};
    std::uint64_t received = 0, decided = 0;
    int debounce = 0;
    std::uint64_t samples = 0, mark_start = 0, mark_end = 0;
    bool mark_seen = false;
    double unit = 60;
    int unit_updates = 0;
    std::deque<double> marks, spaces;
    std::string pattern;
    bool char_done = true, word_done = true;
    std::complex<float> previous{};
    // The turn of the phase over the mark being keyed (its tone), and the station's tone before it.
    std::complex<double> turn{};
    double offset = 0, offset_at_key_down = 0;
    bool offset_known = false, offset_known_at_key_down = false;
    std::string text;
    char last_char = ' ';
    std::deque<bool> recognised;
    // How this station keys, learnt from its own marks and pauses (0 while not known): the
    // length between its dots and dashes, between its pauses inside a character and those
    // between characters, and between those and its word gaps. A break in the audio keeps
    // them, as it keeps the dot length.
    std::deque<double> mark_log, gap_log;
    double mark_split = 0, dot_length = 0, char_gap = 0, word_gap = 0;
    // The kinds of mark and of pause (typical length 0 while not known), and the character
    // being keyed: its marks and the pauses inside it.
    Kind dot_kind, dash_kind, element_kind, character_kind, word_kind;
    std::vector<double> char_marks, char_pauses;
    // The last character read, held until the next one shows it whole: a pause inside a
    // character taken for one between characters leaves a tail that is no character, and the
    // two are then read together. The pause before the character being keyed.
    struct Read {
        std::string text;
        std::vector<double> marks, pauses;
        std::size_t characters = 1;
    } held;
    double lead_pause = 0;
    // For each new speed: how much likelier at it than at the learnt one the marks and pauses
    // are since they began to be (a change is found as it goes, not after the logs turn over),
    // in all and in each, and how many mark-and-pause pairs that is.
    struct SpeedRun {
        double evidence = 0, marks = 0, pauses = 0;
        std::size_t pairs = 0;
    };
    std::array<SpeedRun, 2 * speed_steps> speed_runs{};
    // The last mark taken as keyed, until the pause after it is judged with it (0 after).
    double unjudged_mark = 0;

    // What the last accepted mark changed, so a drop-out inside it can be taken back.
    struct Undo {
        double unit = 60;
        int unit_updates = 0;
        std::deque<double> marks;
        std::string pattern;
        std::uint64_t mark_end = 0, mark_start = 0;
        bool mark_seen = false;
        std::deque<double> mark_log;
        double mark_split = 0, dot_length = 0;
        Kind dot_kind, dash_kind;
        std::vector<double> char_marks;
        std::complex<double> turn{};
    } undo;

    void clear() {
        release();
        mixed.fill({});
        decimated.fill({});
        mixed_count = decimated_count = 0;
        decimation = 0;
        peak = noise = 0;
        levels_started = last_decision = key_down = false;
        level.fill(0);
        delayed.fill({});
        block_top.fill(0);
        received = decided = 0;
        debounce = 0;
        samples = mark_start = mark_end = 0;
        mark_seen = false;
        unit_updates = 0;
        pattern.clear();
        char_marks.clear();
        char_pauses.clear();
        offset = 0;
        offset_known = false;
        previous = {};
        turn = {};
        marks.clear();
        spaces.clear();
        speed_runs.fill({});
        unjudged_mark = 0;
        char_done = word_done = true;
    }

    void correct(double length, bool mark) {
        double p = unit_updates <= 7 ? 0.5 : 0.3, q = unit_updates <= 7 ? 0.25 : 0.15;
        double ratio = length / unit, next;
        if (mark) {
            if (ratio <= kSqrt3) next = unit * std::pow(ratio, p);
            else if (ratio <= 6) next = unit * std::pow(length / (3 * unit), p);
            else return;
        } else {
            if (ratio < kSqrt3) next = unit * std::pow(ratio, p);
            else if (ratio < kSqrt21) next = unit * std::pow(length / (3 * unit), q);
            else return;
        }
        unit = std::clamp(next, 25.0, 300.0);
        ++unit_updates;
    }

    void snap_unit() {
        if (marks.size() < 4) return;
        std::vector<double> m(marks.begin(), marks.end());
        std::sort(m.begin(), m.end());
        std::size_t split = 0;
        double largest = 0;
        for (std::size_t i = 1; i < m.size(); ++i)
            if (m[i] / m[i - 1] > largest) largest = m[i] / m[i - 1], split = i;
        double candidate;
        if (largest >= 2) {
            double g1 = geometric_mean(m.data(), split), g3 = geometric_mean(m.data() + split, m.size() - split);
            if (g3 / g1 < 2 || g3 / g1 > 4.5) return;
            candidate = std::sqrt(g1 * g3 / 3);
        } else {
            if (spaces.size() < 2) return;
            std::vector<double> s(spaces.begin(), spaces.end());
            std::sort(s.begin(), s.end());
            double gs = geometric_mean(s.data(), (s.size() + 1) / 2), gm = geometric_mean(m.data(), m.size());
            double r = gm / gs;
            if (r <= 0.6 || (r >= 1.6 && r <= 2) || r >= 4.5) return;
            candidate = r < 1.6 ? std::sqrt(gm * gs) : std::sqrt(gm * gs / 3);
        }
        if (candidate > unit * 1.4 || candidate < unit / 1.4) unit = std::clamp(candidate, 25.0, 300.0);
    }

    void complete_character() {
        if (pattern.empty()) return;
        std::string out = pattern_text(pattern);
        recognised.push_back(!out.empty());
        if (recognised.size() > 20) recognised.pop_front();
        Read now{out, char_marks, char_pauses, 1 + doubtful(char_pauses)};
        // Marks that are no character are read with the character before them, else alone; marks
        // of which no character was read, with the character after them.
        if (out.empty() || (held.text.empty() && !held.marks.empty())) {
            Read both = held;
            both.pauses.push_back(lead_pause);
            both.marks.insert(both.marks.end(), char_marks.begin(), char_marks.end());
            both.pauses.insert(both.pauses.end(), char_pauses.begin(), char_pauses.end());
            // Noise read as more characters than were heard costs more than it mends: only a
            // doubtful pause may part one more.
            both.characters = held.characters + 1 + doubtful(char_pauses);
            if (!held.marks.empty() && (both.text = reread(both)).size()) held = Read{}, now = both;
            else if (out.empty()) now.text = reread(now);
        }
        release();
        held = now;
        if (!held.text.empty()) last_char = held.text.back();
        pattern.clear();
        char_marks.clear();
        char_pauses.clear();
    }

    // Pauses taken for inside a character that lie nearer the split than the typical pause
    // inside: a hand's short pause between characters. Noise cutting a mark leaves shorter ones.
    std::size_t doubtful(const std::vector<double>& pauses) const {
        const double from = (typical_inside() + character_gap()) / 2;
        return std::size_t(std::count_if(pauses.begin(), pauses.end(), [&](double p) { return p >= from; }));
    }

    double typical_inside() const { return element_kind.typical > 0 ? element_kind.typical : unit; }
    double typical_between() const { return character_kind.typical > 0 ? character_kind.typical : 3 * unit; }
    // A pause after which no character is read together with the one before it.
    bool parts_for_sure(double pause) const {
        return doubt(pause, typical_inside()) - doubt(pause, typical_between()) > most_doubt;
    }

    // The held character goes out as read.
    void release() {
        text += held.text;
        held = Read{};
    }

    // Marks and pauses that are no character, read whole: the characters whose dots and dashes
    // best fit the marks, parted where the pauses are most doubtful. Empty when that asks too
    // much of them.
    std::string reread(const Read& r) const {
        const std::size_t n = r.marks.size();
        if (n == 0 || n > longest_reread || r.pauses.size() + 1 != n) return {};
        const double dot = dot_kind.typical > 0 ? dot_kind.typical : unit;
        const double dash = dash_kind.typical > 0 ? dash_kind.typical : 3 * unit;
        const double inside = typical_inside(), between = typical_between();
        // Each mark and pause as doubtful as it is of its nearer kind, and a pause read as
        // inside a character as it is of that kind.
        double alone = 0, joined = 0;
        for (double m : r.marks) alone += std::min(doubt(m, dot), doubt(m, dash));
        for (double p : r.pauses) alone += std::min(doubt(p, inside), doubt(p, between)), joined += doubt(p, inside);
        // best[i]: the least doubt of the first i marks read as characters.
        std::vector<double> best(n + 1, INFINITY);
        std::vector<std::string> read(n + 1);
        std::vector<std::size_t> count(n + 1, 0);
        best[0] = joined;
        for (std::size_t end = 1; end <= n; ++end)
            for (std::size_t start = 0; start < end; ++start) {
                if (!std::isfinite(best[start])) continue;
                const double cut = start ? doubt(r.pauses[start - 1], between) - doubt(r.pauses[start - 1], inside) : 0;
                const auto [fit, what] = closest_character(r.marks, start, end, dot, dash);
                if (what.empty() || count[start] >= r.characters || best[start] + cut + fit >= best[end]) continue;
                best[end] = best[start] + cut + fit, read[end] = read[start] + what, count[end] = count[start] + 1;
            }
        return best[n] - alone <= most_doubt ? read[n] : std::string();
    }

    // The character of as many elements as `marks` from `from` to `to` that fits them best.
    static std::pair<double, std::string> closest_character(const std::vector<double>& marks, std::size_t from, std::size_t to,
                                                            double dot, double dash) {
        std::pair<double, std::string> best{INFINITY, {}};
        auto consider = [&](const char* p) {
            if (std::strlen(p) != to - from) return;
            double d = 0;
            for (std::size_t i = from; i < to; ++i) d += doubt(marks[i], p[i - from] == '.' ? dot : dash);
            if (d < best.first) best = {d, pattern_text(p)};
        };
        for (const auto& p : kProsigns) consider(p.pattern);
        for (const auto& row : kMorse) consider(row.pattern);
        return best;
    }

    // Dots and dashes split where this station's own marks fall apart in length: between the
    // typical dot and the typical dash, each the median of its side.
    void learn_marks() {
        if (mark_log.size() < 4) return;
        // From where the split was, or, when the marks no longer fall on both sides of it (a
        // new speed), from where the dot length puts it.
        for (double start : {mark_split, kSqrt3 * unit}) {
            if (start <= 0) continue;
            // A dash is two dot lengths longer than a dot however the keyer weights them (and
            // the receiver lengthens both alike).
            if (const auto [split, dots, dashes] = split_marks(start); split > 0) {
                mark_split = split;
                dot_length = (dashes.typical - dots.typical) / 2;
                dot_kind = dots, dash_kind = dashes;
                return;
            }
        }
        // Marks all of one kind ("EISH", "MOT") leave the split as it was, unless the dot
        // length has gone far from it.
        if (mark_split < 0.6 * unit || mark_split > 5 * unit) mark_split = dot_length = 0, dot_kind = dash_kind = Kind{};
    }

    // The split and the station's dots and dashes, or a split of 0.
    std::tuple<double, Kind, Kind> split_marks(double split) const {
        Kind dots, dashes;
        for (int round = 0; round < 4; ++round) {
            auto [shorter, longer] = divide(mark_log, split);
            if (shorter.size() < 2 || longer.size() < 2) return {0, {}, {}};
            std::tie(dots, dashes) = kinds_of(shorter, longer);
            if (dashes.typical < 1.8 * dots.typical || dashes.typical > 5.5 * dots.typical) return {0, {}, {}};
            split = parting(dots, dashes);
        }
        return {split, dots, dashes};
    }

    // The station's own dot length when its marks tell it, else the one followed.
    double dot_or_unit() const { return dot_length > 0 ? dot_length : unit; }

    // Pauses split into those inside a character, between characters and between words where
    // this station's own pauses fall apart (the medians of each kind; a hand's odd pause does
    // not move them): Farnsworth spacing stretches the last two alike.
    void learn_gaps() {
        const double within = char_gap;
        char_gap = word_gap = 0;
        element_kind = character_kind = word_kind = Kind{};
        if (gap_log.size() < 3) return;
        if (within > 0 && split_gaps(within)) return;
        split_gaps(2 * dot_or_unit());
    }

    bool split_gaps(double within) {
        double words_from = 0;
        Kind inner, outer, spoken;
        for (int round = 0; round < 4; ++round) {
            auto [inside, rest] = divide(gap_log, within);
            if (inside.empty() || rest.empty()) return false;
            // The longer pauses in two kinds where they part most clearly; only one kind yet is
            // taken for the pauses between characters (a word of one letter is rarer).
            const auto [characters, words] = two_kinds(rest);
            std::tie(inner, outer) = kinds_of(inside, characters);
            if (outer.typical < 1.8 * inner.typical) return false;
            within = parting(inner, outer);
            // Word gaps are the station's to stretch: parted in ratio, not by a share, and
            // they stray more than its spacing.
            const double word = words.empty() ? outer.typical * 7 / 3 : median(words);
            words_from = std::sqrt(outer.typical * word);
            spoken = {word, std::max(0.3, outer.stray / outer.typical) * word,
                      std::clamp(double(words.size()) / double(gap_log.size()), 0.05, 0.3)};
        }
        char_gap = std::clamp(within, unit, 8 * unit);
        word_gap = std::max(words_from, 1.4 * char_gap);
        element_kind = inner, character_kind = outer, word_kind = spoken;
        return true;
    }

    // A sender who slows down for a weak partner, or the partner answering at its own speed:
    // a run of marks and pauses that the station's kinds keyed at one other speed explain far
    // better than as learnt. The lengths before the run are then taken as keyed at the new
    // speed, so its kinds hold at once and go on being learnt from the sender as it keys.
    void follow_speed(double mark, double pause) {
        if (dot_kind.typical <= 0 || element_kind.typical <= 0) return;
        const std::array<Kind, 2> mark_kinds{dot_kind, dash_kind};
        const std::array<Kind, 3> pause_kinds{element_kind, character_kind, word_kind};
        const double mark_now = unlikeliness_at(mark, mark_kinds, 1), pause_now = unlikeliness_at(pause, pause_kinds, 1);
        std::size_t best = speed_runs.size();
        for (std::size_t i = 0; i < speed_runs.size(); ++i) {
            SpeedRun& run = speed_runs[i];
            if (run.evidence <= 0) run = {};
            const double m = mark_now - unlikeliness_at(mark, mark_kinds, speed_factor(i));
            const double p = pause_now - unlikeliness_at(pause, pause_kinds, speed_factor(i));
            run.evidence = std::max(0.0, run.evidence + m + p), run.marks += m, run.pauses += p, ++run.pairs;
            const bool shown = run.evidence > change_evidence && run.marks > change_evidence_each && run.pauses > change_evidence_each;
            if (shown && (best == speed_runs.size() || run.evidence > speed_runs[best].evidence)) best = i;
        }
        if (best < speed_runs.size()) take_speed(speed_factor(best), speed_runs[best].pairs);
    }

    // The lengths logged before the last `kept` marks and pauses as keyed `factor` times as long.
    void take_speed(double factor, std::size_t kept) {
        const double followed = dot_or_unit();
        for (std::size_t i = 0; i + kept < mark_log.size(); ++i) mark_log[i] *= factor;
        for (std::size_t i = 0; i + kept < gap_log.size(); ++i) gap_log[i] *= factor;
        mark_split *= factor, char_gap *= factor;
        // The dot length followed may have caught up with the new speed already.
        if (std::abs(std::log(unit / followed)) < std::log(1.2)) unit = std::clamp(unit * factor, 25.0, 300.0);
        learn_marks();
        learn_gaps();
        speed_runs.fill({});
    }

    double character_gap() const { return char_gap > 0 ? char_gap : 2 * dot_or_unit(); }
    // Before any pause between characters is known, a long pause may be Farnsworth spacing:
    // it is judged when it ends, from all the pauses then known.
    double online_word_gap() const { return word_gap > 0 ? word_gap : 7.5 * dot_or_unit(); }

    void end_of_pause(double gap) {
        if (!char_done && gap >= character_gap()) {
            complete_character();
            char_done = true;
        }
        if (!word_done && gap >= (word_gap > 0 ? word_gap : 5 * dot_or_unit())) {
            release();
            if (last_char != ' ') text += ' ', last_char = ' ';
            word_done = true;
        }
    }

    // A mark far shorter than a dot is noise; one shorter than half a dot off the station's tone
    // is a neighbour's key click (a keyed tone's own sidebands leave its tone where it was).
    bool element(double mark, std::complex<double> heard) const {
        if (mark < 8 || mark < min_mark * unit) return false;
        const double tone = std::arg(heard) * 1000 / (2 * modem_dsp::pi);
        const double station = offset_known_at_key_down ? offset_at_key_down : 0;
        return mark >= min_timed * unit || std::abs(tone - station) <= off_tone_hz;
    }

    void key_edge(bool down, std::uint64_t s) {
        if (down) {
            offset_at_key_down = offset, offset_known_at_key_down = offset_known;
            if (!mark_seen) {
                mark_start = s;
                return;
            }
            double space = double(s - mark_end);
            if (space >= 8 && space >= min_mark * unit) {
                // A space far shorter than any gap a sender makes is noise in a mark; timing
                // the dot length by it would halve the dot length at once.
                if (space >= min_timed * unit) correct(space, false);
                spaces.push_back(space);
                if (spaces.size() > 8) spaces.pop_front();
                if (space <= longest_spacing_ms) {
                    gap_log.push_back(space);
                    if (gap_log.size() > pause_log) gap_log.pop_front();
                    learn_gaps();
                    if (unjudged_mark > 0) follow_speed(unjudged_mark, space);
                }
                unjudged_mark = 0;
                end_of_pause(space);
                if (!char_done) char_pauses.push_back(space);
                else lead_pause = space;
                mark_start = s;
            } else {
                // A drop-out inside one mark (a neighbour's click beating with the tone dips it
                // for as long as the click): take back the element the first half made and time
                // the whole mark from its true start.
                std::uint64_t start = undo.mark_start;
                unit = undo.unit;
                unit_updates = undo.unit_updates;
                marks = undo.marks;
                pattern = undo.pattern;
                mark_end = undo.mark_end;
                mark_seen = undo.mark_seen;
                mark_log = undo.mark_log;
                mark_split = undo.mark_split;
                dot_length = undo.dot_length;
                dot_kind = undo.dot_kind;
                dash_kind = undo.dash_kind;
                char_marks = undo.char_marks;
                turn += undo.turn;
                mark_start = start;
            }
            return;
        }
        const double mark = double(s - mark_start);
        const std::complex<double> heard = std::exchange(turn, {});
        if (!element(mark, heard)) {
            // Only this station's marks tell its tone.
            offset = offset_at_key_down, offset_known = offset_known_at_key_down;
            return;
        }
        undo = {unit,      unit_updates, marks,       pattern,      mark_end,  mark_start,
                mark_seen, mark_log,     mark_split,  dot_length,   dot_kind, dash_kind, char_marks, heard};
        mark_log.push_back(mark);
        if (mark_log.size() > timing_log) mark_log.pop_front();
        unjudged_mark = mark;
        learn_marks();
        double ratio = mark / unit;
        const double split = mark_split > 0 ? mark_split : kSqrt3 * unit;
        if (pattern.size() >= 8) pattern += 'x';
        else pattern += mark <= split ? '.' : '-';
        if (char_marks.size() <= longest_reread) char_marks.push_back(mark);
        // One noise-shortened mark must not halve the dot length: only marks of about a dot
        // or longer time it on their own (a faster sender's dots still reach snap_unit).
        if (ratio >= min_timed && ratio <= 6) correct(mark, true);
        marks.push_back(mark);
        if (marks.size() > 8) marks.pop_front();
        snap_unit();
        mark_end = s;
        mark_seen = true;
        char_done = word_done = false;
    }

    // The highest envelope from `from` to `to`, both within the ring.
    double highest(std::uint64_t from, std::uint64_t to) const {
        double top = 0;
        std::uint64_t i = from;
        for (; i <= to && i % level_block; ++i) top = std::max(top, level[i % level_ring]);
        for (; i + level_block - 1 <= to; i += level_block) top = std::max(top, block_top[(i / level_block) % block_top.size()]);
        for (; i <= to; ++i) top = std::max(top, level[i % level_ring]);
        return top;
    }

    void envelope(std::complex<float> z) {
        const double now = std::hypot(double(z.real()), double(z.imag()));
        const std::uint64_t r = received++;
        level[r % level_ring] = now;
        delayed[r % level_ring] = z;
        auto& block = block_top[(r / level_block) % block_top.size()];
        block = r % level_block ? std::max(block, now) : now;
        // Each sample is decided once, in order, as soon as the envelope a reach after it has
        // come; the reach follows the dot length.
        while (decided + reach() <= r) decide(decided++);
    }

    // Fades are fast in seconds, not in dots: the reach is short in time, but a fast sender's
    // level is still taken over more than one of its elements.
    std::uint64_t reach() const { return std::uint64_t(std::clamp(std::max(unit / 2, 80.0), 15.0, double(decision_delay))); }

    void decide(std::uint64_t at) {
        const std::complex<float> z = delayed[at % level_ring];
        const double m = level[at % level_ring];
        std::uint64_t n = samples;
        // The level of the marks around this sample: a fade moves it within a character.
        const std::uint64_t ahead = std::min(reach(), received - 1 - at);
        peak = highest(at >= reach() ? at - reach() : 0, at + ahead);
        if (!levels_started) {
            levels_started = true;
            noise = m;
        }
        bool decision;
        if (n < 150) {
            noise += 0.02 * (m - noise);
            decision = false;
        } else if (last_decision) {
            decision = peak < 4 * noise + 1e-6 ? false : m > noise + 0.35 * (peak - noise);
        } else {
            // A sample far over the floor is a mark's edge or a mark the threshold has not
            // accepted yet, not noise (which rarely goes 2.5 times over its mean): counted, the
            // edges of fast sending lifted the floor over a quarter of the peak, and the key
            // stayed up until a long pause.
            if (m <= 2.5 * noise) noise += (n < 1000 ? 0.02 : 0.005) * (m - noise);
            decision = peak < 4 * noise + 1e-6 ? false : m > noise + 0.5 * (peak - noise);
        }
        last_decision = decision;
        // The tone is measured where it is heard, not in the debounce after a mark's end.
        if (key_down && decision) {
            auto w = z * std::conj(previous);
            if (std::abs(w) > 0) {
                double step = std::atan2(double(w.imag()), double(w.real())) * 1000 / (2 * modem_dsp::pi);
                turn += std::complex<double>(w);
                if (!offset_known) offset = step, offset_known = true;
                else offset += 0.02 * (step - offset);
            }
        }
        previous = z;
        ++samples;
        // A slow sender's elements are long: noise flickering past the threshold for a small
        // part of a dot is not keying.
        const int hold = std::max(3, int(unit * debounce_share));
        if (decision == key_down) {
            debounce = 0;
        } else if (++debounce >= hold) {
            debounce = 0;
            key_down = decision;
            key_edge(key_down, n - std::uint64_t(hold - 1));
        }
        if (!key_down && mark_seen) {
            // A key-down being confirmed ends the pause where it began.
            double gap = double(samples - mark_end) - (decision ? debounce : 0);
            if (!char_done && gap >= character_gap()) {
                complete_character();
                char_done = true;
            }
            // The line is not kept waiting for a character already shown whole.
            if (char_done && !held.text.empty() && parts_for_sure(gap)) release();
            if (!word_done && gap >= online_word_gap()) {
                release();
            if (last_char != ' ') text += ' ', last_char = ' ';
                word_done = true;
            }
        }
    }

    void sample(float x) {
        auto o = mixer.next();
        mixed[mixed_count++ & 127] = std::complex<float>(float(x * o.real()), float(x * o.imag()));
        if (++decimation < 12) return;
        decimation = 0;
        std::complex<float> y{};
        for (int k = 0; k < 81; ++k) y += taps1[k] * mixed[(mixed_count - 1 - k) & 127];
        decimated[decimated_count++ & 63] = y;
        std::complex<float> z{};
        for (int k = 0; k < 63; ++k) z += taps2[k] * decimated[(decimated_count - 1 - k) & 63];
        envelope(z);
    }
};

CwModem::CwModem(const SignalTrack& track, const ModemContext&) : impl_(std::make_unique<Impl>()) {
    impl_->audio_hz = track.audio_hz;
    impl_->mixer.tune(track.audio_hz);
    // The dot rate the detector measured: a slow sender's first characters are not read at
    // the default speed.
    if (track.symbol_rate > 0) impl_->unit = std::clamp(1000 / track.symbol_rate, 25.0, 300.0);
}

CwModem::~CwModem() = default;

void CwModem::process(const AudioBlock& block) {
    if (block.breaks_continuity()) impl_->clear();
    for (float x : block.samples) impl_->sample(x);
}

void CwModem::retune(double audio_hz) {
    impl_->audio_hz = audio_hz;
    impl_->mixer.tune(audio_hz);
}

void CwModem::reset() { impl_->clear(); }

Modem::Output CwModem::take_output() {
    Output out;
    out.text = std::move(impl_->text);
    impl_->text.clear();
    out.audio_hz = impl_->audio_hz + (impl_->offset_known ? impl_->offset : 0);
    const auto& r = impl_->recognised;
    out.quality = r.empty() ? 0.f : float(std::count(r.begin(), r.end(), true)) / float(r.size());
    out.symbol_rate = 1000 / impl_->unit;
    if (impl_->word_kind.typical > 0) out.word_pause_s = impl_->word_kind.typical / 1000;
    return out;
}

char CwModem::morse_lookup(const std::string& pattern) {
    for (const auto& row : kMorse)
        if (pattern == row.pattern) return row.c;
    return '\0';
}

std::string CwModem::morse_encode(char c) {
    if (c >= 'a' && c <= 'z') c = char(c - 32);
    for (const auto& row : kMorse)
        if (row.c == c) return row.pattern;
    return {};
}

}  // namespace sig
