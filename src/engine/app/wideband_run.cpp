#include "engine/app/wideband_run.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/callsign/callsign_check.hpp"
#include "engine/callsign/heard_sink.hpp"
#include "engine/core/ascii.hpp"
#include "engine/core/band_presets.hpp"
#include "engine/app/engine_main.hpp"
#include "engine/core/options.hpp"
#include "engine/core/pcm16_iq.hpp"
#include "engine/decode/capture.hpp"
#include "engine/decode/decoder.hpp"
#include "engine/live/hub.hpp"
#include "engine/report/reception.hpp"
#include "engine/report/reporter.hpp"
#include "engine/report/reporter_sink.hpp"
#include "engine/radio/radio.hpp"
#include "engine/app/radio_factory.hpp"
#include "engine/radio/sample_queue.hpp"
#include "engine/receive/engine_choice.hpp"
#include "engine/receive/engine_team.hpp"
#include "engine/receive/receive_engine.hpp"
#include "engine/app/band_hosting.hpp"
#include "engine/app/performance.hpp"
#include "engine/app/sample_source.hpp"
#include "engine/survey/survey_runner.hpp"
#include "engine/core/analysis_settings.hpp"
#include "engine/history/event_log.hpp"
#include "engine/live/control_server.hpp"
#include "engine/live/control_server_commands.hpp"
#include "engine/live/hub.hpp"
#include "engine/live/radio_handler.hpp"
#include "engine/live/scanner_commands.hpp"

namespace {

// An engine's description with its team size ("CPU (AVX2), 1 thread ...") brought up to date.
std::string with_team_size(const std::string& name, unsigned threads) {
    const std::size_t at = name.find(" thread");
    std::size_t digits = at;
    while (digits != std::string::npos && digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1])))
        --digits;
    if (at == std::string::npos || digits == at) return name;
    std::size_t end = at + 7;
    if (end < name.size() && name[end] == 's') ++end;
    return name.substr(0, digits) + std::to_string(threads) + (threads == 1 ? " thread" : " threads") +
           name.substr(end);
}

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void say(const std::string& line) { std::cerr << line << std::flush; }

// An engine that did not run for a while (stopped, not given the processor) finds its
// receiver's input of that time lost or late. It goes on, and once the input has caught up
// says what the pause cost: input that never came, and the decoder periods given up while
// the late input was taken (they are discarded, not decoded out of time).
class PauseNote {
public:
    // A pause shorter than this is a busy moment the receive queue rides out.
    static constexpr double worth_saying = 2.0;

    // Each pass: the pause seen in its wait, and the capture's counts.
    void pass(double seconds, std::uint64_t input, std::uint64_t restarts, std::uint64_t dropped) {
        const auto now = Clock::now();
        if (open_ && (restarts != restarts_seen_ || dropped != dropped_seen_)) given_up_until_ = now;
        restarts_seen_ = restarts;
        dropped_seen_ = dropped;
        if (seconds <= 0) return;
        if (open_) {
            seconds_ += seconds;  // one more within the same catching up
        } else {
            if (seconds < worth_saying) return;
            open_ = true;
            seconds_ = seconds;
            since_ = given_up_until_ =
                now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
            input_ = input;
            restarts_ = restarts;
            dropped_ = dropped;
        }
        due_ = now + std::chrono::seconds(10);
    }

    // While a pause is caught up, and for a minute after it was said, the backlog is the
    // pause's: input was lost, whatever the backlog alone would suggest.
    bool catching_up() const { return open_ || (said_any_ && Clock::now() - said_ < std::chrono::seconds(60)); }

