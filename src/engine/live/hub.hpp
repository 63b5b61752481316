#pragma once
// The live audio hub of one capture: the audio receivers, analysis channels and band
// feeds that listen to the capture in real time beside the decoders, all fed from the
// receive engine's frames, and the capture's waterfall views.
//
// Each list is an immutable snapshot published behind an atomic shared pointer: the
// frame thread takes one snapshot per frame and never locks against the control
// thread; the control thread copies a list, changes the copy, publishes it and keeps
// the old one among the retired lists until nobody else holds it, so the last release
// of a DSP (which may join an output thread or flush an analyzer) happens on the
// control thread, never on the frame thread.
//
// The control socket is served by a separate object that holds the hub; the program
// layer destroys that server before the hub.
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/analysis_channel.hpp"
#include "engine/core/analysis_settings.hpp"
#include "engine/core/audio_channel.hpp"
#include "engine/core/known_channels.hpp"

class SpectrumMonitor;
class SpectrumRows;
struct SpectrumFrame;

namespace sig {
class Analyzer;
}

// A band scanner's feed as the hub hosts it. The program layer makes these (the hub
// knows no scanner); each owns its engine row and catches its own per-frame failures.
class LiveBandFeed {
public:
    virtual ~LiveBandFeed() = default;
    virtual const std::string& id() const = 0;
    // One frame, on the frame thread or an engine worker; never throws.
    virtual void process(const SpectrumFrame& frame) = 0;
    // After a capture discontinuity.
    virtual void reset() = 0;
    // Retune: take the row off the engine / register it at the new centre.
    virtual void remove_row() = 0;
    virtual void attach_row() = 0;
};

class LiveAudio {
public:
    // Makes the analyzer of an analysis channel; the hub's own default (`make_analyzer`)
    // is used when empty.
    using AnalyzerMaker = std::function<std::shared_ptr<sig::Analyzer>(const AnalysisChannel&)>;
    // Makes the band feeds for a capture centre: the RTTY ranges the analysis channels
    // already decode, the current feeds (to carry scanners over) and whether rows are
    // registered at once (false while a retune is prepared). Empty: no band scanners.
    using BandMaker = std::function<std::vector<std::shared_ptr<LiveBandFeed>>(
        double centre, const std::vector<std::pair<double, double>>& rtty_exclusions,
        const std::vector<std::shared_ptr<LiveBandFeed>>& previous, bool attach,
        const std::shared_ptr<sig::EventSink>& track_text)>;

    // `width` is the capture width used by the fit checks. The initial audio channels go
    // through add_audio and the settings' analysis channels through add_analysis, in
    // order; the first refusal fails the construction with its message.
    LiveAudio(double rate, double centre, double width, std::vector<AudioChannel> audio_channels,
              AnalysisSettings settings, std::shared_ptr<SpectrumRows> engine, AnalyzerMaker analyzers = {},
              BandMaker bands = {});
    // The caller stops calling process first.
    ~LiveAudio();
    LiveAudio(const LiveAudio&) = delete;
    LiveAudio& operator=(const LiveAudio&) = delete;

    // ---- The frame thread ----
    // Feeds one frame to every receiver, analysis channel, band feed and the monitor.
    void process(const SpectrumFrame& frame);
    // After a capture discontinuity: DSP state, queued audio and the monitor start afresh.
    void reset();

    // ---- Settings read and written by the engine and the control thread ----
    // Dials rounded to whole hertz, joined by "/" (14074000/7074000).
    void set_decoders(const std::vector<double>& dials);
    std::string decoders() const;
    void set_shared(bool on);
    bool shared() const;
    // The known-window selection of the next retune preparation.
    void set_known(const sig::KnownSelection& selection);
    double capture_rate() const;
    double capture_centre() const;
    double capture_width() const;
    // The capture's waterfall views (replaced by a retune).
    std::shared_ptr<SpectrumMonitor> monitor() const;

    // ---- Audio receivers (the control thread) ----
    // The running channels' settings, in list order.
    std::vector<AudioChannel> audio_channels() const;
    // Validates the fit at the current centre; refuses a used id ("Audio ID already
    // exists; remove it before replacing it"), a 25th web listener channel ("At most 24
    // web listener channels per SDR") or a 17th local audio + user analysis channel ("At
    // most 16 audio and analysis channels per SDR"). The output starts at once: a WAV file
    // that cannot be made fails here. A disabled channel is stored without DSP work or
    // output, and listed.
    void add_audio(const AudioChannel& channel);
    // Live tuning of a running channel ("Audio receiver does not exist"; "Live tuning
    // preserves output rate, sink, socket and WAV; remove/re-add to change them"): a
    // gain-only change is applied in place; otherwise a new DSP continues the same output.
    void set_audio(const AudioChannel& channel);
    // Removes every channel with that id ("Invalid audio ID" for a malformed id); an
    // unknown id is no error.
    void remove_audio(const std::string& id);
    // Ends every audio channel (analysis channels stay).
    void clear_audio();

    // ---- Analysis channels (the control thread) ----
    std::vector<AnalysisChannel> analysis_channels() const;
    // The running analyzer of a channel, or null.
    std::shared_ptr<sig::Analyzer> analyzer(const std::string& id) const;
    // Installs a channel with the given analyzer (null: none), replacing a channel of the
    // same id at its position or appending; `reset_pending` marks a discontinuity for the
    // analyzer's next block. Validates the fit at the current centre.
    void put_analysis(const AnalysisChannel& channel, std::shared_ptr<sig::Analyzer> analyzer, bool reset_pending);
    // Validates the fit, then installs the channel with a new analyzer (none when disabled).
    void add_analysis(const AnalysisChannel& channel);
    void remove_analysis(const std::string& id);
    // The analyzer a channel gets: the program layer's maker, else one built from the
    // settings (sinks, pictures, receiver label, serial and blocking flags, track text).
    std::shared_ptr<sig::Analyzer> make_analyzer(const AnalysisChannel& channel) const;
    // RF ranges (low, high) that the analysis channels decode for RTTY, in list order.
    std::vector<std::pair<double, double>> rtty_exclusions() const;
    // The latest decoded text of a track (at most 80 bytes), empty when none.
    std::string track_text(const std::string& channel, std::uint32_t track) const;
    // Forgets the texts of a channel's tracks.
    void forget_track_text(const std::string& channel);

    // ---- Band feeds ----
    std::vector<std::shared_ptr<LiveBandFeed>> band_feeds() const;

    // ---- Housekeeping (the control thread) ----
    // Releases retired lists and monitors that nobody else holds any more.
    void release_retired();

    // ---- Retune (hub side) ----
    // Throws CaptureFitError when a channel that must stay does not fit the capture at
    // `centre` (socket channels and built-in known windows are not checked).
    void check_retune(double centre) const;
    // Checks, then builds the channels for the new centre without rows. The returned
    // work swaps them in: run it once on the frame thread, between two frames, after the
    // radio has moved. Outputs and analyzers carry over, so streams, recordings and
    // analysis continue.
    std::function<void()> prepare_retune(double centre);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};
