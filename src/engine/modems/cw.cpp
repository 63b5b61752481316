#include "engine/modems/cw.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <deque>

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

constexpr double kSqrt3 = 1.7320508075688772;
constexpr double kSqrt21 = 4.58257569495584;
// In dot lengths: marks shorter than min_mark are noise; marks and spaces shorter than
// min_timed do not time the dot length.
constexpr double min_mark = 0.25, min_timed = 0.5;
// The key changes state after this share of a dot length (at least 3 ms) of one decision.
constexpr double debounce_share = 0.125;

double geometric_mean(const double* a, std::size_t n) {
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) s += std::log(a[i]);
    return std::exp(s / double(n));
}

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
    double peak = 0, noise = 0;
    bool levels_started = false, last_decision = false, key_down = false;
    int debounce = 0;
    std::uint64_t samples = 0, mark_start = 0, mark_end = 0;
    bool mark_seen = false;
    double unit = 60;
    int unit_updates = 0;
    std::deque<double> marks, spaces;
    std::string pattern;
    bool char_done = true, word_done = true;
    std::complex<float> previous{};
    double offset = 0;
    bool offset_known = false;
    std::string text;
    char last_char = ' ';
    std::deque<bool> recognised;

    // What the last accepted mark changed, so a drop-out inside it can be taken back.
    struct Undo {
        double unit = 60;
        int unit_updates = 0;
        std::deque<double> marks;
        std::string pattern;
        std::uint64_t mark_end = 0, mark_start = 0;
        bool mark_seen = false;
    } undo;

    void clear() {
        mixed.fill({});
        decimated.fill({});
        mixed_count = decimated_count = 0;
        decimation = 0;
        peak = noise = 0;
        levels_started = last_decision = key_down = false;
        debounce = 0;
        samples = mark_start = mark_end = 0;
        mark_seen = false;
        unit_updates = 0;
        pattern.clear();
        offset = 0;
        offset_known = false;
        previous = {};
        marks.clear();
        spaces.clear();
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
        std::string out;
        for (const auto& p : kProsigns)
            if (pattern == p.pattern) out = p.text;
        if (out.empty()) {
            char c = morse_lookup(pattern);
            if (c) out = std::string(1, c);
        }
        recognised.push_back(!out.empty());
        if (recognised.size() > 20) recognised.pop_front();
        text += out;
        if (!out.empty()) last_char = out.back();
        pattern.clear();
    }

    void key_edge(bool down, std::uint64_t s) {
        if (down) {
            if (!mark_seen) {
                mark_start = s;
                return;
            }
            double space = double(s - mark_end);
            if (space >= 8) {
                // A space far shorter than any gap a sender makes is noise in a mark; timing
                // the dot length by it would halve the dot length at once.
                if (space >= min_timed * unit) correct(space, false);
                spaces.push_back(space);
                if (spaces.size() > 8) spaces.pop_front();
                mark_start = s;
            } else {
                // A drop-out of a few ms inside one mark: take back the element the first
                // half made and time the whole mark from its true start.
                std::uint64_t start = undo.mark_start;
                unit = undo.unit;
                unit_updates = undo.unit_updates;
                marks = undo.marks;
                pattern = undo.pattern;
                mark_end = undo.mark_end;
                mark_seen = undo.mark_seen;
                mark_start = start;
            }
            return;
        }
        double mark = double(s - mark_start);
        // A mark far shorter than a dot is noise, not an element.
        if (mark < 8 || mark < min_mark * unit) return;
        undo = {unit, unit_updates, marks, pattern, mark_end, mark_start, mark_seen};
        double ratio = mark / unit;
        if (pattern.size() >= 8) pattern += 'x';
        else pattern += ratio <= kSqrt3 ? '.' : '-';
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

    void envelope(std::complex<float> z) {
        double m = std::hypot(double(z.real()), double(z.imag()));
        std::uint64_t n = samples;
        if (!levels_started) {
            levels_started = true;
            noise = m;
            peak = 0.9996 * m;
        } else {
            peak = m > peak ? m : peak * 0.9996;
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
            double gap = double(samples - mark_end);
            if (!char_done && gap >= 2 * unit) {
                complete_character();
                char_done = true;
            }
            if (!word_done && gap >= 5 * unit) {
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