    // Says it when due (or `now_anyway`, at the end of the run).
    void say_when_due(double rate, std::uint64_t input, bool now_anyway = false) {
        const auto now = Clock::now();
        if (!open_ || (!now_anyway && now < due_)) return;
        open_ = false;
        said_ = now;
        said_any_ = true;
        const double expected = rate * seconds_between(since_, now);
        const double lost = std::max(0.0, expected - static_cast<double>(input - input_));
        std::ostringstream line;
        line << std::fixed << std::setprecision(1) << "Engine did not run for " << seconds_
             << " s (stopped or not scheduled) while its receiver went on: " << lost / rate << " s of input lost ("
             << static_cast<std::uint64_t>(lost) << " samples)";
        if (restarts_seen_ != restarts_ || dropped_seen_ != dropped_)
            line << "; decoder periods within " << utc_clock(since_, now) << "-" << utc_clock(given_up_until_, now)
                 << " UTC given up";
        line << "; decoding goes on\n";
        say(line.str());
    }

private:
    // The UTC time of day of a steady-clock instant.
    static std::string utc_clock(Clock::time_point at, Clock::time_point now) {
        const auto utc = std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(now - at);
        const std::time_t t = std::chrono::system_clock::to_time_t(utc);
        std::tm parts{};
        ::gmtime_r(&t, &parts);
        char text[16];
        std::strftime(text, sizeof text, "%H:%M:%S", &parts);
        return text;
    }

    bool open_ = false, said_any_ = false;
    double seconds_ = 0;
    Clock::time_point since_{}, due_{}, given_up_until_{}, said_{};
    std::uint64_t input_ = 0, restarts_ = 0, dropped_ = 0, restarts_seen_ = 0, dropped_seen_ = 0;
};

