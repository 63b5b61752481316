/*
 * Turns text into keyed audio in stages that end in one running oscillator. Morse text becomes a
 * list of mark and pause runs, then a 0/1 key, then a smoothed envelope that multiplies a steady
 * tone. Teleprinter text becomes ITA2 codes, then half bits, then a constant-level tone that
 * switches between two frequencies. The oscillator's phase carries over between segments, so one
 * oscillator has to serve a whole signal for it to stay continuous.
 */
#include "tools/keyers.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <random>
#include <string>

namespace dsp_kit {

// Rounds to the nearest sample, so 0.2 s gives 2400. `seconds` must not be negative, as the cast
// to an unsigned count would make it huge.
std::size_t samples_for(double seconds) { return static_cast<std::size_t>(std::llround(seconds * rate)); }

void Oscillator::run(Samples& out, std::size_t count, double hz, double amplitude) {
    const double step = two_pi * hz / rate;
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(static_cast<float>(amplitude * std::cos(phase)));
        phase += step;
        // Keeps the phase small so that long signals lose no precision. One subtraction is enough
        // while `hz` is at most `rate`, where a step is at most one turn.
        if (phase > two_pi) phase -= two_pi;
    }
}

Samples silence(double seconds) { return Samples(samples_for(seconds), 0.0f); }

Samples carrier(double hz, double seconds, double amplitude, double phase) {
    Samples out;
    Oscillator osc{phase};
    osc.run(out, samples_for(seconds), hz, amplitude);
    return out;
}

namespace {

// Keys are upper case, so callers convert before they look up.
const std::map<char, std::string>& morse_table() {
    static const std::map<char, std::string> table = {
        {'A', ".-"},    {'B', "-..."},  {'C', "-.-."},  {'D', "-.."},   {'E', "."},     {'F', "..-."},
        {'G', "--."},   {'H', "...."},  {'I', ".."},    {'J', ".---"},  {'K', "-.-"},   {'L', ".-.."},
        {'M', "--"},    {'N', "-."},    {'O', "---"},   {'P', ".--."},  {'Q', "--.-"},  {'R', ".-."},
        {'S', "..."},   {'T', "-"},     {'U', "..-"},   {'V', "...-"},  {'W', ".--"},   {'X', "-..-"},
        {'Y', "-.--"},  {'Z', "--.."},  {'0', "-----"}, {'1', ".----"}, {'2', "..---"}, {'3', "...--"},
        {'4', "....-"}, {'5', "....."}, {'6', "-...."}, {'7', "--..."}, {'8', "---.."}, {'9', "----."},
        {'/', "-..-."}, {'?', "..--.."}, {'.', ".-.-.-"}, {',', "--..--"}, {'=', "-...-"},
    };
    return table;
}

}  // namespace

Samples cw(std::string_view text, double wpm, double hz, double lead, double tail, double jitter, std::uint32_t seed) {
    CwStyle style;
    style.jitter = jitter;
    style.seed = seed;
    return cw(text, wpm, hz, lead, tail, style);
}

