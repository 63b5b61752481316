#include "engine/modems/cw_timing.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace sig {
namespace {

constexpr double kSqrt3 = 1.7320508075688772;
constexpr double kSqrt21 = 4.58257569495584;
// In dot lengths: marks shorter than min_mark are noise; marks and spaces shorter than
// min_timed do not time the dot length.
constexpr double min_mark = 0.25, min_timed = 0.5;
// Timings kept to learn how this station keys: a hand a fifth astray needs as many to know its
// kinds closely (a change of speed is found apart from them).
constexpr std::size_t timing_log = 64;
// A third of the pauses part characters: more pauses are kept to know those as steadily.
constexpr std::size_t pause_log = 2 * timing_log;
// Pauses longer than this are the station's breaks, not its spacing.
constexpr double longest_spacing_ms = 4000;

double geometric_mean(const double* a, std::size_t n) {
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) s += std::log(a[i]);
    return std::exp(s / double(n));
}

// The lengths below `split`, and the rest.
std::pair<std::vector<double>, std::vector<double>> divide(const std::deque<double>& lengths, double split) {
    std::pair<std::vector<double>, std::vector<double>> out;
    for (double v : lengths) (v < split ? out.first : out.second).push_back(v);
    return out;
}

// Where two kinds of length part: a hand errs by a share of each length, so the longer kind
// spreads as much wider; the point as many of its spreads from either is their harmonic mean.
double between(double shorter, double longer) { return 2 * shorter * longer / (shorter + longer); }

// Lengths in the two groups of least spread (in ratio), when their typical lengths stand at
// least 1.6 apart and the shorter group holds at least a third of them; else all in the first.
// A word has more pauses between its characters than word gaps after it, so a hand's few odd
// pauses among the long ones of Farnsworth spacing (whose word gaps are too long to be logged)
// stay with the pauses between characters rather than making a kind of their own.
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

