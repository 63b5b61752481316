/*
 * Turns blocks of complex samples into a list of trusted emitters and a stream of decoder events.
 * Each block passes through overlapping FFT frames into an averaged spectrum and noise floor; runs
 * of bins above the floor become blobs, and blobs feed tracks. Decoders are then assigned by
 * strength, samples are cut out for the tracks whose turn it is, and classification adds evidence
 * that an emission is real. The frame, track and decoder steps depend on that order and run on one
 * processing thread. Only the published snapshot, queued events and statistics are shared with
 * other threads, under the mutex.
 */
#include "engine/survey/survey.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "engine/analysis/analysis_fft.hpp"
#include "engine/analysis/classifier.hpp"
#include "engine/survey/exploiter.hpp"

namespace sig {
namespace {

using cfloat = std::complex<float>;

// One run of bins above the noise floor in the averaged spectrum. Centre and width are in Hz, the
// centre relative to the middle of the capture, and snr is the peak bin over its floor in dB.
struct Blob {
    double centre = 0, width = 0, snr = 0;
};

// A track owns its extractors and decoder, so erasing it from the list ends them too. Pointers to
// tracks are good only until the next frame, which may erase or append entries.
struct Track {
    std::uint64_t id = 0;
    double offset_hz = 0, bandwidth_hz = 0, snr_db = 0;
    double first_seen = 0, last_seen = 0;
    int detections = 0;
    // Together a sliding hit rate: frames stops at 64, after which a miss takes one from hits
    // instead of adding to frames.
    int hits = 0, frames = 0;
    bool confirmed = false;
    std::unique_ptr<Extractor> narrow;
    std::unique_ptr<Exploiter> exploiter;
    std::unique_ptr<Extractor> wide;
    double baseband_rate = 12000;
    bool decoding = false;
    // Stream time of the next audio sample for the exploiter. It starts at the block in which the
    // exploiter is made and then advances by the audio samples fed.
    double audio_time = 0;
    Decoded decoded;  // what the exploiter last reported
    int signal_class = 0;
    std::vector<cfloat> baseband;
    // Far in the past, so that a newly confirmed track is classified in its first block.
    double classified_at = -1e300;
    bool sampled = false;
    int evidence_count = 0;
    double evidence_value = 0;
    double evidence_until = 0;
};

}  // namespace

struct WidebandSurvey::Impl {
    explicit Impl(Config c);
    void process(const cfloat* samples, std::size_t count, double time);
    void run_frame(const cfloat* x, double t);
    void update_floor();
    std::vector<Blob> blobs() const;
    void track_blobs(const std::vector<Blob>& found, double t);
    void assign_decoders();
    void extract(Track& track, const cfloat* samples, std::size_t count, double time, std::vector<SignalEvent>& events);
    void classify(Track& track, double time);
    std::vector<Emitter> build_snapshot(std::size_t& decoding) const;

    Config cfg;
    int N = 0, hop = 0, half = 0;
    double bin = 0;
    std::vector<float> window;
    std::unique_ptr<ComplexFft> fft;
    std::vector<float> avg, floor, scratch;
    int frame_count = 0;
    std::vector<cfloat> pending;
    double pending_start = 0;
    std::vector<Track> tracks;
    std::vector<cfloat> baseband_scratch;
    std::vector<float> audio_scratch;
    std::uint64_t next_id = 1;
    double latest_frame = 0, first_block = 0;