template <typename T>
std::string text_of(T value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// The name events carry for this run's receiver: the backend and serial of a radio, the
// recording's file name on a replay, so two runs sharing a journal stay apart.
std::string receiver_label(const Options& options) {
    if (!options.iq_file.empty()) return std::filesystem::path(options.iq_file).filename().string();
    return options.backend + (options.serial.empty() ? std::string() : " " + options.serial);
}

std::unique_ptr<sig::SurveyRunner> start_survey(const Options& options, double rate, double centre,
                                               std::shared_ptr<PskReporter> psk, bool replay) {
    sig::SurveyRunner::Config c;
    c.capture_rate = rate;
    c.centre_hz = centre;
    c.survey_bandwidth = options.survey_bandwidth;
    c.max_decoders = options.survey_max_decoders;
    c.min_snr_db = options.survey_min_snr;
    c.journal_path = options.survey_journal;
    c.picture_dir = options.wefax_images;
    c.receiver_label = receiver_label(options);
    c.reporter = std::move(psk);
    c.blocking = replay;
    c.finish_reporter = false;  // the decoder pool finishes the shared client after its last spots
    auto runner = std::make_unique<sig::SurveyRunner>(c);
    std::ostringstream line;
    line << "Wideband survey: capture=" << rate << " Hz -> survey=" << runner->survey_rate() << " Hz (decimation "
         << runner->decimation() << "), center=" << centre << " Hz, max-decoders=" << c.max_decoders
         << ", min-snr=" << c.min_snr_db << " dB, journal=" << (c.journal_path.empty() ? "off" : c.journal_path)
         << (options.pskreporter ? ", PSK Reporter spots on" : "") << "\n";
    say(line.str());
    return runner;
}

std::vector<double> dials_of(const std::vector<DecoderChannel>& channels) {
    std::vector<double> dials;
    for (const auto& c : channels) dials.push_back(c.dial);
    return dials;
}

// The PSK Reporter client: on with --pskreporter; with a radio and a valid station it
// also exists switched off, so a live setting can switch it on without a restart.
std::shared_ptr<PskReporter> make_psk_reporter(const Options& options, bool radio) {
    const std::string call = ascii_upper(options.callsign), grid = ascii_upper(options.grid);
    if (!options.pskreporter && !(radio && valid_callsign(call) && valid_grid(grid))) return nullptr;
    auto psk = station_psk_reporter(call, grid);
    psk->enabled = options.pskreporter;
    return psk;
}

// The receive engine of the radio's raw samples or of complex IQ, said.
std::shared_ptr<RawSpectrum> make_engine(const Options& options, Radio* radio, double rate, std::uint64_t frame) {
    std::string engine_name;
    std::shared_ptr<RawSpectrum> engine;
    const bool raw_input = radio && backend_of(options).raw_adc;
    if (raw_input) engine = radio->raw_spectrum(frame, engine_name);
    // A recording's 16-bit pairs go into the engine as they are.
    else engine = receive_engine_iq(rate, frame, options.gpu, engine_name, radio == nullptr);
    if (!engine) throw std::runtime_error("No receive engine: " + engine_name);
    // A recording is read as fast as the run takes it, so its samples are always waiting:
    // its engine works with the team a live receiver of this rate grows to under load.
    if (!radio) {
        engine->share(team_limits(std::thread::hardware_concurrency(), rate).max);
        engine_name = with_team_size(engine_name, engine->threads());
    }
    say("Receive engine: " + engine_name + ": " + (raw_input ? "raw ADC samples" : "complex IQ") +
        " in, each consumer's results out\n");
    return engine;
}

// The live audio hub serves the audio receivers, the analysis channels and the
// waterfall views of the capture, and the RTTY band scanners of the known windows; it
// exists with a control socket, audio channels, analysis channels or the known windows.
// Every analysis channel lives here: one set of engine rows, whatever started it.
std::shared_ptr<LiveAudio> make_hub(const Options& options, bool radio, double rate, double centre,
                                    const std::shared_ptr<RawSpectrum>& engine, const std::shared_ptr<PskReporter>& psk,
                                    const std::vector<DecoderChannel>& usable, double replay_start) {
    if (options.audio_control.empty() && options.audio_channels.empty() && options.analysis_channels.empty() &&
        !options.known_channels)
        return nullptr;
    AnalysisSettings settings;
    settings.channels = options.analysis_channels;
    settings.known_windows = options.known_channels;
    settings.selection = options.known_selection;
    settings.report_known = options.known_channels_report;
    settings.online_check = options.online_callsign_check;
    if (!settings.channels.empty() || settings.known_windows) {
        settings.receiver_label = receiver_label(options);
        settings.picture_folder = options.wefax_images;
        settings.in_step = !radio;
        if (!radio && std::getenv("MORLITH_REPLAY_THREADED_ANALYSIS")) {
            settings.replay_threaded = true;
            say("IQ replay: analysis on its worker threads (MORLITH_REPLAY_THREADED_ANALYSIS)\n");
        }
        settings.replay_origin = replay_start;
        settings.sinks = sig::engine_event_sinks(options.signal_journal);
        if (psk) settings.reporter = std::make_shared<sig::ReporterSink>(psk);
        std::ostringstream line;
        line << "Signal analysis: " << settings.channels.size() << " channel(s); journal="
             << (options.signal_journal.empty() ? std::string("off") : options.signal_journal)
             << ", wefax-images=" << options.wefax_images
             << (settings.reporter ? ", PSK Reporter spots on" : "") << "\n";
        say(line.str());
    }
    LiveAudio::BandMaker bands = make_band_maker(rate, options.capture_width, settings, engine);
    auto hub = std::make_shared<LiveAudio>(rate, centre, options.capture_width, options.audio_channels,
                                           std::move(settings), engine, LiveAudio::AnalyzerMaker{}, std::move(bands));
    hub->set_decoders(dials_of(usable));
    hub->set_shared(options.share);
    return hub;
}

// What the FTx/WSPR decoders are, as the desktop program reads it.
void say_decoders(const Options& options, const std::vector<DecoderChannel>& usable, double rate) {
    std::ostringstream line;
    line << (usable.empty() ? std::string("No FTx/WSPR decoders (known-frequency windows only)")
                            : channel_mode_names(usable))
         << ": " << options.decoders << " channels, " << options.workers << " workers, IQ=" << rate
         << " Hz, center=" << options.frequency << " Hz; appending to " << options.all_txt << "\n";
    int n = 1;
    for (const auto& c : usable)
        line << "  Decoder " << n++ << ": " << digital_mode_name(c.mode) << " " << c.dial
             << " Hz USB, bandwidth=" << channel_bandwidth(c.mode, options.bandwidth) << " Hz\n";
    line << "Waiting for complete UTC intervals (FT8 15s, FT4 7.5s); startup and partial intervals are skipped.\n";
    say(line.str());
}

// A live receiver's health and backlog, once a second, with a line an hour; the performance
// line once a minute.
struct Watch {
    Watch(Clock::time_point t0, const DecoderCapture& capture)
        : last_health(t0 - std::chrono::seconds(1)),
          last_behind(t0 - std::chrono::seconds(60)),
          hour_start(t0),
          hour_sample(thread_cpu::sample()),
          hour_dropped(capture.dropped_intervals),
          hour_restarts(capture.interval_restarts) {}

    void once_a_second(Clock::time_point now, bool live, Radio* radio, SampleSource& source, DecoderCapture& capture,
                       PerformanceReport& performance, DecoderPool* pool, const PauseNote& pause, double& deepest_backlog) {
        double b = 0;
        if (live) {
            radio->report_health();
            b = source.backlog_seconds();
            deepest_backlog = std::max(deepest_backlog, b);
            if (now - hour_start >= std::chrono::seconds(3600)) {
                std::ostringstream line;
                line << "Last hour: " << capture.dropped_intervals - hour_dropped
                     << " interval(s) dropped for gaps, " << capture.interval_restarts - hour_restarts
                     << " restart(s) of all intervals, deepest backlog " << hour_backlog << " s\n";
                thread_cpu::Sample fresh = thread_cpu::sample();
                std::string cpu =
                    thread_cpu::line(hour_sample, fresh, seconds_between(hour_start, now), "last hour");
                if (!cpu.empty()) line << cpu << "\n";
                say(line.str());
                hour_sample = fresh;
                hour_dropped = capture.dropped_intervals;
                hour_restarts = capture.interval_restarts;
                hour_backlog = 0;
                hour_start = now;
            }
            hour_backlog = std::max(hour_backlog, b);
            performance.deepest_backlog = std::max(performance.deepest_backlog, b);
        }
        if (now - performance.last_report >= std::chrono::seconds(60))
            performance.report(pool, live, source.capacity_seconds(), source.dropped(),
                               capture.dropped_intervals, capture.interval_restarts,
                               live ? radio->counter_glitches() : 0, false);
        if (b >= 1.0 && now - last_behind >= std::chrono::seconds(60) && !pause.catching_up()) {
            std::ostringstream line;
            line << "Receiver is " << b << " s behind (buffer " << source.capacity_seconds()
                 << " s): decodes are delayed, nothing is lost\n";
            say(line.str());
            last_behind = now;
        }
        last_health = now;
    }

    Clock::time_point last_health, last_behind, hour_start;
    thread_cpu::Sample hour_sample;
    double hour_backlog = 0;
    std::uint64_t hour_dropped = 0, hour_restarts = 0;
};

// A block of samples into the decoder capture and the survey; the samples taken.
std::uint64_t feed(const std::vector<IQBlock>& blocks, DecoderCapture& capture, sig::SurveyRunner* survey,
                   std::vector<std::complex<float>>& survey_samples) {
    std::uint64_t input = 0;
    for (const auto& block : blocks) {
        input += block.sample_count();
        capture.process(block, block.time);
        if (!survey) continue;
        if (block.pcm) {
            survey_samples.resize(block.pcm_pairs);
            pcm16_pairs_to_iq(block.pcm, block.pcm_pairs, survey_samples.data());
            survey->push(survey_samples.data(), survey_samples.size(), block.time);
        } else {
            survey->push(block.samples.data(), block.samples.size(), block.time);
        }
    }
    return input;
}

void say_statistics(DecoderPool* pool, std::uint64_t input, SampleSource& source, DecoderCapture& capture) {
    std::ostringstream line;
    line << (pool ? pool->statistics() : std::string("Audio-only wideband capture")) << "; input=" << input
         << ", IQ drops=" << source.dropped() << ", resets=" << capture.interval_restarts
         << ", gap fills=" << capture.gap_fills << ", zero-filled IQ=" << capture.zero_filled_samples
         << ", clipped=" << capture.channelizer.clipped() << "\n";
    say(line.str());
}

// What the receive queue lost and how far behind it fell, at the end of a run.
void say_queue(SampleSource& source, const DecoderCapture& capture, double deepest_backlog) {
    std::ostringstream line;
    if (source.dropped() > 0)
        line << "Receive queue dropped " << source.dropped() << " input samples; gap fills=" << capture.gap_fills
             << ", interval resets=" << capture.interval_restarts << "\n";
    if (deepest_backlog >= 0.25)
        line << "Deepest receive backlog " << deepest_backlog << " s of " << source.capacity_seconds() << " s\n";
    say(line.str());
}

// The run's last lines: the decoders' figures, the processor time, clipping.
void say_run(DecoderPool* pool, const thread_cpu::Sample& run_sample, Clock::time_point run_start,
             DecoderCapture& capture) {
    std::string tail = (pool ? pool->statistics() : std::string("Audio-only wideband capture")) + "\n";
    std::string cpu = thread_cpu::line(run_sample, thread_cpu::sample(), seconds_between(run_start, Clock::now()), "this run");
    if (!cpu.empty()) tail += cpu + "\n";
    if (auto clipped = capture.channelizer.clipped(); clipped > 0)
        tail += "Clipped " + text_of(clipped) + " channel audio samples; lower --audio-gain or RF gain\n";
    say(tail);
}

// The wideband survey when asked for and the capture is narrow enough for it.
std::unique_ptr<sig::SurveyRunner> survey_of(const Options& options, double rate, double centre,
                                             const std::shared_ptr<PskReporter>& psk, bool recording) {
    if (!options.survey) return nullptr;
    if (rate <= 10000000) return start_survey(options, rate, centre, psk, recording);
    std::ostringstream line;
    line << "Wideband survey: off for this " << rate / 1e6 << " MS/s capture (it examines about "
         << options.survey_bandwidth / 1e6 << " MHz around the capture centre, which is not a ham band here)\n";
    say(line.str());
    return nullptr;
}

// The options with only the decoder channels that can be decoded, the others said.
Options with_decodable_channels(const Options& given) {
    Options options = given;
    std::string note;
    auto usable = decodable_channels(options, options.decoder_channels, &note);
    if (!note.empty()) say(note);
    if (usable.size() != options.decoder_channels.size()) options.decoders = static_cast<std::int32_t>(usable.size());
    options.decoder_channels = usable;
    return options;
}

// A decoder capture of `o` at its capture centre; its rows join the engine at once or,
// for a retune, when it is switched in.
std::shared_ptr<DecoderCapture> decoder_capture(const Options& o, Radio* radio, double rate,
                                                const std::shared_ptr<RawSpectrum>& engine, LiveAudio* hub,
                                                DecoderPool* pool, bool attach) {
    const double at = radio ? radio->capture_center(o.frequency) : o.frequency;
    auto made = std::make_shared<DecoderCapture>(o, rate, at, [pool](DecodeJob job) {
        if (pool) pool->submit(std::move(job));
    });
    made->channelizer.receive_from(engine, attach);
    if (hub) {
        made->channelizer.spectrum_handler([hub](const SpectrumFrame& f) { hub->process(f); });
        made->on_reset = [hub] { hub->reset(); };
    }
    return made;
}

// A retune's steps that reach the live audio hub.
void add_hub_steps(RetuneSteps& steps, LiveAudio* hub) {
    steps.hub_check = [hub](double at) { hub->check_retune(at); };
    steps.hub_prepare = [hub](double at) { return hub->prepare_retune(at); };
    steps.hub_set_known = [hub](const sig::KnownSelection& s) { hub->set_known(s); };
    steps.hub_set_decoders = [hub](const std::vector<double>& d) { hub->set_decoders(d); };
    steps.hub_reset = [hub] { hub->reset(); };
}

}  // namespace

