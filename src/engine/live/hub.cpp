/*
 * Keeps the live audio, analysis and band receivers of one capture and feeds them its spectrum
 * frames. A change to the audio or analysis channels builds a new list under the writers lock and
 * publishes it, while process, reset and the readers work on snapshots, so a frame in progress
 * keeps the receivers it started with. Retired entries wait until release_retired finds that
 * nothing else holds them, and are destroyed there, outside the lock.
 */
#include "engine/live/hub.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "engine/analysis/analyzer.hpp"
#include "engine/live/hub_impl.hpp"
#include "engine/receive/receive_engine.hpp"
#include "engine/receive/spectrum_monitor.hpp"

namespace {

constexpr std::size_t web_listener_limit = 24;
constexpr std::size_t local_channel_limit = 16;

// The two kinds have separate limits: a crowd of web listeners cannot use up the places of local
// channels.
bool web_listener(const AudioChannel& c) { return !c.socket.empty(); }

}  // namespace

// A maker given to the constructor replaces all of this, the enabled test included. Otherwise a
// disabled channel gets a null analyzer, which callers must expect.
std::shared_ptr<sig::Analyzer> LiveAudio::Impl::make_analyzer(const AnalysisChannel& channel) const {
    if (analyzers) return analyzers(channel);
    if (!channel.enabled) return nullptr;
    sig::Analyzer::Config config;
    config.id = channel.id;
    config.receiver = settings.receiver_label;
    config.dial_hz = channel.frequency;
    config.usb = channel.usb;
    config.bandwidth_hz = channel.bandwidth;
    config.selection = channel.selection;
    config.pictures = settings.picture_folder;
    config.sinks = settings.sinks;
    // Added to the config's own copy of the sinks, so what this channel adds does not reach the
    // shared settings. The reporter joins only when the channel asks for reports and there is one.
    config.sinks.push_back(track_text);
    if (channel.selection.report && settings.reporter) config.sinks.push_back(settings.reporter);
    config.pooled = !serial();
    config.blocking = blocking();
    return std::make_shared<sig::Analyzer>(std::move(config));
}

LiveAudio::LiveAudio(double rate, double centre, double width, std::vector<AudioChannel> audio_channels,
                     AnalysisSettings settings, std::shared_ptr<SpectrumRows> engine, AnalyzerMaker analyzers,
                     BandMaker bands)
    : impl_(std::make_shared<Impl>()) {
    Impl& s = *impl_;
    s.engine = std::move(engine);
    s.rate = rate;
    s.centre.store(centre);
    s.width = width;
    // Takes s.engine, because the parameter was moved from above.
    s.monitor = std::make_shared<SpectrumMonitor>(rate, centre, width, s.engine);
    // The empty lists must be in place before the channels are added, as add_audio and
    // add_analysis copy the current list.
    s.audio = std::make_shared<const AudioList>();
    s.analysis = std::make_shared<const AnalysisList>();
    s.bands = std::make_shared<const BandList>();
    s.settings = std::move(settings);
    s.analyzers = std::move(analyzers);
    s.band_maker = std::move(bands);
    // Refusals read as the control socket would answer them.
    for (const auto& c : audio_channels) {
        try {
            add_audio(c);
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("ERROR ") + e.what());
        }
    }
    for (const auto& c : s.settings.channels) {
        try {
            add_analysis(c);
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("ERROR ") + e.what());
        }
    }
    // Made after the analysis channels, because rtty_exclusions is worked out from the analysis
    // list as it stands now.
    if (s.band_maker)
        s.bands = std::make_shared<const BandList>(s.band_maker(centre, rtty_exclusions(), {}, true, s.track_text));
    // No frame has been processed yet, so anything retired while the channels were added need not
    // wait for release_retired.
    std::lock_guard<std::mutex> guard(s.retired_lock);
    s.retired.clear();
}

