#pragma once
// The analyzer's state, shared by its source files and its tests.
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "engine/analysis/analysis_fft.hpp"
#include "engine/analysis/analysis_pool.hpp"
#include "engine/analysis/analyzer.hpp"
#include "engine/analysis/detector.hpp"
#include "engine/analysis/text_tracker.hpp"
#include "engine/analysis/tone_pairs.hpp"

namespace sig {

// The audio a new decoder's replay reaches back over (samples at 12 kHz): 8 s, and for Morse
// 20 s. Slow code practice (characters at 18 WPM, 5 WPM overall) sends a word in 5 s, and its
// track is named only after two or three words.
inline constexpr std::uint64_t history_limit = 96000, keyed_history_limit = 240000;

struct Analyzer::Impl {
    struct Slot {
        std::unique_ptr<Modem> modem;
        SignalTrack track;
        double tuned_hz = 0;
        bool fixed = false;
        std::uint32_t steered_track = 0;
        bool gated = false, gate_open = false;
        double below_since = 0, peak_ratio = 0;
        bool has_signal = false;
        double reference_ratio = -1, reference_time = 0, last_ratio = 0, replay_from = 0;
        bool started = false;
        double started_at = 0;
        // An automatic RTTY decoder says it started once its bank has found the speed (the
        // detector's guess at it is often a neighbour), or at `start_by` without one.
        double start_by = 0;
        std::string start_note;
        // The variant the demodulator last reported (an RTTY bank's lock): the speed the
        // channel names for the track.
        std::string settled;
        std::uint64_t chars = 0;
    };
    // Where and when a detector track was seen, kept after the track is gone while its
    // audio is still in the history.
    // `named` when the detector named its mode; `stale` once it lies before the audio every
    // mode's replay reaches.
    struct Sighting {
        double low_hz = 0, high_hz = 0, first_seen = 0, last_seen = 0;
        bool named = false, stale = false;
    };
    struct Entry {
        std::uint64_t count = 0;
        double time = 0;
        bool reset = false, gap = false;
    };
    static constexpr std::size_t queue_size = 4096;

    explicit Impl(Config config);
    ~Impl();

    // Producer side.
    bool push(const float* samples, std::uint64_t count, double time, bool reset);
    void submit();
    // Worker side.
    bool run_slice();
    bool ready() const;
    void process_block(const AudioBlock& block);
    void guarded_process(const AudioBlock& block);

    void emit(SignalEvent& event);
    void complete(SignalEvent& event, const SignalTrack& track, double time, double audio_default = 0);
    std::string variant_label(const SignalEvent& event, const SignalTrack& track) const;
    // An RTTY track's variant as the channel names it: the decoder's lock or a fixed
    // setting, never the detector's or the tone-pair scan's guess at the speed.
    std::string rtty_label(const SignalTrack& track) const;
    void complete_tick(SignalEvent& event, double time, bool stored_mode);
    void publish_snapshot();

    // Decoder slots.
    void build_fixed();
    void announce_fixed(double time);
    void attach(const SignalTrack& track, bool replay);
    // The earliest time the signal of `track` was seen, by it or by the tracks before it at
    // its frequencies that ran into it.
    double signal_start(const SignalTrack& track) const;
    void remember_sighting(const SignalTrack& track);
    // Where a new decoder's replay of the audio history begins.
    double replay_start(const SignalTrack& track) const;
    // Gives `modem` the history from `from` on; true when it held all of it.
    bool replay_history(Modem& modem, double from, std::uint64_t& replayed, std::size_t first);
    // Where the keying at `audio_hz` heard from `until` back began, no earlier than `from`;
    // `until` when none stands over the noise.
    double keying_began(double audio_hz, double from, double until) const;
    // The first block of the history that a history of `limit` samples would still hold.
    std::size_t history_from(std::uint64_t limit) const;
    void steer_fixed(const Detector::Update& update, double now);
    void lifecycle(EventKind kind, const SignalTrack& track, double time);
    void decoder_started(Slot& slot, double time, const std::string& note);
    // Starts `slot`'s decoder now, or once its RTTY bank has found the speed.
    void start_decoder(std::uint32_t id, Slot& slot, double time, const std::string& note);
    void announce_locked(std::uint32_t id, Slot& slot, const Modem::Output& out);
    void decoder_stopped(Slot& slot, const SignalTrack& track, double time);
    void flush_track(std::uint32_t id, const SignalTrack& track, double now);
    // Hands one demodulator output to the tracker and the sinks.
    void deliver(std::uint32_t id, Slot& slot, const Modem::Output& out);
    // One demodulator ends what it receives (its signal is gone) and delivers it.
    void finish_slot(std::uint32_t id, Slot& slot);
    // The end of the input: every demodulator ends what it receives and delivers it.
    void finish_modems();
    // Ends every pending text line (as 1.5 s of silence would), under the work lock.
    void end_pending_lines();
    bool ensure_pictures();
    void modem_failed(SignalMode mode, const std::exception& e);
    std::unique_ptr<Modem> make(SignalMode mode, const SignalTrack& track);

    // RTTY tone-pair scan.
    void scan_rtty_pairs(double now);
    void start_pair_decoder(const RttyPair& pair, double now);
    double next_pair_scan = 0;
    std::uint32_t pair_count = 0;
    std::map<std::uint32_t, double> pair_activity;
    std::vector<std::pair<double, double>> pair_cooldown, pair_quiet;  // (Hz, until)
    std::unique_ptr<RealFft> pair_fft;
    FftPlans fft_plans_pairs;

    // Olivia gate.
    void gate_olivia(const AudioBlock& block, double now);
    void open_gate(Slot& slot, double now, double ratio);

    Config cfg;
    ChannelInfo info;
    ModemContext context;
    TextTracker tracker;
    std::unique_ptr<Detector> detector;
    std::map<std::uint32_t, SignalTrack> tracks;
    std::map<std::uint32_t, Slot> slots;
    std::deque<AudioBlock> audio_history;
    std::deque<Sighting> past_sightings;
    std::uint64_t history_samples = 0;
    double now = 0;
    bool started = false, pairs_enabled = false;
    bool sink_failure_reported = false, folder_failure_reported = false, modem_failure_reported = false;
    std::uint64_t sequence = 0;
    std::vector<std::pair<std::uint32_t, std::string>> pending_starts;
    std::set<SignalMode> failed_modes;
    bool olivia_gated = false;
    std::vector<float> gate_spectrum, gate_pending;
    double gate_age = 0;
    std::unique_ptr<RealFft> gate_fft;

    std::vector<float> ring;
    std::atomic<std::size_t> ring_write{0}, ring_read{0};
    std::array<Entry, queue_size> queue{};
    std::atomic<std::size_t> queue_write{0}, queue_read{0};
    bool overflow = false;
    std::atomic<bool> stop{false}, reset_request{false};
    std::atomic<int> pushes{0};
    std::atomic<std::uint64_t> blocks{0}, dropped{0}, events{0};
    mutable std::mutex work_mutex;
    std::condition_variable work_done;
    mutable std::mutex snapshot_mutex;
    std::vector<SignalTrack> snapshot_list;
    AnalysisPool* pool = nullptr;
    AnalysisPool::Task task;
    AudioBlock work_block;
};

bool is_text_mode(SignalMode mode);

}  // namespace sig
