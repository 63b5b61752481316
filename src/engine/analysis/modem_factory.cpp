/*
 * Picks the demodulator class for a mode in one switch and hands the new object to the caller, who
 * owns it. Track and context go to every constructor, while the selection matters to RTTY and
 * WEFAX alone, through modem_variant.
 */
#include "engine/analysis/modem_factory.hpp"

#include "engine/imaging/sstv.hpp"
#include "engine/imaging/wefax.hpp"
#include "engine/modems/cw.hpp"
#include "engine/modems/olivia.hpp"
#include "engine/modems/psk31.hpp"
#include "engine/modems/rtty.hpp"
#include "engine/modems/vorq.hpp"

namespace sig {

std::unique_ptr<Modem> make_modem(SignalMode mode, const SignalTrack& track, const ModeSelection& selection,
                                  const ModemContext& context) {
    switch (mode) {
    case SignalMode::PSK31: return std::make_unique<Psk31Modem>(track, context, 31.25);
    case SignalMode::PSK63: return std::make_unique<Psk31Modem>(track, context, 62.5);
    case SignalMode::RTTY: return std::make_unique<RttyModem>(track, context, modem_variant(mode, track, selection));
    // The variant comes straight from the track here, so the selection has no say in it.
    case SignalMode::OLIVIA: return std::make_unique<OliviaModem>(track, context, track.variant, 100.0);
    case SignalMode::CW: return std::make_unique<CwModem>(track, context);
    case SignalMode::VORQ: return std::make_unique<VorqModem>(track, context);
    case SignalMode::MSK144: return std::make_unique<Msk144Modem>(track, context);
    case SignalMode::WEFAX: return std::make_unique<WefaxModem>(track, context, modem_variant(mode, track, selection));
    case SignalMode::SSTV: return std::make_unique<SstvModem>(track, context);
    // The detector's rules can name QPSK31, which lands here, so callers must test the result
    // before using it.
    default: return nullptr;
    }
}

}  // namespace sig