    // Guards snapshot, queued and stats only. The members above belong to the processing thread
    // and are used without a lock.
    mutable std::mutex mutex;
    std::vector<Emitter> snapshot;
    std::vector<SignalEvent> queued;
    Stats stats;
};

WidebandSurvey::Impl::Impl(Config c) : cfg(std::move(c)) {
    // The frame length is the next power of two, at least 256: an fft_size of 5000 gives 8192.
    N = 256;
    while (N < cfg.fft_size) N <<= 1;
    // A hop longer than a frame would carry the read position in process() past the end of
    // pending, where the unsigned size difference would wrap, hence the cap at N.
    hop = cfg.hop < 1 ? N / 2 : std::min(cfg.hop, N);
    half = N / 2;
    bin = cfg.sample_rate / N;
    window.resize(std::size_t(N));
    for (int i = 0; i < N; ++i) window[std::size_t(i)] = float(0.5 - 0.5 * std::cos(2 * M_PI * i / N));
    fft = std::make_unique<ComplexFft>(N, false);
    avg.assign(std::size_t(N), 0.f);
    floor.assign(std::size_t(N), 0.f);
}

// Runs the whole chain for one block. Errors are caught in here, so a failing block still counts
// in the statistics and still publishes a snapshot.
void WidebandSurvey::Impl::process(const cfloat* samples, std::size_t count, double time) {
    if (count == 0) return;
    std::vector<SignalEvent> events;
    try {
        if (first_block == 0) first_block = time;
        // The caller's time is taken only when nothing is carried over. Otherwise pending_start
        // runs on by the samples consumed, which keeps frame times evenly spaced across blocks.
        if (pending.empty()) pending_start = time;
        pending.insert(pending.end(), samples, samples + count);
        std::size_t used = 0;
        while (pending.size() - used >= std::size_t(N)) {
            // A frame is stamped with the time of its middle: at 192000 samples/s and N = 8192
            // that is 21.3 ms after its first sample.
            run_frame(pending.data() + used, pending_start + double(half) / cfg.sample_rate);
            used += std::size_t(hop);
            pending_start += double(hop) / cfg.sample_rate;
        }
        pending.erase(pending.begin(), pending.begin() + long(used));
        assign_decoders();

        // Tracks with a decoder are sampled in every block. The idle ones take turns below, which
        // bounds the extraction work however many there are.
        for (auto& t : tracks) t.sampled = t.decoding;
        std::vector<Track*> idle;
        for (auto& t : tracks)
            if (t.confirmed && !t.decoding && t.bandwidth_hz <= 30000) idle.push_back(&t);
        const std::size_t m = idle.size();
        if (m >= 1) {
            std::size_t from = 0;
            if (time - first_block > 0) {
                // Groups of 16 take turns of 2 s each. With 40 idle tracks there are 3 groups; 5 s
                // after the first block floor(2.5) % 3 = 2, so tracks 32 to 39 are sampled.
                const std::size_t groups = (m + 15) / 16;
                from = 16 * (std::size_t(std::floor((time - first_block) * 0.5)) % groups);
            }
            for (std::size_t i = from; i < std::min(from + 16, m); ++i) idle[i]->sampled = true;
        }
        for (auto& t : tracks)
            if (!t.sampled) {
                // Out of turn, a track gives up its filters and samples, so that stretches from
                // two separate turns are never joined into one baseband. Evidence already granted
                // stays valid until evidence_until.
                t.narrow.reset();
                t.wide.reset();
                t.baseband.clear();
                t.evidence_count = 0;
            }
        for (auto& t : tracks) {
            if (!t.sampled) continue;
            // Caught per track, so that one failing emitter does not cost the others their block.
            // The track itself stays confirmed, and assign_decoders() may give it a fresh decoder
            // in the next block.
            try {
                extract(t, samples, count, time, events);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "survey: emitter %llu extraction error (%s); dropping its decoder\n",
                             (unsigned long long)t.id, e.what());
                std::fflush(stderr);
                t.narrow.reset();
                t.exploiter.reset();
                t.decoding = t.decoded.locked = false;
                t.decoded.mode = SignalMode::UNKNOWN;
            } catch (...) {
                t.narrow.reset();
                t.exploiter.reset();
                t.decoding = t.decoded.locked = false;
                t.decoded.mode = SignalMode::UNKNOWN;
            }
        }
        // Each confirmed track is classified at most once per half second of stream time, sampled
        // or not.
        for (auto& t : tracks)
            if (t.confirmed && t.classified_at <= time - 0.5) classify(t, time);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "survey: block processing error (%s); skipping this block\n", e.what());
        std::fflush(stderr);
    } catch (...) {
        std::fprintf(stderr, "survey: unknown block processing error; skipping this block\n");
        std::fflush(stderr);
    }
    std::size_t decoding = 0;
    // Built before the lock is taken, so that readers wait only for a move and a few counters.
    auto fresh = build_snapshot(decoding);
    {
        std::lock_guard lock(mutex);
        stats.emitters = fresh.size();
        stats.decoding = decoding;
        stats.idle = fresh.size() - decoding;
        snapshot = std::move(fresh);
        ++stats.blocks;
        stats.samples += count;
        queued.insert(queued.end(), events.begin(), events.end());
    }
    // Called after the mutex is released, so the callback may itself call emitters(), stats() or
    // take_events() without deadlock. The same events are also in the queue.
    if (cfg.on_event)
        for (const auto& e : events) cfg.on_event(e);
}

