// The band scanner's decoders (slices of the stored frames, the keying test, replay,
// feeding, ending) and its tone-pair search.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "engine/modems/modem_dsp.hpp"
#include "engine/modems/rtty.hpp"
#include "engine/survey/band_scanner_impl.hpp"

namespace sig {
namespace {

constexpr double two_pi = 6.283185307179586;

// Strengths below 1 count as 1, which gives 0 dB and avoids the logarithm of zero; 100 gives 20
// dB.
float level_db(float strength) { return 10.0f * std::log10(std::max(strength, 1.0f)); }

// A mark whose end equals t has already expired.
void prune(std::vector<BandScanner::Impl::Mark>& marks, double t) {
    marks.erase(std::remove_if(marks.begin(), marks.end(), [t](const auto& m) { return m.end <= t; }), marks.end());
}

// Removes expired marks first, so asking also keeps the list short.
bool any_within(std::vector<BandScanner::Impl::Mark>& marks, double t, double centre, double distance) {
    prune(marks, t);
    return std::any_of(marks.begin(), marks.end(), [&](const auto& m) { return std::abs(m.centre - centre) < distance; });
}

// Ranges are half open and in RF hertz, so callers add E to an audio frequency first.
bool in_ranges(const std::vector<std::pair<double, double>>& ranges, double hz) {
    return std::any_of(ranges.begin(), ranges.end(), [hz](const auto& r) { return hz >= r.first && hz < r.second; });
}

// Closer than half the wider shift: a 170 Hz and a 450 Hz pair are one signal below 225 Hz apart.
bool same_signal(double c1, double s1, double c2, double s2) { return std::abs(c1 - c2) < std::max(s1, s2) / 2; }

}  // namespace

// Returns the filter's response in slice bin order, computed once per width and size. It borrows
// the main FFT's buffer, so the current frame's spectrum must already have been copied out. Slices
// keep a pointer to the result, so stored responses must not move.
const std::vector<cfloat>& BandScanner::Impl::filter_for(double width, std::uint64_t size) {
    auto& response = responses[{(long long)std::trunc(width), size}];
    if (!response.empty()) return response;
    // N/2 + 1 taps passing width/2 either side of 0 Hz, delaying by N/4 samples.
    const std::size_t taps = N / 2 + 1;
    const std::vector<float> h = modem_dsp::blackman_lowpass(int(taps), cfg.rate / width);
    cfloat* x = fft->data();
    for (std::size_t i = 0; i < N; ++i) x[i] = i < taps ? cfloat(h[i], 0.f) : cfloat{};
    fft->run();
    response.resize(size);
    // The lower half of a slice holds the frequencies from the centre up and the upper half those
    // below it: the last j maps to bin N - 1, one below 0 Hz.
    for (std::uint64_t j = 0; j < size; ++j)
        response[j] = j < size / 2 ? x[j % N] : x[(j + N - size % N) % N];
    return response;
}

void BandScanner::Impl::make_slice(Slice& slice, double width, std::uint64_t size) {
    slice.size = size;
    slice.response = &filter_for(width, size);
    // One transform per size is shared by all slices of that size, so a gathered result must be
    // used before the next gather() of the same size.
    auto& plan = plans[size];
    if (!plan) plan = std::make_unique<ComplexFft>(int(size), true);
    slice.fft = plan.get();
}

// Filters and mixes one signal down in a single step: takes Z stored bins around the centre bin,
// multiplies them by the filter response and transforms back to time at Z * b samples/s. The frame
// must be among the last H, since older ones are overwritten in the ring.
void BandScanner::Impl::gather(Slice& slice, long long d) {
    const std::uint64_t Z = slice.size;
    const long long m = slice.center_bin;
    // Frames start half an FFT apart, so an odd bin's phase turns by half a cycle per frame.
    // Flipping the sign for odd frames and odd centre bins keeps successive slices in phase: frame
    // 3 with bin 5 gives -1, frame 4 gives 1.
    const float s = ((d & 1) && (m & 1)) ? -1.f : 1.f;
    const std::size_t slot = std::size_t(d % (long long)H);
    const std::int8_t* h = history.data() + slot * stored * 2;
    const float* sc = scales.data() + slot * groups;
    cfloat* out = slice.fft->data();
    const auto& response = *slice.response;
    for (std::uint64_t j = 0; j < Z; ++j) {
        const long long bin = j < Z / 2 ? m + (long long)j : m + (long long)j - (long long)Z;
        // A slice near the band edge reaches past the stored bins; those places count as silence.
        if (bin < S0 || bin > S1) {
            out[j] = cfloat{};
            continue;
        }
        const std::size_t k = std::size_t(bin - S0);
        const cfloat v(float(h[2 * k]) * sc[k / 16], float(h[2 * k + 1]) * sc[k / 16]);
        out[j] = v * response[j] * s;
    }
    slice.fft->run();
}

std::unique_ptr<BandScanner::Impl::Decoder> BandScanner::Impl::make_decoder(const RttyPair& pair, double now) {
    auto d = std::make_unique<Decoder>();
    // The counter fills the low 24 bits and wraps there, so the upper byte stays 0x90.
    d->id = 0x90000000u | (next_decoder & 0xFFFFFFu);
    ++next_decoder;
    char variant[48];
    std::snprintf(variant, sizeof variant, "45.45/%g", pair.shift_hz);
    d->track.id = d->id;
    d->track.mode = SignalMode::RTTY;
    d->track.variant = variant;
    d->track.audio_hz = pair.centre_hz;
    d->track.bandwidth_hz = pair.shift_hz + 100;
    d->track.snr_db = level_db(pair.strength);
    d->track.snr2_db = -999;
    // The summed power that revealed the pair reaches back about 2 s.
    d->track.first_seen = d->track.last_seen = now - 2;
    d->track.confidence = 1;
    d->shift_hz = pair.shift_hz;
    d->strength = pair.strength;
    // Leaves room around the tones: shifts of 170, 450 and 850 Hz get filters 300, 600 and 1000 Hz
    // wide.
    const double width = pair.shift_hz < 300 ? 300 : pair.shift_hz < 600 ? 600 : 1000;
    make_slice(d->slice, width, L);
    d->slice.center_hz = pair.centre_hz;
    // The slice can only be centred on a whole bin; the remainder is mixed out in feed(). With
    // bins of 11.71875 Hz, 80000 Hz falls to bin 6827 at 80003.90625 Hz, an offset of -3.90625.
    d->slice.center_bin = int(std::lround(pair.centre_hz / b));
    d->slice.offset_hz = pair.centre_hz - d->slice.center_bin * b;
    d->modem_hz = 1500;
    d->started = d->last_seen = d->last_text = d->last_check = now;
    ModemContext context{cfg.id, cfg.receiver, E, true, cfg.rate, ""};
    SignalTrack at_1500 = d->track;
    at_1500.audio_hz = 1500;
    try {
        d->modem = std::make_unique<RttyModem>(at_1500, context, "auto");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Band scanner %s: RTTY modem: %s\n", cfg.id.c_str(), e.what());
        std::fflush(stderr);
        // The caller has already taken a budget slot and gives it back on null.
        return nullptr;
    }
    return d;
}

// Turns one stored frame into half a slice of real audio for the decoder's modem and passes any
// text on to the tracker. Frames must come in order, one after the other, as the modem keeps its
// state between blocks.
void BandScanner::Impl::feed(Decoder& d, long long frame, double now) {
    gather(d.slice, frame);
    const cfloat* x = d.slice.fft->data();
    // Only the second half of the slice is used. The filter is N/2 + 1 taps long, so its circular
    // wrap-around spoils the first half of the frame.
    const std::uint64_t half = L / 2;
    // Puts the signal at 1500/q Hz, which the modem, counting in 12000 samples/s, sees as 1500 Hz.
    const double omega = two_pi * (1500 / q - d.slice.offset_hz);
    // The starting phase comes from the frame number and not from the previous block, so blocks
    // join without a jump. The remainder keeps the angle small before it is narrowed to float.
    const double phi = std::remainder(double(frame) * double(half) * omega / A, two_pi);
    cfloat p(float(std::cos(phi)), float(std::sin(phi)));
    const cfloat step(float(std::cos(omega / A)), float(std::sin(omega / A)));
    auto& audio = d.block.samples;
    audio.resize(half);
    const float scale = 1.0f / float(N);
    for (std::uint64_t i = 0; i < half; ++i) {
        audio[i] = (x[half + i] * p).real() * scale;
        p *= step;
        // Rounding in the repeated multiplication slowly changes the length of p; this brings it
        // back to 1.
        if (i % 256 == 255) p /= std::abs(p);
    }
    // Time of the first sample handed over: the middle of the frame less the filter's delay of N/4
    // samples.
    d.block.time = double(frame * (long long)hop - (long long)N / 4 - block_first) / cfg.rate + block_time;
    d.block.gap = false;
    d.block.reset = false;
    ++d.block.sequence;
    d.modem->process(d.block);
    Modem::Output out = d.modem->take_output();
    if (!out.variant.empty()) d.track.variant = out.variant;
    if (!out.text.empty()) {
        d.chars += out.text.size();
        d.last_text = now;
        // A copy carries the frequency the modem measured to the events, leaving the track that
        // follow() tunes by untouched.
        SignalTrack copy = d.track;
        // Undoes the mapping to modem frequency: with q = 1, 1510 Hz means 10 Hz above the slice
        // centre.
        if (out.audio_hz > 0) copy.audio_hz = (out.audio_hz - 1500) / q + d.slice.center_hz;
        for (auto& e : tracker.add(copy, out.text, now)) emit(std::move(e), &copy, now);
    }
}

// Rebuilds up to 2 s of the signal at a low rate from the stored frames, centred on 0 Hz, and
// measures how it alternates between two tones at the given shift. It leaves decoders alone and
// only fills the shared keying_buffer.
FskAlternation BandScanner::Impl::keying(double centre, double shift, long long frame) {
    ++n_tests;
    // The smallest power of two of bins that spans the needed width: for 170 Hz that is 1000 /
    // 11.71875 = 85.3, so 128 bins and 1500 samples/s.
    std::uint64_t P = 1;
    while (double(P) < std::max(400 + shift, 1000.0) / b) P <<= 1;
    Slice s;
    make_slice(s, 200 + shift, P);
    s.center_hz = centre;
    s.center_bin = int(std::lround(centre / b));
    s.offset_hz = centre - s.center_bin * b;
    const long long span = (long long)std::ceil(2 * cfg.rate / double(hop));
    // Frames must still be in the ring, lie after the last restart and fall within the last 2 s;
    // the latest of the three bounds decides.
    const long long from = std::max({frame - (long long)H + 1, first_valid, frame - span + 1});
    keying_buffer.clear();
    const double rate = double(P) * b;
    const double step = -two_pi * s.offset_hz / rate;
    for (long long u = std::max(from, 0LL); u <= frame; ++u) {
        gather(s, u);
        // As in feed(), the phase follows from the frame number, so the pieces join into one
        // continuous signal.
        const double phase0 = std::remainder(double(u) * (-two_pi * s.offset_hz) * double(P / 2) / rate, two_pi);
        const cfloat* x = s.fft->data();
        for (std::uint64_t i = 0; i < P / 2; ++i) {
            const double ph = phase0 + step * double(i);
            keying_buffer.push_back(x[P / 2 + i] * cfloat(float(std::cos(ph)), float(std::sin(ph))));
        }
    }
    return fsk_alternation(keying_buffer.data(), keying_buffer.size(), rate, 0, shift);
}

// Feeds new decoders the last 3 s of stored frames, so that text sent before the signal was found
// is read too. It includes the current frame, which process_frame() gave to the decoders before
// the scan; live feeding then goes on with the next one.
void BandScanner::Impl::replay(const std::vector<Decoder*>& fresh, long long frame, double now) {
    const long long F = (long long)std::ceil(3 * cfg.rate / double(hop));
    const long long start = std::max({frame - (long long)H + 1, first_valid, frame - F + 1});
    // False when the stream start or a restart cuts the replay short; the tracks are then put
    // among the tracker's late_tracks.
    const bool complete = start == frame - F + 1 && start >= 0;
    for (long long i = std::max(start, 0LL); i <= frame; ++i)
        for (Decoder* d : fresh) feed(*d, i, now);
    for (Decoder* d : fresh) {
        if (!complete) tracker.late_tracks.insert(d->id);
        ++n_replays;
        lifecycle(EventKind::detected, d->track, now, "");
        char note[160];
        const double seconds = std::max(0.0, double(frame - start + 1) * double(hop) / cfg.rate);
        std::snprintf(note, sizeof note, "tone pair %.2f/%.2f kHz, band scan, replaying %.1f s",
                      (E + d->track.audio_hz - d->shift_hz / 2) / 1000, (E + d->track.audio_hz + d->shift_hz / 2) / 1000,
                      seconds);
        lifecycle(EventKind::decoder_started, d->track, now, note);
    }
}

// The order matters: the tracker's remaining events go out while the track still exists, then the
// lost and stopped events, and the erase comes last since it destroys d and shifts later indices.
// keep_slot is for a caller that starts another decoder in the same budget slot.
void BandScanner::Impl::end_decoder(std::size_t index, double now, bool keep_slot) {
    Decoder& d = *decoders[index];
    for (auto& e : tracker.flush(d.id, now)) emit(std::move(e), &d.track, now);
    lifecycle(EventKind::lost, d.track, now, "");
    SignalEvent stopped;
    stopped.kind = EventKind::decoder_stopped;
    stopped.time = now;
    stopped.seconds = std::max(0.0, now - d.started);
    stopped.chars = d.chars;
    emit(std::move(stopped), &d.track, now);
    if (!keep_slot) budget->give(member);
    decoders.erase(decoders.begin() + long(index));
    n_decoders = std::uint32_t(decoders.size());
}

void BandScanner::Impl::lifecycle(EventKind kind, const SignalTrack& track, double time, std::string note) {
    SignalEvent e;
    e.kind = kind;
    e.time = time;
    e.note = std::move(note);
    emit(std::move(e), &track, time);
}

// Ends the decoders of signals inside a range excluded since the last scan.
void BandScanner::Impl::drop_excluded(double t) {
    // The flag is cleared before the copy. An exclude() arriving in between sets it again, which
    // only costs a second copy at the next scan and loses no change.
    if (exclusions_changed.exchange(false)) {
        std::lock_guard lock(exclusions_mutex);
        active_exclusions = pending_exclusions;
    }
    for (std::size_t i = decoders.size(); i-- > 0;)
        if (in_ranges(active_exclusions, E + decoders[i]->track.audio_hz)) end_decoder(i, t, false);
}

// Resizes the shared budget by the work measured, and gives back a slot it asks for: the
// weakest decoder's that has run for 2 s.
void BandScanner::Impl::keep_to_budget(double t) {
    if (budget->adaptive()) {
        budget->account(work_wall, work_audio);
        work_wall = work_audio = 0;
        budget->resize();
    }
    // If all decoders have run for less than 2 s, none is ended in this scan.
    if (!budget->owes(member, t)) return;
    long weakest = -1;
    for (std::size_t i = 0; i < decoders.size(); ++i)
        if (t - decoders[i]->started >= 2 &&
            (weakest < 0 || decoders[i]->strength < decoders[std::size_t(weakest)]->strength))
            weakest = long(i);
    if (weakest >= 0) end_decoder(std::size_t(weakest), t, false);
}

// The tone pairs in the power summed over the stored frames.
std::vector<RttyPair> BandScanner::Impl::tone_pairs_now() {
    // Added up afresh from the four periods each time, so an old period drops out once its
    // accumulator is cleared.
    std::fill(power_sum.begin(), power_sum.end(), 0.f);
    for (const auto& p : power)
        for (std::size_t i = 0; i < power_sum.size(); ++i) power_sum[i] += p[i];
    auto tones = find_tones_local(power_sum, b, b, double(J - K + 1) * b, 6, 5000);
    // Place 1 of the sum is bin K, so K - 1 bins are added to turn places into band frequencies.
    for (auto& tone : tones) tone.hz += double(K - 1) * b;
    return pair_rtty_tones(tones);
}

// A decoder's signal seen again: its strength, and its tuning where it has moved.
void BandScanner::Impl::follow(Decoder& d, const RttyPair& pair, double t) {
    // Counts as seen even when the pair lies too far off to tune by; for a wide shift the match in
    // sort_pairs() reaches well beyond 30 Hz.
    d.last_seen = t;
    const double distance = std::abs(pair.centre_hz - d.track.audio_hz);
    if (!(distance < 30)) return;
    d.strength = pair.strength;
    d.track.snr_db = level_db(pair.strength);
    // Moves of up to 10 Hz are taken as jitter and do not disturb the modem.
    if (!(distance > 10)) return;
    d.track.audio_hz = pair.centre_hz;
    // A small move retunes the modem within its slice: with q = 1, a signal 20 Hz above the slice
    // centre goes to 1520 Hz. Beyond 60 Hz the slice itself is recentred, so the signal does not
    // wander to the filter's edge, and the modem returns to 1500.
    if (std::abs(pair.centre_hz - d.slice.center_hz) > 60) {
        d.slice.center_hz = pair.centre_hz;
        d.slice.center_bin = int(std::lround(pair.centre_hz / b));
        d.slice.offset_hz = pair.centre_hz - d.slice.center_bin * b;
        d.modem_hz = 1500;
    } else {
        d.modem_hz = 1500 + (pair.centre_hz - d.slice.center_hz) * q;
    }
    d.modem->retune(d.modem_hz);
}

// Each pair found: followed by its decoder, passed over (excluded, failed, muted, a
// duplicate), confirmed by a keying test not long ago, or to be tested.
void BandScanner::Impl::sort_pairs(const std::vector<RttyPair>& pairs, double t, std::vector<RttyPair>& to_test,
                                   std::vector<RttyPair>& confirmed) {
    for (const auto& pair : pairs) {
        if (in_ranges(active_exclusions, E + pair.centre_hz)) continue;
        auto owner = std::find_if(decoders.begin(), decoders.end(), [&](const auto& d) {
            return std::abs(d->track.audio_hz - pair.centre_hz) < d->shift_hz / 2;
        });
        if (owner != decoders.end()) {
            follow(**owner, pair, t);
            continue;
        }
        if (any_within(failed, t, pair.centre_hz, 30) || any_within(mute, t, pair.centre_hz, pair.shift_hz / 2)) continue;
        auto same = [&](const RttyPair& o) { return same_signal(o.centre_hz, o.shift_hz, pair.centre_hz, pair.shift_hz); };
        // Pairs arrive strongest first, so the strongest reading of a signal is the one kept.
        if (std::any_of(to_test.begin(), to_test.end(), same) || std::any_of(confirmed.begin(), confirmed.end(), same))
            continue;
        prune(verified, t);
        auto mark = std::find_if(verified.begin(), verified.end(),
                                 [&](const Mark& m) { return std::abs(m.centre - pair.centre_hz) < 30; });
        // Uses the centre measured by the earlier keying test, which is finer than the bin-based
        // one of the new pair.
        if (mark != verified.end()) confirmed.push_back({mark->centre, pair.shift_hz, pair.strength});
        else to_test.push_back(pair);
    }
}

// The pairs (at most 16) whose keying test passes, centred on the tones measured, that no
// decoder, confirmed pair or mute already covers.
std::vector<RttyPair> BandScanner::Impl::keyed_pairs(const std::vector<RttyPair>& to_test,
                                                     const std::vector<RttyPair>& confirmed, long long a, double t) {
    std::vector<RttyPair> accepted;
    // Bounds the work of one scan. Pairs past the sixteenth leave no mark, so they come up again
    // if the next scan finds them.
    for (std::size_t n = 0; n < to_test.size() && n < 16; ++n) {
        const RttyPair& pair = to_test[n];
        const FskAlternation r = keying(pair.centre_hz, pair.shift_hz, a);
        const KeyingVerdict verdict = judge_keying(r, pair.shift_hz);
        if (verdict == KeyingVerdict::rejected) {
            ++n_rejected;
            // Not tested again for 3 s, within 30 Hz of this centre.
            failed.push_back({pair.centre_hz, t + 3});
            continue;
        }
        // No mark is left, so the next scan can test it again with newer frames.
        if (verdict == KeyingVerdict::inconclusive) continue;
        RttyPair refined = pair;
        // Moves the centre midway between the tones as measured: offsets of -9 and +3 Hz shift it
        // by -3 Hz. That can bring it onto another signal, hence the repeated checks below.
        refined.centre_hz = pair.centre_hz + (r.low_offset_hz + r.high_offset_hz) / 2;
        auto same = [&](const RttyPair& o) { return same_signal(o.centre_hz, o.shift_hz, refined.centre_hz, refined.shift_hz); };
        const bool taken = std::any_of(decoders.begin(), decoders.end(), [&](const auto& d) {
            return same_signal(d->track.audio_hz, d->shift_hz, refined.centre_hz, refined.shift_hz);
        });
        if (taken || std::any_of(accepted.begin(), accepted.end(), same) ||
            std::any_of(confirmed.begin(), confirmed.end(), same) ||
            any_within(mute, t, refined.centre_hz, refined.shift_hz / 2))
            continue;
        accepted.push_back(refined);
    }
    return accepted;
}

// The decoder a stronger signal may take the place of: the weakest, under half its
// strength, that has run for 10 s and was not started in this scan; -1 if none.
long BandScanner::Impl::victim_for(const RttyPair& pair, const std::vector<Decoder*>& fresh, double t) const {
    long victim = -1;
    for (std::size_t i = 0; i < decoders.size(); ++i) {
        const Decoder& d = *decoders[i];
        if (std::find(fresh.begin(), fresh.end(), &d) != fresh.end()) continue;
        if (t - d.started >= 10 && d.strength <= pair.strength / 2 &&
            (victim < 0 || d.strength < decoders[std::size_t(victim)]->strength))
            victim = long(i);
    }
    return victim;
}

// A signal the budget left out, for the report of skips; a freshly tested one is kept as
// confirmed for 20 s so that it is not tested again at once.
void BandScanner::Impl::note_skipped(const RttyPair& pair, bool fresh, double t) {
    // n_skipped counts every refusal, while skip_count counts distinct signals since the last
    // report, so one signal refused in ten scans adds ten to the first and one to the second.
    ++n_skipped;
    if (skip_count == 0) skip_first = t;
    if (std::none_of(skip_centres.begin(), skip_centres.end(),
                     [&](double c) { return std::abs(c - pair.centre_hz) < pair.shift_hz / 2; })) {
        skip_centres.push_back(pair.centre_hz);
        ++skip_count;
    }
    if (pair.strength > skip_strongest.strength) skip_strongest = pair;
    // A pair that was already confirmed does not renew its mark, so it must pass a new keying test
    // once the 20 s are over.
    if (fresh) {
        verified.erase(std::remove_if(verified.begin(), verified.end(),
                                      [&](const Mark& m) { return std::abs(m.centre - pair.centre_hz) < 30; }),
                       verified.end());
        verified.push_back({pair.centre_hz, t + 20});
    }
}

// Decoders for the accepted and confirmed pairs, strongest first, as the budget allows.
std::vector<BandScanner::Impl::Decoder*> BandScanner::Impl::start_decoders(const std::vector<RttyPair>& accepted,
                                                                           const std::vector<RttyPair>& confirmed,
                                                                           double t) {
    struct Wanting {
        RttyPair pair;
        bool fresh;
    };
    std::vector<Wanting> wanting;
    for (const auto& p : accepted) wanting.push_back({p, true});
    for (const auto& p : confirmed) wanting.push_back({p, false});
    // Stable, so on equal strength newly tested pairs come before confirmed ones.
    std::stable_sort(wanting.begin(), wanting.end(),
                     [](const Wanting& x, const Wanting& y) { return x.pair.strength > y.pair.strength; });

    std::vector<Decoder*> fresh;
    // Expects the budget slot to be held already, either just taken or kept from a decoder that
    // was ended, and returns it if no decoder could be made.
    auto start = [&](const RttyPair& pair) {
        auto d = make_decoder(pair, t);
        if (!d) {
            budget->give(member);
            return;
        }
        fresh.push_back(d.get());
        decoders.push_back(std::move(d));
    };
    for (const auto& w : wanting) {
        if (budget->take(member, t)) {
            start(w.pair);
            continue;
        }
        const long victim = victim_for(w.pair, fresh, t);
        if (victim >= 0) {
            // Keeps the slot for the decoder started next.
            end_decoder(std::size_t(victim), t, true);
            start(w.pair);
            continue;
        }
        note_skipped(w.pair, w.fresh, t);
    }
    return fresh;
}

// Ends the decoders whose signal is gone, that read nothing in 5 s (their place muted for
// 3 minutes), or whose signal no longer keys like RTTY.
void BandScanner::Impl::retire_decoders(long long a, double t) {
    for (std::size_t i = decoders.size(); i-- > 0;) {
        Decoder& d = *decoders[i];
        // Either text or a sighting in a scan keeps a decoder alive, so a signal that fades from
        // the search but still reads is not cut off.
        if (t - std::max(d.last_text, d.last_seen) > 15) {
            end_decoder(i, t, false);
        } else if (d.chars == 0 && t - d.started >= 5) {
            // Marked before end_decoder(), which destroys d.
            mute.push_back({d.track.audio_hz, t + 180});
            end_decoder(i, t, false);
        } else if (t - d.last_check >= 10 && t - d.last_text >= 10) {
            d.last_check = t;
            // Stricter than keyed_pairs(): an inconclusive result ends a running decoder as well.
            if (judge_keying(keying(d.track.audio_hz, d.shift_hz, a), d.shift_hz) != KeyingVerdict::accepted)
                end_decoder(i, t, false);
        }
    }
}

// Exclusions and the budget come first, so that slots freed there can serve this scan's signals.
// Replay comes before retirement, and decoders started now have run for 0 s, so the 5 s silence
// rule cannot hit them yet.
void BandScanner::Impl::scan(long long a, double t) {
    ++n_scans;
    drop_excluded(t);
    keep_to_budget(t);
    // Eight bins or fewer are too narrow for a local median; find_tones_local() has the same
    // limit.
    if (J - K <= 7) return;

    std::vector<RttyPair> to_test, confirmed;
    sort_pairs(tone_pairs_now(), t, to_test, confirmed);
    const std::vector<RttyPair> accepted = keyed_pairs(to_test, confirmed, a, t);
    const std::vector<Decoder*> fresh = start_decoders(accepted, confirmed, t);
    n_decoders = std::uint32_t(decoders.size());
    if (skip_count > 0 && t - skip_first >= 60) report_skips(t);
    if (!fresh.empty()) replay(fresh, a, t);
    retire_decoders(a, t);
}

void BandScanner::Impl::report_skips(double t) {
    char head[160], tail[64];
    std::snprintf(head, sizeof head,
                  "decoder budget full (%d RTTY decoders running): %d signal%s left out in %.0f s, the strongest ",
                  budget->limit(), skip_count, skip_count == 1 ? "" : "s", std::max(1.0, t - skip_first));
    const RttyPair& s = skip_strongest;
    std::snprintf(tail, sizeof tail, "tone pair %.2f/%.2f kHz", (E + s.centre_hz - s.shift_hz / 2) / 1000,
                  (E + s.centre_hz + s.shift_hz / 2) / 1000);
    SignalEvent e;
    e.kind = EventKind::decoder_skipped;
    e.time = t;
    e.text = std::string(head) + tail;
    SignalTrack track;
    track.mode = SignalMode::RTTY;
    track.audio_hz = s.centre_hz;
    track.bandwidth_hz = s.shift_hz + 100;
    track.snr_db = level_db(s.strength);
    emit(std::move(e), &track, t);
    skip_first = 0;
    skip_count = 0;
    skip_centres.clear();
    skip_strongest = RttyPair{};
    // Starts the next period from zero, so that any stronger pair takes its place as the
    // strongest.
    skip_strongest.strength = 0;
}

std::vector<SpectrumPeak> find_tones_local(const std::vector<float>& power, double b, double low, double high,
                                           float factor, double window) {
    std::vector<SpectrumPeak> tones;
    if (power.size() < 3 || b <= 0) return tones;
    // The first and last places are never reported as tones.
    const long first = std::max(1L, long(std::trunc(low / b)));
    const long last = std::min(long(std::trunc(high / b)), long(power.size()) - 2);
    if (last - first <= 7) return tones;
    const long w = std::max(9L, long(std::trunc(window / b)));
    const long h = std::max(1L, long(std::trunc(15 / b)));
    std::vector<float> values;
    for (long start = first; start <= last;) {
        long end = start + w - 1;
        // A rest shorter than half a window joins the current one, so that no median rests on a
        // few bins: with w = 426, 200 remaining bins are added to it.
        if (end >= last || double(last - end) < double(w) / 2) end = last;
        values.assign(power.begin() + start, power.begin() + end + 1);
        // Only the middle element is needed, so the values are partly ordered, not sorted. For an
        // even count it is the upper of the two middle ones.
        std::nth_element(values.begin(), values.begin() + long(values.size() / 2), values.end());
        float floor = values[values.size() / 2];
        // Keeps the division below defined when most of the window is silent.
        if (!(floor > 1e-20f)) floor = 1e-20f;
        for (long i = start; i <= end; ++i) {
            const float v = power[std::size_t(i)];
            if (!(v >= factor * floor)) continue;
            bool peak = true;
            // A peak must top its neighbours up to 15 Hz away, even those in the next window. Of
            // equal neighbours the lowest bin wins, so a flat top gives one tone.
            for (long j = std::max(first, i - h); j <= std::min(last, i + h) && peak; ++j)
                if (j != i && (power[std::size_t(j)] > v || (power[std::size_t(j)] == v && j < i))) peak = false;
            if (peak) tones.push_back({double(i) * b, v / floor});
        }
        start = end + 1;
    }
    // Equal strengths are ordered by frequency, which makes the result repeatable.
    std::sort(tones.begin(), tones.end(), [](const SpectrumPeak& x, const SpectrumPeak& y) {
        return x.strength != y.strength ? x.strength > y.strength : x.hz < y.hz;
    });
    return tones;
}

// Goes through the tones strongest first, the order find_tones_local() returns, and joins each
// with its strongest unused partner at a known shift. A tone belongs to one pair at most.
std::vector<RttyPair> pair_rtty_tones(const std::vector<SpectrumPeak>& tones) {
    std::vector<std::size_t> order(tones.size());
    // The tones' indices by frequency, for the binary search below; the tones themselves stay
    // ordered by strength.
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return tones[x].hz < tones[y].hz; });
    std::vector<char> used(tones.size(), 0);
    std::vector<RttyPair> pairs;
    for (std::size_t i = 0; i < tones.size(); ++i) {
        if (used[i]) continue;
        const double f = tones[i].hz;
        const float s = tones[i].strength;
        // The first shift that finds a partner wins, so a 170 Hz match is taken even if a stronger
        // tone stands 450 Hz away.
        for (double d : {170.0, 450.0, 850.0}) {
            long best = -1;
            for (int side : {-1, 1}) {
                // Allows 12 % either way, so 170 Hz accepts 149.6 to 190.4 Hz. The tiny margin
                // keeps rounding from losing a tone on the limit; the exact test follows in the
                // loop.
                const double lo = std::min(f + side * 0.88 * d, f + side * 1.12 * d) - 1e-6;
                const double hi = std::max(f + side * 0.88 * d, f + side * 1.12 * d) + 1e-6;
                auto it = std::lower_bound(order.begin(), order.end(), lo,
                                           [&](std::size_t k, double v) { return tones[k].hz < v; });
                for (; it != order.end() && tones[*it].hz <= hi; ++it) {
                    const std::size_t k = *it;
                    if (k == i || used[k]) continue;
                    // A partner more than 10 times (10 dB) weaker is not taken for the other tone
                    // of the same signal.
                    if (s > 10 * tones[k].strength) continue;
                    if (std::abs(std::abs(tones[k].hz - f) - d) > 0.12 * d) continue;
                    if (best < 0 || tones[k].strength > tones[std::size_t(best)].strength ||
                        (tones[k].strength == tones[std::size_t(best)].strength && long(k) < best))
                        best = long(k);
                }
            }
            if (best >= 0) {
                used[i] = used[std::size_t(best)] = 1;
                const auto& p = tones[std::size_t(best)];
                RttyPair pair;
                pair.centre_hz = (f + p.hz) / 2;
                // The nominal shift is stored, not the measured spacing.
                pair.shift_hz = d;
                // A pair is only as strong as its weaker tone: 40 and 12 give 12.
                pair.strength = std::min(s, p.strength);
                pairs.push_back(pair);
                break;
            }
        }
    }
    std::stable_sort(pairs.begin(), pairs.end(), [](const RttyPair& x, const RttyPair& y) { return x.strength > y.strength; });
    return pairs;
}

}  // namespace sig
