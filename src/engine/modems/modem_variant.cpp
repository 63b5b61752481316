/*
 * Picks the variant text: RTTY heeds only the selection, WEFAX the selection before the track,
 * other modes the track's variant, even when empty.
 */
#include "engine/modems/modem.hpp"

namespace sig {

std::string modem_variant(SignalMode mode, const SignalTrack& track, const ModeSelection& selection) {
    if (mode == SignalMode::RTTY) return selection.rtty.empty() || selection.rtty == "auto" ? "auto" : selection.rtty;
    if (mode == SignalMode::WEFAX) {
        if (!selection.wefax.empty() && selection.wefax != "auto") return selection.wefax;
        return track.variant.empty() ? "auto" : track.variant;
    }
    return track.variant;
}

}  // namespace sig
