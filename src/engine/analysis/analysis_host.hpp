#pragma once
// The engine's analysis channels: one analyzer per channel, fed with the channel's
// 12 kHz audio cut from the capture's receive engine, emitting its events through the
// engine's sinks (SIG lines, the journal) and, for channels that report, PSK Reporter.
#include <memory>
#include <string>
#include <vector>

#include "engine/core/analysis_channel.hpp"
#include "engine/analysis/analyzer.hpp"
#include "engine/radio/iq_block.hpp"

class Channelizer;
class RawSpectrum;
class PskReporter;
struct Options;

namespace sig {

class AnalysisHost {
public:
    struct Settings {
        std::vector<AnalysisChannel> channels;
        std::string receiver;
        std::string pictures;                       // folder for picture decoders
        double capture_rate = 0;
        double capture_centre = 0;
        bool replay = false;                        // a recording: no audio may be dropped
        std::vector<std::shared_ptr<EventSink>> sinks;  // every channel's events
        std::shared_ptr<EventSink> reporter;        // channels that report; may be empty
        decltype(Analyzer::Config::modem_factory) modem_factory;  // empty: the real demodulators
    };

    // Throws the user's sentence when a channel cannot be served by this capture.
    explicit AnalysisHost(Settings settings);
    // Flushes the analyzers of a replay, says how much audio a live run dropped.
    ~AnalysisHost();
    AnalysisHost(const AnalysisHost&) = delete;
    AnalysisHost& operator=(const AnalysisHost&) = delete;

    // Uses the capture's shared receive engine (rows registered at once).
    void receive_from(std::shared_ptr<RawSpectrum> engine);
    // One block of capture input whose first sample is at UTC `utc`.
    void process(const IQBlock& block, double utc);
    // The running channels' analyzers, in channel order.
    std::size_t size() const;
    Analyzer& analyzer(std::size_t i);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The run's analysis channels, or none when it has none: the engine's sinks (SIG lines,
// the signal journal), PSK Reporter for channels that report when `psk` exists.
std::unique_ptr<AnalysisHost> start_analysis(const Options& options, double capture_rate, double capture_centre,
                                             std::shared_ptr<RawSpectrum> engine, std::shared_ptr<PskReporter> psk);

}  // namespace sig