// With Farnsworth spacing, 20 wpm characters at 10 wpm overall have a dot of 0.06 s, and a word
// takes 6 s. The characters use 1.86 s of it, which leaves 4.14 s over 19 units, about 0.218 s a
// unit.
Samples cw(std::string_view text, double wpm, double hz, double lead, double tail, const CwStyle& style) {
    // Key-down runs in seconds: marks of 1 or 3 dots, pauses of 1 dot inside a character, 3
    // and 7 spacing units between characters and words.
    const double dot = 1.2 / wpm;
    // Farnsworth: the characters at `wpm`, the 19 spacing units of "PARIS " take the time
    // the overall speed leaves.
    const double space_unit = style.spacing_wpm > 0 && style.spacing_wpm < wpm
                                  ? (60 * wpm - 37.2 * style.spacing_wpm) / (style.spacing_wpm * wpm) / 19
                                  : dot;
    std::vector<std::pair<bool, double>> runs;
    // Drops pauses before the first mark and merges neighbouring ones, so a word gap is a single
    // run and gets a single random draw below.
    auto pause = [&](double seconds) {
        if (runs.empty()) return;
        if (!runs.back().first) runs.back().second += seconds;
        else runs.push_back({false, seconds});
    };
    for (std::size_t c = 0; c < text.size(); ++c) {
        const char ch = static_cast<char>(std::toupper(static_cast<unsigned char>(text[c])));
        if (ch == ' ') {
            pause(4 * space_unit);  // 3 already follow every letter: 7 in all
            continue;
        }
        // <AR>: a prosign, its letters sent as one character.
        std::string pattern;
        // A '<' with no '>' after it goes to the table lookup, is not found there and is skipped.
        // <AR> joins .- and .-. into .-.-. with only dot pauses inside.
        if (ch == '<' && text.find('>', c) != std::string_view::npos) {
            const std::size_t end = text.find('>', c);
            for (std::size_t k = c + 1; k < end; ++k) {
                auto it = morse_table().find(static_cast<char>(std::toupper(static_cast<unsigned char>(text[k]))));
                if (it != morse_table().end()) pattern += it->second;
            }
            c = end;
        } else if (auto it = morse_table().find(ch); it != morse_table().end()) {
            pattern = it->second;
        }
        // Leaves before the closing pause, so an unknown character adds no gap to the text.
        if (pattern.empty()) continue;
        for (std::size_t e = 0; e < pattern.size(); ++e) {
            if (e > 0) pause(dot);
            runs.push_back({true, pattern[e] == '.' ? dot : 3 * dot});
        }
        pause(3 * space_unit);
    }
    // What a mark gains, the pause after it loses, so the speed holds. At 20 wpm a weight of 1.1
    // makes a dot 66 ms and the pause after it 54 ms.
    const double shift = (style.weight - 1) * dot;
    std::mt19937 gen(style.seed);
    std::normal_distribution<double> spread(0.0, 1.0);
    std::uniform_real_distribution<double> even(-1.0, 1.0);
    Samples key;
    // Each element and each pause as one run, its length drawn around the nominal one.
    for (auto [on, seconds] : runs) {
        double length = std::max(0.2 * dot, seconds + (on ? shift : -shift)) * rate;
        // The floor of 0.3 keeps a far negative draw from giving a negative length. The spread
        // below has no floor, so it must not exceed 1.
        if (style.jitter > 0) length *= std::max(0.3, 1 + style.jitter * spread(gen));
        if (style.spread > 0) length *= 1 + style.spread * even(gen);
        key.insert(key.end(), std::size_t(std::lround(length)), on ? 1.0f : 0.0f);
    }
    // 5 ms raised-cosine edges: smooth the key with a raised-cosine kernel.
    const int edge = static_cast<int>(0.005 * rate);
    std::vector<double> kernel(edge);
    double ksum = 0;
    for (int i = 0; i < edge; ++i) ksum += kernel[i] = 0.5 - 0.5 * std::cos(two_pi * (i + 0.5) / edge);
    // The extra `edge` samples (60 at 12 kHz) hold the fall of a mark that ends the key. Dividing
    // by the kernel's sum makes a mark of at least 60 samples reach level 1.
    Samples shaped(key.size() + edge, 0.0f);
    for (std::size_t i = 0; i < shaped.size(); ++i) {
        double acc = 0;
        for (int k = 0; k < edge; ++k) {
            const long j = long(i) - k;
            if (j >= 0 && std::size_t(j) < key.size()) acc += key[j] * kernel[k];
        }
        shaped[i] = static_cast<float>(acc / ksum);
    }
    Samples out = silence(lead);
    Oscillator osc;
    Samples tone;
    // The tone runs on through the pauses, so the marks are cut from one carrier and stay in phase
    // with each other.
    osc.run(tone, shaped.size(), hz);
    for (std::size_t i = 0; i < shaped.size(); ++i) {
        double gain = 1;
        // The cosine term runs from 0 to 2, so the gain falls from 1 to 10^(-fade_db/20): 20 dB
        // gives 0.1. Time counts from the start of the keying, after the lead.
        if (style.fade_db > 0)
            gain = std::pow(10.0, -style.fade_db / 40 * (1 - std::cos(two_pi * style.fade_hz * double(i) / rate + style.fade_phase)));
        out.push_back(float(tone[i] * shaped[i] * gain));
    }
    Samples rest = silence(tail);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// Opens with a letters shift so that a receiver starts in a known state, then adds a shift only
// when the set changes. "A1B" gives 31, 3, 27, 23, 31, 25. Space, CR and LF leave the shift as it
// is.
std::vector<int> ita2_codes(std::string_view text) {
    static const std::map<char, int> letters = {
        {'A', 3},  {'B', 25}, {'C', 14}, {'D', 9},  {'E', 1},  {'F', 13}, {'G', 26}, {'H', 20}, {'I', 6},
        {'J', 11}, {'K', 15}, {'L', 18}, {'M', 28}, {'N', 12}, {'O', 24}, {'P', 22}, {'Q', 23}, {'R', 10},
        {'S', 5},  {'T', 16}, {'U', 7},  {'V', 30}, {'W', 19}, {'X', 29}, {'Y', 21}, {'Z', 17}};
    static const std::map<char, int> figures = {{'1', 23}, {'2', 19}, {'3', 1},  {'4', 10}, {'5', 16},
                                                {'6', 21}, {'7', 7},  {'8', 6},  {'9', 24}, {'0', 22},
                                                {'-', 3},  {'/', 29}, {'?', 25}, {'.', 28}, {',', 12}};
    constexpr int shift_letters = 31, shift_figures = 27, space = 4, cr = 8, lf = 2;
    std::vector<int> out{shift_letters};
    bool in_figures = false;
    for (char raw : text) {
        const char ch = static_cast<char>(std::toupper(static_cast<unsigned char>(raw)));
        if (ch == ' ') out.push_back(space);
        else if (ch == '\r') out.push_back(cr);
        else if (ch == '\n') out.push_back(lf);
        else if (auto l = letters.find(ch); l != letters.end()) {
            if (in_figures) out.push_back(shift_letters), in_figures = false;
            out.push_back(l->second);
        } else if (auto f = figures.find(ch); f != figures.end()) {
            if (!in_figures) out.push_back(shift_figures), in_figures = true;
            out.push_back(f->second);
        }
    }
    return out;
}

Samples fsk(const std::vector<int>& bits, double baud, double shift, double centre, bool mark_high) {
    const double bit = rate / baud;
    Samples out;
    Oscillator osc;
    double at = 0;
    for (int b : bits) {
        // Rounds the running position and not the bit length, so errors don't add up. At 90.9 bits
        // a second a bit is 132.01 samples: most get 132, and now and then one gets 133.
        const std::size_t from = std::size_t(std::llround(at)), to = std::size_t(std::llround(at + bit));
        const bool upper = (b != 0) == mark_high;
        osc.run(out, to - from, centre + (upper ? shift / 2 : -shift / 2));
        at += bit;
    }
    return out;
}

std::vector<int> rtty_half_bits(std::string_view text) {
    // Half bits so the 1.5-bit stop is exact.
    std::vector<int> half{1, 1, 1, 1, 1, 1, 1, 1};  // a short mark lead-in
    // A character takes 2 + 10 + 3 = 15 half bits. 'A' is code 3 and gives 00, 11 11 00 00 00,
    // 111.
    for (int code : ita2_codes(text)) {
        half.insert(half.end(), {0, 0});
        for (int b = 0; b < 5; ++b) half.insert(half.end(), 2, (code >> b) & 1);
        half.insert(half.end(), 3, 1);
    }
    return half;
}

// The elements are half bits, hence twice the baud rate.
Samples rtty(std::string_view text, double baud, double shift, double centre, bool mark_high) {
    return fsk(rtty_half_bits(text), 2 * baud, shift, centre, mark_high);
}

}  // namespace dsp_kit
