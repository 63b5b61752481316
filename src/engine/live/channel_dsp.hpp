#pragma once
// One channel cut out of the wideband capture: an engine row around the channel, an
// optional second-stage filter (when the frame length was capped), a phase-continuous
// shift to 0 Hz, the demodulator and a resampler to the channel's audio rate.
#include <atomic>
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/core/audio_channel.hpp"
#include "engine/live/demod.hpp"

class SpectrumRows;
struct SpectrumFrame;

namespace live {

class ChannelResampler;

class ChannelDSP {
public:
    // Computes the geometry and filters; registers the row when `attach` is set. Throws
    // "Audio bandwidth exceeds input rate", "Audio receivers need the capture's receive
    // engine", "Invalid second-stage geometry" or the engine's errors.
    ChannelDSP(AudioChannel channel, double rate, double centre, std::shared_ptr<SpectrumRows> engine, bool attach);
    // Removes the row from the engine.
    ~ChannelDSP();
    ChannelDSP(const ChannelDSP&) = delete;
    ChannelDSP& operator=(const ChannelDSP&) = delete;

    // Replaces `out` with this frame's audio at the channel's audio rate (possibly none).
    void extract(const SpectrumFrame& frame, std::vector<float>& out);
    // Registers the row when the channel has none, is enabled and has a filter.
    void attach_row();
    // Takes the row off the engine.
    void remove_row();
    int row() const { return row_; }
    // After a capture discontinuity.
    void reset();
    // Takes the running state of the channel's earlier DSP (live retuning).
    void carry_over(const ChannelDSP& old);

    const AudioChannel& channel() const { return channel_; }
    // Read afresh every frame; the control thread may replace it between frames.
    void set_gain(double gain) { gain_.store(gain); }
    double gain() const { return gain_.load(); }
    std::uint64_t frame_length() const { return n_; }
    std::uint64_t row_length() const { return w_; }
    double row_rate() const { return row_rate_; }
    bool has_second_stage() const;

private:
    struct SharpStage;
    AudioChannel channel_;
    std::atomic<double> gain_;
    std::uint64_t n_ = 0, w_ = 0, groups_ = 0;
    double rate_ = 0, centre_ = 0, row_rate_ = 0, residual_ = 0;
    std::int32_t centre_bin_ = 0;
    ChannelDemod demod_;
    std::complex<float> step_{1, 0};
    std::vector<std::complex<float>> filter_;
    std::vector<float> audio_;
    std::unique_ptr<ChannelResampler> resampler_;
    std::shared_ptr<SpectrumRows> engine_;
    int row_ = -1;
    std::unique_ptr<SharpStage> sharp_;
};

}  // namespace live
