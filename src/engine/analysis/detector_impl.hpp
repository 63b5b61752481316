#pragma once
// The detector's state and steps, shared by its source files and its tests.
#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/analysis/analysis_fft.hpp"
#include "engine/analysis/detector.hpp"

namespace sig {

enum Shape : std::int32_t { shape_single = 0, shape_pair = 1, shape_comb = 2, shape_band = 3, shape_trio = 4 };

struct Ridge {
    int first_bin = 0, last_bin = 0;
    int extent_first = 0, extent_last = 0;
    int edge_low = 0, edge_high = 0;
    int peak_bin = 0;
    double peak_db = 0, peak_snr_db = 0;
    double centre_hz = 0, width_hz = 0;
    double total_power = 0, excess = 0;
    bool active = false, strong = false, grouped = false;
};

struct Group {
    std::int32_t shape = shape_single;
    double centre_hz = 0, bandwidth_hz = 0, low_hz = 0, high_hz = 0;
    double snr_db = 0, peak_db = 0, spacing_hz = 0, excess = 0;
    int tones = 0;
    bool active = false, strong = false;
    std::vector<int> members;
};

struct Tentative {
    std::int32_t shape = shape_single;
    double centre_hz = 0, bandwidth_hz = 0, low_hz = 0, high_hz = 0;
    double snr_db = 0, spacing_hz = 0, first_seen = 0;
    std::uint64_t first_frame = 0, hit_frame = 0;
    int tones = 0, hits = 0, misses = 0;
    int mark = 0;  // this frame: 0 none, 1 weak, 2 strong
};

struct Track : SignalTrack {
    std::int32_t shape = shape_single;
    double group_spacing_hz = 0, low_hz = 0, high_hz = 0, group_seen = 0, smoothed_hz = 0;
    double wide_seen = 0;  // when a group about the track's width last matched it
    int group_tones = 0, max_group_tones = 0, hits = 0;
    std::uint64_t classify_frame = 0;
    int classify_attempts = 0, pair_failures = 0;
    bool classified = false, is_new = false, is_changed = false, is_classified_now = false;
    bool own_tone = false;  // named on a keyed tone beside a steady carrier: the ridge of both does not move it
    // A picture's own level: the strongest signal in its band, followed only while one stands
    // near it, so that the noise after the picture cannot drag it down (-999: not yet known).
    double picture_db = -999;
};

struct Suppressed {
    double hz = 0, until = 0;
};

// The audio the detector keeps for classification (12.5 s): most tests read the last 2 s,
// but slow Morse shows only a character or two in that time.
inline constexpr int history_size = 150000;

// A picture track is kept this long after its band last showed signal: a chart's blank
// stretches and a fade must not end the picture.
inline constexpr double picture_linger_s = 10;

// How long a wide track keeps its width after a group that wide last matched it, while only
// narrow pieces inside it show.
inline constexpr double wide_hold_s = 2;

// Broadband noise makes many ridges and short-lived tentatives; both are capped so one
// channel cannot starve the few low-priority workers.
inline constexpr std::size_t max_ridges = 64;
inline constexpr std::size_t max_tentatives = 48;

// Two narrow peaks this far apart, with a valley this deep below the weaker between them,
// are two ridges however much stronger one is (two CW stations 80 Hz apart, 10 dB apart; two
// 58.6 Hz apart, 20 bins of the spectrum, at one level; a keyed carrier's own sidebands stand
// closer up to 40 WPM). A peak is narrow when everything 15 to 30 Hz from it lies that far
// below it: a keyed carrier's, not a tone of a comb or of FSK keying, whose skirts reach
// farther.
inline constexpr double apart_peaks_hz = 55, apart_valley_db = 10;

namespace measure {
struct CombFit;
}

// What the rules for one narrow carrier judge, measured once per attempt.
struct NarrowFeatures {
    double centre_hz = 0, width_hz = 0;
    double level_db = 0;  // the track's power over the noise in 2500 Hz, as its frames measured it
    // The envelope's on/off keying: changes, depth (dB), time on, the median space (s), and
    // whether its marks or spaces vary (a spread of a quarter of their mean or more).
    int transitions = 0;
    double depth_db = 0, duty = 0, median_space_s = 0;
    bool uneven = false;
    // Lines of the envelope's spectrum at the PSK and RTTY rates (dB over its median), and
    // how far those at 31.25 and 62.5 Hz stand over their own neighbourhood.
    double l31 = -100, l45 = -100, l50 = -100, l62 = -100, l75 = -100, n31 = -100, n62 = -100;
    // The marks' dot length makes about 31 elements a second, a fair share of them dashes.
    bool dots_make_31 = false;
    // The squared signal's carrier (level, share of the power, offset), the fourth power's
    // level, the share of the signal's own power at its centre, and the envelope's lines at
    // exactly 31.25 and 62.5 Hz.
    double y2 = -100, squared_share = 0, squared_offset_hz = 0, y4 = -100, tone_share = 0;
    double q31 = -100, q62 = -100;
    // Morse: the dot length (s; 0 when the keying is not Morse) with the changes and depth of
    // the stretch it was read on, and whether the 1900 Hz view shows a fax instead.
    double cw_dot_s = 0, cw_depth_db = 0;
    int cw_transitions = 0;
    bool fax_view = false;
    // How the keying's envelope follows the band's away from it (the lower of two views a
    // few hundred Hz off): static crashes key the whole band at once, a carrier only itself.
    double off_band_correlation = 0;
    // The tone of a Morse station read beside a steady carrier in this track's view (0: none).
    double keyed_beside_hz = 0;
    // This track is a steady carrier beside a Morse station that another track stands on.
    bool steady_beside_morse = false;
};

// One rule's judgement: a mode with its rate and confidence, or none with the partial
// evidence the rule found; either with why.
struct NarrowVerdict {
    SignalMode mode = SignalMode::UNKNOWN;
    double symbol_rate = 0, confidence = 0, score = 0;
    const char* reason = "";
};

struct NarrowRule {
    const char* name;
    NarrowVerdict (*judge)(const NarrowFeatures&);
};
// The rules in the order they are tried: the first that names a mode decides.
std::span<const NarrowRule> narrow_rules();
// The first rule's mode, with the highest score of the rules tried.
NarrowVerdict judge_narrow(const NarrowFeatures& f);

struct Detector::Impl {
    explicit Impl(const Config& config);