// Cuts one track out of the block: baseband for classify() and, while the track is decoding, 12
// kHz audio for its exploiter.
void WidebandSurvey::Impl::extract(Track& t, const cfloat* samples, std::size_t count, double time,
                                   std::vector<SignalEvent>& events) {
    // The tracked offset moves a little with every frame, so drift up to 150 Hz is left alone.
    if (t.narrow && std::abs(t.narrow->shift_hz() - t.offset_hz) > 150) t.narrow->retune(t.offset_hz);
    if (!t.narrow) t.narrow = std::make_unique<Extractor>(cfg.sample_rate, t.offset_hz, 12000, 7600);
    if (t.decoding && !t.exploiter) {
        // The extractor puts the emitter's centre at 1500 Hz of audio, so the matching dial
        // frequency lies 1500 Hz below it: an emitter at 14102500 Hz gets a dial of 14101000 Hz.
        t.exploiter = std::make_unique<Exploiter>(cfg.centre_hz + t.offset_hz - 1500, cfg.picture_dir);
        t.audio_time = time;
    }
    audio_scratch.clear();
    baseband_scratch.clear();
    // Up to 6 kHz the narrow extractor serves both purposes. A wider emitter gets a second
    // extractor for its baseband, while its decoder still hears the narrow one.
    if (t.bandwidth_hz <= 6000) {
        t.wide.reset();
        if (t.baseband_rate != 12000) t.baseband.clear();
        t.baseband_rate = 12000;
        t.narrow->process(samples, count, audio_scratch, &baseband_scratch);
    } else {
        const double R = std::clamp(2 * t.bandwidth_hz, 24000.0, 64000.0);
        // The 20 % margin stops a wavering bandwidth from rebuilding the filter again and again.
        // From 20000 Hz (R = 40000) it is rebuilt only once the bandwidth passes 25000 or falls
        // below about 16667 Hz. A rebuild clears the baseband, as samples of two rates cannot be
        // measured together.
        if (!t.wide || std::abs(R - t.baseband_rate) > 0.2 * R) {
            t.wide = std::make_unique<Extractor>(cfg.sample_rate, t.offset_hz, R, 0.9 * R);
            t.baseband_rate = R;
            t.baseband.clear();
        } else if (std::abs(t.wide->shift_hz() - t.offset_hz) > 150) {
            t.wide->retune(t.offset_hz);
        }
        t.wide->process(samples, count, audio_scratch, &baseband_scratch);
        // Audio at rate R must not reach the exploiter, whose clock below counts 12000 samples per
        // second.
        audio_scratch.clear();
        if (t.decoding) t.narrow->process(samples, count, audio_scratch, nullptr);
    }
    t.baseband.insert(t.baseband.end(), baseband_scratch.begin(), baseband_scratch.end());
    // At most the latest second of baseband is kept.
    const std::size_t keep = std::size_t(std::floor(t.baseband_rate));
    if (t.baseband.size() > keep) t.baseband.erase(t.baseband.begin(), t.baseband.end() - long(keep));
    if (t.decoding && t.exploiter && !audio_scratch.empty()) {
        t.exploiter->feed(audio_scratch, t.audio_time, events);
        t.audio_time += double(audio_scratch.size()) / 12000;
        t.decoded = t.exploiter->decoded();
    }
}

