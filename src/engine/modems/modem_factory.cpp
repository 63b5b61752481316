#include <stdexcept>

#include "engine/modems/modem.hpp"
#include "engine/modems/cw.hpp"
#include "engine/modems/olivia.hpp"
#include "engine/modems/psk31.hpp"
#include "engine/modems/rtty.hpp"
#include "engine/modems/vorq.hpp"

namespace sig {

std::string modem_variant(SignalMode mode, const SignalTrack& track, const ModeSelection& selection) {
    if (mode == SignalMode::RTTY) return selection.rtty.empty() || selection.rtty == "auto" ? "auto" : selection.rtty;
    if (mode == SignalMode::WEFAX) {
        if (!selection.wefax.empty() && selection.wefax != "auto") return selection.wefax;
        return track.variant.empty() ? "auto" : track.variant;
    }
    return track.variant;
}

std::unique_ptr<Modem> make_modem(SignalMode mode, const SignalTrack& track, const ModeSelection& selection,
                                  const ModemContext& context) {
    switch (mode) {
    case SignalMode::PSK31: return std::make_unique<Psk31Modem>(track, context, 31.25);
    case SignalMode::PSK63: return std::make_unique<Psk31Modem>(track, context, 62.5);
    case SignalMode::RTTY: return std::make_unique<RttyModem>(track, context, modem_variant(mode, track, selection));
    case SignalMode::OLIVIA: return std::make_unique<OliviaModem>(track, context, track.variant, 100.0);
    case SignalMode::CW: return std::make_unique<CwModem>(track, context);
    case SignalMode::VORQ: return std::make_unique<VorqModem>(track, context);
    case SignalMode::MSK144: return std::make_unique<Msk144Modem>(track, context);
    case SignalMode::WEFAX:
    case SignalMode::SSTV:
        // The demodulators of these modes are not part of this version; say so rather
        // than hand back something that decodes nothing.
        throw std::runtime_error(std::string("The ") + mode_name(mode) +
                                 " demodulator is not available in this version");
    default: return nullptr;
    }
}

}  // namespace sig
