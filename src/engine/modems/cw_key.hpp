#pragma once
// The Morse key decision: a 1 kHz complex envelope in, the key's edges out, each measured
// against the signal's own level around it, with the tone heard over each mark.
#include <array>
#include <complex>
#include <cstdint>

namespace sig {

class CwKey {
public:
    // Who the key tells. The dot length it is asked for sets how far around a sample its level
    // is taken and how long a change must hold to be an edge.
    struct Listener {
        virtual ~Listener() = default;
        virtual double dot_ms() const = 0;
        // The key went down or up at envelope sample `at`; on going up, the turn of the phase
        // over the mark (its tone).
        virtual void edge(bool down, std::uint64_t at, std::complex<double> heard) = 0;
        // A sample decided with the key up: `now` samples decided so far, `pending` of them
        // the start of a key-down not yet confirmed.
        virtual void up(std::uint64_t now, int pending) = 0;
    };

    // The key is decided up to this many ms after the envelope comes, so that the level a
    // decision is measured against is the signal's own around it, before and after: a fade of 20
    // dB in half a second moves the level by several dB between two elements.
    static constexpr int decision_delay = 400;

    void envelope(std::complex<float> z, Listener& listener);
    // A break in the audio: levels and key start again (the station's tone before the mark
    // being keyed is kept).
    void clear();

    // The station's tone offset from the tuning (Hz), when a mark has told it.
    bool tone_known() const { return offset_known_; }
    double tone_offset() const { return offset_; }
    // The station's tone as it was when the key last went down (0 when not known then).
    double tone_at_key_down() const { return offset_known_at_key_down_ ? offset_at_key_down_ : 0; }
    // The last mark was not this station's: its tone does not count.
    void forget_mark_tone() { offset_ = offset_at_key_down_, offset_known_ = offset_known_at_key_down_; }

private:
    static constexpr int level_ring = 1024, level_block = 32;
    std::uint64_t reach(double dot) const;
    double highest(std::uint64_t from, std::uint64_t to) const;
    void decide(std::uint64_t at, Listener& listener);

    // The level a decision is measured against: the highest envelope around the sample.
    double peak_ = 0, noise_ = 0;
    bool levels_started_ = false, last_decision_ = false, key_down_ = false;
    // The envelope not yet decided, and the highest of each block of it.
    std::array<double, level_ring> level_{};
    std::array<std::complex<float>, level_ring> delayed_{};
    std::array<double, level_ring / level_block> block_top_{};
    std::uint64_t received_ = 0, decided_ = 0, samples_ = 0;
    int debounce_ = 0;
    std::complex<float> previous_{};
    // The turn of the phase over the mark being keyed (its tone), and the station's tone before it.
    std::complex<double> turn_{};
    double offset_ = 0, offset_at_key_down_ = 0;
    bool offset_known_ = false, offset_known_at_key_down_ = false;
};

}  // namespace sig
