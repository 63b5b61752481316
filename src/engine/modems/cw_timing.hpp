#pragma once
// How a Morse station keys, learnt from the lengths of its own marks and pauses (ms): the dot
// length it follows, its kinds of mark (dot, dash) and of pause (inside a character, between
// characters, between words), where they part, and a change of speed.
#include <array>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace sig {

// One kind of length as a station keys it: its typical length, how far its lengths stray
// from it (one standard deviation) and its share of the lengths of both kinds beside it.
struct CwKind {
    double typical = 0, stray = 0, share = 0.5;
};

// How far a length lies from a kind's typical one, in shares of it: a hand errs by a share of
// each length, so two kinds are as doubtful where this is equal (their harmonic mean).
inline double cw_doubt(double length, double typical) { return (length / typical - 1) * (length / typical - 1); }

class CwTiming {
public:
    explicit CwTiming(double dot_ms = 60) { marks_.unit = dot_ms; }

    // Too short to be keyed: noise in a pause or a mark.
    bool noise(double length) const;
    // Long enough to time the dot length by on its own.
    bool timed(double length) const;
    // A mark that none of the station's kinds explains (a crash, a fade's bite): false while
    // its kinds are not known.
    bool odd_mark(double length) const;

    // A mark keyed `length` long; true when it is a dash.
    bool mark(double length);
    // A pause keyed `length` long (not noise).
    void pause(double length);
    // A break in the audio: what was learnt of the station's kinds is kept.
    void clear();

    // The dot length followed, and the station's own when its marks tell it.
    double unit() const { return marks_.unit; }
    double dot_or_unit() const { return marks_.dot_length > 0 ? marks_.dot_length : marks_.unit; }
    // Typical lengths of each kind, or what the dot length gives while not known.
    double typical_dot() const { return marks_.dot.typical > 0 ? marks_.dot.typical : marks_.unit; }
    double typical_dash() const { return marks_.dash.typical > 0 ? marks_.dash.typical : 3 * marks_.unit; }
    double typical_inside() const { return element_.typical > 0 ? element_.typical : marks_.unit; }
    double typical_between() const { return character_.typical > 0 ? character_.typical : 3 * marks_.unit; }
    // The word gap learnt (0 while not known).
    double typical_word() const { return word_.typical; }
    // Where marks part into dots and dashes, and pauses inside characters from those between
    // (0 while not known).
    double mark_split() const { return marks_.split; }
    double character_split() const { return char_gap_; }
    double word_split() const { return word_gap_; }
    // The pause from which the character keyed is complete.
    double character_gap() const { return char_gap_ > 0 ? char_gap_ : 2 * dot_or_unit(); }
    // The pause from which a word is complete, while it lasts: before any pause between
    // characters is known, a long pause may be Farnsworth spacing; and when it has ended.
    double online_word_gap() const { return word_gap_ > 0 ? word_gap_ : 7.5 * dot_or_unit(); }
    double ended_word_gap() const { return word_gap_ > 0 ? word_gap_ : 5 * dot_or_unit(); }

    // What a mark changes, so a drop-out inside one can take it back.
    struct Marks {
        double unit = 60;
        int unit_updates = 0;
        std::deque<double> recent, log;
        double split = 0, dot_length = 0;
        CwKind dot, dash;
    };
    const Marks& marks_state() const { return marks_; }
    void restore(const Marks& m) { marks_ = m; }

private:
    void correct(double length, bool mark);
    void snap_unit();
    void learn_marks();
    struct Split {
        double at = 0;
        CwKind dots, dashes;
    };
    Split split_marks(double split) const;
    void learn_gaps();
    bool split_gaps(double within);
    void follow_speed(double mark, double pause);
    void take_speed(double factor, std::size_t kept);

    Marks marks_;
    // The last pauses (for the dot length), and the pauses logged to learn the spacing by.
    std::deque<double> spaces_, gap_log_;
    double char_gap_ = 0, word_gap_ = 0;
    CwKind element_, character_, word_;
    // For each new speed: how much likelier at it than at the learnt one the marks and pauses
    // are since they began to be (a change is found as it goes, not after the logs turn over),
    // in all and in each, and how many mark-and-pause pairs that is.
    struct SpeedRun {
        double evidence = 0, marks = 0, pauses = 0;
        std::size_t pairs = 0;
    };
    // Eight speeds faster and eight slower.
    std::array<SpeedRun, 16> speed_runs_{};
    // The last mark taken as keyed, until the pause after it is judged with it (0 after).
    double unjudged_mark_ = 0;
};

}  // namespace sig