    Config config;
    int n, hop, half, band_first, band_last;
    double bin_hz, latency_s;
    std::vector<float> window;
    std::vector<float> ring;
    int ring_write = 0, ring_fill = 0;
    int hop_count;
    std::vector<float> power, average, spectrum_db, noise_floor_db;
    bool average_valid = false, noise_valid = false;
    std::vector<unsigned char> mask;
    std::vector<float> history;
    int history_write = 0, history_fill = 0;
    std::vector<float> history_scratch;
    std::vector<float> slow_scratch;  // a longer stretch of history, for slow keying
    RealFft frame_fft;
    FftPlans fft_plans;
    std::vector<Ridge> ridges;
    std::vector<Group> groups;
    std::vector<Suppressed> suppressed_pairs;
    // Olivia candidates that passed the comb and keying tests: {low Hz, high Hz, time}. A
    // candidate is decided only when an earlier attempt passed on an overlapping band within
    // olivia_confirm_s: noise and pieces of other signals pass now and then, a real comb
    // every time.
    struct OliviaPass {
        double low_hz = 0, high_hz = 0, time = 0;
        std::uint64_t track = 0;
    };
    std::vector<OliviaPass> olivia_passes;
    double classify_now = 0;
    std::vector<Tentative> tentatives;
    std::vector<Track> tracks;
    std::vector<SignalTrack> published;
    std::uint32_t next_track_id = 1;
    std::uint64_t frame_counter = 0;
    int frames_since_reset = 0;
    double frame_time = 0;
    Update update;

    Update process(const AudioBlock& block);
    void frame(double t);
    void noise_floor();
    void detect_ridges();
    Ridge measure(int a, int b) const;
    // Whether two ridges' peaks stand apart: far enough, over a deep valley between them.
    bool stands_apart(const Ridge& low, const Ridge& high) const;
    bool narrow_peak(int bin) const;
    // Measures a..b (bins) as ridges, split between narrow peaks that stand apart.
    void split_apart(int a, int b, const std::vector<int>& maxima);
    // Whether a track named CW stands within `within` Hz of `hz`.
    bool named_morse_at(double hz, double within) const;
    // Marks the ridges named Morse stations stand on as taken by no group but their own;
    // which they are.
    std::vector<char> hold_named_morse();
    void form_groups(double t);
    void update_tracks(double t);
    void follow_group(Track& tr, const Group& g, double t);
    bool keep_pictures(double t);
    void drop_swallowed(const std::vector<char>& track_used, const std::vector<char>& group_used, bool picture);
    void follow_tentatives(const std::vector<char>& group_used, bool picture, double t);
    void confirm_tentatives(double t);
    void finish(double end_time);

