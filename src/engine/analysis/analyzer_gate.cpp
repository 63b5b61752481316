// The Olivia gate: fixed Olivia decoders run only while their band stands over the noise.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "engine/analysis/analyzer_impl.hpp"

namespace sig {
namespace {

// Keeps a running average power spectrum of the channel's audio and compares each gated slot's
// band with the channel's noise floor. gate_olivia runs per block: it first updates the shared
// spectrum, then moves each slot between closed and open. Closing flushes the track and drops the
// modem; opening goes through open_gate, which builds a new one and feeds it recent audio history.
// The slot's reference and replay fields carry what one closing learned into the next opening.
constexpr double gate_bin = 12000.0 / 1024;
constexpr double frame_seconds = 512.0 / 12000;

const std::vector<float>& gate_window() {
    static const std::vector<float> w = hann_window(1024, false);
    return w;
}

// Bounds are inclusive and must lie inside the spectrum with lo <= hi. Ten bins give k = 3, the
// fourth smallest, so a few strong carriers barely move the result.
double percentile30(const std::vector<float>& spectrum, int lo, int hi) {
    std::vector<float> v(spectrum.begin() + lo, spectrum.begin() + hi + 1);
    const std::size_t k = 3 * v.size() / 10;
    std::nth_element(v.begin(), v.begin() + long(k), v.end());
    return v[k];
}

}  // namespace

void Analyzer::Impl::gate_olivia(const AudioBlock& block, double at) {
    if (block.reset) {
        gate_spectrum.clear();
        gate_pending.clear();
        gate_age = 0;
    }
    gate_pending.insert(gate_pending.end(), block.samples.begin(), block.samples.end());
    if (!gate_fft) gate_fft = std::make_unique<RealFft>(1024);
    const auto& w = gate_window();
    std::size_t s = 0;
    for (; s + 1024 <= gate_pending.size(); s += 512) {
        float* in = gate_fft->input();
        for (int i = 0; i < 1024; ++i) in[i] = gate_pending[s + i] * w[i];
        gate_fft->run();
        if (gate_spectrum.empty()) gate_spectrum.assign(513, 0.0f);
        gate_age += frame_seconds;
        // The nth frame weighs 1/n, a plain mean, until the floor of about 0.021 takes over after
        // 46 frames (2 s); from then on old frames fade out.
        const double a = std::max(frame_seconds / gate_age, 256.0 / 12000);
        for (int k = 0; k <= 512; ++k)
            gate_spectrum[k] += float((std::norm(gate_fft->output()[k]) - gate_spectrum[k]) * a);
    }
    // Fewer than 1024 samples stay behind, so frames overlap by half across block borders too.
    gate_pending.erase(gate_pending.begin(), gate_pending.begin() + long(s));
    const int c = std::min(int((cfg.bandwidth_hz - 200) / gate_bin), 512);
    if (gate_spectrum.empty() || gate_age < 2 || c < 26) return;
    // The floor keeps digital silence from dividing by zero.
    const double W = std::max(percentile30(gate_spectrum, 17, c), 1e-30);
    for (auto& [id, slot] : slots) {
        if (!slot.gated) continue;
        const double G = slot.track.bandwidth_hz, H = slot.track.audio_hz;
        const int lo = std::max(int((H - G / 2) / gate_bin), 1);
        const int hi = std::min(int((H + G / 2) / gate_bin), 512);
        if (lo >= hi) continue;
        // Excess over the noise: 0 means level with it, 1 means twice its power.
        const double R = percentile30(gate_spectrum, lo, hi) / W - 1;
        // Wider bands open at a smaller excess: 500 Hz gives 0.126, 1000 Hz gives 0.089. Half of
        // it is the closing level.
        const double O = 4 / std::sqrt(2 * G);
        if (slot.gate_open) {
            const double P = std::max(slot.peak_ratio, R);
            // The second case catches a fading band still above the closing level, but only
            // without a signal and while the ratio keeps falling.
            const bool low = R < O / 2 || (R < P / 4 && !slot.has_signal && R < slot.last_ratio);
            slot.peak_ratio = P;
            slot.last_ratio = R;
            if (!low) {
                slot.below_since = 0;
            } else if (slot.below_since == 0) {
                slot.below_since = at;
            } else {
                const double n = std::strtod(slot.track.variant.c_str(), nullptr);
                // A variant starting with 32 at 1000 Hz holds for 2.048 s; one without a leading
                // number gets the 2 s minimum.
                const double hold = std::max(64 * std::max(n, 0.0) / G, 2.0);
                if (at - slot.below_since >= hold) {
                    flush_track(id, slot.track, at);
                    decoder_stopped(slot, slot.track, at);
                    slot.modem.reset();
                    slot.gate_open = false;
                    slot.reference_ratio = R;
                    slot.reference_time = at;
                    slot.replay_from = slot.below_since - 1;
                    slot.below_since = 0;
                }
            }
            continue;
        }
        if (R < O / 2) {
            // A negative reference marks a band that really fell quiet, so the next rise to O
            // opens at once. Otherwise the ratio must double from its lowest value since closing,
            // or set no new low for 2 s.
            slot.reference_ratio = -1;
        } else if (slot.reference_ratio < 0) {
            if (R >= O) open_gate(slot, at, R);
        } else if (R < slot.reference_ratio) {
            slot.reference_ratio = R;
            slot.reference_time = at;
        } else if (R >= O && (R >= 2 * slot.reference_ratio || at - slot.reference_time >= 2)) {
            open_gate(slot, at, R);
        }
    }
}

void Analyzer::Impl::open_gate(Slot& slot, double at, double ratio) {
    std::unique_ptr<Modem> modem;
    try {
        modem = make(SignalMode::OLIVIA, slot.track);
    } catch (const std::exception& e) {
        // The gate stays closed, so a later block that meets the condition tries again.
        analysis_note("Analysis channel " + cfg.id + ": OLIVIA modem: " + e.what());
        slot.modem.reset();
        return;
    }
    if (!modem) return;
    slot.modem = std::move(modem);
    slot.gate_open = true;
    slot.below_since = 0;
    slot.has_signal = false;
    slot.peak_ratio = slot.last_ratio = ratio;
    std::uint64_t replayed = 0;
    if (audio_history.size() >= 2)
        for (std::size_t i = history_from(history_limit); i + 1 < audio_history.size(); ++i) {
            const auto& b = audio_history[i];
            // Skips blocks that ended before the last closing's quiet spell, less one second.
            if (b.time + double(b.samples.size()) / 12000 <= slot.replay_from) continue;
            slot.modem->process(b);
            replayed += b.samples.size();
        }
    char note[160];
    std::snprintf(note, sizeof note, "Olivia gate opened (%.1f dB over the noise), replaying %.1f s",
                  10 * std::log10(ratio + 1), double(replayed) / 12000);
    decoder_started(slot, at, note);
}

}  // namespace sig
