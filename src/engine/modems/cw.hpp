#pragma once
// Morse demodulator: envelope at 1 kHz, adaptive key threshold and dot length.
#include <memory>
#include <string>

#include "engine/modems/modem.hpp"

namespace sig {

class CwModem final : public Modem {
public:
    CwModem(const SignalTrack& track, const ModemContext& context);
    ~CwModem() override;
    SignalMode mode() const override { return SignalMode::CW; }
    void process(const AudioBlock& block) override;
    void retune(double audio_hz) override;
    void reset() override;
    Output take_output() override;

    // The character of a dot/dash pattern, NUL when none.
    static char morse_lookup(const std::string& pattern);
    // The pattern of a character (a-z folded), empty when none.
    static std::string morse_encode(char c);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace sig
