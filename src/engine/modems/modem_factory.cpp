/*
 * Settles which demodulator a mode gets and the variant text it is built with. WEFAX and SSTV are
 * constructed from the track and context, several named modes throw, and the rest give null, so
 * callers must handle both outcomes.
 */
#include <stdexcept>

#include "engine/modems/modem.hpp"

#include "engine/imaging/sstv.hpp"
#include "engine/imaging/wefax.hpp"

namespace sig {

std::string modem_variant(SignalMode mode, const SignalTrack& track, const ModeSelection& selection) {
    // The track's variant plays no part for RTTY; an empty choice becomes "auto".
    if (mode == SignalMode::RTTY) return selection.rtty.empty() || selection.rtty == "auto" ? "auto" : selection.rtty;
    if (mode == SignalMode::WEFAX) {
        // A definite choice outranks the track: "auto" here falls through to what the track
        // carries.
        if (!selection.wefax.empty() && selection.wefax != "auto") return selection.wefax;
        return track.variant.empty() ? "auto" : track.variant;
    }
    return track.variant;
}

std::unique_ptr<Modem> make_modem(SignalMode mode, const SignalTrack& track, const ModeSelection& selection,
                                  const ModemContext& context) {
    switch (mode) {
    case SignalMode::WEFAX: return std::make_unique<WefaxModem>(track, context, modem_variant(mode, track, selection));
    case SignalMode::SSTV: return std::make_unique<SstvModem>(track, context);
    case SignalMode::PSK31:
    case SignalMode::PSK63:
    case SignalMode::RTTY:
    case SignalMode::OLIVIA:
    case SignalMode::CW:
    case SignalMode::VORQ:
    case SignalMode::MSK144:
        // The demodulators of these modes are not part of this version; say so rather
        // than hand back something that decodes nothing.
        throw std::runtime_error(std::string("The ") + mode_name(mode) +
                                 " demodulator is not available in this version");
    // An UNKNOWN mode ends here too, so check for null before use.
    default: return nullptr;
    }
}

}  // namespace sig