LiveAudio::~LiveAudio() {
    if (!impl_) return;
    Impl& s = *impl_;
    // Released in this order: band feeds, analysis (flushing a replay's analyzers), audio
    // (joining the output threads), then the views.
    std::atomic_store(&s.bands, std::shared_ptr<const BandList>());
    s.track_text.reset();
    {
        // Unlike release_retired, this does not ask who else holds an entry: it gives up the hub's
        // own share, and another holder keeps the entry alive until it lets go.
        std::lock_guard<std::mutex> guard(s.retired_lock);
        s.retired.clear();
    }
    std::atomic_store(&s.analysis, std::shared_ptr<const AnalysisList>());
    std::atomic_store(&s.audio, std::shared_ptr<const AudioList>());
    std::atomic_store(&s.monitor, std::shared_ptr<SpectrumMonitor>());
}

void LiveAudio::process(const SpectrumFrame& frame) {
    Impl& s = *impl_;
    // The snapshots keep their receivers alive to the end of the frame, even if a command
    // publishes a new list meanwhile.
    const auto audio = s.audio_snapshot();
    const auto analysis = s.analysis_snapshot();
    const auto bands = s.band_snapshot();
    const std::size_t a = audio->size(), b = analysis->size(), c = bands->size();
    // One index runs through the three lists in turn. With 2 audio, 3 analysis and 1 band
    // receivers, 0 and 1 are audio, 2 to 4 analysis and 5 the band feed.
    auto job = [&](unsigned long long i) {
        if (i < a) (*audio)[i]->process(frame, true);
        else if (i < a + b) (*analysis)[i - a]->process(frame);
        else (*bands)[i - a - b]->process(frame);
    };
    // Up to three receivers, or a serial run, are worked through on this thread in list order. The
    // job refers to locals of this call, so a shared run has to be complete before the function
    // goes on.
    if (!s.serial() && a + b + c > 3 && frame.results) frame.results->run(a + b + c, job);
    else
        for (std::size_t i = 0; i < a + b + c; ++i) job(i);
    // The pieces this frame completed go out in one pass of the socket delivery.
    if (a > 0) live::Output::deliver_offered();
    if (auto monitor = s.monitor_snapshot()) monitor->collect(frame);
}

void LiveAudio::reset() {
    Impl& s = *impl_;
    for (const auto& d : *s.audio_snapshot()) d->reset();
    for (const auto& d : *s.analysis_snapshot()) d->reset();
    for (const auto& d : *s.band_snapshot()) d->reset();
    if (auto monitor = s.monitor_snapshot()) monitor->reset();
}

void LiveAudio::set_decoders(const std::vector<double>& dials) {
    std::string text;
    // Rounded to whole numbers and joined by slashes: 7074000 and 14074000.4 give
    // "7074000/14074000". The text is built before the lock is taken, so readers wait only for the
    // assignment.
    for (double d : dials) {
        if (!text.empty()) text += "/";
        text += std::to_string(std::llround(d));
    }
    std::lock_guard<std::mutex> guard(impl_->decoders_lock);
    impl_->decoders = text;
}

std::string LiveAudio::decoders() const {
    std::lock_guard<std::mutex> guard(impl_->decoders_lock);
    return impl_->decoders;
}

void LiveAudio::set_shared(bool on) { impl_->shared.exchange(on); }
bool LiveAudio::shared() const { return impl_->shared.load(); }
void LiveAudio::set_known(const sig::KnownSelection& selection) {
    std::lock_guard<std::mutex> guard(impl_->writers);
    impl_->settings.selection = selection;
}
double LiveAudio::capture_rate() const { return impl_->rate; }
double LiveAudio::capture_centre() const { return impl_->centre.load(); }
double LiveAudio::capture_width() const { return impl_->width; }
std::shared_ptr<SpectrumMonitor> LiveAudio::monitor() const { return impl_->monitor_snapshot(); }

// ---- Audio receivers ----

std::vector<AudioChannel> LiveAudio::audio_channels() const {
    std::vector<AudioChannel> out;
    for (const auto& d : *impl_->audio_snapshot()) out.push_back(d->channel());
    return out;
}

