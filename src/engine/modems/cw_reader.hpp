#pragma once
// The Morse character reader: the station's marks and pauses in, as its timing model takes
// them, text out. A character whose marks are no character is read again whole with the one
// beside it, by the lengths the station keys.
#include <cstddef>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "engine/modems/cw_timing.hpp"

namespace sig {

// What a dot/dash pattern reads as (a prosign before the character it shares a pattern
// with), empty when nothing; the character of a pattern, NUL when none; the pattern of a
// character (a-z folded), empty when none.
std::string morse_text(const std::string& pattern);
char morse_character(const std::string& pattern);
std::string morse_pattern(char c);

class CwReader {
public:
    explicit CwReader(const CwTiming& timing) : timing_(timing) {}

    // A mark `length` long, a dash or a dot.
    void mark(double length, bool dash);
    // A pause that has ended, `length` long.
    void pause_ended(double length);
    // A pause lasting `length` so far.
    void pausing(double length);
    // A break in the audio: what was read goes out, the character being keyed is dropped.
    void clear();

    // The text read since the last take.
    std::string take_text() { return std::exchange(text_, {}); }
    // The share of the last characters that were characters.
    float quality() const;

    // What a mark changes, so a drop-out inside one can take it back.
    struct Marks {
        std::string pattern;
        std::vector<double> lengths;
    };
    Marks marks_state() const { return {pattern_, char_marks_}; }
    void restore(const Marks& m) { pattern_ = m.pattern, char_marks_ = m.lengths; }

private:
    // A character read, with its marks and the pauses inside it, and how many characters it
    // may be read as.
    struct Read {
        std::string text;
        std::vector<double> marks, pauses;
        std::size_t characters = 1;
        // The only mark since the last word: written only when more follow in its word.
        bool lone = false;
    };
    void complete_character();
    bool keyed() const;
    void drop_character();
    std::size_t doubtful(const std::vector<double>& pauses) const;
    bool parts_for_sure(double pause) const;
    void release();
    void end_word();
    std::string reread(const Read& r) const;

    const CwTiming& timing_;
    std::string pattern_;
    bool char_done_ = true, word_done_ = true;
    // The character being keyed: its marks and the pauses inside it.
    std::vector<double> char_marks_, char_pauses_;
    // The last character read, held until the next one shows it whole: a pause inside a
    // character taken for one between characters leaves a tail that is no character, and the
    // two are then read together. The pause before the character being keyed.
    Read held_;
    double lead_pause_ = 0;
    // Marks since the last word ended.
    std::size_t word_marks_ = 0;
    std::string text_;
    char last_char_ = ' ';
    std::deque<bool> recognised_;
};

}  // namespace sig
