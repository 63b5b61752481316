#pragma once
// RTL-SDR dongles through the public rtl_tcp protocol: either a local rtl_tcp the
// radio starts for the dongle named by its serial, or an outside rtl_tcp server.
#include <memory>
#include <string>

#include "engine/radio/radio.hpp"

// The options the rtl_tcp radio reads.
struct RtlTcpConfig {
    int sample_rate = 2400000;
    double frequency = 0;     // capture centre (wideband) or dial (audio mode)
    bool audio_mode = false;  // legacy audio mode: the tuning offset applies
    int modulation = 0;       // audio mode: 0 USB, 1 LSB, 2 AM
    std::string serial;       // non-empty: run a local rtl_tcp for that dongle
    std::string rtl_host = "127.0.0.1";
    int rtl_port = 1234;
    std::string rtl_tcp_program;
    std::string rtl_library;
    int direct_sampling = 0;  // 0 off, 1 I branch, 2 Q branch
    bool direct_sampling_check = false;
    double rtl_gain = 25;
    bool agc = true;
    double ppm = 0;
    bool rtl_bias_t = false;
};

class RtlTcpRadio : public Radio {
public:
    // Connects, reads the server header and tunes; throws the user's sentence.
    explicit RtlTcpRadio(const RtlTcpConfig& config);
    ~RtlTcpRadio() override;

    void start(SampleQueue& queue) override;
    void stop() override;
    double sample_rate() const override;
    double offset() const override;
    std::string control(const std::string& request) override;
    void report_health() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::unique_ptr<Radio> open_rtl_tcp(const RtlTcpConfig& config);