// Two kinds learnt from their lengths: each its own typical length and share, and both as
// far astray in parts of it (a hand errs by a share of each length), taken from the median
// of how far each length lies from its own (an odd length does not widen them) and drawn to
// a tenth while few are known.
std::pair<CwKind, CwKind> kinds_of(const std::vector<double>& shorter, const std::vector<double>& longer) {
    CwKind a{median(shorter)}, b{median(longer)};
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
double unlikeliness(double length, const CwKind& k) {
    const double z = (length - k.typical) / k.stray;
    return 0.5 * z * z + std::log(k.stray / k.share);
}

// Where a length becomes likelier of the longer kind than of the shorter: a wider or rarer kind
// takes fewer of the lengths between them.
double parting(const CwKind& shorter, const CwKind& longer) {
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

// How unlikely a length is as an odd length beside kinds of which `first` is the shortest.
double odd_unlikeliness(double length, const CwKind& first) {
    return std::log(length / first.typical * first.stray / first.share) + odd_length;
}

// How unlikely a length is of the likeliest of `kinds` keyed `factor` times as long, or as an
// odd length.
template <std::size_t N>
double unlikeliness_at(double length, const std::array<CwKind, N>& kinds, double factor) {
    double least = odd_unlikeliness(length, kinds.front());
    for (const CwKind& k : kinds)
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

// A length far likelier odd than of any of `kinds` (all known), and more than a share of each
// kind's typical length from it: a hand's slip, and a neighbour's click on a precise keyer's
// mark, are still written.
constexpr double odd_for_sure = 6, near_share = 0.45;
template <std::size_t N>
bool odd(double length, const std::array<CwKind, N>& kinds) {
    for (const CwKind& k : kinds)
        if (k.typical <= 0) return false;
    const double as_odd = odd_unlikeliness(length, kinds.front()) + odd_for_sure;
    return std::all_of(kinds.begin(), kinds.end(), [&](const CwKind& k) {
        return unlikeliness(length, k) >= as_odd && std::abs(length / k.typical - 1) > near_share;
    });
}

}  // namespace

bool CwTiming::odd_mark(double length) const {
    return odd(length, std::array<CwKind, 2>{marks_.dot, marks_.dash});
}

bool CwTiming::noise(double length) const { return length < 8 || length < min_mark * marks_.unit; }

bool CwTiming::timed(double length) const { return length >= min_timed * marks_.unit; }

bool CwTiming::mark(double length) {
    marks_.log.push_back(length);
    if (marks_.log.size() > timing_log) marks_.log.pop_front();
    unjudged_mark_ = length;
    learn_marks();
    const double ratio = length / marks_.unit;
    const double split = marks_.split > 0 ? marks_.split : kSqrt3 * marks_.unit;
    // One noise-shortened mark must not halve the dot length: only marks of about a dot
    // or longer time it on their own (a faster sender's dots still reach snap_unit).
    if (ratio >= min_timed && ratio <= 6) correct(length, true);
    marks_.recent.push_back(length);
    if (marks_.recent.size() > 8) marks_.recent.pop_front();
    snap_unit();
    return !(length <= split);
}

void CwTiming::pause(double length) {
    // A space far shorter than any gap a sender makes is noise in a mark; timing the dot
    // length by it would halve the dot length at once.
    if (timed(length)) correct(length, false);
    spaces_.push_back(length);
    if (spaces_.size() > 8) spaces_.pop_front();
    if (length <= longest_spacing_ms) {
        gap_log_.push_back(length);
        if (gap_log_.size() > pause_log) gap_log_.pop_front();
        learn_gaps();
        if (unjudged_mark_ > 0) follow_speed(unjudged_mark_, length);
    }
    unjudged_mark_ = 0;
}

void CwTiming::clear() {
    marks_.unit_updates = 0;
    marks_.recent.clear();
    spaces_.clear();
    speed_runs_.fill({});
    unjudged_mark_ = 0;
}

void CwTiming::correct(double length, bool mark) {
    double& unit = marks_.unit;
    double p = marks_.unit_updates <= 7 ? 0.5 : 0.3, q = marks_.unit_updates <= 7 ? 0.25 : 0.15;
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
    ++marks_.unit_updates;
}

void CwTiming::snap_unit() {
    if (marks_.recent.size() < 4) return;
    std::vector<double> m(marks_.recent.begin(), marks_.recent.end());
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
        if (spaces_.size() < 2) return;
        std::vector<double> s(spaces_.begin(), spaces_.end());
        std::sort(s.begin(), s.end());
        double gs = geometric_mean(s.data(), (s.size() + 1) / 2), gm = geometric_mean(m.data(), m.size());
        double r = gm / gs;
        if (r <= 0.6 || (r >= 1.6 && r <= 2) || r >= 4.5) return;
        candidate = r < 1.6 ? std::sqrt(gm * gs) : std::sqrt(gm * gs / 3);
    }
    if (candidate > marks_.unit * 1.4 || candidate < marks_.unit / 1.4) marks_.unit = std::clamp(candidate, 25.0, 300.0);
}

// Dots and dashes split where this station's own marks fall apart in length: between the
// typical dot and the typical dash, each the median of its side.
void CwTiming::learn_marks() {
    if (marks_.log.size() < 4) return;
    // From where the split was, or, when the marks no longer fall on both sides of it (a
    // new speed), from where the dot length puts it.
    for (double start : {marks_.split, kSqrt3 * marks_.unit}) {
        if (start <= 0) continue;
        // A dash is two dot lengths longer than a dot however the keyer weights them (and
        // the receiver lengthens both alike).
        if (const Split s = split_marks(start); s.at > 0) {
            marks_.split = s.at;
            marks_.dot_length = (s.dashes.typical - s.dots.typical) / 2;
            marks_.dot = s.dots, marks_.dash = s.dashes;
            return;
        }
    }
    // Marks all of one kind ("EISH", "MOT") leave the split as it was, unless the dot
    // length has gone far from it.
    if (marks_.split < 0.6 * marks_.unit || marks_.split > 5 * marks_.unit)
        marks_.split = marks_.dot_length = 0, marks_.dot = marks_.dash = CwKind{};
}

// The split and the station's dots and dashes, or a split of 0.
CwTiming::Split CwTiming::split_marks(double split) const {
    CwKind dots, dashes;
    for (int round = 0; round < 4; ++round) {
        auto [shorter, longer] = divide(marks_.log, split);
        if (shorter.size() < 2 || longer.size() < 2) return {};
        std::tie(dots, dashes) = kinds_of(shorter, longer);
        if (dashes.typical < 1.8 * dots.typical || dashes.typical > 5.5 * dots.typical) return {};
        split = parting(dots, dashes);
    }
    return {split, dots, dashes};
}

// Pauses split into those inside a character, between characters and between words where
// this station's own pauses fall apart (the medians of each kind; a hand's odd pause does
// not move them): Farnsworth spacing stretches the last two alike.
void CwTiming::learn_gaps() {
    const double within = char_gap_;
    char_gap_ = word_gap_ = 0;
    element_ = character_ = word_ = CwKind{};
    if (gap_log_.size() < 3) return;
    if (within > 0 && split_gaps(within)) return;
    split_gaps(2 * dot_or_unit());
}

bool CwTiming::split_gaps(double within) {
    double words_from = 0;
    CwKind inner, outer, spoken;
    for (int round = 0; round < 4; ++round) {
        auto [inside, rest] = divide(gap_log_, within);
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
                  std::clamp(double(words.size()) / double(gap_log_.size()), 0.05, 0.3)};
    }
    char_gap_ = std::clamp(within, marks_.unit, 8 * marks_.unit);
    // A few pauses part a hand's kinds by chance: a pause inside a character a fifth long and
    // one between characters as short put the split near a dot, and "CQ" read "CTTET".
    if (gap_log_.size() < 8) char_gap_ = std::max(char_gap_, 2 * dot_or_unit());
    word_gap_ = std::max(words_from, 1.4 * char_gap_);
    element_ = inner, character_ = outer, word_ = spoken;
    return true;
}

