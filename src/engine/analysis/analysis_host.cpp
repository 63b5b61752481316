/*
 * Cuts capture input into one 12 kHz audio stream per enabled channel and pushes each stream to
 * that channel's analyzer. The constructor builds analyzers and the shared channelizer in the same
 * channel order, so feed i reads output i. process() runs the channelizer, stamps the audio by
 * counting samples from an origin and hands it on, and start_analysis() wires all this from the
 * program's options. A channel whose analyzer throws is switched off while the others keep
 * running.
 */
#include "engine/analysis/analysis_host.hpp"

#include <cstdio>
#include <stdexcept>

#include "engine/core/options.hpp"
#include "engine/report/reporter_sink.hpp"
#include "engine/history/event_log.hpp"
#include "engine/receive/channelizer.hpp"

namespace sig {
namespace {

void say(const std::string& line) { analysis_note(line); }

}  // namespace

struct AnalysisHost::Impl {
    struct Feed {
        AnalysisChannel channel;
        std::unique_ptr<Analyzer> analyzer;
        std::uint64_t refused = 0;
        bool disabled = false;
    };
    Settings settings;
    std::vector<Feed> feeds;
    std::unique_ptr<Channelizer> channelizer;
    std::vector<std::vector<float>> outputs;
    double origin = 0;           // UTC of the first audio sample since the last restart
    std::uint64_t produced = 0;  // audio samples since then
    bool started = false, reset_pending = false;
};

AnalysisHost::AnalysisHost(Settings settings) : impl_(std::make_unique<Impl>()) {
    auto& s = *impl_;
    s.settings = std::move(settings);
    std::vector<double> dials, widths;
    std::vector<bool> lower;
    for (const auto& c : s.settings.channels) {
        // Disabled channels get no feed, so the index taken by analyzer(i) counts enabled channels
        // only.
        if (!c.enabled) continue;
        Impl::Feed feed;
        feed.channel = c;
        Analyzer::Config config;
        config.id = c.id;
        config.receiver = s.settings.receiver;
        config.dial_hz = c.frequency;
        config.usb = c.usb;
        config.bandwidth_hz = c.bandwidth;
        config.selection = c.selection;
        config.pictures = s.settings.pictures;
        config.sinks = s.settings.sinks;
        if (c.selection.report && s.settings.reporter) config.sinks.push_back(s.settings.reporter);
        config.pooled = true;
        // In a replay push() waits for room instead of dropping audio; a live run must not hold up
        // the capture.
        config.blocking = s.settings.replay;
        config.modem_factory = s.settings.modem_factory;
        feed.analyzer = std::make_unique<Analyzer>(std::move(config));
        dials.push_back(c.frequency);
        widths.push_back(c.bandwidth);
        lower.push_back(!c.usb);
        s.feeds.push_back(std::move(feed));
    }
    // Without an enabled channel there is no channelizer, and receive_from() and process() then do
    // nothing.
    if (!dials.empty())
        s.channelizer = std::make_unique<Channelizer>(s.settings.capture_rate, s.settings.capture_centre, dials,
                                                      widths.front(), 1.0, widths, lower);
}

AnalysisHost::~AnalysisHost() {
    auto& s = *impl_;
    for (auto& feed : s.feeds) {
        // An exception leaving a destructor would end the program, so a failed flush is reported
        // and the next channel still gets its turn.
        try {
            if (s.settings.replay) feed.analyzer->flush();
        } catch (const std::exception& e) {
            say("Analysis " + feed.channel.id + ": flush failed: " + e.what());
        }
        if (feed.refused > 0)
            say("Analysis " + feed.channel.id + ": dropped " + std::to_string(feed.refused) +
                " blocks (analyzer fell behind)");
    }
}

void AnalysisHost::receive_from(std::shared_ptr<RawSpectrum> engine) {
    if (impl_->channelizer) impl_->channelizer->receive_from(std::move(engine), true);
}

void AnalysisHost::process(const IQBlock& block, double utc) {
    auto& s = *impl_;
    if (!s.channelizer) return;
    // The first block and each discontinuity restart the audio clock. A fresh channelizer needs no
    // reset, so that call is left out the first time.
    if (!s.started || block.discontinuity) {
        if (s.started) s.channelizer->reset();
        s.started = true;
        s.reset_pending = true;
        // The channelizer's output lags its input, so the first audio sample is older than the
        // block: at utc 100.00 with a delay of 0.05 s the origin is 99.95.
        s.origin = utc - s.channelizer->delay_seconds();
        s.produced = 0;
    }
    if (!block.raw.empty()) s.channelizer->process_raw(block.raw.data(), block.raw.size(), s.outputs);
    else s.channelizer->process(block.samples.data(), block.samples.size(), s.outputs);
    // The channelizer may have no audio to give yet. Returning here leaves reset_pending set, so
    // the reset travels with the next block that has audio.
    if (s.outputs.empty() || s.outputs[0].empty()) return;
    // Time comes from the sample count, not from each block's utc, so it runs on evenly: 6000
    // samples after the origin is origin + 0.5 s.
    const double t = s.origin + double(s.produced) / 12000.0;
    for (std::size_t i = 0; i < s.feeds.size() && i < s.outputs.size(); ++i) {
        auto& feed = s.feeds[i];
        if (feed.disabled) continue;
        try {
            // push() also returns false when it took just part of the block, so refused counts
            // blocks that lost any audio.
            if (!feed.analyzer->push(s.outputs[i].data(), s.outputs[i].size(), t, s.reset_pending)) ++feed.refused;
        } catch (const std::exception& e) {
            feed.disabled = true;
            say("Analysis " + feed.channel.id + ": disabled: " + e.what());
        }
    }
    // Cleared after the loop so that each channel sees the reset with the same block.
    s.reset_pending = false;
    // The first channel's length advances the clock for all of them.
    s.produced += s.outputs[0].size();
}

std::size_t AnalysisHost::size() const { return impl_->feeds.size(); }
Analyzer& AnalysisHost::analyzer(std::size_t i) { return *impl_->feeds.at(i).analyzer; }

}  // namespace sig

namespace sig {

std::unique_ptr<AnalysisHost> start_analysis(const Options& options, double capture_rate, double capture_centre,
                                             std::shared_ptr<RawSpectrum> engine, std::shared_ptr<PskReporter> psk) {
    if (options.analysis_channels.empty()) return nullptr;
    AnalysisHost::Settings settings;
    settings.channels = options.analysis_channels;
    settings.pictures = options.wefax_images;
    settings.capture_rate = capture_rate;
    settings.capture_centre = capture_centre;
    // An input file marks the run as a replay, which makes the analyzers block and the destructor
    // flush them.
    settings.replay = !options.iq_file.empty();
    settings.sinks = engine_event_sinks(options.signal_journal);
    if (psk) settings.reporter = std::make_shared<ReporterSink>(psk);
    auto host = std::make_unique<AnalysisHost>(std::move(settings));
    host->receive_from(std::move(engine));
    return host;
}

}  // namespace sig
