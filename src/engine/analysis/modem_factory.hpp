#pragma once
// The modem factory: every demodulator the system has, text modes and pictures alike.
#include <memory>

#include "engine/modems/modem.hpp"

namespace sig {

// A new demodulator for `mode`; empty when the system has none for it (QPSK31, an
// unclassified track). A demodulator that cannot be built throws std::runtime_error
// with the user's sentence.
std::unique_ptr<Modem> make_modem(SignalMode mode, const SignalTrack& track, const ModeSelection& selection,
                                  const ModemContext& context);

}  // namespace sig
