#pragma once
// HF weather-fax receiver: FM discriminator, start/stop tone detector, phasing lock and
// line-period fit, line assembly, straightening and the picture file.
#include <memory>
#include <string>
#include <vector>

#include "engine/modems/modem.hpp"

namespace sig {

class WefaxModem : public Modem {
public:
    struct Status {
        bool active = false;
        int lines = 0;
        int lpm = 0;
        int ioc = 0;
        std::string last_path;
    };

    WefaxModem(const SignalTrack& track, const ModemContext& context, std::string variant);
    ~WefaxModem() override;

    SignalMode mode() const override { return SignalMode::WEFAX; }
    void process(const AudioBlock& block) override;
    void retune(double audio_hz) override;
    void reset() override;
    Output take_output() override;
    // Ends a picture being received (where its signal began to be lost, when it is) and
    // waits for every picture's file.
    void finish(double seconds) override;

    // Waits (at most `seconds`) until every finished picture has been written and its
    // events are ready for take_output; false on time-out.
    bool wait_for_pictures(double seconds);
    // last_path is that of the last picture whose events were taken.
    Status status() const;
    // Appends rows first_row .. last complete row of the picture; returns the width.
    int image_rows(int first_row, std::vector<unsigned char>* out) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace sig
