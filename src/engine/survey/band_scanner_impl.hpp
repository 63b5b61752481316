#pragma once
// The band scanner's state, shared by its framing and input (band_scanner.cpp) and its
// decoders and tone-pair search (band_scanner_decoders.cpp).
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "engine/analysis/analysis_fft.hpp"
#include "engine/analysis/analysis_pool.hpp"
#include "engine/analysis/text_tracker.hpp"
#include "engine/survey/band_scanner.hpp"

namespace sig {

using cfloat = std::complex<float>;

struct BandScanner::Impl {
    struct Slice {
        double center_hz = 0;
        int center_bin = 0;
        double offset_hz = 0;
        std::uint64_t size = 0;
        const std::vector<cfloat>* response = nullptr;
        ComplexFft* fft = nullptr;
        std::vector<cfloat> bins;
    };
    struct Decoder {
        std::uint32_t id = 0;
        SignalTrack track;
        double shift_hz = 0;
        float strength = 0;
        Slice slice;
        AudioBlock block;
        std::unique_ptr<Modem> modem;
        double modem_hz = 1500;
        double started = 0, last_seen = 0, last_text = 0, last_check = 0;
        std::uint64_t chars = 0;
    };
    struct Mark {
        double centre = 0;
        double end = 0;
    };
    struct Record {
        std::uint64_t count = 0;
        double time = 0;
        std::uint8_t restart = 0;
    };
    static constexpr std::size_t queue_size = 4096;

    explicit Impl(Config config);
    ~Impl();

    // Input and framing (band_scanner.cpp).
    bool push(const cfloat* samples, std::uint64_t count, double time, bool restart);
    bool push_pooled(const cfloat* samples, std::uint64_t count, double time, bool restart);
    bool run_some();
    bool pending() const;
    void submit();
    void process_block(const cfloat* samples, std::uint64_t count, double time, bool restart);  // under state
    void restart();
    void process_frame(long long a);
    void emit(SignalEvent event, const SignalTrack* track, double time);
    void emit_tracker(std::vector<SignalEvent> events, double time);
    void publish_decoders();
    void flush();

    // Decoders and search (band_scanner_decoders.cpp).
    const std::vector<cfloat>& filter_for(double width, std::uint64_t size);
    void make_slice(Slice& slice, double width, std::uint64_t size);
    void gather(Slice& slice, long long d);
    std::unique_ptr<Decoder> make_decoder(const RttyPair& pair, double now);
    void replay(const std::vector<Decoder*>& fresh, long long frame, double now);
    void feed(Decoder& decoder, long long d, double now);
    FskAlternation keying(double centre, double shift, long long frame);
    void end_decoder(std::size_t index, double now, bool keep_slot);
    void lifecycle(EventKind kind, const SignalTrack& track, double time, std::string note);
    void scan(long long a, double t);
    // The steps of a scan.
    void drop_excluded(double t);
    void keep_to_budget(double t);
    std::vector<RttyPair> tone_pairs_now();
    void follow(Decoder& decoder, const RttyPair& pair, double t);
    void sort_pairs(const std::vector<RttyPair>& pairs, double t, std::vector<RttyPair>& to_test,
                    std::vector<RttyPair>& confirmed);
    std::vector<RttyPair> keyed_pairs(const std::vector<RttyPair>& to_test, const std::vector<RttyPair>& confirmed,
                                      long long a, double t);
    std::vector<Decoder*> start_decoders(const std::vector<RttyPair>& accepted, const std::vector<RttyPair>& confirmed,
                                         double t);
    long victim_for(const RttyPair& pair, const std::vector<Decoder*>& fresh, double t) const;
    void note_skipped(const RttyPair& pair, bool fresh, double t);
    void retire_decoders(long long a, double t);
    void report_skips(double t);

    Config cfg;
    ChannelInfo info;

    // Geometry.
    std::uint64_t N = 0, hop = 0;
    double b = 0, E = 0;
    std::uint64_t L = 0;
    double A = 0, q = 0;
    long long K = 0, J = 0, S0 = 0, S1 = 0;
    std::uint64_t H = 0, frames_per_scan = 1;

    // Framing.
    std::vector<cfloat> frame_buffer;
    long long received = 0, next_frame = 0, first_valid = 0;
    double block_time = 0;
    long long block_first = 0;
    std::unique_ptr<ComplexFft> fft;

    // History: per slot, the stored bins as 8-bit pairs and a scale per 16 bins.
    std::size_t stored = 0, groups = 0;
    std::vector<std::int8_t> history;
    std::vector<float> scales;
    std::vector<cfloat> current;

    // Power.
    std::array<std::vector<float>, 4> power;
    int power_index = 0;
    std::uint64_t frames_since_scan = 0;
    std::vector<float> power_sum;

    // Decoders and marks.
    std::vector<std::unique_ptr<Decoder>> decoders;
    std::uint32_t next_decoder = 0;
    std::vector<Mark> failed, mute, verified;
    double skip_first = 0;
    int skip_count = 0;
    std::vector<double> skip_centres;
    RttyPair skip_strongest{};
    TextTracker tracker;

    // Budget.
    DecoderBudget* budget = nullptr;
    int member = -1;
    double work_wall = 0, work_audio = 0;
    double latest_time = 0;
    bool sink_failed = false;
    std::atomic<bool> restart_request{false};

    // Pooled input.
    std::vector<cfloat> ring;
    std::uint64_t Q = 2;
    std::atomic<std::uint64_t> ring_write{0}, ring_read{0};
    std::vector<Record> queue;
    std::atomic<std::uint64_t> queue_write{0}, queue_read{0};
    std::vector<cfloat> scratch;
    std::atomic<bool> stopping{false};
    AnalysisPool::Task task;
    AnalysisPool* pool = nullptr;

    mutable std::mutex state;
    std::condition_variable state_changed;
    mutable std::mutex snapshot_mutex;
    std::vector<SignalTrack> published;
    std::mutex exclusions_mutex;
    std::vector<std::pair<double, double>> pending_exclusions;
    std::atomic<bool> exclusions_changed{false};
    std::vector<std::pair<double, double>> active_exclusions;

    std::map<std::pair<long long, std::uint64_t>, std::vector<cfloat>> responses;
    std::map<std::uint64_t, std::unique_ptr<ComplexFft>> plans;
    std::vector<cfloat> keying_buffer;

    std::atomic<std::uint64_t> n_blocks{0}, n_dropped{0}, n_events{0}, n_scans{0}, n_tests{0}, n_rejected{0},
        n_replays{0}, n_skipped{0};
    std::atomic<std::uint32_t> n_decoders{0};
};

}  // namespace sig