void LiveAudio::add_audio(const AudioChannel& channel) {
    Impl& s = *impl_;
    // One hold of the lock covers the checks and the publishing. Otherwise two calls could both
    // pass with the same ID or the last free place, or the later list could lose the earlier
    // call's channel.
    std::lock_guard<std::mutex> guard(s.writers);
    validate_audio_capture(channel, s.centre.load(), s.width);
    const auto current = s.audio_snapshot();
    std::size_t listeners = 0, local = 0;
    for (const auto& d : *current) {
        const AudioChannel& c = d->dsp().channel();
        if (c.id == channel.id) throw std::runtime_error("Audio ID already exists; remove it before replacing it");
        (web_listener(c) ? listeners : local) += 1;
    }
    // Analysis channels share the local limit unless sig::known_channel accepts their ID. Ten
    // local audio channels and six counted analysis channels make 16, and the next local audio
    // channel is refused; a web listener is still accepted while fewer than 24 run.
    for (const auto& d : *s.analysis_snapshot())
        if (!sig::known_channel(d->channel().id)) ++local;
    if (web_listener(channel) && listeners >= web_listener_limit)
        throw std::runtime_error("At most " + std::to_string(web_listener_limit) + " web listener channels per SDR");
    if (!web_listener(channel) && local >= local_channel_limit)
        throw std::runtime_error("At most 16 audio and analysis channels per SDR");
    // The null argument is the place where set_audio passes on an existing output; a new channel
    // has none to take over.
    auto dsp = std::make_shared<live::AudioDSP>(channel, s.rate, s.centre.load(), nullptr, s.engine, true);
    // The current list is left as it is, because process may be going through it. The copy holds
    // the same receivers by shared pointer, so those already running are not rebuilt.
    auto copy = std::make_shared<AudioList>(*current);
    copy->push_back(std::move(dsp));
    s.publish(std::move(copy));
}

void LiveAudio::set_audio(const AudioChannel& channel) {
    Impl& s = *impl_;
    std::lock_guard<std::mutex> guard(s.writers);
    validate_audio_capture(channel, s.centre.load(), s.width);
    const auto current = s.audio_snapshot();
    // The list's size stands for "not found", as no index can reach it.
    std::size_t at = current->size();
    for (std::size_t i = 0; i < current->size(); ++i)
        if ((*current)[i]->dsp().channel().id == channel.id) {
            at = i;
            break;
        }
    if (at == current->size()) throw std::runtime_error("Audio receiver does not exist");
    live::AudioDSP& old = *(*current)[at];
    const AudioChannel& running = old.dsp().channel();
    // The replacement below takes over the old receiver's output as it is, so a change to what
    // that output was made with is refused before anything is altered. A request to disable the
    // channel is refused with it.
    if (!channel.enabled || channel.audio_rate != running.audio_rate || channel.sink != running.sink ||
        channel.wav != running.wav || channel.socket != running.socket)
        throw std::runtime_error(
            "Live tuning preserves output rate, sink, socket and WAV; remove/re-add to change them");
    // With tuning, filter and AGC settings unchanged, the gain is set on the running receiver and
    // no new list is needed. A receiver that is not enabled is rebuilt even so.
    if (running.enabled && channel.frequency == running.frequency && channel.modulation == running.modulation &&
        channel.bandwidth == running.bandwidth && channel.low_cut == running.low_cut && channel.agc == running.agc) {
        old.dsp().set_gain(channel.gain);
        return;
    }
    // The new receiver shares the old one's output and takes its running state, so the audio
    // continues instead of starting from cleared filters. Both must be done before the publish,
    // after which process may already be running it.
    auto dsp = std::make_shared<live::AudioDSP>(channel, s.rate, s.centre.load(), old.output(), s.engine, true);
    dsp->dsp().carry_over(old.dsp());
    auto copy = std::make_shared<AudioList>(*current);
    (*copy)[at] = std::move(dsp);
    s.publish(std::move(copy));
}

void LiveAudio::remove_audio(const std::string& id) {
    if (!valid_audio_id(id)) throw std::runtime_error("Invalid audio ID");
    Impl& s = *impl_;
    std::lock_guard<std::mutex> guard(s.writers);
    auto copy = std::make_shared<AudioList>(*s.audio_snapshot());
    // A well-formed ID that no receiver has is no error: nothing is erased and a list with the
    // same receivers is published.
    std::erase_if(*copy, [&](const auto& d) { return d->dsp().channel().id == id; });
    s.publish(std::move(copy));
}

