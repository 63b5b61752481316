// The detector's rules for one narrow carrier: which mode its measurements name, each
// rule on its own and in the order they are asked.
#include <algorithm>
#include <cmath>

#include "engine/analysis/detector_impl.hpp"

namespace sig {

namespace {

// The weakest Morse named (dB over the noise in 2500 Hz): 10 dB under where its decoder
// reads nine characters in ten.
constexpr double cw_min_level_db = -16;
// A Morse carrier's envelope and the noise's 150 Hz or more away correlate by 0.1 at most
// (two stations' keying about as little); crashes lift them together, to 0.3 and more.
constexpr double cw_max_off_band_correlation = 0.25;
// A PSK31 keying line over its own neighbourhood: noise alone reaches about 5 dB, and its
// 1 % tail 10 dB. The 62.5 Hz line must stand clearly lower, or a weak PSK63 (whose smooth
// keying spectrum is high at 31.25 Hz) is read as PSK31 by chance.
constexpr double psk31_local_line_db = 10;
constexpr double psk31_over_psk63_db = 3;
// A PSK31 carrier is on except in the dips of its phase reversals (at least 65 % of the time
// through our filters even near the threshold); one tone of an MFSK comb keyed at 31.25 baud
// shows the same keying line but is off most of the time.
constexpr double psk31_min_duty = 0.6;
// Squared, a PSK31 carrier's reversals vanish into one line holding over a fifth of the power
// even at -12 dB; an FT8's eight tones 6.25 Hz apart, whose symbol rate has a harmonic at
// 31.25 Hz, spread it over eight lines (under 0.18 when clean).
constexpr double psk31_min_squared_share = 0.2;
// A PSK signal's own spectrum has no line at its centre (its carrier is suppressed); a track
// on one of the two tones of its idle reversals, or any steady tone, holds a third of its
// power in three bins there.
constexpr double psk_max_tone_share = 0.15;
// Squared, the carrier of a track centred on a PSK signal lies within a few Hz of 0 (twice
// the centre's error); a track between the carrier and one of those tones sees that tone's
// square farther out.
constexpr double psk_max_squared_offset_hz = 8;

NarrowVerdict none(const char* reason, double score = 0) { return {SignalMode::UNKNOWN, 0, 0, score, reason}; }

double psk31_confidence(const NarrowFeatures& f) { return std::min(0.99, 0.55 + 0.015 * (f.l31 - 8) + 0.01 * (f.y2 - 10)); }
double psk63_confidence(const NarrowFeatures& f) { return std::min(0.99, 0.55 + 0.015 * (f.l62 - 8) + 0.01 * (f.y2 - 10)); }

// Wide enough for PSK and either unkeyed or with spaces too short for Morse (a PSK
// carrier's dips).
bool psk_keying(const NarrowFeatures& f) { return f.width_hz >= 25 && (f.transitions <= 3 || f.median_space_s < 0.02); }
// A PSK31 keying line: at 31.25 Hz and over its own neighbourhood.
bool psk31_line(const NarrowFeatures& f) { return psk_keying(f) && f.width_hz <= 100 && f.l31 >= 8 && f.l31 >= f.l62 + 1; }

NarrowVerdict psk31_rule(const NarrowFeatures& f) {
    if (!psk31_line(f)) return none("no PSK31 keying line");
    if (f.y2 >= 10 && f.n31 >= std::max(f.n62 + psk31_over_psk63_db, psk31_local_line_db) && f.duty >= psk31_min_duty &&
        f.squared_share >= psk31_min_squared_share)
        return {SignalMode::PSK31, 31.25, psk31_confidence(f), 0, "a 31.25 Hz keying line and a squared carrier"};
    return none("a 31.25 Hz line without the carrier of BPSK");
}

NarrowVerdict qpsk31_rule(const NarrowFeatures& f) {
    if (!psk31_line(f)) return none("no PSK31 keying line");
    if (f.y2 < 8 && f.y4 >= 10)
        return {SignalMode::QPSK31, 31.25, std::min(0.99, 0.55 + 0.01 * (f.l31 - 8) + 0.01 * (f.y4 - 10)), 0,
                "a 31.25 Hz keying line and a carrier in the fourth power"};
    return none("a 31.25 Hz line without the carrier of QPSK", 0.4);
}

NarrowVerdict psk63_rule(const NarrowFeatures& f) {
    if (!psk_keying(f) || f.width_hz < 55) return none("no PSK63 keying or too narrow");
    if (f.l62 >= 8 && f.l62 >= f.l31 + 3 && f.y2 >= 10)
        return {SignalMode::PSK63, 62.5, psk63_confidence(f), 0, "a 62.5 Hz keying line and a squared carrier"};
    return none("no 62.5 Hz keying line");
}

// The Morse test: the keying's marks and spaces in the proportions of dots, dashes and gaps.
NarrowVerdict cw_rule(const NarrowFeatures& f) {
    if (f.width_hz > 60) return none("too wide for Morse");
    // Fast CW keys its dots at about 31 elements a second, a line where PSK31 has its own:
    // there the line is the Morse keying only when the dots make it.
    if (f.width_hz >= 25 && f.l31 >= 10 && f.l31 >= std::max({f.l45, f.l50, f.l62, f.l75}) && !f.dots_make_31)
        return none("a PSK31 keying line the dots do not make");
    const double partial = 0.12 * ((f.transitions > 3 ? 1 : 0) + (f.depth_db >= 12 ? 1 : 0) + (f.uneven ? 1 : 0));
    if (f.cw_dot_s <= 0) return none("no Morse keying", partial);
    // The envelope of static crashes, or of noise, can key like Morse where no carrier
    // stands that Morse could be read from.
    if (f.level_db < cw_min_level_db) return none("Morse-like keying far under any readable carrier", partial);
    if (f.off_band_correlation >= cw_max_off_band_correlation)
        return none("keyed with the band around it, as static crashes are", partial);
    if (f.fax_view) return {SignalMode::WEFAX, 0, 0.6, 0, "Morse-like keying over a fax's swing"};
    // The dot rate starts the decoder at the sender's speed.
    return {SignalMode::CW, 1 / f.cw_dot_s,
            std::clamp(0.55 + 0.02 * (f.cw_transitions - 4) + 0.01 * (f.cw_depth_db - 12), 0.5, 0.99), 0,
            "Morse keying"};
}

// A Morse station read beside a steady carrier in the view: the ridge of the two is wider and
// the beat between them keys lines a PSK signal's keying would, but the station's own keying,
// the carrier taken out, is Morse.
NarrowVerdict cw_beside_carrier_rule(const NarrowFeatures& f) {
    if (f.keyed_beside_hz <= 0 || f.cw_dot_s <= 0) return none("no Morse station beside a steady carrier");
    NarrowFeatures own = f;
    own.width_hz = std::min(f.width_hz, 30.0);
    own.l31 = -100;
    return cw_rule(own);
}

// Below -10 dB a PSK signal's ridge narrows under 25 Hz and its keying lines barely stand
// over their neighbourhood, while its squared signal still holds a carrier 40 dB over the
// noise and its envelope dips at its symbol rate exactly (a carrier in noise, or keying at
// another rate, does not).
NarrowVerdict weak_psk_rule(const NarrowFeatures& f) {
    if (!(f.transitions >= 4 && f.y2 >= 25 && f.squared_share >= psk31_min_squared_share && f.duty >= psk31_min_duty &&
          f.median_space_s < 0.02 && std::abs(f.squared_offset_hz) <= psk_max_squared_offset_hz &&
          f.tone_share < psk_max_tone_share))
        return none("no strong squared carrier");
    if (f.q31 >= 10 && f.q31 >= f.q62 + 6)
        return {SignalMode::PSK31, 31.25, psk31_confidence(f), 0, "a squared carrier and dips at exactly 31.25 Hz"};
    if (f.q62 >= 10 && f.q62 >= f.q31 + 6)
        return {SignalMode::PSK63, 62.5, psk63_confidence(f), 0, "a squared carrier and dips at exactly 62.5 Hz"};
    return none("a squared carrier without dips at one PSK rate");
}

constexpr NarrowRule narrow_rule_table[] = {
    {"CW beside a carrier", cw_beside_carrier_rule},
    {"PSK31", psk31_rule}, {"QPSK31", qpsk31_rule}, {"PSK63", psk63_rule}, {"CW", cw_rule}, {"weak PSK", weak_psk_rule},
};

}  // namespace

std::span<const NarrowRule> narrow_rules() { return narrow_rule_table; }

NarrowVerdict judge_narrow(const NarrowFeatures& f) {
    NarrowVerdict out = none("no rule names a mode");
    for (const auto& rule : narrow_rules()) {
        const NarrowVerdict v = rule.judge(f);
        if (v.mode != SignalMode::UNKNOWN) return v;
        if (v.score > out.score) out = v;
    }
    return out;
}

}  // namespace sig
