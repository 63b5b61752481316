#include "engine/modems/cw.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <utility>

#include "engine/modems/cw_front.hpp"
#include "engine/modems/cw_key.hpp"
#include "engine/modems/cw_reader.hpp"
#include "engine/modems/cw_timing.hpp"
#include "engine/modems/modem_dsp.hpp"

namespace sig {
namespace {

// A short mark whose tone lies further than this from the station's is a neighbour's key
// click come through the passband: the click's energy lies on the neighbour's side of it.
constexpr double off_tone_hz = 6;
// A click lasts as long as the filter rings, up to about 25 ms: a mark shorter than this is
// judged by its tone and level even when a fast sender's dot length would time it.
constexpr double click_ms = 30;
// A click beating with the station's tone dips a mark for up to this many ms.
constexpr double click_dip_ms = 16;
// A short mark under this share of the power of the station's own marks is not the station's.
constexpr double faint_share = 16;

}  // namespace

// The four stages in turn: the tone to a 1 kHz envelope, the key's edges, the lengths they
// part into the station's kinds, and the characters the kinds read as.
struct CwModem::Impl final : CwKey::Listener {
    double audio_hz = 0;
    CwFront front;
    CwKey key;
    CwTiming timing;
    CwReader reader{timing};
    std::uint64_t mark_start = 0, mark_end = 0;
    bool mark_seen = false;
    // The pause before the mark being keyed, until that mark is known to be this station's (0
    // when none waits), and the timing model as it was before the pause.
    double pending_pause = 0;
    CwTiming before_pause;
    // The key went down again within a drop-out of the last mark's end.
    bool rejoining = false;
    // The mean power of the station's last marks long enough to be no click (0 before one).
    double mark_power = 0;

    // What the last accepted mark changed, so a drop-out inside it can be taken back.
    struct Undo {
        CwTiming::Marks timing;
        CwReader::Marks reader;
        std::uint64_t mark_end = 0, mark_start = 0;
        bool mark_seen = false;
        std::complex<double> turn{};
    } undo;

    void clear() {
        reader.clear();
        front.clear();
        key.clear();
        mark_start = mark_end = 0;
        mark_seen = false;
        pending_pause = 0;
        rejoining = false;
        mark_power = 0;
        timing.clear();
    }

    double dot_ms() const override { return timing.unit(); }

    // A mark far shorter than a dot is noise; one shorter than half a dot or than a click, off
    // the station's tone or far under its level, is a neighbour's key click (a keyed tone's own
    // sidebands leave its tone where it was).
    bool element(double mark, std::complex<double> heard) const {
        if (timing.noise(mark)) return false;
        return (timing.timed(mark) && mark >= click_ms) || (on_tone(heard) && !faint(mark, heard));
    }

    // A short mark far weaker than the station's own marks: a neighbour's click once the station
    // has stopped (the phase turn over a mark sums its power).
    bool faint(double mark, std::complex<double> heard) const {
        return mark_power > 0 && std::abs(heard) / mark < mark_power / faint_share;
    }

    // The mark's tone lies near the station's (near the tuning while that is not known).
    bool on_tone(std::complex<double> heard) const {
        const double tone = std::arg(heard) * 1000 / (2 * modem_dsp::pi);
        return std::abs(tone - key.tone_at_key_down()) <= off_tone_hz;
    }

    // A pause too short to be keyed: noise, or a neighbour's click beating with the tone.
    bool dropout(double space) const { return timing.noise(space) || space < std::min(click_dip_ms, timing.unit() / 2); }

    void edge(bool down, std::uint64_t s, std::complex<double> heard) override {
        if (down) {
            if (!mark_seen) {
                mark_start = s;
                return;
            }
            const double space = double(s - mark_end);
            if (!dropout(space)) {
                // The pause is taken back when the mark after it is no mark of this station's:
                // a neighbour's click in it would part it in two.
                before_pause = timing;
                timing.pause(space);
                pending_pause = space;
                mark_start = s;
            } else {
                // A drop-out inside one mark (a neighbour's click beating with the tone dips it
                // for as long as the click), or a click just after it: told apart when it ends.
                rejoining = true;
                mark_start = s;
            }
            return;
        }
        if (std::exchange(rejoining, false)) {
            // A click after the mark leaves the mark as it was.
            if (!element(double(s - mark_start), heard)) {
                key.forget_mark_tone();
                return;
            }
            // The mark went on: take back the element the first half made and time the whole
            // mark from its true start.
            timing.restore(undo.timing);
            reader.restore(undo.reader);
            mark_end = undo.mark_end;
            mark_seen = undo.mark_seen;
            heard += undo.turn;
            mark_start = undo.mark_start;
        }
        const double mark = double(s - mark_start);
        if (!element(mark, heard)) {
            // Only this station's marks tell its tone.
            key.forget_mark_tone();
            if (pending_pause > 0) timing = before_pause, pending_pause = 0;
            return;
        }
        // A mark as short as a click does not tell the station's tone or level: clicks that were
        // let through drew the tone after them until every click was let through.
        if (mark < click_ms) key.forget_mark_tone();
        else mark_power += mark_power > 0 ? 0.3 * (std::abs(heard) / mark - mark_power) : std::abs(heard) / mark;
        if (pending_pause > 0) {
            reader.pause_ended(pending_pause);
            pending_pause = 0;
        }
        undo = {timing.marks_state(), reader.marks_state(), mark_end, mark_start, mark_seen, heard};
        reader.mark(mark, timing.mark(mark));
        mark_end = s;
        mark_seen = true;
    }

    void up(std::uint64_t now, int pending) override {
        // A key-down being confirmed ends the pause where it began.
        if (mark_seen) reader.pausing(double(now - mark_end) - pending);
    }

    void sample(float x) {
        std::complex<float> z;
        if (front.push(x, z)) key.envelope(z, *this);
    }
};

CwModem::CwModem(const SignalTrack& track, const ModemContext&) : impl_(std::make_unique<Impl>()) {
    impl_->audio_hz = track.audio_hz;
    impl_->front.tune(track.audio_hz);
    // The dot rate the detector measured: a slow sender's first characters are not read at
    // the default speed.
    if (track.symbol_rate > 0) impl_->timing = CwTiming(std::clamp(1000 / track.symbol_rate, 25.0, 300.0));
}

CwModem::~CwModem() = default;

void CwModem::process(const AudioBlock& block) {
    if (block.breaks_continuity()) impl_->clear();
    for (float x : block.samples) impl_->sample(x);
}

void CwModem::retune(double audio_hz) {
    impl_->audio_hz = audio_hz;
    impl_->front.tune(audio_hz);
}

void CwModem::reset() { impl_->clear(); }

Modem::Output CwModem::take_output() {
    Output out;
    out.text = impl_->reader.take_text();
    out.audio_hz = impl_->audio_hz + (impl_->key.tone_known() ? impl_->key.tone_offset() : 0);
    out.quality = impl_->reader.quality();
    out.symbol_rate = 1000 / impl_->timing.unit();
    if (impl_->timing.typical_word() > 0) out.word_pause_s = impl_->timing.typical_word() / 1000;
    return out;
}

char CwModem::morse_lookup(const std::string& pattern) { return morse_character(pattern); }

std::string CwModem::morse_encode(char c) { return morse_pattern(c); }

}  // namespace sig