// A sender who slows down for a weak partner, or the partner answering at its own speed:
// a run of marks and pauses that the station's kinds keyed at one other speed explain far
// better than as learnt. The lengths before the run are then taken as keyed at the new
// speed, so its kinds hold at once and go on being learnt from the sender as it keys.
void CwTiming::follow_speed(double mark, double pause) {
    static_assert(std::tuple_size_v<decltype(speed_runs_)> == 2 * speed_steps);
    if (marks_.dot.typical <= 0 || element_.typical <= 0) return;
    const std::array<CwKind, 2> mark_kinds{marks_.dot, marks_.dash};
    const std::array<CwKind, 3> pause_kinds{element_, character_, word_};
    const double mark_now = unlikeliness_at(mark, mark_kinds, 1), pause_now = unlikeliness_at(pause, pause_kinds, 1);
    std::size_t best = speed_runs_.size();
    for (std::size_t i = 0; i < speed_runs_.size(); ++i) {
        SpeedRun& run = speed_runs_[i];
        if (run.evidence <= 0) run = {};
        const double m = mark_now - unlikeliness_at(mark, mark_kinds, speed_factor(i));
        const double p = pause_now - unlikeliness_at(pause, pause_kinds, speed_factor(i));
        run.evidence = std::max(0.0, run.evidence + m + p), run.marks += m, run.pauses += p, ++run.pairs;
        const bool shown = run.evidence > change_evidence && run.marks > change_evidence_each && run.pauses > change_evidence_each;
        if (shown && (best == speed_runs_.size() || run.evidence > speed_runs_[best].evidence)) best = i;
    }
    if (best < speed_runs_.size()) take_speed(speed_factor(best), speed_runs_[best].pairs);
}

// The lengths logged before the last `kept` marks and pauses as keyed `factor` times as long.
void CwTiming::take_speed(double factor, std::size_t kept) {
    const double followed = dot_or_unit();
    for (std::size_t i = 0; i + kept < marks_.log.size(); ++i) marks_.log[i] *= factor;
    for (std::size_t i = 0; i + kept < gap_log_.size(); ++i) gap_log_[i] *= factor;
    marks_.split *= factor, char_gap_ *= factor;
    // The dot length followed may have caught up with the new speed already.
    if (std::abs(std::log(marks_.unit / followed)) < std::log(1.2)) marks_.unit = std::clamp(marks_.unit * factor, 25.0, 300.0);
    learn_marks();
    learn_gaps();
    speed_runs_.fill({});
}

}  // namespace sig
