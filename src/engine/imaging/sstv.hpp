#pragma once
// Slow-scan television receiver: VIS header, line sync, the twelve Martin, Scottie and PD
// formats, slant correction and the picture file.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/modems/modem.hpp"

namespace sig {

class SstvModem : public Modem {
public:
    struct Format {
        const char* name;
        int vis;
        int family;   // 0 Martin, 1 Scottie, 2 PD
        int width;
        int lines;
        double scan_ms;
    };
    struct Picture {
        std::string name;
        std::string path;   // empty when writing failed
        int width = 0;
        int lines = 0;
        std::vector<unsigned char> rgb;
    };

    SstvModem(const SignalTrack& track, const ModemContext& context);
    ~SstvModem() override;

    SignalMode mode() const override { return SignalMode::SSTV; }
    void process(const AudioBlock& block) override;
    void retune(double) override {}
    void reset() override;
    Output take_output() override;

    static const std::vector<Format>& formats();
    static double period_seconds(const Format& format);
    static int periods(const Format& format);
    const Picture& last() const;
    bool receiving() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace sig
