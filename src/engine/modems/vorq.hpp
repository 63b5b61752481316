#pragma once
// VORQ and MSK144 through their decoder programs (vorq-rx, trevalin).
#include <memory>
#include <string>

#include "engine/modems/modem.hpp"

namespace sig {

class VorqModem final : public Modem {
public:
    VorqModem(const SignalTrack& track, const ModemContext& context);
    ~VorqModem() override;
    SignalMode mode() const override { return SignalMode::VORQ; }
    void process(const AudioBlock& block) override;
    void retune(double) override {}
    void reset() override {}
    Output take_output() override;

    // The decoder's search band for a channel of this audio bandwidth.
    static std::pair<int, int> search_band(double bandwidth_hz);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

class Msk144Modem final : public Modem {
public:
    Msk144Modem(const SignalTrack& track, const ModemContext& context);
    ~Msk144Modem() override;
    SignalMode mode() const override { return SignalMode::MSK144; }
    void process(const AudioBlock& block) override;
    void retune(double) override {}
    void reset() override {}
    Output take_output() override;

    // A decode's text as the text tracker reads it: directed-CQ modifiers dropped, DE
    // put between two calls.
    static std::string for_reader(const std::string& text);
    // The second of the UTC day passed as --start.
    static int start_second(double time);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace sig
