/*
 * Carries capture samples from the thread that calls push() to a worker thread that decimates
 * them, runs the wideband survey and reports the results. Samples travel through a lock-free ring,
 * and a second ring carries time stamps that tie sample positions to capture time. After each
 * chunk the worker compares the survey's emitters with those it already knows, and writes
 * detected, updated and lost lines along with the decoders' events to stderr, the journal and the
 * reporter. Both rings allow one producer and one consumer, so push() must come from a single
 * thread at a time. Stopping lets the worker empty the ring first.
 */
#include "engine/survey/survey_runner.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "engine/history/event_log.hpp"
#include "engine/modems/modem_dsp.hpp"
#include "engine/report/reporter.hpp"
#include "engine/report/reporter_sink.hpp"
#include "engine/survey/survey.hpp"

namespace sig {
namespace {

using cfloat = std::complex<float>;
using Steady = std::chrono::steady_clock;

// One lock for all runners in the process, so that their lines on stderr do not run into each
// other.
std::mutex& stderr_lock() {
    static std::mutex m;
    return m;
}

void write_line(const std::string& line) {
    std::lock_guard lock(stderr_lock());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

// One second of capture plus the slot the ring keeps empty, within fixed bounds: 192000 samples/s
// gives 192001, while 48000 is raised to 131073.
std::size_t survey_ring_size(double capture_rate) {
    const double one_second = std::floor(std::max(capture_rate, 0.0)) + 1;
    return std::size_t(std::clamp(one_second, 131073.0, 4194305.0));
}

Decimator::Decimator(int factor) : factor_(std::max(1, factor)) {
    if (factor_ == 1) {
        taps_ = {1.0f};
        return;
    }
    // The filter grows with the factor: 31 taps for a factor of 2, 33 for 4, and 257 from 32
    // upward.
    const int count = std::clamp(8 * factor_ + 1, 31, 257);
    taps_ = modem_dsp::blackman_lowpass(count, factor_ / 0.9);  // cut-off at 0.45 of the output rate
    const int M = count - 1;
    // Starts as zeros, so the very first output already has a full window to filter.
    history_.assign(std::size_t(M), {});
}

// Appends to out without clearing it. History and phase carry over between calls, so the output
// does not depend on how the input is cut into blocks: at a factor of 4, two blocks of 6 give
// outputs at index 3 of the first and at 1 and 5 of the second.
void Decimator::process(const cfloat* in, std::size_t n, std::vector<cfloat>& out) {
    if (factor_ == 1) {
        out.insert(out.end(), in, in + n);
        return;
    }
    const std::size_t keep = history_.size(), T = taps_.size();
    work_.resize(keep + n);
    std::copy(history_.begin(), history_.end(), work_.begin());
    std::copy(in, in + n, work_.begin() + long(keep));
    for (std::size_t j = 0; j < n; ++j) {
        if (++phase_ < factor_) continue;
        phase_ = 0;
        // The window of T samples ends at in[j], since the history holds T - 1 samples in front of
        // the input.
        const cfloat* w = work_.data() + j + 1;
        float re = 0, im = 0;
        for (std::size_t i = 0; i < T; ++i) {
            re += taps_[i] * w[i].real();
            im += taps_[i] * w[i].imag();
        }
        out.emplace_back(re, im);
    }
    // Taken from the joined buffer rather than the input, so a block shorter than the filter keeps
    // part of the older history.
    std::copy(work_.end() - long(keep), work_.end(), history_.begin());
}

struct SurveyRunner::Impl {
    // Ties a position in the stream of accepted samples to its capture time.
    struct Stamp {
        std::uint64_t position = 0;
        double time = 0;
    };
    // An emitter already announced: its latest state, and the stream time of its last reported
    // line.
    struct Life {
        Emitter emitter;
        double updated_at = 0;
    };
    static constexpr std::size_t stamp_ring = 4097;

    explicit Impl(Config c);
    void loop();
    void drain();
    void summary();
    void emit_lifecycle(EventKind kind, const Emitter& emitter, double time);
    void stop();

    Config cfg;
    std::string run_id;
    // This and survey_rate must stay declared before the ring and the decimator, because members
    // are initialised in declaration order and the later ones use them.
    int decimation = 1;
    double survey_rate = 0;
    std::vector<cfloat> ring;
    // push() alone writes ring_write and the worker alone writes ring_read. Equal indexes mean
    // empty, so one slot always stays unused to tell a full ring apart.
    std::atomic<std::size_t> ring_write{0}, ring_read{0};
    std::vector<Stamp> stamps;
    std::atomic<std::size_t> stamp_write{0}, stamp_read{0};
    // Counts accepted samples only, on the same scale as consumed; dropped samples leave no gap in
    // positions.
    std::uint64_t pushed = 0;
    std::atomic<unsigned long long> dropped{0};
    Decimator decimator;
    std::unique_ptr<WidebandSurvey> survey;
    ChannelInfo info;
    std::unique_ptr<JournalSink> journal;
    std::unique_ptr<ReporterSink> reporter;
    std::atomic<std::uint64_t> consumed{0};
    bool has_anchor = false, has_pending = false;
    Stamp anchor, pending;
    std::map<std::uint64_t, Life> lives;
    Steady::time_point last_summary;
    std::atomic<bool> stopping{false};
    std::thread thread;
    std::once_flag stopped;
};

// The decimation is rounded down, so the survey rate does not fall below the requested bandwidth:
// 2000000 over 192000 gives a factor of 10 and a rate of 200000. A rate or bandwidth that is not
// positive gives a factor of 1.
SurveyRunner::Impl::Impl(Config c)
    : cfg(std::move(c)),
      decimation(cfg.capture_rate > 0 && cfg.survey_bandwidth > 0
                     ? std::max(1, int(std::floor(cfg.capture_rate / cfg.survey_bandwidth)))
                     : 1),
      survey_rate(cfg.capture_rate / decimation),
      ring(survey_ring_size(cfg.capture_rate)),
      stamps(stamp_ring),
      decimator(decimation) {
    // The clock count tells apart several runs within one process, which share the process id.
    run_id = std::to_string(::getpid()) + "-" + std::to_string(Steady::now().time_since_epoch().count());
    WidebandSurvey::Config sc;
    sc.sample_rate = survey_rate;
    sc.centre_hz = cfg.centre_hz;
    sc.min_snr_db = cfg.min_snr_db;
    sc.max_decoders = cfg.max_decoders;
    sc.fft_size = 8192;
    sc.hop = 0;
    sc.confirm_hits = 5;
    sc.lost_after_s = 2.0;
    sc.match_hz = 0;
    sc.picture_dir = cfg.picture_dir;
    survey = std::make_unique<WidebandSurvey>(sc);
    info.channel = "survey";
    info.receiver = cfg.receiver_label;
    info.dial_hz = cfg.centre_hz;
    info.usb = true;
    info.bandwidth_hz = 3000;
    if (!cfg.journal_path.empty()) {
        // Errors go into ec instead of being thrown, so a directory that cannot be made does not
        // stop the constructor here. Permissions are set only on a directory made here, never on
        // an existing one.
        std::error_code ec;
        const auto parent = std::filesystem::path(cfg.journal_path).parent_path();
        if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
            std::filesystem::create_directories(parent, ec);
            if (!ec) std::filesystem::permissions(parent, std::filesystem::perms::owner_all, ec);
        }
        journal = std::make_unique<JournalSink>(cfg.journal_path);
    }
    if (cfg.reporter) reporter = std::make_unique<ReporterSink>(cfg.reporter);
    last_summary = Steady::now();
}

// Body of the worker thread. It is the only caller of the survey, so process(), drain() and
// finish() follow each other without further locking.
void SurveyRunner::Impl::loop() {
    pthread_setname_np(pthread_self(), "survey");
    std::vector<cfloat> chunk, decimated;
    for (;;) {
        // A stamp becomes the anchor only when the worker has reached its position. The test
        // repeats because several stamps may have been passed by one large chunk.
        while (has_pending ? pending.position <= consumed.load(std::memory_order_relaxed) : false) {
            anchor = pending;
            has_anchor = true;
            has_pending = false;
            const std::size_t r = stamp_read.load(std::memory_order_relaxed);
            if (r != stamp_write.load(std::memory_order_acquire)) {
                pending = stamps[r];
                has_pending = true;
                stamp_read.store((r + 1) % stamp_ring, std::memory_order_release);
            }
        }
        if (!has_pending) {
            const std::size_t r = stamp_read.load(std::memory_order_relaxed);
            if (r != stamp_write.load(std::memory_order_acquire)) {
                pending = stamps[r];
                has_pending = true;
                stamp_read.store((r + 1) % stamp_ring, std::memory_order_release);
                // The stamp just fetched may already be due, so it is checked before any samples
                // are timed.
                continue;
            }
        }
        const std::size_t Q = ring.size();
        const std::size_t rr = ring_read.load(std::memory_order_relaxed);
        // Adding Q before subtracting keeps the unsigned value from wrapping: with Q = 192001,
        // write at 10 and read at 190000, 2011 samples are waiting. The acquire pairs with the
        // release in push(), which makes the copied samples visible.
        const std::size_t available = std::min<std::size_t>((ring_write.load(std::memory_order_acquire) + Q - rr) % Q, 32768);
        if (available == 0) {
            // Checked only when the ring is empty, so that samples accepted before the stop are
            // still processed.
            if (stopping.load()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        // push() publishes samples before their stamp, so the first ones can be visible while
        // their time is not. They stay in the ring until it arrives.
        if (!has_anchor) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        chunk.resize(available);
        const std::size_t first = std::min(available, Q - rr);
        std::memcpy(chunk.data(), ring.data() + rr, first * sizeof(cfloat));
        if (available > first) std::memcpy(chunk.data() + first, ring.data(), (available - first) * sizeof(cfloat));
        // Released right after the copy, so the producer gets the room back while the survey is
        // still working.
        ring_read.store((rr + available) % Q, std::memory_order_release);
        const std::uint64_t at = consumed.load(std::memory_order_relaxed);
        // With an anchor at position 1000000 and time 50.0, position 1096000 at 192000 samples/s
        // is 50.5 s. The anchor is never ahead of at, so the unsigned difference cannot wrap.
        const double time = double(at - anchor.position) / cfg.capture_rate + anchor.time;
        consumed.store(at + available, std::memory_order_relaxed);
        decimated.clear();
        decimator.process(chunk.data(), chunk.size(), decimated);
        // A chunk shorter than the decimation factor may give no output; its samples wait in the
        // decimator.
        if (!decimated.empty()) survey->process(decimated.data(), decimated.size(), time);
        drain();
        if (Steady::now() - last_summary >= std::chrono::seconds(10)) {
            summary();
            last_summary = Steady::now();
        }
    }
    // What the decoders still hold goes out before the emitters' last lines.
    survey->finish();
    drain();
    summary();
}

void SurveyRunner::Impl::summary() {
    const auto stats = survey->stats();
    const auto list = survey->emitters();
    std::size_t other = 0;
    for (const auto& e : list) other += e.other;
    char line[160];
    std::snprintf(line, sizeof line, "SURVEY %s: %zu emitters (%zu ham / %zu other), %zu decoding\n",
                  cfg.receiver_label.empty() ? "-" : cfg.receiver_label.c_str(), std::size_t(stats.emitters),
                  list.size() - other, other, std::size_t(stats.decoding));
    write_line(line);
}

// Lifecycle lines go to stderr and the journal but not to the reporter. The event has room for 32
// bits of the id, while the line carries it in full.
void SurveyRunner::Impl::emit_lifecycle(EventKind kind, const Emitter& emitter, double time) {
    SignalEvent e;
    e.kind = kind;
    e.time = time;
    e.mode = emitter.mode;
    e.variant = emitter.variant;
    e.rf_hz = emitter.rf_hz;
    e.bw_hz = emitter.bandwidth_hz;
    e.snr = emitter.snr_db;
    e.track = std::uint32_t(emitter.id);
    e.signal_class = SignalClass(emitter.signal_class);
    write_line(format_survey_line(e, emitter.id, !emitter.other, run_id) + "\n");
    if (journal) journal->emit(info, e);
}

// Compares the snapshot with the emitters already announced, so leaving the snapshot counts as
// lost even if the survey still follows the track. Should it return under the same id, it is
// announced as detected again.
void SurveyRunner::Impl::drain() {
    const auto snapshot = survey->emitters();
    std::map<std::uint64_t, bool> present;
    for (const auto& em : snapshot) {
        present[em.id] = true;
        auto it = lives.find(em.id);
        if (it != lives.end()) {
            Life& life = it->second;
            // A change of mode, variant or class is reported at once; otherwise an emitter gets
            // one line per 2 s of its own last_seen time.
            if (em.mode != life.emitter.mode || em.variant != life.emitter.variant ||
                em.signal_class != life.emitter.signal_class || em.last_seen - life.updated_at >= 2) {
                emit_lifecycle(EventKind::updated, em, em.last_seen);
                life.updated_at = em.last_seen;
            }
            life.emitter = em;
        } else {
            emit_lifecycle(EventKind::detected, em, em.first_seen);
            lives[em.id] = Life{em, em.last_seen};
        }
    }
    for (auto it = lives.begin(); it != lives.end();) {
        if (present.count(it->first)) {
            ++it;
            continue;
        }
        emit_lifecycle(EventKind::lost, it->second.emitter, it->second.emitter.last_seen);
        it = lives.erase(it);
    }
    // Handled after the lifecycle lines, so that a new emitter is announced before its first
    // decoded event.
    for (auto& e : survey->take_events()) {
        const Emitter* match = nullptr;
        double best = 0;
        for (const auto& em : snapshot) {
            const double d = std::abs(em.rf_hz - e.rf_hz);
            // The nearest emitter within its own bandwidth, or at least 500 Hz, is taken: one 50
            // Hz wide accepts events up to 500 Hz away, one 2700 Hz wide up to 2700 Hz.
            if (d <= std::max(em.bandwidth_hz, 500.0) && (!match || d < best)) {
                match = &em;
                best = d;
            }
        }
        // Survey ids start at 1, so 0 clearly means that no emitter matched.
        const std::uint64_t id = match ? match->id : 0;
        e.track = std::uint32_t(id);
        const bool ham = is_ham(e.rf_hz);
        write_line(format_survey_line(e, id, ham, run_id) + "\n");
        if (journal) journal->emit(info, e);
        // Only spots on amateur frequencies are passed on for reporting; the journal takes every
        // event.
        if (e.kind == EventKind::spot && ham && reporter) reporter->emit(info, e);
    }
}

// A second call finds the thread already joined and returns. The join comes before everything else
// because the worker may still be counting samples and handing its last spots to the reporter.
void SurveyRunner::Impl::stop() {
    if (!thread.joinable()) return;
    stopping.store(true);
    thread.join();
    if (const auto lost = dropped.load(); lost > 0) {
        // Offered is what was processed plus what was lost: 95000 consumed and 5000 dropped give
        // 5.0 %.
        const auto offered = consumed.load() + lost;
        char line[200];
        std::snprintf(line, sizeof line, "Wideband survey: dropped %llu of %llu capture samples (%.1f %%) while behind\n",
                      lost, static_cast<unsigned long long>(offered), 100.0 * double(lost) / double(offered));
        write_line(line);
    }
    // The reporter comes from the configuration and is closed here only if the configuration asks
    // for it.
    if (cfg.reporter && cfg.finish_reporter) cfg.reporter->finish();
}

SurveyRunner::SurveyRunner(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {
    // Started only once Impl is complete, since the worker uses the survey and the sinks straight
    // away.
    impl_->thread = std::thread([m = impl_.get()] { m->loop(); });
}

// The worker uses Impl, so it must have ended before the members go; destroying a joinable
// std::thread would also terminate the process.
SurveyRunner::~SurveyRunner() { stop(); }

// Takes in as much as fits and repeats for the rest. When the ring is full, blocking mode waits
// for the worker, while otherwise the remainder is dropped and counted.
void SurveyRunner::push(const std::complex<float>* samples, std::size_t count, double time) {
    Impl& m = *impl_;
    const std::size_t Q = m.ring.size();
    bool first_chunk = true;
    while (count > 0) {
        const std::size_t w = m.ring_write.load(std::memory_order_relaxed);
        // The slot held back keeps a full ring from looking empty: with Q = 5 and both indexes at
        // 3, 4 are free.
        const std::size_t free = (m.ring_read.load(std::memory_order_acquire) + Q - w - 1) % Q;
        const std::size_t chunk = std::min(free, count);
        if (chunk == 0) {
            // Once stopping is set even a blocking push gives up, as the worker may be gone and
            // would never free any room.
            if (!m.cfg.blocking || m.stopping.load()) {
                // A live receiver is never held up; the owner hears of it once, the amount at the end.
                if (m.dropped.fetch_add(count) == 0 && !m.stopping.load())
                    write_line("Wideband survey: behind the capture, dropping the samples it cannot take in "
                               "time; the decoder channels are not affected\n");
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        const std::size_t first = std::min(chunk, Q - w);
        std::memcpy(m.ring.data() + w, samples, first * sizeof(cfloat));
        if (chunk > first) std::memcpy(m.ring.data(), samples + first, (chunk - first) * sizeof(cfloat));
        // Stored after the copy with release order, so the worker cannot see the new index before
        // the samples.
        m.ring_write.store((w + chunk) % Q, std::memory_order_release);
        // The given time belongs to the first sample, so only the first chunk is stamped. After a
        // drop, the next stamp brings the clock back in line.
        if (first_chunk) {
            const std::size_t sw = m.stamp_write.load(std::memory_order_relaxed);
            // With the stamp ring full the stamp is left out, and times run on from the older
            // anchor by sample count.
            if ((sw + 1) % Impl::stamp_ring != m.stamp_read.load(std::memory_order_acquire)) {
                m.stamps[sw] = Impl::Stamp{m.pushed, time};
                m.stamp_write.store((sw + 1) % Impl::stamp_ring, std::memory_order_release);
            }
            first_chunk = false;
        }
        m.pushed += chunk;
        samples += chunk;
        count -= chunk;
    }
}

int SurveyRunner::decimation() const { return impl_->decimation; }
double SurveyRunner::survey_rate() const { return impl_->survey_rate; }
void SurveyRunner::stop() { impl_->stop(); }
std::size_t SurveyRunner::ring_size() const { return impl_->ring.size(); }
int SurveyRunner::tap_count() const { return impl_->decimator.tap_count(); }
unsigned long long SurveyRunner::dropped() const { return impl_->dropped.load(); }
// Counted in capture samples, before decimation.
unsigned long long SurveyRunner::consumed() const { return impl_->consumed.load(); }

}  // namespace sig
