#pragma once
// The channel's last stage: its demodulated audio at the row rate to the audio rate, by a
// windowed-sinc interpolator on a table of 1024 phases. The audio fills at most 0.4 of the
// lower of the two rates, so a short kernel (32 input samples when raising the rate) keeps
// images and aliases far down at a fraction of a general-purpose converter's cost.
// A channel's ratio is a fraction of small whole numbers (12000 / 31250 = 48 / 125): it
// then has a weight row per phase it really meets and steps from output to output in whole
// numbers, with no rounding of a position per sample.
#include <cstddef>
#include <memory>
#include <vector>

namespace live {

class ChannelResampler {
public:
    // `ratio` = output rate / input rate, above 0.
    explicit ChannelResampler(double ratio);
    // Appends the output that `count` more input samples complete.
    void process(const float* in, std::size_t count, std::vector<float>& out);
    // Forgets the input history.
    void reset();
    double ratio() const { return ratio_; }

private:
    static constexpr int phases = 1024;  // of a ratio that is no such fraction
    void process_fraction(std::vector<float>& out);
    void process_any(std::vector<float>& out);
    double ratio_, step_;
    int half_, taps_, reach_;
    // The ratio as up / down in lowest terms, up at most `phases`; 0 when it is none.
    long long up_ = 0, down_ = 0;
    long long base_ = 0, phase_ = 0;  // the next output at base_ + phase_ / up_
    // phases + 1 rows of taps_ weights; resamplers of the same ratio share one table, so
    // a new channel beside others of its kind is made without working it out again.
    std::shared_ptr<const std::vector<float>> table_;
    std::vector<float> buffer_;  // taps_ samples of history, then the new input
    double time_;                // the next output's position in buffer_ (input samples)
};

}  // namespace live