// Refreshes the class of a track and the evidence that lets build_snapshot() publish it without a
// decoder lock.
void WidebandSurvey::Impl::classify(Track& t, double time) {
    t.classified_at = time;
    SpectralFeatures spectral;
    EnvelopeFeatures envelope;
    try {
        // The averaged spectrum has 0 Hz at index half. With bins of 23.4375 Hz and N = 8192, an
        // offset of 4687.5 Hz is bin 4096 + 200 = 4296.
        spectral = spectral_features(avg.data(), std::size_t(N), bin, half + t.offset_hz / bin, t.bandwidth_hz);
        // Envelope measurement needs half a second of baseband, so a track that has just got its
        // turn is judged by its spectrum alone at first.
        if (t.baseband.size() >= std::size_t(std::floor(0.5 * t.baseband_rate)) && t.bandwidth_hz <= 30000)
            envelope = envelope_features(t.baseband.data(), t.baseband.size(), t.baseband_rate, t.bandwidth_hz);
    } catch (...) {
        t.signal_class = 0;
        return;
    }
    const int cls = int(sig::classify(spectral, envelope, t.snr_db).signal_class);
    if (envelope.valid) {
        t.signal_class = cls;
        if (emission_evidence(spectral, envelope)) {
            const double v = envelope.line_hz;
            EnvelopeFeatures without = envelope;
            without.line_ratio = 0;
            // Evidence that holds only because of the spectral line must show the same line twice:
            // a 208 Hz line agrees with an earlier 200 Hz one, being within 10.4 Hz. Evidence that
            // holds without the line counts whatever its frequency.
            if (!emission_evidence(spectral, without) && std::abs(v - t.evidence_value) > std::max(0.05 * v, 6.0)) {
                t.evidence_count = 1;
            } else {
                ++t.evidence_count;
                if (t.evidence_count >= 2) {
                    const double T = double(tracks.size());
                    // Must outlast a full round of the idle groups, or a track would lose its
                    // standing while waiting. With 40 tracks it lasts 2 * 3 + 2 = 8 s, against a
                    // round of at most 6 s.
                    t.evidence_until = time + std::max(2 * std::ceil(T / 16) + 2, 4.0);
                }
            }
            t.evidence_value = v;
        } else {
            // A valid measurement without evidence withdraws the standing at once; a missing
            // measurement leaves it to run out.
            t.evidence_count = 0;
            t.evidence_until = 0;
        }
    } else if (t.signal_class == 0 || cls == int(SignalClass::CARRIER)) {
        t.signal_class = cls;
    }
}

void WidebandSurvey::Impl::run_frame(const cfloat* x, double t) {
    latest_frame = t;
    cfloat* X = fft->data();
    for (int i = 0; i < N; ++i) X[i] = x[i] * window[std::size_t(i)];
    fft->run();
    ++frame_count;
    // The first 8 frames form a plain mean, so the spectrum does not have to climb from zero.
    // After that each frame counts 6 %.
    const float weight = frame_count <= 8 ? 1.0f / float(frame_count) : 0.06f;
    for (int k = 0; k < N; ++k) {
        // Rotates the FFT output so that index 0 is the lowest frequency and index half is 0 Hz,
        // the order blobs() and classify() rely on.
        const float p = std::norm(X[(k + half) % N]);
        avg[std::size_t(k)] += (p - avg[std::size_t(k)]) * weight;
    }
    update_floor();
    if (frame_count >= 8) {
        track_blobs(blobs(), t);
        // Done after matching, so a track seen in this frame has last_seen equal to t and stays.
        tracks.erase(std::remove_if(tracks.begin(), tracks.end(),
                                    [&](const Track& tr) { return tr.last_seen < t - cfg.lost_after_s; }),
                     tracks.end());
    }
}

