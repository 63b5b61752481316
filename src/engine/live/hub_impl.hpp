/*
 * Holds the hub's lists and the waterfall monitor behind shared pointers that readers load and
 * writers swap atomically. A reader's snapshot keeps its list alive and unchanged for as long as
 * it is held; a writer hands a complete new list to publish, which swaps it in and files the old
 * one under retired. The swap alone does not protect a change: two writers that copy the same list
 * would lose one edit, so copy, edit and publish belong under one hold of writers.
 */
#pragma once
// The hub's state, shared by its units (the channel lists, the retune preparation).
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/live/analysis_feed.hpp"
#include "engine/live/audio_output.hpp"
#include "engine/live/hub.hpp"

class SpectrumMonitor;

using AudioList = std::vector<std::shared_ptr<live::AudioDSP>>;
using AnalysisList = std::vector<std::shared_ptr<live::AnalysisDSP>>;
using BandList = std::vector<std::shared_ptr<LiveBandFeed>>;

struct LiveAudio::Impl {
    std::shared_ptr<SpectrumRows> engine;
    std::shared_ptr<SpectrumMonitor> monitor;  // atomic_load / atomic_store
    double rate = 0;
    std::atomic<double> centre{0};
    double width = 0;
    mutable std::mutex decoders_lock;
    std::string decoders;
    std::atomic<bool> shared{true};
    std::shared_ptr<const AudioList> audio;        // atomic_load / atomic_store
    std::shared_ptr<const AnalysisList> analysis;  // atomic_load / atomic_store
    std::shared_ptr<const BandList> bands;         // atomic_load / atomic_store
    std::mutex retired_lock;
    std::vector<std::shared_ptr<const void>> retired;
    AnalysisSettings settings;
    std::shared_ptr<live::TrackText> track_text = std::make_shared<live::TrackText>();
    AnalyzerMaker analyzers;
    BandMaker band_maker;
    // Serialises the writers of the lists (the control thread and the constructor).
    mutable std::mutex writers;

    // With in_step and replay_threaded both set, blocking() is true and serial() false; without
    // in_step both are false.
    bool serial() const { return settings.in_step && !settings.replay_threaded; }
    bool blocking() const { return settings.in_step; }

    std::shared_ptr<const AudioList> audio_snapshot() const { return std::atomic_load(&audio); }
    std::shared_ptr<const AnalysisList> analysis_snapshot() const { return std::atomic_load(&analysis); }
    std::shared_ptr<const BandList> band_snapshot() const { return std::atomic_load(&bands); }
    std::shared_ptr<SpectrumMonitor> monitor_snapshot() const { return std::atomic_load(&monitor); }

    // While the entry stays here, a reader that drops its snapshot is not the last holder. A
    // shared_ptr<const void> still destroys the object by its real type, so lists of different
    // kinds share one container.
    void retire(std::shared_ptr<const void> old) {
        std::lock_guard<std::mutex> guard(retired_lock);
        retired.push_back(std::move(old));
    }
    void publish(std::shared_ptr<const AudioList> list) { retire(std::atomic_exchange(&audio, std::move(list))); }
    void publish(std::shared_ptr<const AnalysisList> list) { retire(std::atomic_exchange(&analysis, std::move(list))); }
    void publish(std::shared_ptr<const BandList> list) { retire(std::atomic_exchange(&bands, std::move(list))); }
    std::shared_ptr<sig::Analyzer> make_analyzer(const AnalysisChannel& channel) const;
};
