#pragma once
// RF gain reduction of every LNA state of the SDRplay models, by band and antenna port.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace launcher {

// dB of gain reduction per LNA state (state 0 first) for a model ("RSP1", "RSP1A", "RSP1B",
// "RSP2", "RSPduo", "RSPdx", "RSPdxR2") at an RF frequency with an antenna; the length is
// the number of states available there. Nothing when no table applies. Never throws.
std::optional<std::vector<std::int32_t>> rf_gain_reductions(const std::string& model, double frequency_hz,
                                                            const std::string& antenna);

}  // namespace launcher