// Sets a stepwise floor, one value per segment of at least 60 kHz where the spectrum is that wide.
// At 192000 samples/s and N = 8192, S is 2560 bins, giving three such segments and a last one of
// 512.
void WidebandSurvey::Impl::update_floor() {
    const int S = int(std::ceil(60000 / bin));
    int seg;
    if (N < 544) seg = std::min(N, std::max(16, S));
    else seg = N / 32 >= S ? N / 32 : std::min(S, N);
    seg = std::max(seg, 1);
    for (int from = 0; from < N; from += seg) {
        const int to = std::min(N, from + seg);
        scratch.assign(avg.begin() + from, avg.begin() + to);
        // The lower quartile stays at noise level as long as signals leave more than a quarter of
        // the segment free.
        const std::size_t k = std::size_t(double(scratch.size() - 1) * 0.25);
        std::nth_element(scratch.begin(), scratch.begin() + long(k), scratch.end());
        std::fill(floor.begin() + from, floor.begin() + to, scratch[k]);
    }
}

std::vector<Blob> WidebandSurvey::Impl::blobs() const {
    std::vector<Blob> out;
    const double U = std::pow(10.0, cfg.min_snr_db / 10);
    // The largest gap bridged inside one blob comes from 300 Hz: bins of 23.4375 Hz give G = 13,
    // so up to 12 cold bins in a row are bridged. Two bins at either end of the spectrum are left
    // out of the search.
    const int G = std::max(1, int(std::lround(300 / bin)));
    const int L = N - 2;
    auto hot = [&](int k) { return avg[std::size_t(k)] > U * floor[std::size_t(k)]; };
    int e = 2;
    while (e < L) {
        if (!hot(e)) {
            ++e;
            continue;
        }
        int j = e;
        for (int k = e + 1; k < L;) {
            if (hot(k)) {
                j = k++;
                continue;
            }
            // A cold run is bridged when a hot bin follows within its first G bins.
            int next = -1;
            for (int g = k; g < L && g < k + G; ++g)
                if (hot(g)) {
                    next = g;
                    break;
                }
            if (next < 0) break;
            k = next;
        }
        int peak = e;
        double sum = 0;
        for (int k = e; k <= j; ++k) {
            if (avg[std::size_t(k)] > avg[std::size_t(peak)]) peak = k;
            sum += std::max(0.0f, avg[std::size_t(k)] - floor[std::size_t(k)]);
        }
        Blob blob;
        blob.snr = 10 * std::log10(std::max(1e-30, double(avg[std::size_t(peak)]))) -
                   10 * std::log10(std::max(1e-30, double(floor[std::size_t(peak)])));
        if (sum > 0) {
            // The edges lie where the summed power above the floor passes 0.5 % and 99.5 %, so
            // faint skirts do not widen the blob. Half a bin is added outward, which makes a
            // single hot bin exactly one bin wide.
            double lo = (e - half) * bin, hi = (j - half) * bin, c = 0;
            bool low_set = false;
            for (int k = e; k <= j; ++k) {
                const double before = c;
                c += std::max(0.0f, avg[std::size_t(k)] - floor[std::size_t(k)]);
                if (!low_set && c >= 0.005 * sum) {
                    lo = (k - half) * bin - 0.5 * bin;
                    low_set = true;
                }
                if (before < 0.995 * sum && c >= 0.995 * sum) {
                    hi = (k - half) * bin + 0.5 * bin;
                    break;
                }
            }
            blob.centre = (lo + hi) / 2;
            blob.width = std::max(hi - lo, bin);
        } else {
            // With min_snr_db below 0 a run can be hot without rising above the floor; the peak
            // bin then stands for it.
            blob.centre = (peak - half) * bin;
            blob.width = bin;
        }
        out.push_back(blob);
        e = j + 1;
    }
    return out;
}