void decode_receiver(const Options& given, SampleSource& source, Daemon& daemon, std::atomic<int>& stop,
                     std::shared_ptr<callsign::CallsignCheck>& check) {
    Radio* const radio = source.radio();
    // Set-up, in the order the desktop program sees the lines.
    const Options options = with_decodable_channels(given);
    const std::vector<DecoderChannel>& usable = options.decoder_channels;

    std::shared_ptr<PskReporter> psk = make_psk_reporter(options, radio != nullptr);
    sig::set_known_text_reports(options.known_channels_report);

    if (radio && !check)
        check = callsign::start_gate(options.all_txt, options.callsign, options.online_callsign_check,
                                     options.dx_clusters);
    std::shared_ptr<HeardCalls> heard;
    if (check) heard = std::make_shared<callsign::HeardCallSink>(check);

    std::unique_ptr<DecoderPool> pool;
    if (!options.receivers_mode) pool = std::make_unique<DecoderPool>(options, &stop, psk, heard);

    const double rate = radio ? radio->sample_rate() : static_cast<double>(options.iq_rate);
    const std::uint64_t frame = receive_frame_length(rate);
    std::shared_ptr<RawSpectrum> engine = make_engine(options, radio, rate, frame);

    const double centre = radio ? radio->capture_center(options.frequency) : options.frequency;
    const double replay_start = radio ? 0.0 : static_cast<double>(parse_utc(options.start_utc));
    std::unique_ptr<sig::SurveyRunner> survey = survey_of(options, rate, centre, psk, radio == nullptr);

    std::shared_ptr<LiveAudio> hub = make_hub(options, radio != nullptr, rate, centre, engine, psk, usable, replay_start);

    DecoderPool* pool_ptr = pool.get();
    auto make_capture = [&, pool_ptr](const Options& o, bool attach) {
        return decoder_capture(o, radio, rate, engine, hub.get(), pool_ptr, attach);
    };
    std::shared_ptr<DecoderCapture> capture = make_capture(options, true);

    // RADIO requests reach the radio, the live settings and the live retune; the retune's
    // work runs on this thread between two sample batches.
    RetuneControl retune_control;
    Options current = options;
    RetuneSteps steps;
    steps.make_capture = [&](const Options& o) -> std::shared_ptr<void> { return make_capture(o, false); };
    steps.switch_capture = [&](std::shared_ptr<void> fresh, const std::function<void()>& hub_work) {
        capture->channelizer.release_rows();
        if (hub_work) hub_work();
        auto next = std::static_pointer_cast<DecoderCapture>(fresh);
        next->channelizer.attach_rows();
        capture = std::move(next);
    };
    steps.rebuild_capture = [&] { capture = make_capture(current, true); };
    steps.discard_queue = [&] { source.discard(); };
    if (hub) add_hub_steps(steps, hub.get());
    std::unique_ptr<RetuneHandler> retune;
    RadioHandlerParts radio_parts;
    if (radio) {
        retune = std::make_unique<RetuneHandler>(current, *radio, pool.get(), retune_control, std::move(steps));
        radio_parts.radio = radio;
        radio_parts.psk = psk;
        radio_parts.pool = pool.get();
        if (check) radio_parts.online_callsign_check = [c = check](bool on) { c->online_wanted.store(on); };
        radio_parts.retune = [&](const std::string& request) { return (*retune)(request); };
    }
    // Declared last: the server stops before anything its requests reach goes.
    std::unique_ptr<ControlServer> control;
    if (!options.audio_control.empty()) {
        ControlHandler radio_handler;
        if (radio) radio_handler = [&](const std::string& request) { return radio_request(radio_parts, request); };
        control = serve_control(options.audio_control, hub, radio_handler, band_scanners_of(hub));
        say("Live audio control: " + options.audio_control + "\n");
    }

    say_decoders(options, usable, rate);

    PerformanceReport performance;
    const thread_cpu::Sample run_sample = thread_cpu::sample();
    const auto run_start = Clock::now();
    double deepest_backlog = 0;
    std::uint64_t input = 0;

    // One loop for a live receiver and a recording; the backlog, the receiver's health and
    // the statistics lines belong to a live source only.
    const bool live = source.live();
    try {
        source.start();
        daemon.ready();
        const auto t0 = Clock::now();
        auto last_stats = t0;
        Watch watch(t0, *capture);
        std::vector<IQBlock> blocks;
        std::vector<std::complex<float>> survey_samples;  // a recording's block for the survey
        PauseNote pause;
        while (stop.load() == 0 && !source.ended()) {
            auto now = Clock::now();
            if (now - watch.last_health >= std::chrono::seconds(1))
                watch.once_a_second(now, live, radio, source, *capture, performance, pool.get(), pause, deepest_backlog);
            if (pool) pool->check();
            retune_control.process();
            const bool got = source.next(blocks);
            if (live) {
                pause.pass(source.take_paused(), input, capture->interval_restarts, capture->dropped_intervals);
                pause.say_when_due(rate, input);
            }
            if (!got) continue;
            input += feed(blocks, *capture, survey.get(), survey_samples);
            if (live && options.stats && Clock::now() - last_stats >= std::chrono::seconds(1)) {
                say_statistics(pool.get(), input, source, *capture);
                last_stats = Clock::now();
            }
        }
        if (live) pause.say_when_due(rate, input, true);
    } catch (...) {
        retune_control.stop();
        source.stop();
        // The run's figures matter most when it failed: the final line goes out before the error.
        try {
            performance.report(pool.get(), live, source.capacity_seconds(), source.dropped(),
                               capture->dropped_intervals, capture->interval_restarts,
                               live ? radio->counter_glitches() : 0, true);
        } catch (...) {
        }
        throw;
    }
    retune_control.stop();
    source.stop();
    say_queue(source, *capture, deepest_backlog);
    control.reset();
    if (survey) survey->stop();
    if (hub) {
        // The outputs end here: WAV files get their sizes, streams close.
        capture->channelizer.spectrum_handler(nullptr);
        capture->on_reset = nullptr;
    }
    hub.reset();

    // Stop, in order.
    if (pool) pool->finish(stop.load() == 0, &stop);
    performance.report(pool.get(), live, source.capacity_seconds(), source.dropped(), capture->dropped_intervals,
                       capture->interval_restarts, live ? radio->counter_glitches() : 0, true);
    say_run(pool.get(), run_sample, run_start, *capture);
    capture.reset();
    engine.reset();
    psk.reset();
    pool.reset();
    sig::set_call_gate(nullptr);
}

void wideband_run(const EngineRun& run) {
    SampleQueue queue(32000, 1280);
    std::shared_ptr<callsign::CallsignCheck> check;
    std::unique_ptr<Radio> radio;
    if (run.options.iq_file.empty()) radio = open_radio(run.options);
    auto source = sample_source(run.options, radio.get(), queue);
    try {
        decode_receiver(run.options, *source, run.daemon, run.stop, check);
    } catch (...) {
        callsign::end_gate(check);
        throw;
    }
    radio.reset();
    callsign::end_gate(check);
}
