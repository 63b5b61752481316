#pragma once
// Analysis channels fed by the hub: a channel DSP at 12 kHz USB or LSB whose audio goes
// to the channel's analyzer with the UTC time of its first sample, and the decoded text
// per track that status replies show.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/analysis_channel.hpp"
#include "engine/core/signal.hpp"
#include "engine/live/channel_dsp.hpp"

namespace sig {
class Analyzer;
}

namespace live {

// The UTC time of the first sample of this frame's row output. `start` > 0 (a replay with
// a fixed origin) gives start + (position - N/4) / rate; otherwise a live origin is kept
// in `origin`, following the wall clock: it jumps after a reset or when more than half a
// second off, and otherwise moves later by at most 0.01 % of a hop per frame.
double frame_start_time(const SpectrumFrame& frame, std::uint64_t n, double rate, double start, bool reset,
                        double& origin);

// The audio-side settings of an analysis channel.
AudioChannel analysis_audio(const AnalysisChannel& channel);

class AnalysisDSP {
public:
    AnalysisDSP(AnalysisChannel channel, double rate, double centre, std::shared_ptr<sig::Analyzer> analyzer,
                double start, bool flush_at_end, bool reset_pending, std::shared_ptr<SpectrumRows> engine,
                bool attach);
    // Flushes the analyzer when this is its last holder (a replay or a serial hub) and
    // reports refused blocks.
    ~AnalysisDSP();
    AnalysisDSP(const AnalysisDSP&) = delete;
    AnalysisDSP& operator=(const AnalysisDSP&) = delete;

    // One frame; never throws.
    void process(const SpectrumFrame& frame);
    void reset();

    ChannelDSP& dsp() { return dsp_; }
    const AnalysisChannel& channel() const { return channel_; }
    const std::shared_ptr<sig::Analyzer>& analyzer() const { return analyzer_; }

private:
    ChannelDSP dsp_;
    AnalysisChannel channel_;
    std::shared_ptr<sig::Analyzer> analyzer_;
    std::vector<float> samples_;
    bool disabled_ = false;
    std::atomic<bool> reset_pending_;
    double rate_;
    double start_;
    bool flush_at_end_;
    std::atomic<std::uint64_t> dropped_{0};
    double origin_ = 0;
};

// RF ranges (low, high) the channels of a list decode for RTTY, in list order.
std::vector<std::pair<double, double>> rtty_exclusions(const std::vector<std::shared_ptr<AnalysisDSP>>& list);

// The latest text of every track (at most its last 80 bytes, cut on a character boundary);
// an event sink of every analyzer of the hub.
class TrackText : public sig::EventSink {
public:
    void emit(const sig::ChannelInfo& info, const sig::SignalEvent& event) override;
    std::string text(const std::string& channel, std::uint32_t track) const;
    void forget(const std::string& channel);

private:
    mutable std::mutex lock_;
    std::map<std::pair<std::string, std::uint32_t>, std::string> texts_;
};

}  // namespace live
