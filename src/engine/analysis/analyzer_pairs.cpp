// The RTTY tone-pair scan: RTTY found in the spectrum starts its own decoders.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "engine/analysis/analyzer_impl.hpp"

namespace sig {
namespace {

// Ten frames of 4096 at steps of 2048 end at sample 9 * 2048 + 4096 = 22528, so the spectrum loop
// stays inside this window. A shorter window or more frames would read past the end of the buffer.
constexpr std::size_t scan_samples = 24000;  // 2 s
constexpr double scan_bin = 12000.0 / 4096;

const std::vector<float>& scan_window() {
    static const std::vector<float> w = hann_window(4096, true);
    return w;
}

// The standard keying rate nearest to a measured one.
double standard_baud(double baud) {
    // The strict comparison keeps the earlier rate on a tie: 47 gives 45.45, 48 gives 50, and
    // 62.5, midway between 50 and 75, stays at 50.
    double best = 45.45;
    for (double b : {50.0, 75.0})
        if (std::abs(b - baud) < std::abs(best - baud)) best = b;
    return best;
}

}  // namespace

// Sums a spectrum over the newest two seconds, takes the tone pairs found in it, and for each one
// either refreshes the decoder already there or tests its keying and starts one. Afterwards it
// retires the pair decoders that went unseen or printed nothing. Times are in the same seconds as
// `at`.
void Analyzer::Impl::scan_rtty_pairs(double at) {
    if (history_samples < scan_samples) return;
    std::vector<float> x(scan_samples);
    std::size_t filled = 0;
    // Walks the history from the newest sample back while filling the buffer from its end, so the
    // samples come out in time order with the newest one last.
    for (auto it = audio_history.rbegin(); it != audio_history.rend() && filled < scan_samples; ++it) {
        const auto& s = it->samples;
        for (auto k = s.rbegin(); k != s.rend() && filled < scan_samples; ++k) x[scan_samples - 1 - filled++] = *k;
    }
    if (!pair_fft) pair_fft = std::make_unique<RealFft>(4096);
    std::vector<float> spectrum(2049, 0.0f);
    const auto& w = scan_window();
    for (int f = 0; f < 10; ++f) {
        for (int i = 0; i < 4096; ++i) pair_fft->input()[i] = x[std::size_t(f * 2048 + i)] * w[i];
        pair_fft->run();
        for (int k = 0; k <= 2048; ++k) spectrum[k] += std::norm(pair_fft->output()[k]);
    }
    std::erase_if(pair_cooldown, [at](const auto& e) { return e.second <= at; });
    std::erase_if(pair_quiet, [at](const auto& e) { return e.second <= at; });
    const double B = cfg.bandwidth_hz;
    std::vector<std::complex<float>> analytic;
    for (auto pair : find_rtty_pairs(spectrum, scan_bin, 50, B - 50)) {
        const double M = pair.centre_hz, S = pair.shift_hz;
        // Pairs centred within 500 Hz of either end of the channel are left alone.
        if (M < 500 || M >= B - 500) continue;
        Slot* served = nullptr;
        // An RTTY slot within 30 Hz serves the pair, whether the scan or the detector started it,
        // so a signal does not get a second decoder.
        for (auto& [id, slot] : slots)
            if (!slot.gated && slot.track.mode == SignalMode::RTTY && std::abs(slot.track.audio_hz - M) < 30) {
                served = &slot;
                break;
            }
        if (served) {
            const auto id = served->track.id;
            // Only tracks started by the scan have an entry in pair_activity. Those are refreshed
            // and follow a drift of more than 10 Hz; a detector's track is left to the detector.
            if (pair_activity.count(id)) {
                pair_activity[id] = at;
                if (std::abs(M - served->tuned_hz) > 10) {
                    if (served->modem) served->modem->retune(M);
                    served->track.audio_hz = M;
                    tracks[id].audio_hz = M;
                    served->tuned_hz = M;
                }
            }
            continue;
        }
        if (std::any_of(pair_cooldown.begin(), pair_cooldown.end(), [&](const auto& e) { return std::abs(e.first - M) < 30; }))
            continue;
        // A centre whose decoder printed nothing blocks a wider range than a rejected one: half
        // the shift, so 85 Hz for a 170 Hz pair, against 30 Hz.
        if (std::any_of(pair_quiet.begin(), pair_quiet.end(), [&](const auto& e) { return std::abs(e.first - M) < S / 2; }))
            continue;
        // The analytic signal is computed for the first pair that gets this far and reused for the
        // rest of the scan, so a scan without new pairs skips both transforms.
        if (analytic.empty()) {
            ComplexFft& fwd = fft_plans_pairs.complex(int(scan_samples), false);
            ComplexFft& inv = fft_plans_pairs.complex(int(scan_samples), true);
            for (std::size_t i = 0; i < scan_samples; ++i) fwd.data()[i] = {x[i], 0.0f};
            fwd.run();
            const std::size_t half = scan_samples / 2;
            // Doubling the positive frequencies and zeroing the negative ones, with the zero and
            // half-rate bins kept as they are, leaves a complex signal whose real part is the
            // input.
            for (std::size_t k = 0; k < scan_samples; ++k)
                inv.data()[k] = k == 0 || k == half ? fwd.data()[k] : k < half ? fwd.data()[k] * 2.0f : 0.0f;
            inv.run();
            analytic.resize(scan_samples);
            for (std::size_t i = 0; i < scan_samples; ++i) analytic[i] = inv.data()[i] / float(scan_samples);
        }
        const FskAlternation A = fsk_alternation(analytic.data(), scan_samples, 12000, M, S);
        const KeyingVerdict verdict = judge_keying(A, S);
        if (verdict == KeyingVerdict::accepted) {
            // The centre moves by the mean of the two tones' offsets: +4 and +8 Hz at 1000 Hz give
            // 1006 Hz. The neighbour test is repeated below because the refined centre may fall
            // near a slot the first one missed.
            const double refined = M + (A.low_offset_hz + A.high_offset_hz) / 2;
            bool near = false;
            for (const auto& [id, slot] : slots)
                near = near || (!slot.gated && slot.track.mode == SignalMode::RTTY &&
                                std::abs(slot.track.audio_hz - refined) < S / 2);
            if (near) continue;
            RttyPair p = pair;
            p.centre_hz = refined;
            p.baud = standard_baud(A.baud);
            start_pair_decoder(p, at);
        } else if (verdict == KeyingVerdict::rejected) {
            // Only a clear rejection sets the three second pause. With any other verdict short of
            // acceptance the pair is tested again at the next scan.
            pair_cooldown.emplace_back(M, at + 3);
        }
    }
    // The ids are collected first because the loop below erases from pair_activity, which would
    // invalidate an iterator still walking it.
    std::vector<std::uint32_t> drop;
    for (const auto& [id, last] : pair_activity) {
        if (at - last > 20) {
            drop.push_back(id);
            continue;
        }
        auto it = slots.find(id);
        if (it != slots.end() && it->second.chars == 0 && at - it->second.started_at >= 5) {
            // A silent decoder's frequency is blocked for 180 s; otherwise the next scan could
            // start the same decoder again.
            pair_quiet.emplace_back(it->second.track.audio_hz, at + 180);
            drop.push_back(id);
        }
    }
    for (auto id : drop) {
        auto t = tracks.find(id);
        SignalTrack track = t != tracks.end() ? t->second : SignalTrack{};
        // The slot and the track are erased last, since decoder_stopped still needs the slot by
        // reference.
        flush_track(id, track, at);
        lifecycle(EventKind::lost, track, at);
        if (auto it = slots.find(id); it != slots.end()) {
            decoder_stopped(it->second, track, at);
            slots.erase(it);
        }
        tracks.erase(id);
        pair_activity.erase(id);
    }
}

// Builds and replays the modem before anything is registered, so a failure in make leaves no
// half-made track or slot behind.
void Analyzer::Impl::start_pair_decoder(const RttyPair& pair, double at) {
    // Ids repeat after 4096 pairs. The counter has already advanced when an id is found in use, so
    // a later attempt tries the next one.
    const std::uint32_t id = tone_pair_track_base | (pair_count % 4096);
    ++pair_count;
    if (slots.count(id)) return;
    SignalTrack t;
    t.id = id;
    t.mode = SignalMode::RTTY;
    char shift[24];
    std::snprintf(shift, sizeof shift, "%g", pair.shift_hz);
    // The variant carries the keying rate the alternation measure found.
    t.variant = rtty_baud_text(pair.baud) + "/" + shift;
    t.audio_hz = pair.centre_hz;
    t.bandwidth_hz = pair.shift_hz + 100;
    t.snr_db = 10 * std::log10(std::max(double(pair.strength), 1.0));
    t.snr2_db = -999;
    t.first_seen = t.last_seen = at - 2;
    t.confidence = 1.0f;
    std::unique_ptr<Modem> modem;
    try {
        modem = make(SignalMode::RTTY, t);
    } catch (const std::exception& e) {
        analysis_note("Analysis channel " + cfg.id + ": RTTY modem: " + e.what());
        return;
    }
    if (!modem) return;
    std::uint64_t replayed = 0;
    // From the scan's window on, or from where the detector first saw the signal.
    const bool complete = replay_history(*modem, std::min(at - 3, replay_start(t)), replayed, history_from(history_limit));
    if (!complete) tracker.late_tracks.insert(id);
    tracks[id] = t;
    Slot slot;
    slot.modem = std::move(modem);
    slot.track = t;
    slot.tuned_hz = pair.centre_hz;
    auto& stored = slots[id] = std::move(slot);
    pair_activity[id] = at;
    lifecycle(EventKind::detected, t, at);
    const double half = pair.shift_hz / 2, D = cfg.dial_hz, M = pair.centre_hz;
    // On the lower sideband a higher audio tone is a lower radio frequency: tones at 900 and 1100
    // Hz lie at dial - 900 and dial - 1100, so the two are swapped to print the lower first.
    double a = cfg.usb ? D + (M - half) : D - (M - half), b = cfg.usb ? D + (M + half) : D - (M + half);
    if (a > b) std::swap(a, b);
    char note[128];
    std::snprintf(note, sizeof note, "tone pair %.2f/%.2f kHz, replaying %.1f s", a / 1000, b / 1000,
                  double(replayed) / 12000);
    start_decoder(id, stored, at, note);
}

}  // namespace sig