    // Classification.
    void classify_due(double now);
    bool classify_narrow(Track& track, const float* audio, int count, double& score);
    // A tone comb around a narrow track: 1 decided (Olivia), -1 refused, 0 one carrier.
    int narrow_comb(Track& track, const float* audio, int count, double& score);
    // The carrier's features; false when the audio is too short to measure.
    bool measure_narrow(const Track& track, const float* audio, int count, NarrowFeatures& f);
    // The Morse dot length of a carrier's envelope `P` (its two seconds), read as it is,
    // over a longer stretch of the history when those hold too few elements, and levelled
    // against fading; into f's cw fields. `isolate_hz`: the view's steep cut-off, if any.
    void read_morse(const Track& track, int count, const std::vector<float>& P, double rate, double isolate_hz,
                    NarrowFeatures& f);
    // The lower correlation of a track's envelope with those of two views of the band away
    // from it (at ±300 Hz, else ±600 Hz, within the band).
    double off_band_correlation(const Track& track, const float* audio, int count) const;
    // The cut-off of a view that shuts out the nearest Morse station, 0 when none is near.
    double isolation_hz(const Track& track) const;
    // The last `count` samples of the history (fewer when it holds fewer), oldest first, in
    // slow_scratch; returns how many.
    int history_tail(int count);
    bool olivia_squared_carrier = false;  // the last Olivia test refused a comb that squares to one carrier
    bool decide_olivia(Track& track, const float* audio, int count, double& score, double spacing, int tones,
                       double contrast, bool accept_without_line, double first_tone, double centre,
                       double min_line_db = 6);
    // `min_spread`: the smallest spread of the 1900 Hz view's frequency (Hz) that counts.
    bool classify_wefax(Track& track, const float* audio, int count, double& score, double min_spread = 0);
    // SSTV: an FM picture (1500..2300 Hz) broken by line-sync pulses at 1200 Hz.
    bool classify_sstv(Track& track, const float* audio, int count, double& score);
    bool rtty_test(Track& track, const float* audio, int count, double& score, double now);
    // Whether a single narrow track is one tone of an FSK pair: it sits on a tone of an RTTY
    // track, or another track (or a pair track's tone) a standard shift away alternates with it.
    bool fsk_tone(const Track& track, const float* audio, int count);
    // The comb fit over a track's occupied span in the long spectrum (first across wide gaps,
    // then narrow ones); `centre` is the span's middle.
    measure::CombFit long_comb(const Track& track, const float* audio, int count, double& centre);
    // The comb fit over a track's occupied span, confirmed by decide_olivia; when
    // cover_high_hz > cover_low_hz the comb must reach over both.
    bool wide_olivia(Track& track, const float* audio, int count, double& score, double cover_low_hz = 0,
                     double cover_high_hz = 0);
    // The occupied span around the strongest bin of lo_hz..hi_hz (bins) of `db`, for comb fits:
    // bins within 10 dB of that bin, across gaps up to `gap_hz`.
    std::pair<int, int> occupied_span(const std::vector<float>& db, double lo_hz, double hi_hz, double gap_hz = 40) const;
    // The spectrum (dB, the frame's bins) averaged over the classified audio: a tone comb
    // keyed at random shows in it, where the running spectrum holds only the last few symbols.
    const std::vector<float>& long_spectrum(const float* audio, int count);
    std::vector<float> long_db;
    std::uint64_t long_db_frame = 0;
    int long_db_count = 0;
};

// ---- measurements of the classification ----
namespace measure {

struct Baseband {
    std::vector<std::complex<float>> samples;
    double rate = 0;
};
struct InstFreq {
    std::vector<float> freq_hz;
    std::vector<unsigned char> valid;
    double rate = 0;
    double amplitude_cv = 1;
};
struct Spectrum {
    std::vector<float> power;
    double bin_hz = 1, rate = 1;
    bool centred = false;
    double frequency(std::size_t i) const {
        return centred ? (double(i) - double(power.size() / 2)) * bin_hz : double(i) * bin_hz;
    }
};
struct CombFit {
    double spacing_hz = 0, contrast_db = 0, strongest_hz = 0, start_hz = 0;
    int tones = 0, bandwidth = 0, peaks = 0;
};
struct CarrierLine {
    double offset_hz = 0, level_db = -100, share = 0;
};
struct FmStats {
    double amplitude_cv = 1, in_band = 0, spread_hz = 0;
    int bands = 0;
    std::uint64_t count = 0;
};

// Mixes `centre` to 0 Hz, low-passes at `cutoff` (384 taps) and keeps every d-th sample.
Baseband mix_decimate(const float* audio, int count, double centre, int decimation, double cutoff);
// The fixed weather-fax view: 1900 Hz, 480 Hz cut-off, 192 taps, decimation 8.
Baseband mix_decimate_fax(const float* audio, int count);
InstFreq instantaneous_frequency(const Baseband& z);
FmStats fm_stats(const InstFreq& f);
Spectrum real_spectrum(FftPlans& plans, std::vector<float> x, double rate);
Spectrum complex_spectrum(FftPlans& plans, std::vector<std::complex<float>> x, double rate);
Spectrum transition_spectrum(FftPlans& plans, const InstFreq& f);
double median_power(const Spectrum& s, double lo, double hi);
double line_db(const Spectrum& s, double hz, double limit);
// As line_db, over the median of the bins within 25 % of `hz` outside the line's own window:
// whether the level at `hz` is a line or part of a smooth slope.
double local_line_db(const Spectrum& s, double hz);
CarrierLine carrier_line(const Spectrum& s, double max_offset);
// `max_spacing`: the coarsest tone spacing tried (Hz).
CombFit comb_analysis(const std::vector<float>& db, double bin_hz, double lo, double hi, double max_spacing = 250);
// Decimation for a baseband of half-width h: the coarsest that keeps 2.5 h inside.
int decimation_for(double half_width);

}  // namespace measure
}  // namespace sig
