/*
 * Turns one channel's audio into signal events. push() copies samples into a ring with a queue
 * entry per block, and a pool worker in run_slice() rebuilds the blocks for process_block();
 * without pooling push() processes the block itself. There the detector's findings start, retune
 * and end decoder slots, each slot's demodulator gets the block, and its output goes through the
 * line tracker, complete() and emit() to the sinks. The ring has one producer and one consumer at
 * a time. work_mutex guards the analysis state, so flush() and the destructor can step in between
 * blocks; the snapshot has its own mutex.
 */
#include "engine/analysis/analyzer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "engine/analysis/analyzer_impl.hpp"
#include "engine/analysis/modem_factory.hpp"
#include "platform/folders.hpp"

namespace sig {
namespace {

constexpr double sample_rate = 12000;
constexpr double rtty_start_wait_s = 15;         // the bank's latest locks come after about 13 s
// A replay begins this long before the signal was first seen: the detector sees a signal
// only once it has filled most of a frame.
constexpr double replay_margin_s = 0.7;
// Tracks this close in time at the same frequencies are one signal (a header tone and the
// picture after it, a keyed signal that paused). A Morse station's word gap parts unnamed
// tracks as long as the detector keeps a named Morse track through one.
constexpr double sighting_join_s = 1.5;
constexpr double keyed_join_s = keyed_linger_s;
constexpr double sstv_header_s = 0.91;  // leader, break, leader, VIS code

void say(const std::string& line) { analysis_note(line); }

// Time just after the last sample: 1200 samples from 100.0 end at 100.1.
double block_end(const AudioBlock& b) { return b.time + double(b.samples.size()) / sample_rate; }

std::string format(const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

}  // namespace

// The line and its newline go out in one fwrite, so lines from several threads do not mix.
void analysis_note(const std::string& line) {
    const std::string whole = line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stderr);
    std::fflush(stderr);
}

// Fixed decoders of these modes are steered onto one signal found by the detector; those of other
// modes take the window as it is.
bool is_text_mode(SignalMode mode) {
    switch (mode) {
    case SignalMode::PSK31:
    case SignalMode::QPSK31:
    case SignalMode::PSK63:
    case SignalMode::RTTY:
    case SignalMode::OLIVIA:
    case SignalMode::CW: return true;
    default: return false;
    }
}

Analyzer::Impl::Impl(Config config) : cfg(std::move(config)) {
    info.channel = cfg.id;
    info.receiver = cfg.receiver;
    info.dial_hz = cfg.dial_hz;
    info.usb = cfg.usb;
    info.bandwidth_hz = cfg.bandwidth_hz;
    context.channel = cfg.id;
    context.receiver = cfg.receiver;
    context.dial_hz = cfg.dial_hz;
    context.usb = cfg.usb;
    context.bandwidth_hz = cfg.bandwidth_hz;
    context.picture_folder = cfg.pictures;
    context.blocking = cfg.blocking;
    if (!cfg.modem_factory) cfg.modem_factory = make_modem;
    const double ring_seconds = cfg.ring_seconds;
    // One ring place stays empty so that equal read and write positions mean an empty ring. One
    // second thus takes 12001 places, and settings up to 0.25 s get 3001.
    const std::size_t capacity =
        ring_seconds > 0.25 ? std::size_t(ring_seconds * sample_rate + 1) : std::size_t(3001);
    ring.assign(capacity, 0.0f);

    const auto& s = cfg.selection;
    bool text_fixed = false;
    if (!s.auto_modes) {
        build_fixed();
        // A fixed text decoder needs the detector to steer it, even when automatic modes are off.
        for (const auto& [id, slot] : slots) text_fixed = text_fixed || (slot.fixed && is_text_mode(slot.track.mode));
    }
    for (std::size_t i = 0; i < s.olivia.size(); ++i) {
        const auto& [format_text, audio] = s.olivia[i];
        SignalTrack t;
        t.id = olivia_track_base + std::uint32_t(i);
        t.mode = SignalMode::OLIVIA;
        t.variant = format_text;
        t.audio_hz = audio;
        const auto slash = format_text.find('/');
        // The number after the slash is the width: "16/500" gives 500 Hz.
        t.bandwidth_hz = slash == std::string::npos ? 0 : std::strtod(format_text.c_str() + slash + 1, nullptr);
        t.confidence = 1.0f;
        try {
            // The modem made here is discarded. A format that throws is reported and gets no slot;
            // one that passes gets a gated slot that starts without a modem.
            make(SignalMode::OLIVIA, t);  // a trial: the format must suit the demodulator
        } catch (const std::exception& e) {
            say("Analysis channel " + cfg.id + ": OLIVIA modem: " + e.what());
            continue;
        }
        Slot slot;
        slot.track = t;
        slot.tuned_hz = t.audio_hz;
        slot.fixed = slot.gated = true;
        tracks[t.id] = t;
        slots.emplace(t.id, std::move(slot));
        olivia_gated = true;
    }
    // While the pair scan is on, attach() leaves RTTY tracks to it. Skipping RTTY turns the scan
    // off as well.
    pairs_enabled =
        s.auto_modes && s.pairs && std::find(s.skip.begin(), s.skip.end(), SignalMode::RTTY) == s.skip.end();
    if (s.auto_modes || text_fixed) {
        Detector::Config dc = channel_detector_config(cfg.bandwidth_hz);
        detector = std::make_unique<Detector>(dc);
    }
    if (cfg.pooled) {
        // The pool holds a plain pointer to this object, so the object must stay at its address
        // until forget() has returned.
        task.context = this;
        task.run = [](void* c) { return static_cast<Impl*>(c)->run_slice(); };
        task.ready = [](void* c) { return static_cast<Impl*>(c)->ready(); };
        pool = &AnalysisPool::shared();
    }
}

// The order matters: stop turns new pushes away, pushes already past that check are waited out,
// and forget() then takes the task from the pool. After that no worker touches this object and the
// last output can be written.
Analyzer::Impl::~Impl() {
    stop.store(true);
    // A push that passed its stop check may still submit the task: wait it out, so
    // nothing reaches the pool after forget.
    while (pushes.load() > 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    if (pool) pool->forget(task);
    work_done.notify_all();
    std::lock_guard lock(work_mutex);
    // now stays 0 until the first block, and a channel that never had audio has nothing to end.
    if (now > 0) {
        // What the demodulators still hold and the lines still pending (a live channel is
        // never flushed) go out before the decoders stop.
        finish_modems();
        end_pending_lines();
        for (auto& [id, slot] : slots) decoder_stopped(slot, slot.track, now);
    }
}

// Asks the tracker for its remaining lines as of 1.501 s after the last audio, so with now at 100
// the events are completed for 101.501. The stored track's mode is used, not the event's.
void Analyzer::Impl::end_pending_lines() {
    for (auto& e : tracker.finish(now + 1.5 + 0.001)) {
        complete_tick(e, now + 1.501, true);
        emit(e);
    }
}

std::unique_ptr<Modem> Analyzer::Impl::make(SignalMode mode, const SignalTrack& track) {
    return cfg.modem_factory(mode, track, cfg.selection, context);
}

// No configured folder counts as success. If the private folder cannot be made, ordinary creation
// is tried, which also accepts a folder that exists. A failure is reported once per channel, and
// the callers go on regardless.
bool Analyzer::Impl::ensure_pictures() {
    if (cfg.pictures.empty()) return true;
    std::error_code ec;
    // Folders made here are the owner's alone, as the state folder they usually sit in.
    if (!platform::create_private_folder(cfg.pictures))
        std::filesystem::create_directories(cfg.pictures, ec);
    if (ec && !folder_failure_reported) {
        folder_failure_reported = true;
        say("Analysis channel " + cfg.id + ": cannot create " + cfg.pictures + ": " + ec.message());
    }
    return !ec;
}

// Makes one decoder for each mode named in the selection. A mode whose modem cannot be made is
// reported and left out, and the channel runs with the rest.
void Analyzer::Impl::build_fixed() {
    const auto& s = cfg.selection;
    for (std::size_t i = 0; i < s.modes.size(); ++i) {
        const SignalMode mode = s.modes[i];
        SignalTrack t;
        t.id = fixed_track_base + std::uint32_t(i);
        t.mode = mode;
        // Picture modes are centred on 1900 Hz; others start mid-window, at 1500 Hz for a width of
        // 3000, until something steers them.
        t.audio_hz = mode == SignalMode::WEFAX || mode == SignalMode::SSTV ? 1900 : cfg.bandwidth_hz / 2;
        t.bandwidth_hz = cfg.bandwidth_hz;
        t.confidence = 1.0f;
        const std::string v = modem_variant(mode, t, s);
        t.variant = v == "auto" ? "" : v;
        if (mode == SignalMode::WEFAX || mode == SignalMode::SSTV) ensure_pictures();
        std::unique_ptr<Modem> modem;
        try {
            modem = make(mode, t);
        } catch (const std::exception& e) {
            say("Analysis channel " + cfg.id + ": " + mode_name(mode) + " modem: " + e.what());
        }
        if (!modem) {
            say("Analysis channel " + cfg.id + ": no " + mode_name(mode) + " modem is available yet");
            continue;
        }
        Slot slot;
        slot.modem = std::move(modem);
        slot.track = t;
        slot.tuned_hz = t.audio_hz;
        slot.fixed = true;
        tracks[t.id] = t;
        slots.emplace(t.id, std::move(slot));
    }
}

// Runs with the first block, because the slots are built before any audio time is known. Gated
// slots enter the track list but are not announced.
void Analyzer::Impl::announce_fixed(double time) {
    for (auto& [id, slot] : slots) {
        slot.track.first_seen = slot.track.last_seen = time;
        tracks[id] = slot.track;
        if (slot.gated) continue;
        lifecycle(EventKind::detected, slot.track, time);
        decoder_started(slot, time,
                        is_text_mode(slot.track.mode) ? "fixed decoder, steered onto the signal the window finds"
                                                      : "fixed decoder for the whole window");
    }
}

// Gives a classified track its own decoder unless it has one, its mode is skipped, or another
// decoder covers it. With replay the new decoder first hears the kept audio from the signal's
// start; without it, it starts with the current block.
void Analyzer::Impl::attach(const SignalTrack& track, bool replay) {
    if (track.mode == SignalMode::UNKNOWN || slots.count(track.id)) return;
    bool covered = false;
    for (const auto& [id, slot] : slots) {
        // A gated Olivia slot covers half its width to each side: one at 1000 Hz, 500 Hz wide,
        // covers 750 to 1250.
        if (track.mode == SignalMode::OLIVIA && slot.gated &&
            std::abs(slot.track.audio_hz - track.audio_hz) <= 0.5 * slot.track.bandwidth_hz)
            covered = true;
        // Two tracks of one mode are the same signal when closer than half the wider one: with
        // widths of 60 and 100 Hz, less than 50 Hz apart.
        if (!slot.fixed && slot.track.mode == track.mode &&
            std::abs(slot.track.audio_hz - track.audio_hz) < 0.5 * std::max(slot.track.bandwidth_hz, track.bandwidth_hz))
            covered = true;
    }
    const auto& skip = cfg.selection.skip;
    if (std::find(skip.begin(), skip.end(), track.mode) != skip.end()) return;
    if (track.mode == SignalMode::RTTY && pairs_enabled) return;
    if (covered) return;
    if (track.mode == SignalMode::WEFAX || track.mode == SignalMode::SSTV) ensure_pictures();
    std::unique_ptr<Modem> modem;
    try {
        modem = make(track.mode, track);
    } catch (const std::exception& e) {
        modem_failed(track.mode, e);
        return;
    }
    if (!modem) return;
    std::uint64_t replayed = 0;
    bool complete = false;
    if (replay) {
        const double from = replay_start(track);
        // CW may look further back than other modes, so it has its own limit on the history it
        // replays.
        const std::size_t first = history_from(track.mode == SignalMode::CW ? keyed_history_limit : history_limit);
        if (track.mode == SignalMode::CW) {
            // A CW decoder learns the dot length on the replayed audio first and then reads it
            // again from its start (a reset keeps the length): at a fast speed the first letters
            // would otherwise go by while the length settles ("FQ" for "CQ"). What it read,
            // to the character a reset lets out, is dropped.
            replay_history(*modem, from, replayed, first);
            modem->reset();
            modem->take_output();
            replayed = 0;
        }
        complete = replay_history(*modem, from, replayed, first);
    }
    // Marks a track whose beginning its decoder may have missed: the history did not reach back
    // far enough, a reset lay within it, or nothing was replayed.
    if (!complete) tracker.late_tracks.insert(track.id);
    Slot slot;
    slot.modem = std::move(modem);
    slot.track = track;
    slot.tuned_hz = track.audio_hz;
    slots.emplace(track.id, std::move(slot));
    const std::string note = replay ? "classified track, replaying " + format("%.1f s", double(replayed) / sample_rate)
                                    : "track another decoder had covered";
    // The start is not announced here. process_block() first sends the track's detected event and
    // then works through this list.
    pending_starts.emplace_back(track.id, note);
}

namespace {

// A track is given at least 20 Hz of width, so one at 1000 Hz with no measured width spans 990 to
// 1010.
Analyzer::Impl::Sighting sighting_of(const SignalTrack& t) {
    // A picture's tracks are its pieces (header tones, sync, video): the whole band is its.
    if (t.mode == SignalMode::SSTV || t.mode == SignalMode::WEFAX)
        return {picture_low_hz, picture_high_hz, t.first_seen, t.last_seen, true};
    const double half = std::max(t.bandwidth_hz, 20.0) / 2;
    return {t.audio_hz - half, t.audio_hz + half, t.first_seen, t.last_seen, t.mode != SignalMode::UNKNOWN};
}

bool is_detector_track(std::uint32_t id) {
    return id < fixed_track_base;
}

}  // namespace

// Keeps a lost track's place and time so that a later track there can be recognised as the same
// signal by signal_start() and replay_start().
void Analyzer::Impl::remember_sighting(const SignalTrack& track) {
    if (!is_detector_track(track.id) || track.first_seen <= 0) return;
    past_sightings.push_back(sighting_of(track));
    // What lies before the audio history cannot be replayed.
    const double oldest = audio_history.empty() ? now : audio_history.front().time;
    // Two ages apply. Sightings that ended before the shorter history go stale and then count just
    // for CW when a start is traced back; those older than the whole history are erased.
    const double recent = audio_history.empty() ? now : audio_history[history_from(history_limit)].time;
    for (auto& s : past_sightings) s.stale = s.stale || s.last_seen + sighting_join_s < recent;
    std::erase_if(past_sightings, [&](const Sighting& s) { return s.last_seen + keyed_join_s < oldest; });
}

// Finds when keying at one tone began, by walking back from `until` over the kept audio. It mixes
// the tone to 0 Hz, measures power in short frames, sets a threshold between pauses and marks, and
// follows the marks back until a pause is too long. Where too little audio or no clear keying is
// found it returns `until` unchanged.
double Analyzer::Impl::keying_began(double audio_hz, double from, double until) const {
    // The power at the tone in frames 20 ms apart, each seen through 40 ms of a Blackman
    // window (a view about 45 Hz wide whose skirts lie far down 80 Hz off, where a square
    // window's let a neighbour's keying in), from `from` on.
    constexpr std::size_t hop = 240, span = 2 * hop;
    std::vector<std::complex<float>> mixed;  // the tone at 0 Hz
    double first_time = 0;
    const double step = 2 * M_PI * audio_hz / sample_rate;
    for (const auto& b : audio_history) {
        if (block_end(b) <= from) continue;
        if (mixed.empty()) first_time = b.time;
        // The mixing phase follows the block's own timestamp, so each block lines up with the
        // first one mixed.
        const double offset = (b.time - first_time) * sample_rate;
        for (std::size_t i = 0; i < b.samples.size(); ++i)
            mixed.push_back(std::complex<float>(double(b.samples[i]) * std::polar(1.0, -step * (offset + double(i)))));
    }
    std::vector<double> window(span);
    for (std::size_t k = 0; k < span; ++k) {
        const double x = 2 * M_PI * double(k) / double(span - 1);
        window[k] = 0.42 - 0.5 * std::cos(x) + 0.08 * std::cos(2 * x);
    }
    std::vector<std::pair<double, double>> frames;  // start, power
    for (std::size_t at = 0; at + span <= mixed.size(); at += hop) {
        std::complex<double> sum{};
        for (std::size_t k = 0; k < span; ++k) sum += window[k] * std::complex<double>(mixed[at + k]);
        // A frame is dated by the middle half of its 40 ms view: the one starting at sample 0 sees
        // 0 to 40 ms and stands for 10 to 30 ms, so successive frames join without overlap.
        frames.push_back({first_time + double(at + hop / 2) / sample_rate, std::norm(sum)});
    }
    // Twenty frames need 5040 samples, or 0.42 s; with less the levels below would mean little.
    if (frames.size() < 20) return until;
    // The pauses over the whole stretch; the marks the station's own since it was seen (over
    // a long stretch they are too few for its top twentieth).
    std::vector<double> power, own;
    for (const auto& f : frames) (f.first >= until ? own : power).push_back(f.second);
    power.insert(power.end(), own.begin(), own.end());
    // With fewer than ten frames since the station was seen, the mark level is taken from the
    // whole stretch.
    if (own.size() < 10) own = power;
    std::sort(power.begin(), power.end());
    std::sort(own.begin(), own.end());
    // The pause level is the 20th percentile and the mark level the 95th, so a few odd frames do
    // not set either. With a pause of 1 and a mark of 10000, the geometric mean is 100 and a
    // twentieth of the mark is 500, so 500 becomes the threshold.
    const double pause = power[power.size() / 5], mark = own[own.size() * 19 / 20];
    // No keying stands clearly over the noise there: nothing to reach back for.
    if (mark < 20 * pause) return until;
    // A mark is within 13 dB of the station's own: a neighbour's keying puts clicks at its
    // edges into any view of this tone, 20 dB and more under the neighbour's marks.
    const double over = std::max(std::sqrt(mark * pause), mark / 20);
    // Back from the newest frame over marks of two frames or more, while no pause between them
    // is longer than a word gap.
    double earliest = until, last_mark = until;
    // Stops at i = 1 because each step also reads frame i - 1. A single loud frame between quiet
    // ones is passed over as a click.
    for (std::size_t i = frames.size(); i-- > 1;) {
        if (frames[i].first >= until || frames[i].second <= over || frames[i - 1].second <= over) continue;
        if (last_mark - frames[i].first > keyed_join_s) break;
        earliest = last_mark = frames[i - 1].first;
    }
    // Starts 0.1 s early so the first mark is not cut, even when no earlier mark was found.
    return earliest - 0.1;
}

// Index of the newest block from which at least `limit` samples are still held. With four blocks
// of 1200 and a limit of 3000, dropping one leaves 3600 and dropping two would leave 2400, so the
// result is 1. An empty or too short history gives 0.
std::size_t Analyzer::Impl::history_from(std::uint64_t limit) const {
    std::uint64_t held = history_samples;
    std::size_t i = 0;
    while (i + 1 < audio_history.size() && held - audio_history[i].samples.size() >= limit) held -= audio_history[i++].samples.size();
    return i;
}

// Chooses the time from which a new decoder hears the past. It builds on signal_start(), which
// joins earlier sightings, and for CW reaches back further with keying_began().
double Analyzer::Impl::replay_start(const SignalTrack& track) const {
    // A picture's header may be seen only at its end (its tones are short): the replay
    // reaches back over the whole header.
    const double header = track.mode == SignalMode::SSTV ? sstv_header_s : 0;
    const double start = signal_start(track);
    if (track.mode != SignalMode::CW) return start - replay_margin_s - header;
    // A Morse station's first characters, spaced wide, may each pass before the detector
    // holds on to them: the replay reaches back over the keying heard at its tone, paused by no
    // more than a word gap, but not into what a named track at its frequency sent (its own
    // decoder read that).
    double from = keying_began(track.audio_hz, audio_history.empty() ? start : audio_history.front().time, start);
    const Sighting own = sighting_of(track);
    // Raises the start to the end of a named signal that overlaps this one in frequency and ended
    // before it, so its text is not decoded twice.
    auto bound = [&](const Sighting& s) {
        if (s.named && s.low_hz <= own.high_hz && s.high_hz >= own.low_hz && s.last_seen < start)
            from = std::max(from, s.last_seen);
    };
    for (const auto& s : past_sightings) bound(s);
    for (const auto& [id, t] : tracks)
        if (id != track.id && is_detector_track(id) && t.first_seen > 0) bound(sighting_of(t));
    // The usual margin is kept even when the bound lies later: with a start of 50.0 and a bound of
    // 49.8, the replay begins at 49.3.
    return std::min(from, start - replay_margin_s);
}

// Feeds the kept blocks from `from` on to the modem and counts the samples. Returns true when the
// history reaches back to `from` and no reset lies in the part replayed; an empty history gives
// false.
bool Analyzer::Impl::replay_history(Modem& modem, double from, std::uint64_t& replayed, std::size_t first) {
    bool complete = first < audio_history.size() && audio_history[first].time <= from;
    // The newest block is the one being processed: the decoder gets it in the normal way.
    for (std::size_t i = first; i + 1 < audio_history.size(); ++i) {
        const auto& b = audio_history[i];
        if (block_end(b) < from) continue;
        if (b.reset) complete = false;
        modem.process(b);  // what the replay decodes comes out with the next block
        replayed += b.samples.size();
    }
    return complete;
}

// Follows a signal back through earlier tracks that overlap it in frequency and ended shortly
// before it, or were still running. For a track first seen at 20.0, a sighting from 17 to 19 moves
// the start to 17, and one from 14 to 16 then moves it to 14.
double Analyzer::Impl::signal_start(const SignalTrack& track) const {
    const Sighting own = sighting_of(track);
    std::vector<Sighting> seen(past_sightings.begin(), past_sightings.end());
    for (const auto& [id, t] : tracks)
        if (id != track.id && is_detector_track(id) && t.first_seen > 0)
            seen.push_back(sighting_of(t));
    const bool keyed = track.mode == SignalMode::CW;
    double from = track.first_seen;
    // One move can bring another sighting within reach, so the list is searched again until
    // nothing moves. The loop ends because each move makes `from` strictly earlier.
    for (bool moved = true; moved;) {
        moved = false;
        for (const auto& s : seen)
            if (s.first_seen < from && (!s.stale || keyed) &&
                s.last_seen + (keyed && !s.named ? keyed_join_s : sighting_join_s) >= from &&
                s.low_hz <= own.high_hz && s.high_hz >= own.low_hz) {
                from = s.first_seen;
                moved = true;
            }
    }
    return from;
}

void Analyzer::Impl::modem_failed(SignalMode mode, const std::exception& e) {
    // A missing demodulator would be reported for every track of its mode: once is enough.
    if (!failed_modes.insert(mode).second) return;
    say("Analysis channel " + cfg.id + ": " + mode_name(mode) + " modem: " + e.what());
}

// Used when modes are fixed: detector tracks get no decoders of their own but steer the fixed text
// decoders. Each such slot follows one track at a time, and steered_track 0 means it is free.
void Analyzer::Impl::steer_fixed(const Detector::Update& update, double at) {
    auto follow = [&](const SignalTrack& p) {
        // A track can be both started and classified in one update; the second mention must not
        // take another slot.
        for (const auto& [id, slot] : slots)
            if (slot.steered_track == p.id) return;
        Slot* chosen = nullptr;
        for (auto& [id, slot] : slots) {
            if (!slot.fixed || slot.gated || !is_text_mode(slot.track.mode) || slot.steered_track != 0) continue;
            if (p.mode != SignalMode::UNKNOWN && slot.track.mode == p.mode) {
                chosen = &slot;
                break;
            }
            // Without a slot of the same mode the first free one is used, which also serves
            // signals whose mode is still unknown.
            if (!chosen) chosen = &slot;
        }
        if (!chosen) return;
        // A candidate of the same mode further on wins over an earlier one of another mode.
        chosen->steered_track = p.id;
        chosen->track.audio_hz = p.audio_hz;
        if (p.bandwidth_hz > 0) chosen->track.bandwidth_hz = p.bandwidth_hz;
        chosen->track.snr_db = p.snr_db;
        if (chosen->modem) chosen->modem->retune(p.audio_hz);
        chosen->tuned_hz = p.audio_hz;
        tracks[chosen->track.id] = chosen->track;
        lifecycle(EventKind::detected, chosen->track, at);
    };
    for (const auto& p : update.started) follow(p);
    for (const auto& p : update.classified) follow(p);
    for (const auto& p : update.changed)
        for (auto& [id, slot] : slots) {
            if (slot.steered_track != p.id) continue;
            slot.track.audio_hz = p.audio_hz;
            if (p.bandwidth_hz > 0) slot.track.bandwidth_hz = p.bandwidth_hz;
            slot.track.snr_db = p.snr_db;
            // The drift is measured from the last tuning, not from the previous update, so slow
            // drift adds up: tuned to 1000, a move to 1000.6 does nothing and one to 1001.2
            // retunes.
            if (std::abs(p.audio_hz - slot.tuned_hz) > 1) {
                if (slot.modem) slot.modem->retune(p.audio_hz);
                slot.tuned_hz = p.audio_hz;
            }
            tracks[id] = slot.track;
        }
    // Losing the track frees the slot but leaves its decoder running at the last frequency until
    // another signal takes it.
    for (const auto& p : update.lost)
        for (auto& [id, slot] : slots)
            if (slot.steered_track == p.id) slot.steered_track = 0;
}

void Analyzer::Impl::lifecycle(EventKind kind, const SignalTrack& track, double time) {
    SignalEvent e;
    e.kind = kind;
    e.time = time;
    complete(e, track, time);
    emit(e);
}

void Analyzer::Impl::decoder_started(Slot& slot, double time, const std::string& note) {
    slot.started = true;
    slot.chars = 0;
    slot.started_at = time;
    SignalEvent e;
    e.kind = EventKind::decoder_started;
    e.time = time;
    e.note = note;
    complete(e, slot.track, time);
    emit(e);
}

// An automatic RTTY decoder is announced late, once its speed is known, so that the event can name
// it. Other decoders are announced at once.
void Analyzer::Impl::start_decoder(std::uint32_t id, Slot& slot, double time, const std::string& note) {
    const bool rtty_bank = slot.track.mode == SignalMode::RTTY && !slot.fixed &&
                           (cfg.selection.rtty.empty() || cfg.selection.rtty == "auto");
    if (!rtty_bank) return decoder_started(slot, time, note);
    // A positive start_by marks a start still to be announced and is the latest time for it: a
    // decoder made at 100 is announced by the first block ending at 115 or later.
    slot.start_by = time + rtty_start_wait_s;
    slot.start_note = note;
    slot.started_at = time;
    Modem::Output none;
    announce_locked(id, slot, none);
}

// Announces a waiting decoder when it reports a variant, delivers text, or has run out of time.
// The variant is stored first because the start event reads its label from the track.
void Analyzer::Impl::announce_locked(std::uint32_t id, Slot& slot, const Modem::Output& out) {
    if (slot.started || slot.start_by <= 0) return;
    if (out.variant.empty() && out.text.empty() && now < slot.start_by) return;
    if (!out.variant.empty()) {
        slot.track.variant = out.variant;
        if (auto it = tracks.find(id); it != tracks.end()) it->second.variant = out.variant;
    }
    slot.start_by = 0;
    decoder_started(slot, now, slot.start_note);
}

// The event carries running time and character count: started at 100 and stopped at 130.5 gives
// 30.5 s. A decoder never announced is announced first, so a stop does not come without its start.
void Analyzer::Impl::decoder_stopped(Slot& slot, const SignalTrack& track, double time) {
    // A bank that never found its speed still says when it started (naming no speed).
    if (!slot.started && slot.start_by > 0) {
        slot.start_by = 0;
        decoder_started(slot, slot.started_at, slot.start_note);
    }
    if (!slot.started) return;
    slot.started = false;
    SignalEvent e;
    e.kind = EventKind::decoder_stopped;
    e.time = time;
    e.seconds = std::max(0.0, time - slot.started_at);
    e.chars = slot.chars;
    complete(e, track, time);
    emit(e);
}

// Sends the text still pending for one track, so that it goes out ahead of the track's lost event.
void Analyzer::Impl::flush_track(std::uint32_t id, const SignalTrack& track, double at) {
    for (auto& e : tracker.flush(id, at)) {
        complete(e, track, at);
        emit(e);
    }
}

// The event's own variant wins, then its measured values (lpm 120 and ioc 576 give "120/576"),
// then what the track or the selection says. The setting "auto" is not a variant and becomes
// empty.
std::string Analyzer::Impl::variant_label(const SignalEvent& event, const SignalTrack& track) const {
    if (!event.variant.empty()) return event.variant;
    if (event.lpm > 0 && event.ioc > 0) return std::to_string(event.lpm) + "/" + std::to_string(event.ioc);
    if (track.mode == SignalMode::RTTY) return rtty_label(track);
    if (!track.variant.empty()) return track.variant;
    if (track.mode == SignalMode::WEFAX) return cfg.selection.wefax == "auto" ? "" : cfg.selection.wefax;
    return "";
}

// What the demodulator settled on comes first. A detected track's own variant is passed over in
// favour of the selected setting; a fixed slot may use its variant.
std::string Analyzer::Impl::rtty_label(const SignalTrack& track) const {
    if (auto it = slots.find(track.id); it != slots.end()) {
        if (!it->second.settled.empty()) return it->second.settled;
        if (it->second.fixed && !track.variant.empty()) return track.variant;
    }
    return cfg.selection.rtty == "auto" ? "" : cfg.selection.rtty;
}

// Fills the fields an event leaves at zero or empty and keeps those already set. The radio
// frequency is always worked out here: with the dial at 14070000 Hz and audio at 1000, it is
// 14071000 on upper sideband and 14069000 on lower.
void Analyzer::Impl::complete(SignalEvent& e, const SignalTrack& track, double time, double audio_default) {
    if (e.time <= 0) e.time = time;
    e.mode = track.mode;
    if (e.variant.empty()) e.variant = variant_label(e, track);
    if (e.audio_hz <= 0) e.audio_hz = audio_default > 0 ? audio_default : track.audio_hz;
    e.rf_hz = cfg.usb ? cfg.dial_hz + e.audio_hz : cfg.dial_hz - e.audio_hz;
    if (e.bw_hz <= 0) e.bw_hz = track.bandwidth_hz;
    if (e.snr == 0) e.snr = track.level();
    e.track = track.id;
}

// For events from the tracker, which know their track by id. The track may already be gone, and
// then only the radio frequency is filled in. Changes go into a copy, so an event's frequency or
// mode does not alter the stored track.
void Analyzer::Impl::complete_tick(SignalEvent& e, double time, bool stored_mode) {
    auto it = tracks.find(e.track);
    if (it == tracks.end()) {
        e.rf_hz = cfg.usb ? cfg.dial_hz + e.audio_hz : cfg.dial_hz - e.audio_hz;
        return;
    }
    SignalTrack t = it->second;
    if (e.audio_hz > 0) t.audio_hz = e.audio_hz;
    if (!stored_mode && e.mode != SignalMode::UNKNOWN) t.mode = e.mode;
    complete(e, t, time);
}

// Spots are dropped on channels that do not report. A sink that throws does not keep the event
// from the others, and the first failure alone is reported.
void Analyzer::Impl::emit(SignalEvent& e) {
    if (e.kind == EventKind::spot && !cfg.selection.report) return;
    events.fetch_add(1, std::memory_order_relaxed);
    for (const auto& sink : cfg.sinks) {
        try {
            sink->emit(info, e);
        } catch (const std::exception& ex) {
            if (!sink_failure_reported) {
                sink_failure_reported = true;
                say("Analysis channel " + cfg.id + ": sink failed: " + ex.what());
            }
        }
    }
}

void Analyzer::Impl::publish_snapshot() {
    std::vector<SignalTrack> list;
    list.reserve(tracks.size());
    for (const auto& [id, t] : tracks) {
        list.push_back(t);
        if (t.mode == SignalMode::RTTY) list.back().variant = rtty_label(t);
    }
    // The list is built before the lock and swapped in under it, and the old list is freed after
    // the lock is released, so a reader waits just for the swap.
    std::lock_guard lock(snapshot_mutex);
    snapshot_list.swap(list);
}

// Handles one block in a fixed order: history, detector, new and lost tracks, demodulators, then
// lines that have come due. The event times taken from now are the end of the block, so they
// follow the audio clock and a replay gives the same times at any speed.
void Analyzer::Impl::process_block(const AudioBlock& block) {
    now = block_end(block);
    blocks.fetch_add(1, std::memory_order_relaxed);
    if (block.reset)
        for (auto& [id, slot] : slots)
            if (slot.modem) slot.modem->reset();
    // Past audio is kept just where a decoder may start in mid-signal; purely fixed decoders hear
    // it from the start.
    if (detector && (cfg.selection.auto_modes || pairs_enabled || olivia_gated)) {
        audio_history.push_back(block);
        history_samples += block.samples.size();
        // The oldest block goes only if the rest still fills the limit, so slightly more than the
        // limit is usually held, and the current block always stays.
        while (audio_history.size() > 1 && history_samples - audio_history.front().samples.size() >= keyed_history_limit) {
            history_samples -= audio_history.front().samples.size();
            audio_history.pop_front();
        }
    }
    if (!started) {
        started = true;
        announce_fixed(block.time);
    }
    if (detector) {
        Detector::Update update = detector->process(block);
        if (cfg.selection.auto_modes) {
            std::set<std::uint32_t> remembered;
            for (const auto& t : update.started) {
                tracks[t.id] = t;
                remembered.insert(t.id);
            }
            for (const auto& t : update.changed) {
                auto it = tracks.find(t.id);
                SignalTrack copy = t;
                // A detector update that no longer names the mode does not undo an earlier
                // classification.
                if (it != tracks.end() && t.mode == SignalMode::UNKNOWN && it->second.mode != SignalMode::UNKNOWN) {
                    copy.mode = it->second.mode;
                    copy.variant = it->second.variant;
                }
                tracks[t.id] = copy;
            }
            for (const auto& t : update.classified) {
                tracks[t.id] = t;
                remembered.insert(t.id);
                attach(t, true);
            }
            // The set gives one detected event to a track both started and classified in this
            // block.
            for (auto id : remembered) lifecycle(EventKind::detected, tracks[id], now);
            for (const auto& t : update.changed) {
                auto it = slots.find(t.id);
                if (it == slots.end()) continue;
                Slot& slot = it->second;
                slot.track = tracks[t.id];
                if (std::abs(t.audio_hz - slot.tuned_hz) > 1) {
                    if (slot.modem) slot.modem->retune(t.audio_hz);
                    slot.tuned_hz = t.audio_hz;
                }
            }
            for (const auto& t : update.lost) {
                // A demodulator that loses its signal ends what it receives: a picture is
                // saved with the lines it has.
                if (auto s = slots.find(t.id); s != slots.end()) finish_slot(t.id, s->second);
                auto it = tracks.find(t.id);
                SignalTrack track = it != tracks.end() ? it->second : t;
                track.last_seen = t.last_seen > 0 ? t.last_seen : now;
                // Stored before the track is erased, for a signal that comes back at the same
                // place.
                remember_sighting(track);
                flush_track(t.id, track, now);
                // The order tells a readable story: last text, then the loss, then the decoder's
                // stop. The slot is erased after that because the stop event needs its counts.
                lifecycle(EventKind::lost, track, now);
                if (auto s = slots.find(t.id); s != slots.end()) {
                    decoder_stopped(s->second, track, now);
                    slots.erase(s);
                }
                tracks.erase(t.id);
            }
            // The lost track's decoder may have covered others, so the remaining tracks are tried
            // again. They start without a replay, since the covering decoder has already heard
            // that audio.
            if (!update.lost.empty()) {
                std::vector<SignalTrack> all;
                for (const auto& [id, t] : tracks) all.push_back(t);
                for (const auto& t : all) attach(t, false);
            }
            // Comes after the detected events above, so a decoder's start follows its track. A
            // slot lost in the same block is no longer found and is passed over.
            for (const auto& [id, note] : pending_starts) {
                auto it = slots.find(id);
                if (it != slots.end() && !it->second.started) start_decoder(id, it->second, now, note);
            }
            pending_starts.clear();
        } else {
            steer_fixed(update, now);
        }
    }
    // The scan runs about once per second of audio, not of clock time.
    if (pairs_enabled && now >= next_pair_scan) {
        next_pair_scan = now + 1;
        scan_rtty_pairs(now);
    }
    if (olivia_gated) gate_olivia(block, now);
    // A decoder attached in this block gets the block here for the first time; its replay left it
    // out.
    for (auto& [id, slot] : slots) {
        if (!slot.modem) continue;
        Modem::Output out;
        try {
            slot.modem->process(block);
            out = slot.modem->take_output();
            if (!out.variant.empty()) slot.settled = out.variant;
            // Called before deliver(), so the start event precedes the first text.
            announce_locked(id, slot, out);
        } catch (const std::exception& e) {
            // A demodulator that fails would fail on every block: report it once and
            // let the slot go quiet.
            if (!modem_failure_reported) {
                modem_failure_reported = true;
                say("Analysis channel " + cfg.id + ": " + mode_name(slot.track.mode) + " modem: " + e.what());
            }
            // The empty slot stays in place, and attach() therefore does not build another decoder
            // for the same track.
            slot.modem.reset();
            continue;
        }
        deliver(id, slot, out);
    }
    for (auto& e : tracker.tick(now)) {
        complete_tick(e, now, false);
        emit(e);
    }
    publish_snapshot();
}

// Turns one demodulator output into events: running text through the line tracker, finished events
// directly, and separate messages as lines of their own. Text from both sources counts towards the
// slot's characters.
void Analyzer::Impl::deliver(std::uint32_t id, Slot& slot, const Modem::Output& out) {
    slot.has_signal = out.quality > 0;
    slot.chars += out.text.size();
    for (const auto& m : out.messages) slot.chars += m.text.size();
    SignalTrack* reference = &slot.track;
    // A detected signal's current data is in tracks, so that entry is used and a newly reported
    // variant is written to both places. A fixed slot carries its own track.
    if (!slot.fixed) {
        auto it = tracks.find(id);
        if (it != tracks.end()) {
            reference = &it->second;
            if (!out.variant.empty() && out.variant != reference->variant) {
                reference->variant = out.variant;
                slot.track.variant = out.variant;
            }
        }
    }
    if (!out.text.empty() && pair_activity.count(id)) pair_activity[id] = now;
    if (!out.text.empty()) {
        // The demodulator's own frequency, symbol rate and word pause are better suited to this
        // text, and a copy keeps them out of the detector's track.
        SignalTrack copy = *reference;
        if (out.audio_hz > 0) copy.audio_hz = out.audio_hz;
        if (out.symbol_rate > 0) copy.symbol_rate = out.symbol_rate;
        if (out.word_pause_s > 0) copy.word_pause_s = out.word_pause_s;
        for (auto& e : tracker.add(copy, out.text, now)) {
            complete(e, copy, now, out.audio_hz > 0 ? out.audio_hz : copy.audio_hz);
            emit(e);
        }
    }
    for (auto e : out.events) {
        complete(e, *reference, now, out.audio_hz > 0 ? out.audio_hz : reference->audio_hz);
        emit(e);
    }
    for (const auto& m : out.messages) {
        SignalTrack sub = *reference;
        // Each message gets a track id from the low 12 bits of its key: key 5 gives base + 5, and
        // key 4097 gives base + 1.
        sub.id = message_track_base + (std::uint32_t(m.key) & 0xFFFu);
        sub.audio_hz = m.audio_hz;
        sub.bandwidth_hz = 127;
        sub.snr_db = sub.snr2_db = m.snr_db;
        const double t = m.time > 0 ? m.time : now;
        auto list = tracker.add(sub, m.text, t);
        // A message is complete when it arrives, so it is flushed at once instead of waiting for
        // more text.
        for (auto& e : tracker.flush(sub.id, t)) list.push_back(std::move(e));
        for (auto& e : list) {
            complete(e, sub, t);
            emit(e);
        }
    }
}

// Lets a demodulator give up what it still holds, such as an unfinished picture, and delivers it
// like normal output. A failure is reported and that output is dropped.
void Analyzer::Impl::finish_slot(std::uint32_t id, Slot& slot) {
    if (!slot.modem) return;
    Modem::Output out;
    try {
        slot.modem->finish(10);
        out = slot.modem->take_output();
        if (!out.variant.empty()) slot.settled = out.variant;
    } catch (const std::exception& e) {
        say("Analysis channel " + cfg.id + ": " + mode_name(slot.track.mode) + " modem: " + e.what());
        return;
    }
    deliver(id, slot, out);
}

void Analyzer::Impl::finish_modems() {
    for (auto& [id, slot] : slots) finish_slot(id, slot);
}

// An exception leaving a pool thread would end the program, so it stops here. The block is
// abandoned and the next one is processed normally.
void Analyzer::Impl::guarded_process(const AudioBlock& block) {
    try {
        process_block(block);
    } catch (const std::exception& e) {
        if (!modem_failure_reported) {
            modem_failure_reported = true;
            say("Analysis channel " + cfg.id + ": " + e.what());
        }
    }
}

void Analyzer::Impl::submit() {
    if (pool) pool->submit(task);
}

// Takes one block from the audio thread and returns true if no sample was lost. The ring and queue
// indices it writes have no lock, so one thread at a time may call it.
bool Analyzer::Impl::push(const float* samples, std::uint64_t n, double time, bool reset) {
    // Counts this call before stop is read. The destructor sets stop first and then waits for
    // zero, so a call either sees stop or is waited for.
    struct Counted {
        std::atomic<int>& c;
        explicit Counted(std::atomic<int>& x) : c(x) { c.fetch_add(1); }
        ~Counted() { c.fetch_sub(1); }
    } counted(pushes);
    if (stop.load()) return false;
    if (n == 0) {
        // A reset without audio has no block to travel with, so it is left for the next one.
        if (reset) reset_request.store(true);
        return true;
    }
    if (!cfg.pooled) {
        AudioBlock b;
        b.samples.assign(samples, samples + n);
        b.time = time;
        b.reset = reset || reset_request.exchange(false);
        b.sequence = ++sequence;
        std::lock_guard lock(work_mutex);
        guarded_process(b);
        return true;
    }
    const std::size_t cap = ring.size();
    // One queue entry stays unused so that equal indices mean an empty queue.
    auto queue_full = [&] {
        return (queue_write.load(std::memory_order_relaxed) + 1) % queue_size == queue_read.load(std::memory_order_acquire);
    };
    auto ring_free = [&] {
        return (ring_read.load(std::memory_order_acquire) + cap - ring_write.load(std::memory_order_relaxed) - 1) % cap;
    };
    if (cfg.blocking) {
        // The ring holds at most cap - 1 samples; waiting for more than that would never end.
        const std::size_t need = std::min<std::uint64_t>(n, cap - 1);
        while (!stop.load() && (queue_full() || ring_free() < need)) {
            submit();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    if (queue_full()) {
        dropped.fetch_add(n, std::memory_order_relaxed);
        overflow = true;
        return false;
    }
    const std::size_t free = ring_free();
    // A block that fits in part is stored in part: with 1200 samples and room for 1000, 200 are
    // counted as dropped, the call returns false and the next entry is marked as following a gap.
    const std::size_t m = std::min<std::uint64_t>(n, free);
    if (m == 0) {
        overflow = true;
        dropped.fetch_add(n, std::memory_order_relaxed);
        return false;
    }
    std::size_t w = ring_write.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < m; ++i) {
        ring[w] = samples[i];
        w = w + 1 == cap ? 0 : w + 1;
    }
    // Published after the samples are written, and the queue entry after that. A worker that sees
    // the entry therefore finds its audio in the ring.
    ring_write.store(w, std::memory_order_release);
    // The gap belongs to the block after the loss, so the old flag is taken before it is set for
    // this one.
    const bool gap = overflow;
    overflow = m < n;
    if (m < n) dropped.fetch_add(n - m, std::memory_order_relaxed);
    if (!queue_full()) {
        const std::size_t q = queue_write.load(std::memory_order_relaxed);
        queue[q] = Entry{m, time, reset, gap};
        queue_write.store((q + 1) % queue_size, std::memory_order_release);
    }
    submit();
    return free >= n;
}

bool Analyzer::Impl::ready() const {
    return !stop.load() && queue_read.load(std::memory_order_relaxed) != queue_write.load(std::memory_order_acquire);
}

// Processes up to eight blocks and then returns to the pool, so that one busy channel does not
// hold a worker. The lock is taken anew for each block, which lets flush() or drain() in between.
bool Analyzer::Impl::run_slice() {
    for (int i = 0; i < 8; ++i) {
        if (stop.load()) return false;
        std::lock_guard lock(work_mutex);
        const std::size_t q = queue_read.load(std::memory_order_relaxed);
        if (q == queue_write.load(std::memory_order_acquire)) return false;
        const Entry entry = queue[q];
        queue_read.store((q + 1) % queue_size, std::memory_order_release);
        const std::size_t cap = ring.size();
        std::size_t r = ring_read.load(std::memory_order_relaxed);
        const std::size_t available = (ring_write.load(std::memory_order_acquire) + cap - r) % cap;
        const std::size_t take = std::min<std::uint64_t>(entry.count, available);
        work_block.samples.resize(take);
        for (std::size_t k = 0; k < take; ++k) {
            work_block.samples[k] = ring[r];
            r = r + 1 == cap ? 0 : r + 1;
        }
        // Releasing the ring space before the block is analysed lets push() write on during slow
        // work.
        ring_read.store(r, std::memory_order_release);
        work_block.time = entry.time;
        work_block.reset = entry.reset || reset_request.exchange(false);
        work_block.gap = entry.gap;
        work_block.sequence = ++sequence;
        guarded_process(work_block);
        work_done.notify_all();
    }
    return ready();
}

Analyzer::Analyzer(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}
Analyzer::~Analyzer() = default;

bool Analyzer::push(const float* samples, std::uint64_t count, double time, bool reset) {
    return impl_->push(samples, count, time, reset);
}

namespace {

// Waits, with work_mutex held by the caller, until the queue is empty, the analyzer stops or 10 s
// pass. The wait releases the mutex so that a worker can take it, and the task is submitted again
// at least every 20 ms.
void wait_queue(Analyzer::Impl& a, std::unique_lock<std::mutex>& lock) {
    if (!a.cfg.pooled) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!a.stop.load() && a.queue_read.load() != a.queue_write.load()) {
        a.submit();
        if (a.work_done.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= until)
            break;
    }
}

}  // namespace

// Processes what is queued, then makes the demodulators and the tracker give up what they hold.
// Before the first block there is nothing to end, and the snapshot is still published.
void Analyzer::flush() {
    auto& a = *impl_;
    std::unique_lock lock(a.work_mutex);
    wait_queue(a, lock);
    if (a.now > 0) {
        a.finish_modems();
        a.end_pending_lines();
    }
    a.publish_snapshot();
}

void Analyzer::drain() {
    std::unique_lock lock(impl_->work_mutex);
    wait_queue(*impl_, lock);
}

std::vector<SignalTrack> Analyzer::snapshot() const {
    std::lock_guard lock(impl_->snapshot_mutex);
    return impl_->snapshot_list;
}

// The three counters are read one after another, so they need not belong to the same moment.
Analyzer::Stats Analyzer::stats() const {
    return {impl_->blocks.load(), impl_->dropped.load(), impl_->events.load()};
}

// Takes effect with a later block, not at once, so any thread may call it without waiting for the
// analysis.
void Analyzer::reset() { impl_->reset_request.store(true); }

const std::string& Analyzer::channel() const { return impl_->cfg.id; }

}  // namespace sig
