#pragma once
// Two-tone FSK teleprinter demodulator (Baudot), fixed or with an automatic bank of
// speeds, shifts and polarities.
#include <memory>
#include <string>

#include "engine/modems/modem.hpp"

namespace sig {

class RttyModem final : public Modem {
public:
    // variant: baud/shift such as 45.45/170 for one fixed candidate; anything else ("auto")
    // searches the bank, narrowed by the track's own variant text when it names one.
    RttyModem(const SignalTrack& track, const ModemContext& context, std::string variant);
    ~RttyModem() override;
    SignalMode mode() const override { return SignalMode::RTTY; }
    void process(const AudioBlock& block) override;
    void retune(double audio_hz) override;
    void reset() override;
    Output take_output() override;

    // The candidates this modem decodes, as baud/shift texts in bank order (for tests and logs).
    std::vector<std::string> candidates() const;

    static char baudot_to_ascii(int code, bool figures);
    // The Baudot code of a character, updating *figures; -1 when neither table has it.
    static int ascii_to_baudot(char c, bool* figures);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace sig
