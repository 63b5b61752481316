/*
 * Cuts complex baseband into half-overlapping FFT frames, keeps their spectra in a compressed ring
 * and drives the decoders and the pair search from them. push() processes samples on the caller's
 * thread or, when pooled, copies them into a sample ring, queues a Record and submits a task whose
 * run_some() takes them out again. Both ways end in process_block(), under the state mutex, which
 * calls process_frame() once per hop. Each frame feeds the running decoders, ticks the tracker,
 * scans when due and publishes the tracks for snapshot(). Events leave through emit(), which fills
 * gaps from the track before calling the sinks.
 */
#include "engine/survey/band_scanner.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "engine/survey/band_scanner_impl.hpp"

namespace sig {
namespace {

// True when n has no prime factor above 7, which suits a fast FFT: 1960 = 8 * 5 * 49 passes, 22
// leaves 11 and fails.
bool smooth7(std::uint64_t n) {
    if (n == 0) return false;
    for (std::uint64_t p : {2u, 3u, 5u, 7u})
        while (n % p == 0) n /= p;
    return n == 1;
}

std::uint64_t slice_length(double b) {
    const long long m = std::max(16LL, std::llround(12000 / b));
    auto fits = [](long long c) { return c >= 16 && c % 2 == 0 && smooth7(std::uint64_t(c)); };
    // Searches outwards from m, trying the lower length first at each distance. At 100000
    // samples/s b is 6.1035 Hz and m is 1966; the nearest even length that fits is 1960.
    for (long long g = m; g > 0; --g) {
        if (fits(g)) return std::uint64_t(g);
        if (fits(2 * m - g)) return std::uint64_t(2 * m - g);
    }
    return 16;
}

std::uint64_t pow2_at_least(double x) {
    std::uint64_t n = 1;
    while (double(n) < x) n <<= 1;
    return n;
}

}  // namespace

BandScanner::Impl::Impl(Config config) : cfg(std::move(config)) {
    if (!(cfg.rate > 0)) throw std::runtime_error("Band scanner " + cfg.id + ": no sample rate");
    budget = cfg.budget ? cfg.budget : &DecoderBudget::shared();
    const double R = cfg.rate;
    // The first power of two at or above rate/12 puts the bin width above 6 and at most 12 Hz:
    // 96000 gives 8192 bins of 11.71875 Hz.
    N = pow2_at_least(R / 12);
    if (N < 2) throw std::runtime_error("Band scanner " + cfg.id + ": no sample rate");
    hop = N / 2;
    b = R / double(N);
    // RF of bin 0, the lower edge of the sampled band. The audio_hz values in this class are
    // offsets from it.
    E = cfg.centre_hz - R / 2;
    L = slice_length(b);
    // A slice of L bins comes out at A samples/s, close to 12000; q converts its frequencies to
    // the modem's 12000 Hz scale.
    A = double(L) * b;
    q = 12000 / A;
    // The scanned bins K to J stay one bin inside the spectrum, so each has a neighbour on both
    // sides for the windowing in process_frame().
    K = std::max(1LL, (long long)std::ceil((cfg.low_hz - E) / b));
    J = std::min((long long)std::trunc((cfg.high_hz - E) / b), (long long)N - 2);
    // Half a slice and two bins more are stored on each side, so that a signal at the edge of the
    // range still gets a filled slice where the spectrum allows.
    S0 = std::max(0LL, K - (long long)(L / 2) - 2);
    S1 = std::min((long long)N - 1, J + (long long)(L / 2) + 2);
    // Three seconds of hops and two spare: at 96000 with a hop of 4096, 70.3 rounds up to 71 and H
    // is 73.
    H = std::uint64_t(std::ceil(3 * R / double(hop))) + 2;
    frames_per_scan = std::uint64_t(std::max(1LL, std::llround(0.5 * R / double(hop))));

    // Pooled input.
    Q = cfg.pooled ? std::uint64_t(std::floor(std::max(cfg.ring_seconds, 0.25) * R)) + 1 : 2;
    // One ring place stays empty, since equal read and write positions mean an empty ring.
    ring.assign(Q, cfloat{});
    queue.assign(queue_size, Record{});

    info.channel = cfg.id;
    info.receiver = cfg.receiver;
    info.dial_hz = E;
    info.usb = true;
    info.bandwidth_hz = R;

    frame_buffer.assign(2 * N, cfloat{});
    fft = std::make_unique<ComplexFft>(int(N), false);
    stored = S1 >= S0 ? std::size_t(S1 - S0 + 1) : 0;
    groups = (stored + 15) / 16;
    history.assign(H * stored * 2, 0);
    scales.assign(H * groups, 0.f);
    current.assign(stored, cfloat{});
    // One place more at each end than the bins K to J, because find_tones_local() does not report
    // the first or last bin.
    const long long width = J - K + 3;
    if (width > 0) {
        for (auto& p : power) p.assign(std::size_t(width), 0.f);
        power_sum.assign(std::size_t(width), 0.f);
    }
    active_exclusions = cfg.exclusions;

    if (cfg.pooled) {
        task.run = [](void* c) { return static_cast<Impl*>(c)->run_some(); };
        task.ready = [](void* c) { return static_cast<const Impl*>(c)->pending(); };
        task.context = this;
        pool = &AnalysisPool::shared();
        budget->watch(pool);
    }
    // Joined last: the destructor does not run when a constructor throws, so an earlier join would
    // not be undone by leave().
    member = budget->join();
}

BandScanner::Impl::~Impl() {
    // Set first, so that a blocking push, a waiting flush() and run_some() all give up.
    stopping.store(true);
    if (pool) pool->forget(task);
    {
        std::lock_guard lock(state);
        state_changed.notify_all();
    }
    std::lock_guard lock(state);
    if (skip_count > 0) report_skips(latest_time);
    // Runs backwards because end_decoder() erases the entry at the index.
    for (std::size_t i = decoders.size(); i-- > 0;) end_decoder(i, latest_time, false);
    budget->leave(member);
}

bool BandScanner::Impl::push(const cfloat* samples, std::uint64_t count, double time, bool restart_flag) {
    if (cfg.pooled) return push_pooled(samples, count, time, restart_flag);
    if (count == 0) {
        if (restart_flag) restart_request.store(true);
        return true;
    }
    std::lock_guard lock(state);
    process_block(samples, count, time, restart_flag);
    return true;
}

void BandScanner::Impl::submit() { pool->submit(task); }  // nothing when already queued

bool BandScanner::Impl::pending() const {
    if (stopping.load()) return false;
    return queue_read.load(std::memory_order_acquire) != queue_write.load(std::memory_order_acquire);
}

bool BandScanner::Impl::push_pooled(const cfloat* samples, std::uint64_t count, double time, bool restart_flag) {
    if (count == 0) {
        if (restart_flag) restart_request.store(true);
        return true;
    }
    // Relaxed loads are enough because only the pushing side writes these two positions. This
    // needs pushes to come from one thread at a time.
    const std::uint64_t qw = queue_write.load(std::memory_order_relaxed);
    const std::uint64_t rw = ring_write.load(std::memory_order_relaxed);
    auto queue_full = [&] { return (qw + 1) % queue_size == queue_read.load(std::memory_order_acquire); };
    // With Q = 10, read 3 and write 7 this gives 5: places 7, 8, 9, 0 and 1, while 2 stays empty.
    auto free_places = [&] { return (ring_read.load(std::memory_order_acquire) + Q - rw - 1) % Q; };
    if (cfg.blocking) {
        // A block larger than the ring could never fit whole, so the wait is for at most Q - 1
        // places; the rest of such a block is counted as dropped.
        const std::uint64_t need = std::min(count, Q - 1);
        while (!stopping.load() && (queue_full() || free_places() < need)) {
            submit();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    if (queue_full()) {
        n_dropped += count;
        return false;
    }
    const std::uint64_t free = free_places();
    const std::uint64_t taken = std::min(count, free);
    if (taken == 0) {
        n_dropped += count;
        return false;
    }
    const std::uint64_t first = std::min(taken, Q - rw);
    std::memcpy(ring.data() + rw, samples, first * sizeof(cfloat));
    if (taken > first) std::memcpy(ring.data(), samples + first, (taken - first) * sizeof(cfloat));
    // The samples are published before their record, so a reader that sees the record also finds
    // its samples.
    ring_write.store((rw + taken) % Q, std::memory_order_release);
    n_dropped += count - taken;
    queue[qw] = Record{taken, time, std::uint8_t(restart_flag ? 1 : 0)};
    queue_write.store((qw + 1) % queue_size, std::memory_order_release);
    submit();
    return free >= count;
}

bool BandScanner::Impl::run_some() {
    for (int n = 0; n < 8; ++n) {
        if (stopping.load()) return false;
        // Taken anew for each record, so that flush() and the destructor can get in between
        // blocks.
        std::unique_lock lock(state);
        const std::uint64_t qr = queue_read.load(std::memory_order_relaxed);
        if (qr == queue_write.load(std::memory_order_acquire)) return false;
        // Copied before queue_read moves on, as the producer may then reuse the place.
        const Record record = queue[qr];
        queue_read.store((qr + 1) % queue_size, std::memory_order_release);
        const std::uint64_t rr = ring_read.load(std::memory_order_relaxed);
        const std::uint64_t have = (ring_write.load(std::memory_order_acquire) + Q - rr) % Q;
        const std::uint64_t take = std::min(record.count, have);
        scratch.resize(take);
        const std::uint64_t first = std::min(take, Q - rr);
        std::memcpy(scratch.data(), ring.data() + rr, first * sizeof(cfloat));
        if (take > first) std::memcpy(scratch.data() + first, ring.data(), (take - first) * sizeof(cfloat));
        // The ring places are freed before the slow processing, leaving room for the producer
        // meanwhile.
        ring_read.store((rr + take) % Q, std::memory_order_release);
        process_block(scratch.data(), take, record.time, record.restart != 0);
        state_changed.notify_all();
    }
    return pending();
}

void BandScanner::Impl::process_block(const cfloat* samples, std::uint64_t count, double time, bool restart_flag) {
    if (restart_flag) restart();
    else if (restart_request.exchange(false)) restart();
    // These two anchor time for the block: sample s was taken at block_time + (s - block_first) /
    // rate.
    block_first = received;
    block_time = time;
    ++n_blocks;
    const long long two_n = (long long)(2 * N);
    for (std::uint64_t i = 0; i < count; ++i) {
        frame_buffer[std::size_t(received % two_n)] = samples[i];
        ++received;
        // Frame a is complete once (a + 1) * hop samples are in; it covers the last N of them.
        if (received == (long long)hop * (next_frame + 1)) {
            process_frame(next_frame);
            ++next_frame;
        }
    }
}

void BandScanner::Impl::restart() {
    // First frame made only of samples after the restart. With a hop of 4096 and 10000 received it
    // is 4, which starts at 12288. The stored history is not cleared, so keying() and replay()
    // must respect this bound.
    first_valid = (received + (long long)hop - 1) / (long long)hop + 1;
    for (auto& d : decoders) d->modem->reset();
    for (auto& p : power) std::fill(p.begin(), p.end(), 0.f);
}

void BandScanner::Impl::process_frame(long long a) {
    const long long two_n = (long long)(2 * N);
    const long long start = (a - 1) * (long long)hop;
    cfloat* x = fft->data();
    for (std::uint64_t i = 0; i < N; ++i) {
        const long long s = start + (long long)i;
        // Frame 0 starts one hop before the stream, and its first half is filled with zeros.
        x[i] = s < 0 ? cfloat{} : frame_buffer[std::size_t(s % two_n)];
    }
    fft->run();
    // Reorders the FFT output so that stored bins rise in frequency from E; bin N/2 is the centre,
    // 0 Hz of the baseband.
    for (std::size_t k = 0; k < stored; ++k) current[k] = x[(std::uint64_t(S0) + k + N / 2) % N];
    if (stored > 0) {
        const std::size_t slot = std::size_t(a % (long long)H);
        std::int8_t* h = history.data() + slot * stored * 2;
        float* sc = scales.data() + slot * groups;
        for (std::size_t g = 0; g < groups; ++g) {
            const std::size_t lo = g * 16, hi = std::min(stored, lo + 16);
            // Each group of 16 bins shares one scale that maps its largest part to 127. A peak of
            // 2.54 gives a scale of 0.02, and 1.0 is stored as 50.
            float peak = 0;
            for (std::size_t k = lo; k < hi; ++k)
                peak = std::max({peak, std::abs(current[k].real()), std::abs(current[k].imag())});
            if (peak == 0) {
                sc[g] = 0;
                std::fill(h + 2 * lo, h + 2 * hi, std::int8_t(0));
                continue;
            }
            sc[g] = peak / 127;
            for (std::size_t k = lo; k < hi; ++k) {
                h[2 * k] = std::int8_t(std::lround(double(current[k].real()) * 127 / peak));
                h[2 * k + 1] = std::int8_t(std::lround(double(current[k].imag()) * 127 / peak));
            }
        }
    }
    const double T = double((a + 1) * (long long)hop - block_first) / cfg.rate + block_time;
    latest_time = T;
    if (!power_sum.empty()) {
        auto& acc = power[std::size_t(power_index)];
        for (long long k = K; k <= J; ++k) {
            const std::size_t i = std::size_t(k - S0);
            const cfloat left = i > 0 ? current[i - 1] : cfloat{};
            const cfloat right = i + 1 < stored ? current[i + 1] : cfloat{};
            // A Hann window applied in the frequency domain, for the search only. The stored bins
            // stay unwindowed because the decoders' overlapping slices need them so.
            const cfloat y = 0.5f * current[i] - 0.25f * (left + right);
            acc[std::size_t(k - K + 1)] += std::norm(y);
        }
    }
    if (!decoders.empty()) {
        const auto t0 = std::chrono::steady_clock::now();
        for (auto& d : decoders) feed(*d, a, T);
        work_wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        work_audio += double(decoders.size()) * double(hop) / cfg.rate;
    }
    emit_tracker(tracker.tick(T), T);
    if (++frames_since_scan >= frames_per_scan) {
        frames_since_scan = 0;
        scan(a, T);
        // Moves on after the scan, so the scan sees the period just completed. The four periods
        // together hold about 2 s of power.
        power_index = (power_index + 1) % 4;
        if (!power_sum.empty()) std::fill(power[std::size_t(power_index)].begin(), power[std::size_t(power_index)].end(), 0.f);
    }
    publish_decoders();
}

void BandScanner::Impl::publish_decoders() {
    std::vector<SignalTrack> tracks;
    tracks.reserve(decoders.size());
    for (auto& d : decoders) tracks.push_back(d->track);
    // The copy is built before locking, so snapshot() waits only for the swap.
    std::lock_guard lock(snapshot_mutex);
    published.swap(tracks);
}

void BandScanner::Impl::emit(SignalEvent event, const SignalTrack* track, double time) {
    // Zero or empty counts as not set throughout; values the event already carries are kept,
    // except mode and track id, which come from the track.
    if (event.time <= 0) event.time = time;
    if (track) {
        event.mode = track->mode;
        if (event.variant.empty()) event.variant = track->variant;
        if (event.audio_hz <= 0) event.audio_hz = track->audio_hz;
        if (event.bw_hz <= 0) event.bw_hz = track->bandwidth_hz;
        if (event.snr == 0) event.snr = track->snr_db;
        event.track = track->id;
    }
    event.rf_hz = E + event.audio_hz;
    if (event.kind == EventKind::spot && !cfg.report_spots) return;
    ++n_events;
    for (auto& sink : cfg.sinks) {
        if (!sink) continue;
        try {
            sink->emit(info, event);
        } catch (const std::exception& e) {
            // Only the first failure is printed. A sink that throws does not keep the event from
            // the others.
            if (!sink_failed) {
                sink_failed = true;
                std::fprintf(stderr, "Band scanner %s: sink failed: %s\n", cfg.id.c_str(), e.what());
                std::fflush(stderr);
            }
        }
    }
}

void BandScanner::Impl::emit_tracker(std::vector<SignalEvent> events, double time) {
    for (auto& e : events) {
        const SignalTrack* track = nullptr;
        for (auto& d : decoders)
            if (d->track.id == e.track) track = &d->track;
        emit(std::move(e), track, time);
    }
}

void BandScanner::Impl::flush() {
    std::unique_lock lock(state);
    if (cfg.pooled) {
        const auto wall_end = std::chrono::system_clock::now() + std::chrono::seconds(10);
        const auto steady_end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!stopping.load() && queue_read.load() != queue_write.load()) {
            // Gives up only when 10 s have passed on both clocks. The wait below releases the
            // state mutex, without which run_some() could not empty the queue.
            if (std::chrono::steady_clock::now() >= steady_end && std::chrono::system_clock::now() >= wall_end) break;
            state_changed.wait_for(lock, std::chrono::milliseconds(50));
        }
    }
    if (latest_time > 0) {
        const double t = latest_time + 1.5 + 0.001;
        emit_tracker(tracker.tick(t), t);
    }
}

BandScanner::BandScanner(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}
BandScanner::~BandScanner() = default;

bool BandScanner::push(const std::complex<float>* samples, unsigned long long count, double time, bool restart) {
    return impl_->push(samples, count, time, restart);
}

void BandScanner::exclude(std::vector<std::pair<double, double>> ranges) {
    std::lock_guard lock(impl_->exclusions_mutex);
    impl_->pending_exclusions = std::move(ranges);
    // Takes effect at the next scan, in drop_excluded(), which also ends decoders inside the new
    // ranges.
    impl_->exclusions_changed.store(true);
}

void BandScanner::reset() { impl_->restart_request.store(true); }

std::vector<SignalTrack> BandScanner::snapshot() const {
    std::lock_guard lock(impl_->snapshot_mutex);
    return impl_->published;
}

const ChannelInfo& BandScanner::channel() const { return impl_->info; }
double BandScanner::bin_hz() const { return impl_->b; }

BandScanner::Stats BandScanner::stats() const {
    // Each counter is loaded on its own, so while blocks are processed the values may belong to
    // slightly different moments.
    const Impl& m = *impl_;
    return Stats{m.n_blocks.load(), m.n_dropped.load(), m.n_events.load(),   m.n_scans.load(), m.n_tests.load(),
                 m.n_rejected.load(), m.n_replays.load(), m.n_skipped.load(), m.n_decoders.load()};
}

void BandScanner::flush() { impl_->flush(); }

BandScanner::Geometry BandScanner::geometry() const {
    const Impl& m = *impl_;
    return Geometry{m.N, m.hop, m.b, m.E, m.L, m.A, m.q, m.K, m.J, m.S0, m.S1, m.H, m.frames_per_scan, m.Q};
}

}  // namespace sig