// Tracks choose in list order, each taking the nearest blob still free within its gate, so one
// blob never feeds two tracks. What is left may start new tracks.
void WidebandSurvey::Impl::track_blobs(const std::vector<Blob>& found, double t) {
    std::vector<char> used(found.size(), 0);
    for (auto& tr : tracks) {
        const double gate = cfg.match_hz > 0 ? cfg.match_hz : std::max(0.5 * tr.bandwidth_hz, 3 * bin);
        long best = -1;
        for (std::size_t i = 0; i < found.size(); ++i) {
            if (used[i]) continue;
            const double d = std::abs(found[i].centre - tr.offset_hz);
            if (d < gate && (best < 0 || d < std::abs(found[std::size_t(best)].centre - tr.offset_hz))) best = long(i);
        }
        if (best >= 0) {
            const Blob& bl = found[std::size_t(best)];
            used[std::size_t(best)] = 1;
            if (tr.frames <= 63) ++tr.frames;
            if (tr.hits < tr.frames) ++tr.hits;
            // Smoothing by 0.3 per frame: a blob 100 Hz away moves the track by 30 Hz.
            tr.offset_hz += 0.3 * (bl.centre - tr.offset_hz);
            tr.bandwidth_hz += 0.3 * (bl.width - tr.bandwidth_hz);
            tr.snr_db += 0.3 * (bl.snr - tr.snr_db);
            tr.last_seen = t;
            ++tr.detections;
            // Detections need not be consecutive, and confirmation is not withdrawn; a track ends
            // by being lost.
            if (tr.detections >= cfg.confirm_hits) tr.confirmed = true;
        } else if (tr.frames > 63) {
            tr.hits = std::max(0, tr.hits - 1);
        } else {
            ++tr.frames;
        }
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
        // Starting a track takes 3 dB more than keeping one, so with the default of 6 dB it begins
        // at 9 dB and weaker blobs can still carry it on. This avoids tracks that flicker at the
        // threshold.
        if (used[i] || found[i].snr < cfg.min_snr_db + 3) continue;
        // Keeps fragments of one emission from becoming tracks of their own. Tracks added earlier
        // in this loop count as well.
        const bool near = std::any_of(tracks.begin(), tracks.end(),
                                      [&](const Track& tr) { return std::abs(tr.offset_hz - found[i].centre) < 400; });
        if (near) continue;
        Track tr;
        tr.id = next_id++;
        tr.offset_hz = found[i].centre;
        tr.bandwidth_hz = found[i].width;
        tr.snr_db = found[i].snr;
        tr.first_seen = tr.last_seen = t;
        tr.detections = tr.hits = tr.frames = 1;
        tr.confirmed = cfg.confirm_hits <= 1;
        tracks.push_back(std::move(tr));
    }
}

void WidebandSurvey::Impl::assign_decoders() {
    std::vector<Track*> confirmed;
    for (auto& t : tracks) {
        if (t.confirmed) confirmed.push_back(&t);
        else t.decoding = false;
    }
    std::stable_sort(confirmed.begin(), confirmed.end(), [](const Track* a, const Track* b) {
        // The strongest come first; at equal strength the track seen later wins.
        return a->snr_db != b->snr_db ? a->snr_db > b->snr_db : a->first_seen > b->first_seen;
    });
    const std::size_t limit = cfg.max_decoders < 0 ? 0 : std::size_t(cfg.max_decoders);
    std::uint64_t declined = 0;
    for (std::size_t i = 0; i < confirmed.size(); ++i) {
        if (i < limit) {
            confirmed[i]->decoding = true;
            continue;
        }
        ++declined;
        confirmed[i]->decoding = false;
        // Losing the place ends the decoder and its state. A track that regains it starts with a
        // new exploiter and audio clock in extract().
        confirmed[i]->exploiter.reset();
    }
    if (declined) {
        // Counted per block, not per emitter: 20 confirmed tracks with a limit of 16 add 4 in
        // every block.
        std::lock_guard lock(mutex);
        stats.declined += declined;
    }
}

