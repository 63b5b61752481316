#pragma once
// The event sink that forwards the spots of the signal analysers to the PSK Reporter
// client as receptions.
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "engine/core/signal.hpp"

class PskReporter;

namespace sig {

class ReporterSink : public EventSink {
public:
    explicit ReporterSink(std::shared_ptr<PskReporter> reporter);
    ~ReporterSink() override;
    ReporterSink(const ReporterSink&) = delete;
    ReporterSink& operator=(const ReporterSink&) = delete;

    // Reports a spot event or counts it skipped; other events are ignored. Called by the
    // analysers on their own threads.
    void emit(const ChannelInfo& info, const SignalEvent& event) override;
    // (reported, skipped)
    std::pair<std::uint64_t, std::uint64_t> stats() const;

private:
    std::shared_ptr<PskReporter> reporter_;
    std::atomic<std::uint64_t> reported_{0};
    std::atomic<std::uint64_t> skipped_{0};
};

// Whether spots read in the built-in known windows are reported (VORQ and MSK144 always
// are). Process-wide; off at start.
void set_known_text_reports(bool on);
bool known_text_reports();

}  // namespace sig