void LiveAudio::clear_audio() {
    Impl& s = *impl_;
    std::lock_guard<std::mutex> guard(s.writers);
    s.publish(std::make_shared<const AudioList>());
}

// ---- Analysis channels ----

std::vector<AnalysisChannel> LiveAudio::analysis_channels() const {
    std::vector<AnalysisChannel> out;
    for (const auto& d : *impl_->analysis_snapshot()) out.push_back(d->channel());
    return out;
}

// Null means either that no channel has this ID or that the channel has no analyzer, as a disabled
// one may not.
std::shared_ptr<sig::Analyzer> LiveAudio::analyzer(const std::string& id) const {
    for (const auto& d : *impl_->analysis_snapshot())
        if (d->channel().id == id) return d->analyzer();
    return nullptr;
}

void LiveAudio::put_analysis(const AnalysisChannel& channel, std::shared_ptr<sig::Analyzer> analyzer,
                             bool reset_pending) {
    Impl& s = *impl_;
    std::lock_guard<std::mutex> guard(s.writers);
    validate_analysis_capture(channel, s.centre.load(), s.width);
    // The analyzer comes ready-made, so the caller can keep an existing one or make a new one
    // before the writers lock is taken.
    auto dsp = std::make_shared<live::AnalysisDSP>(channel, s.rate, s.centre.load(), std::move(analyzer),
                                                   s.settings.replay_origin, s.serial(), reset_pending, s.engine,
                                                   true);
    auto copy = std::make_shared<AnalysisList>(*s.analysis_snapshot());
    bool replaced = false;
    // An ID already in use is not refused as in add_audio: its receiver is replaced where it
    // stands. A, B, C with a new B becomes A, new B, C, so the order of the list holds.
    for (auto& d : *copy)
        if (d->channel().id == channel.id) {
            d = dsp;
            replaced = true;
            break;
        }
    if (!replaced) copy->push_back(std::move(dsp));
    s.publish(std::move(copy));
}

void LiveAudio::add_analysis(const AnalysisChannel& channel) {
    // Checked first so that a refused channel costs no analyzer; put_analysis repeats the check
    // under the writers lock.
    validate_analysis_capture(channel, impl_->centre.load(), impl_->width);
    put_analysis(channel, make_analyzer(channel), false);
}

void LiveAudio::remove_analysis(const std::string& id) {
    Impl& s = *impl_;
    std::lock_guard<std::mutex> guard(s.writers);
    auto copy = std::make_shared<AnalysisList>(*s.analysis_snapshot());
    std::erase_if(*copy, [&](const auto& d) { return d->channel().id == id; });
    s.publish(std::move(copy));
}

std::shared_ptr<sig::Analyzer> LiveAudio::make_analyzer(const AnalysisChannel& channel) const {
    return impl_->make_analyzer(channel);
}

std::vector<std::pair<double, double>> LiveAudio::rtty_exclusions() const {
    return live::rtty_exclusions(*impl_->analysis_snapshot());
}

std::string LiveAudio::track_text(const std::string& channel, std::uint32_t track) const {
    return impl_->track_text ? impl_->track_text->text(channel, track) : std::string();
}

void LiveAudio::forget_track_text(const std::string& channel) {
    if (impl_->track_text) impl_->track_text->forget(channel);
}

std::vector<std::shared_ptr<LiveBandFeed>> LiveAudio::band_feeds() const { return *impl_->band_snapshot(); }

void LiveAudio::release_retired() {
    Impl& s = *impl_;
    std::vector<std::shared_ptr<const void>> last;
    {
        std::lock_guard<std::mutex> guard(s.retired_lock);
        for (auto it = s.retired.begin(); it != s.retired.end();) {
            // A count of 1 means that the retired list is the last holder, so no frame or reader
            // still uses the entry. Others stay for a later call.
            if (it->use_count() == 1) {
                // Moved out before the erase, which then destroys only an empty pointer; the
                // entry's own destructor does not run while the lock is held.
                last.push_back(std::move(*it));
                it = s.retired.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Destroyed here, outside the lock: an output may join its thread.
    last.clear();
}
