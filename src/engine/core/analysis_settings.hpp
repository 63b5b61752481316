#pragma once
// The analysis-side settings the wideband run hands, by value, to the live-audio hub.
#include <memory>
#include <string>
#include <vector>

#include "engine/core/analysis_channel.hpp"
#include "engine/core/known_channels.hpp"
#include "engine/core/signal.hpp"

struct AnalysisSettings {
    std::vector<AnalysisChannel> channels;
    std::vector<std::shared_ptr<sig::EventSink>> sinks;  // SIG lines always, the journal when set
    std::shared_ptr<sig::EventSink> reporter;            // PSK Reporter sink, empty when off
    std::string picture_folder;
    std::string receiver_label;
    double replay_origin = 0;       // UTC seconds of the first replayed sample; 0 live
    bool in_step = false;           // analysis runs in step with the input (IQ replay)
    bool replay_threaded = false;   // IQ replay with analysis on the worker threads
    bool known_windows = false;
    sig::KnownSelection selection;
    bool report_known = false;
    bool online_check = false;
};
