#include "engine/live/analysis_feed.hpp"

#include <chrono>
#include <cmath>
#include <iostream>
#include <sstream>

#include "engine/analysis/analyzer.hpp"
#include "engine/receive/receive_engine.hpp"

namespace live {

namespace {

void say(const std::string& line) { std::cerr << line + "\n" << std::flush; }

bool decodes_rtty(const sig::ModeSelection& s) {
    auto has = [](const std::vector<sig::SignalMode>& modes) {
        for (auto m : modes)
            if (m == sig::SignalMode::RTTY) return true;
        return false;
    };
    return s.auto_modes ? !has(s.skip) : has(s.modes);
}

}  // namespace

double frame_start_time(const SpectrumFrame& frame, std::uint64_t n, double rate, double start, bool reset,
                        double& origin) {
    const double e = (static_cast<double>(frame.position) - static_cast<double>(n / 4)) / rate;
    if (start > 0) return start + e;
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double hop = static_cast<double>(n / 2) / rate;
    const double h = now - (frame.in_flight + 1.5) * hop - e;
    if (reset || origin == 0 || std::fabs(h - origin) > 0.5) origin = h;
    else origin = std::min(origin + 1e-4 * hop, h);
    return origin + e;
}

AudioChannel analysis_audio(const AnalysisChannel& channel) {
    AudioChannel a;
    a.id = channel.id;
    a.frequency = channel.frequency;
    a.bandwidth = channel.bandwidth;
    a.gain = 1;
    a.low_cut = 0;
    a.agc = false;
    a.audio_rate = 12000;
    a.modulation = channel.usb ? Modulation::USB : Modulation::LSB;
    a.enabled = channel.enabled;
    return a;
}

AnalysisDSP::AnalysisDSP(AnalysisChannel channel, double rate, double centre, std::shared_ptr<sig::Analyzer> analyzer,
                         double start, bool flush_at_end, bool reset_pending, std::shared_ptr<SpectrumRows> engine,
                         bool attach)
    : dsp_(analysis_audio(channel), rate, centre, std::move(engine), attach), channel_(std::move(channel)),
      analyzer_(std::move(analyzer)), reset_pending_(reset_pending), rate_(rate), start_(start), flush_at_end_(flush_at_end) {}

AnalysisDSP::~AnalysisDSP() {
    if (analyzer_ && (flush_at_end_ || start_ > 0) && analyzer_.use_count() == 1) {
        try {
            analyzer_->flush();
        } catch (const std::exception& e) {
            say("Analysis " + channel_.id + ": flush failed: " + e.what());
        }
    }
    if (auto n = dropped_.load(); n > 0) {
        std::ostringstream line;
        line << "Analysis " << channel_.id << ": dropped " << n << " blocks (analyzer fell behind)";
        say(line.str());
    }
    analyzer_.reset();
}

void AnalysisDSP::process(const SpectrumFrame& frame) {
    if (disabled_ || !analyzer_) return;
    try {
        dsp_.extract(frame, samples_);
        const bool reset = reset_pending_.load();
        const double t = frame_start_time(frame, dsp_.frame_length(), rate_, start_, reset,
                                          origin_);
        if (!analyzer_->push(samples_.data(), samples_.size(), t, reset)) ++dropped_;
        reset_pending_.store(false);
    } catch (const std::exception& e) {
        disabled_ = true;
        say("Analysis " + channel_.id + ": disabled: " + e.what());
    }
}

void AnalysisDSP::reset() {
    dsp_.reset();
    reset_pending_.store(true);
    if (analyzer_) analyzer_->reset();
}

std::vector<std::pair<double, double>> rtty_exclusions(const std::vector<std::shared_ptr<AnalysisDSP>>& list) {
    std::vector<std::pair<double, double>> out;
    for (const auto& d : list) {
        if (!d || !d->analyzer()) continue;
        const AnalysisChannel& c = d->channel();
        if (!decodes_rtty(c.selection)) continue;
        auto [low, high] = analysis_passband(c);
        if (c.selection.auto_modes && c.selection.pairs) {
            low += 500;
            high -= 500;
        }
        if (low < high) out.emplace_back(low, high);
    }
    return out;
}

void TrackText::emit(const sig::ChannelInfo& info, const sig::SignalEvent& event) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto key = std::make_pair(info.channel, event.track);
    if (event.kind == sig::EventKind::lost) {
        texts_.erase(key);
        return;
    }
    if (event.kind != sig::EventKind::text) return;
    std::string& entry = texts_[key];
    entry += event.text;
    if (entry.size() > 80) {
        std::size_t cut = entry.size() - 80;
        while (cut < entry.size() && (static_cast<unsigned char>(entry[cut]) & 0xC0) == 0x80) ++cut;
        entry.erase(0, cut);
    }
}

std::string TrackText::text(const std::string& channel, std::uint32_t track) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = texts_.find({channel, track});
    return it == texts_.end() ? std::string() : it->second;
}

void TrackText::forget(const std::string& channel) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = texts_.begin(); it != texts_.end();)
        it = it->first.first == channel ? texts_.erase(it) : std::next(it);
}

}  // namespace live
