#include "engine/report/reporter_sink.hpp"

#include <algorithm>
#include <cmath>

#include "engine/core/known_channels.hpp"
#include "engine/report/reporter.hpp"

namespace sig {

namespace {

std::atomic<bool> known_text{false};

}  // namespace

void set_known_text_reports(bool on) { known_text = on; }

bool known_text_reports() { return known_text; }

ReporterSink::ReporterSink(std::shared_ptr<PskReporter> reporter) : reporter_(std::move(reporter)) {}

ReporterSink::~ReporterSink() = default;

void ReporterSink::emit(const ChannelInfo& info, const SignalEvent& event) {
    if (event.kind != EventKind::spot) return;
    bool always = event.mode == SignalMode::VORQ || event.mode == SignalMode::MSK144;
    if (!always && !known_text && builtin_window(info.channel)) {
        ++skipped_;
        return;
    }
    std::string label = reporter_label(event.mode);
    bool ok = reporter_ && event.mode != SignalMode::WEFAX && !label.empty() && event.conf >= 0.8f &&
              !event.call.empty() && std::isfinite(event.rf_hz) && event.rf_hz >= 1 && event.rf_hz <= 4294967295.0 &&
              std::isfinite(event.time) && event.time >= 0 && event.time <= 4294967295.0 && std::isfinite(event.snr);
    if (!ok) {
        ++skipped_;
        return;
    }
    Reception r;
    r.sender = event.call;
    for (const Candidate& c : event.calls) {
        if (c.call == event.call && !c.grid.empty()) {
            r.locator = c.grid;
            break;
        }
    }
    r.frequency = static_cast<std::uint32_t>(std::llround(event.rf_hz));
    r.flow_start = static_cast<std::uint32_t>(event.time);
    r.snr = static_cast<int>(std::clamp(std::round(event.snr), -128.0, 127.0));
    r.mode = label;
    reporter_->submit(r);
    ++reported_;
}

std::pair<std::uint64_t, std::uint64_t> ReporterSink::stats() const { return {reported_.load(), skipped_.load()}; }

}  // namespace sig