std::vector<Emitter> WidebandSurvey::Impl::build_snapshot(std::size_t& decoding) const {
    std::vector<Emitter> out;
    decoding = 0;
    for (const auto& t : tracks) {
        if (!t.confirmed) continue;
        // Either a decoder lock is enough, or evidence still in force on a track that spans 3 s,
        // has 12 detections and stands 2 dB above the detection threshold.
        const bool trusted = t.decoded.locked || (t.evidence_until > 0 && t.evidence_until >= latest_frame &&
                                          t.last_seen - t.first_seen >= 3 && t.detections >= 12 &&
                                          t.snr_db >= cfg.min_snr_db + 2);
        if (!trusted) continue;
        Emitter e;
        e.id = t.id;
        e.rf_hz = cfg.centre_hz + t.offset_hz;
        e.offset_hz = t.offset_hz;
        e.bandwidth_hz = t.bandwidth_hz;
        e.snr_db = t.snr_db;
        e.first_seen = t.first_seen;
        e.last_seen = t.last_seen;
        // More than 70 % of the recent frames: at the full count of 64 that takes 45 hits.
        e.steady = t.frames >= 1 && double(t.hits) / t.frames > 0.7;
        e.mode = t.decoded.mode;
        e.variant = t.decoded.variant;
        e.confidence = t.decoded.confidence;
        e.locked = t.decoded.locked;
        e.signal_class = t.signal_class;
        e.other = !is_ham(e.rf_hz);
        e.text = t.decoded.text;
        e.calls = t.decoded.calls;
        e.decoding = t.decoding;
        decoding += t.decoding;
        out.push_back(std::move(e));
    }
    return out;
}

WidebandSurvey::WidebandSurvey(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}
WidebandSurvey::~WidebandSurvey() = default;

void WidebandSurvey::process(const std::complex<float>* samples, std::size_t count, double time) {
    impl_->process(samples, count, time);
}

// Walks the tracks without a lock, so it belongs on the processing thread after the last
// process(). The snapshot is not rebuilt; emitters() keeps giving the last block's list.
void WidebandSurvey::finish() {
    Impl& m = *impl_;
    std::vector<SignalEvent> events;
    for (Track& t : m.tracks)
        if (t.exploiter) {
            t.exploiter->finish(t.audio_time, events);
            t.decoded = t.exploiter->decoded();
        }
    {
        std::lock_guard lock(m.mutex);
        m.queued.insert(m.queued.end(), events.begin(), events.end());
    }
    if (m.cfg.on_event)
        for (const auto& e : events) m.cfg.on_event(e);
}

std::vector<Emitter> WidebandSurvey::emitters() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->snapshot;
}

std::vector<SignalEvent> WidebandSurvey::take_events() {
    std::lock_guard lock(impl_->mutex);
    // Swaps in an empty queue under the lock, so each event is handed out once.
    return std::exchange(impl_->queued, {});
}

WidebandSurvey::Stats WidebandSurvey::stats() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->stats;
}

// Lists unconfirmed and untrusted tracks too, unlike emitters().
std::vector<WidebandSurvey::TrackView> WidebandSurvey::tracks() const {
    std::vector<TrackView> out;
    for (const auto& t : impl_->tracks)
        out.push_back({t.id, t.offset_hz, t.bandwidth_hz, t.snr_db, t.last_seen, t.detections, t.confirmed, t.decoding, t.signal_class});
    return out;
}

int WidebandSurvey::frame_length() const { return impl_->N; }
int WidebandSurvey::frames() const { return impl_->frame_count; }
double WidebandSurvey::latest_frame() const { return impl_->latest_frame; }

}  // namespace sig
