// The hub's side of a retune: whether its channels can follow a new capture centre, and
// a new set of channels built ahead of time that a short piece of work swaps in.
#include <stdexcept>

#include "engine/analysis/analyzer.hpp"
#include "engine/core/known_channels.hpp"
#include "engine/live/hub.hpp"
#include "engine/live/hub_impl.hpp"
#include "engine/receive/receive_engine.hpp"
#include "engine/receive/spectrum_monitor.hpp"

// Channels with a socket are passed over because prepare_retune drops those that do not fit, and
// known windows because it selects them anew for the centre. The first other channel that does not
// fit ends the check with the validator's exception.
void LiveAudio::check_retune(double centre) const {
    const Impl& s = *impl_;
    for (const auto& d : *s.audio_snapshot()) {
        const AudioChannel& c = d->dsp().channel();
        if (c.socket.empty()) validate_audio_capture(c, centre, s.width);
    }
    for (const auto& d : *s.analysis_snapshot())
        if (!sig::known_channel(d->channel().id)) validate_analysis_capture(d->channel(), centre, s.width);
}

// Does the slow building here and leaves the published lists as they are, so an exception at this
// stage leaves the hub on its old centre. The returned work only exchanges rows, lists and
// monitor.
std::function<void()> LiveAudio::prepare_retune(double centre) {
    check_retune(centre);
    Impl& s = *impl_;
    const auto audio = s.audio_snapshot();
    const auto analysis = s.analysis_snapshot();
    const auto bands = s.band_snapshot();

    auto new_audio = std::make_shared<AudioList>();
    for (const auto& d : *audio) {
        AudioChannel c = d->channel();
        if (!c.socket.empty()) {
            try {
                validate_audio_capture(c, centre, s.width);
            } catch (const std::exception&) {
                continue;  // a web listener's channel outside the new capture ends quietly
            }
        }
        // The replacement gets the old channel's output object, so whoever reads from it stays
        // connected across the retune.
        auto fresh = std::make_shared<live::AudioDSP>(c, s.rate, centre, d->output(), s.engine, false);
        fresh->dsp().carry_over(d->dsp());
        new_audio->push_back(std::move(fresh));
    }

    auto new_analysis = std::make_shared<AnalysisList>();
    for (const auto& d : *analysis) {
        // Known windows depend on the centre, so the block below builds them; copying them here as
        // well would list a window twice.
        if (sig::known_channel(d->channel().id)) continue;
        new_analysis->push_back(std::make_shared<live::AnalysisDSP>(d->channel(), s.rate, centre, d->analyzer(),
                                                                    s.settings.replay_origin, s.serial(), true,
                                                                    s.engine, false));
    }
    if (s.settings.known_windows) {
        for (AnalysisChannel c : sig::known_channels_in(centre, s.width, 128, s.settings.selection)) {
            std::shared_ptr<sig::Analyzer> analyzer;
            bool found = false;
            // A window that is in both the old and the new capture keeps its channel settings and
            // its analyzer; one that newly comes into range starts with default reports, and gets
            // an analyzer only if it is enabled.
            for (const auto& d : *analysis)
                if (d->channel().id == c.id) {
                    c = d->channel();  // changes made while it ran persist
                    analyzer = d->analyzer();
                    found = true;
                    break;
                }
            if (!found) {
                c.selection.report = sig::known_window_reports(c, true);
                if (c.enabled) analyzer = s.make_analyzer(c);
            }
            new_analysis->push_back(std::make_shared<live::AnalysisDSP>(
                c, s.rate, centre, std::move(analyzer), s.settings.replay_origin, s.serial(), true, s.engine, false));
        }
    }

    auto new_bands = std::make_shared<BandList>();
    // Needs the finished analysis list, since the RTTY exclusions are taken from it. Without a
    // band maker the list stays empty, and the swap then removes any old bands.
    if (s.band_maker) *new_bands = s.band_maker(centre, live::rtty_exclusions(*new_analysis), *bands, false,
                                               s.track_text);
    auto new_monitor = std::make_shared<SpectrumMonitor>(s.rate, centre, s.width, s.engine);

    // The work holds its own reference, so the hub's state lives at least as long as the work
    // does.
    std::shared_ptr<Impl> hub = impl_;
    return [hub, centre, new_audio, new_analysis, new_bands, new_monitor]() mutable {
        Impl& h = *hub;
        // Read again at the time of the swap, because the rows to remove are those of the lists
        // published now, not of those seen during preparation.
        const auto audio = h.audio_snapshot();
        const auto analysis = h.analysis_snapshot();
        const auto bands = h.band_snapshot();
        // Old rows go first, so the engine never holds both sets at once.
        for (const auto& d : *audio) d->dsp().remove_row();
        for (const auto& d : *analysis) d->dsp().remove_row();
        for (const auto& d : *bands) d->remove_row();
        for (const auto& d : *new_audio) d->dsp().attach_row();
        for (const auto& d : *new_analysis) d->dsp().attach_row();
        for (const auto& d : *new_bands) d->attach_row();
        // The lists are moved out of the closure, so the work can run once only; a second run
        // would find null pointers.
        h.publish(std::shared_ptr<const AudioList>(std::move(new_audio)));
        h.publish(std::shared_ptr<const AnalysisList>(std::move(new_analysis)));
        h.publish(std::shared_ptr<const BandList>(std::move(new_bands)));
        h.retire(std::atomic_exchange(&h.monitor, std::move(new_monitor)));
        h.centre.store(centre);
    };
}
