#pragma once
// Binary PSK demodulator (PSK31, PSK63) with varicode decoding.
#include <memory>
#include <optional>
#include <string>

#include "engine/modems/modem.hpp"

namespace sig {

class Psk31Modem final : public Modem {
public:
    Psk31Modem(const SignalTrack& track, const ModemContext& context, double baud);
    ~Psk31Modem() override;
    SignalMode mode() const override;
    void process(const AudioBlock& block) override;
    void retune(double audio_hz) override;
    void reset() override;
    Output take_output() override;

    // The character a varicode bit string spells ("1" to 10 bits), none otherwise.
    static std::optional<std::string> varicode_lookup(const std::string& bits);
    // The varicode of a code below 128, else empty.
    static std::string varicode_encode(unsigned char code);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace sig
