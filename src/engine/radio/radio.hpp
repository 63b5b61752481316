#pragma once
// The one interface every receiver backend of the engine implements.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/radio/iq_block.hpp"
#include "engine/radio/sample_queue.hpp"

class RawSpectrum;  // the receive engine

class Radio {
public:
    virtual ~Radio() = default;

    // Starts streaming into `queue`, which must outlive the stream.
    virtual void start(SampleQueue& queue) = 0;
    // Stops streaming; safe when not streaming.
    virtual void stop() = 0;
    virtual double sample_rate() const = 0;
    // Capture centre minus the RF frequency the hardware is tuned to.
    virtual double offset() const = 0;

    virtual double capture_center(double centre) const;
    // A radio with its own receive engine returns it; the default has none.
    virtual std::shared_ptr<RawSpectrum> raw_spectrum(std::uint64_t frame_size, std::string& engine);
    virtual void check_retune(double rf_hz);
    virtual void retune(double rf_hz);
    // Answers one RADIO request; throws with the user's sentence when refused.
    virtual std::string control(const std::string& request);
    // Called by the engine about once a second.
    virtual void report_health();
    virtual std::uint64_t counter_glitches() const;
};
