// Demodulation of one candidate, the decode attempts on its soft bits, and the
// per-submode decode loop.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "js8/ldpc.hpp"
#include "js8/pipeline.hpp"
#include "js8/soft_metrics.hpp"

namespace GFSK8 {

namespace {

// Carries one candidate through its decode attempts. hard_errors and snr refer to the caller's
// output variables, so each attempt's result shows there at once. The struct is filled by position
// in demodulate_candidate, so a field added or moved here must be added or moved there too. hard
// is overwritten by each attempt, while message changes only when every parity check holds.
template <class M> struct DecodeContext {
    int& hard_errors;
    float& snr;
    Message message{};
    Codeword hard{};
    float sync_score;
    bool emit;
    const EventSink& sink;
    float frequency;
    float dt;
    bool subtract;
    Pipeline<M>& pipe;
    const std::array<std::array<float, 79>, 8>& amplitude;
    float noise_power;
    const CombineResult& combined;
    bool refined = false;  // this run follows the LDPC feedback
};

// Removes a decoded frame from the period's samples: its complex amplitude against a
// reference of the frame's tones, smoothed, times the reference.
template <class M> void subtract_frame(Pipeline<M>& p, const Tones& tones, float frequency, float dt) {
    constexpr int N = M::Np;
    constexpr int L = M::frame_samples;
    constexpr int K = M::Ns;
    // The phase runs on across symbol boundaries, so the reference has no jumps where the tone
    // changes. One step is the carrier's cycles per sample plus tone/K, which puts neighbouring
    // tones 12000/K Hz apart. Wrapping with fmod keeps the float phase small and its precision
    // steady over the frame.
    float phase = 0.0f;
    for (int k = 0; k < L; ++k) {
        p.reference[k] = cf(std::cos(phase), std::sin(phase));
        const float step = kTwoPi * (frequency / 12000.0f + static_cast<float>(tones[k / K]) / static_cast<float>(K));
        phase = std::fmod(phase + step, kTwoPi);
    }
    // dt counts from p.samples[0] here. With dt = -0.5 s, a is -6000: the first 6000 reference
    // samples are skipped and the overlap begins at sample 0. A frame that runs past the end is
    // cut by N - start, and one with no overlap leaves the samples alone.
    const int a = static_cast<int>(dt * 12000.0f);
    const int skip = a < 0 ? -a : 0;
    const int start = a < 0 ? 0 : a;
    const int n = std::min(L - skip, N - start);
    if (n <= 0) return;
    // Multiplying by the conjugate reference brings the frame to 0 Hz, where its amplitude varies
    // slowly and the filter can part it from the rest. The tail beyond n is cleared because the
    // buffer still holds the previous subtraction.
    for (int j = 0; j < n; ++j) p.sub_buf[j] = p.samples[start + j] * std::conj(p.reference[skip + j]);
    std::fill(p.sub_buf.begin() + n, p.sub_buf.end(), cf{});
    p.plan_sub_f.run();
    for (int i = 0; i < N; ++i) p.sub_buf[i] *= p.filter[i];
    p.plan_sub_i.run();
    for (int j = 0; j < n; ++j) {
        const cf z = p.sub_buf[j] * p.reference[skip + j];
        // A real tone A cos(x) times the conjugate reference leaves A/2 at 0 Hz and a part at
        // twice the frequency. Twice the real part of the smoothed amplitude times the reference
        // therefore gives back the full A cos(x).
        p.samples[start + j] -= 2.0f * z.real();
    }
}

// One LDPC run and the tests that guard its result, cheapest first; a frame is built only after
// the CRC holds. Until then snr stays at -99. hard_errors becomes -1 when the error count is
// implausible, but keeps the LDPC result when the all-zero or CRC test fails.
template <class M>
std::optional<FrameResult> try_decode_frame(DecodeContext<M>& ctx, const SoftBits& llr, int pass) {
    const int h = ldpc174_bp_decode(llr.data(), ctx.message.data(), ctx.hard.data());
    ctx.hard_errors = h;
    ctx.snr = -99.0f;
    CandidateTrace::Run* run = nullptr;
    if (ctx.pipe.trace) run = &ctx.pipe.trace->runs.emplace_back(CandidateTrace::Run{pass, ctx.refined, h, false, false});
    // The all-zero word satisfies every parity check, so the LDPC decoder alone cannot turn it
    // away.
    if (std::all_of(ctx.hard.begin(), ctx.hard.end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
    if (!plausible_hard_errors(h, ctx.sync_score, pass)) {
        ctx.hard_errors = -1;
        return std::nullopt;
    }
    if (run) run->rules = true;
    if (!crc12_check(ctx.message.data())) return std::nullopt;
    if (run) run->crc = true;
    if (ctx.emit) {
        Event::SyncState e{1, M::code, ctx.frequency, ctx.dt, {}};
        e.sync.score = ctx.sync_score;
        ctx.sink(e);
    }
    FrameResult r;
    r.text = frame_to_characters(ctx.message.data());
    // The type is sent with its high bit first, so bits 1, 0, 1 at 72 to 74 give 5. pack_frame
    // writes them in the same order.
    r.type = 4 * ctx.message[72] + 2 * ctx.message[73] + ctx.message[74];
    Tones tones;
    // Coding the accepted message again gives the exact tones sent, including those of symbols
    // that were received wrongly. Both the subtraction and the signal power below rely on them.
    encode_frame_tones(r.type, costas_of<M>(), r.text, tones);
    if (ctx.subtract) subtract_frame(ctx.pipe, tones, ctx.frequency, ctx.dt);
    float s = 0.0f;
    for (int k = 0; k < 79; ++k) {
        const double a = ctx.amplitude[tones[k]][k];
        s += static_cast<float>(a * a);
    }
    ctx.snr = frame_snr(s, ctx.noise_power, snr_offset_db<M>());
    // The frame is decoded, so the soft bits held under its key have done their work.
    ctx.pipe.combiner.forget(ctx.combined.key);
    return r;
}

// Follows carrier drift within a frame. offset is the correction in hertz and rate the sample rate
// that turns it into a phase step; rate is 0 when tracking is off, so it may be read only when
// enabled. One update moves offset by at most 0.15 * 0.3 = 0.045 Hz, and errors beyond reject are
// ignored.
struct FrequencyTracker {
    bool enabled;
    double offset = 0.0;
    double rate;
    double gain = 0.15;
    double step_limit = 0.3;
    double reject = 5.0;
};

// Follows timing drift within a frame, with offset in samples of the cut-down band. One update
// moves it by at most 0.15 * 0.35 = 0.0525, and read_symbols rounds it to whole samples, so at
// least ten updates (0.525) pass before a window moves.
struct TimingTracker {
    bool enabled;
    double offset = 0.0;
    double gain = 0.15;
    double step_limit = 0.35;
    double limit;

    // Weights below 1 shrink the error before it is clamped. A step that would take offset past
    // limit is dropped whole, not cut to the limit, so offset keeps its last value.
    void update(double error, double weight) {
        if (!enabled || !std::isfinite(error) || !std::isfinite(weight) || weight <= 0.0) return;
        if (weight <= 1.0) error *= weight;
        const double step = std::clamp(error, -step_limit, step_limit);
        const double next = offset + gain * step;
        if (std::fabs(next) > limit) return;
        offset = next;
    }
};

// Turns sample i by (i + 1) * phi, which shifts the frequency. The first sample is already turned
// by phi; that constant phase does not matter to callers, which use only magnitudes afterwards.
// The phasor is built up by multiplication to avoid a sine and cosine per sample.
void rotate(cf* x, int n, float phi) {
    const cf v(std::cos(phi), std::sin(phi));
    cf acc(1.0f, 0.0f);
    for (int i = 0; i < n; ++i) {
        acc = cf(acc.real() * v.real() - acc.imag() * v.imag(), acc.real() * v.imag() + acc.imag() * v.real());
        x[i] = cf(x[i].real() * acc.real() - x[i].imag() * acc.imag(), x[i].real() * acc.imag() + x[i].imag() * acc.real());
    }
}

// Bound on the timing offset in cut-down samples. The 21 Costas symbols can move it by at most 21
// * 0.0525 = 1.1025, so with the present gain and step limit only the 0.96 bound can take effect.
template <class M> constexpr double timing_limit() { return M::code == 1 ? 1.6 : M::code == 2 || M::code == 8 ? 0.96 : 2.0; }

}  // namespace

// Limits on the hard errors, tighter where a false decode is likelier. With h = 37, a sync score
// of 3 passes on pass 1, a score of 1.5 fails the limit of 35, and pass 4 fails its limit of 30. A
// negative h means the LDPC decoder found no codeword.
bool plausible_hard_errors(int h, float sync_score, int pass) {
    const bool weak_sync = sync_score < 2.0f;  // NaN is not below 2
    return !(h < 0 || h > 59 || (weak_sync && h > 35) || (pass > 2 && h > 39) || (pass == 4 && h > 30));
}

// The ratio less 1 is signal over noise, as tone_power contains the noise too: 11 against 1 gives
// x = 10, or 10 dB plus the offset. A ratio at or below 1 has no usable logarithm and returns the
// floor of -60.
float frame_snr(float tone_power, float noise_power, float offset_db) {
    const float x = tone_power / noise_power - 1.0f;
    if (x < 1.259e-10f) return -60.0f;
    return std::max(10.0f * std::log10(x) + offset_db, -60.0f);
}

// Reshapes the soft bits by the decoder's last hard decisions for another run. The output's sign
// follows hard, not the input, so a disagreeing bit is flipped at half strength: -5 with hard 1
// becomes 2.5. Agreeing bits grow when strong, up to 6 (4 becomes 4.8, 10 becomes 6), and halve
// when weak. With threshold 0.5, an agreeing 0.8 halves to 0.4 and is erased to 0.
SoftBits apply_ldpc_feedback(const SoftBits& llr, const std::uint8_t* hard, float threshold) {
    SoftBits out = llr;
    for (int i = 0; i < 174; ++i) {
        const float x = llr[i];
        const float a = std::fabs(x);
        const bool one = hard[i] != 0;
        if (!std::isfinite(a)) {
            out[i] = 0.0f;
            continue;
        }
        const bool disagree = (x >= 0.0f && !one) || (x < 0.0f && one);
        float mag;
        bool erasable = false;
        if (disagree) {
            mag = a / 2.0f;
            erasable = true;
        } else if (a >= 3.0f) {
            mag = std::min(1.2f * a, 6.0f);
        } else if (a <= 1.0f) {
            mag = a / 2.0f;
            erasable = true;
        } else {
            mag = a;
        }
        if (erasable && threshold > 0.0f && mag < threshold) mag = 0.0f;
        out[i] = one ? mag : -mag;
    }
    return out;
}

namespace {

using Amplitudes = std::array<std::array<float, 79>, 8>;  // [tone][symbol]

// Cuts the candidate's band out of the long spectrum, brings tone 0 to 0 Hz and returns to
// the time domain at the symbol rate's multiple.
template <class M> void cut_down(Pipeline<M>& p, float frequency) {
    constexpr float df = 12000.0f / static_cast<float>(M::Nl);
    constexpr int L = Pipeline<M>::Ltaper;
    // The tones lie 0 to 7 spacings above frequency, so the band keeps 1.5 spacings of margin on
    // either side. Both ends are held within the spectrum's bins 0 to Nl / 2.
    const int i0 = round_half_away(frequency / df);
    const int top = std::min(round_half_away((frequency + 8.5f * M::spacing) / df), M::Nl / 2);
    const int bottom = std::max(round_half_away((frequency - 1.5f * M::spacing) / df), 0);
    const int K = top - bottom;
    std::fill(p.down.begin(), p.down.begin() + M::Nd, cf{});
    for (int i = 0; i <= K && i < M::Nd; ++i) p.down[i] = p.long_buf[bottom + i];
    // The two edges are faded as mirror images: the first and last copied bins, 0 and K, both get
    // taper[L].
    for (int i = 0; i < L; ++i) p.down[i] *= p.taper[L - i];
    for (int i = 0; i <= L; ++i) p.down[K - L + i] *= p.taper[i];
    // A left rotation by i0 - bottom puts the carrier's bin at index 0; the bins below it wrap to
    // the end, where the inverse transform takes them as negative frequencies. With i0 = 1000 and
    // bottom = 985, index 15 moves to 0. The double modulo keeps the shift from going negative.
    std::rotate(p.down.begin(), p.down.begin() + ((i0 - bottom) % M::Nd + M::Nd) % M::Nd, p.down.begin() + M::Nd);
    p.plan_down.run();
    // KISS FFT scales neither direction, so the factor for the long forward and the short inverse
    // transform is applied here.
    static const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(M::Nl) * M::Nd));
    for (int i = 0; i < M::Nd; ++i) p.down[i] *= scale;
}

struct SyncFix {
    int start = 0;      // the frame's first sample in the cut-down band
    float delta = 0.0f; // the frequency error found, in hertz
};

// The best start near dt for the Costas arrays, then the fine frequency in half-hertz steps there.
template <class M> SyncFix find_sync(const Pipeline<M>& p, float dt) {
    SyncFix fix;
    // A candidate's dt is relative to the nominal start, so start_delay is added before converting
    // to samples. The start found here counts from the beginning of the period instead, and
    // decode_submode takes the delay off again when it reports.
    const int j0 = round_half_away((dt + M::start_delay) * static_cast<float>(M::R));
    float best_score = 0.0f;
    for (int j = j0 - M::H; j <= j0 + M::H; ++j) {
        const float s = costas_sync_power(p, j, 0.0f);
        // Strict comparison keeps the earliest of equal scores. When no score is above zero, start
        // stays 0.
        if (s > best_score) {
            best_score = s;
            fix.start = j;
        }
    }
    float best_power = 0.0f;
    // Eleven steps cover -2.5 to 2.5 Hz, tried only at the chosen start.
    for (int j = -5; j <= 5; ++j) {
        const float delta = 0.5f * static_cast<float>(j);
        const float pw = costas_sync_power(p, fix.start, delta);
        if (pw > best_power) best_power = pw, fix.delta = delta;
    }
    return fix;
}

// Moves the frequency tracker by where the Costas tone c peaks between its neighbours.
template <class M> void track_frequency(FrequencyTracker& ft, const Pipeline<M>& p, int c) {
    constexpr int D = M::D;
    // The peak fit reads bin c + 1, which must exist among the D bins.
    if (!ft.enabled || c > D - 2) return;
    const float p0 = std::norm(p.sym[c]);
    const float pm = c > 0 ? std::norm(p.sym[c - 1]) : 0.0f;
    const float pp = std::norm(p.sym[c + 1]);
    const float curv = pm - 2.0f * p0 + pp;
    // Only a clear peak may steer: its power must be at least 1.5 times that of both neighbours
    // together, and the curve must not be flat, as curv is the divisor below.
    if (!(p0 > 0.0f && p0 / (pm + pp + 1e-12f) >= 1.5f && std::fabs(curv) >= 1e-9f)) return;
    // Vertex of the parabola through the three powers, in tone spacings. Powers 1, 7 and 3 give
    // curv = -10 and d = 0.1, so the signal sits a tenth of a spacing high and offset is lowered.
    const float d = 0.5f * (pm - pp) / curv;
    const double err = d < -0.5f ? -M::spacing / 2.0 : d > 0.5f ? M::spacing / 2.0 : double(d) * M::spacing;
    if (std::isfinite(err) && std::fabs(err) <= ft.reject)
        ft.offset -= ft.gain * std::clamp(err, -ft.step_limit, ft.step_limit);
}

// Moves the timing tracker by the Costas tone c's power one sample early and one late.
template <class M>
void track_timing(TimingTracker& tt, const FrequencyTracker& ft, const Pipeline<M>& p, int start, int W, int c,
                  float amplitude) {
    constexpr int D = M::D;
    // Within these bounds the clamp in read_symbols changed nothing, so W equals start and the
    // windows one sample early and late stay inside the band.
    if (!tt.enabled || start < 1 || start > kDownSpan - 1 - D) return;
    float power[3];
    for (int u = 0; u < 3; ++u) {
        const int from = W + (u == 0 ? 0 : u == 1 ? -1 : 1);
        // The window is copied afresh from p.down because p.sym already holds the symbol's
        // transform. The rotation uses the frequency offset that track_frequency has just updated.
        std::array<cf, D> win;
        std::copy(p.down.begin() + from, p.down.begin() + from + D, win.begin());
        if (ft.enabled) rotate(win.data(), D, static_cast<float>(2.0 * M_PI * ft.offset / ft.rate));
        cf corr{};
        for (int n = 0; n < D; ++n) corr += win[n] * p.tone_ref[c][n];
        power[u] = std::norm(corr);
    }
    if (amplitude > 1e-6f) {
        const double weight = std::min(double(amplitude) / 5.0, 1.0);
        // power holds centre, early, late in that order. Centre 4, early 1 and late 3 give 0.25 *
        // 2 / 4 = 0.125, and a positive error moves later windows to the right. A faint symbol
        // counts for less: amplitude 2.5 has weight 0.5.
        const double err = std::clamp(0.25 * (double(power[2]) - power[1]) / (double(power[0]) + 1e-6), -1.0, 1.0);
        tt.update(err, weight);
    }
}

// The 79 symbols' tone amplitudes, with frequency and timing tracking on the Costas symbols.
template <class M> Amplitudes read_symbols(Pipeline<M>& p, int best_start) {
    constexpr int D = M::D;
    const Costas& costas = costas_of<M>();
    FrequencyTracker ft{p.tunables.frequency_tracking, 0.0, p.tunables.frequency_tracking ? double(M::R) : 0.0};
    TimingTracker tt{p.tunables.timing_tracking, 0.0, 0.15, 0.35, p.tunables.timing_tracking ? timing_limit<M>() : 2.0};
    Amplitudes amplitude{};
    auto tracker_phase = [&] { return static_cast<float>(2.0 * M_PI * ft.offset / ft.rate); };
    for (int k = 0; k < 79; ++k) {
        int start = best_start + D * k;
        if (tt.enabled) start += static_cast<int>(std::lround(tt.offset));
        const int W = std::clamp(start, 0, kDownSpan - D);
        std::copy(p.down.begin() + W, p.down.begin() + W + D, p.sym.begin());
        if (ft.enabled) rotate(p.sym.data(), D, tracker_phase());
        p.plan_sym.run();
        for (int t = 0; t < 8; ++t)
            amplitude[t][k] = static_cast<float>(std::hypot(double(p.sym[t].real()), double(p.sym[t].imag()))) / 1000.0f;
        // The Costas arrays sit at symbols 0, 36 and 72, so k % 36 below 7 picks them out. Symbol
        // 38 is position 2 of the second array, costas[9]. Data symbols use the corrections but
        // never change them, since their tones are not known beforehand.
        const int pos = k % 36;
        if (pos >= 7) continue;
        const int c = costas[7 * (k / 36) + pos];
        track_frequency(ft, p, c);
        track_timing(tt, ft, p, start, W, c, amplitude[c][k]);
    }
    return amplitude;
}

// How many of the 21 Costas symbols have their strongest tone where the arrays put it.
int costas_matches(const Amplitudes& amplitude, const Costas& costas) {
    int matches = 0;
    for (int b = 0; b < 3; ++b)
        for (int i = 0; i < 7; ++i) {
            const int k = 36 * b + i;
            int best = 0;
            for (int t = 1; t < 8; ++t)
                if (amplitude[t][k] > amplitude[best][k]) best = t;
            if (best == costas[7 * b + i]) ++matches;
        }
    return matches;
}

// The 58 data symbols' soft bits, the weakest erased below the threshold.
SoftMetrics data_soft_bits(const Amplitudes& amplitude, float threshold) {
    DataAmplitudes data{};
    std::array<int, 58> hard{};
    for (int j = 0; j < 58; ++j) {
        // Data symbols 0 to 28 lie at 7 to 35 and 29 to 57 at 43 to 71, on either side of the
        // middle Costas array.
        const int k = j < 29 ? 7 + j : 43 + (j - 29);
        int best = 0;
        for (int t = 0; t < 8; ++t) {
            data[t][j] = amplitude[t][k];
            if (amplitude[t][k] > amplitude[best][k]) best = t;
        }
        hard[j] = best;
    }
    SoftMetrics sm = soft_metrics(data, hard, threshold);
    if (!sm.erased && threshold > 0.0f)
        for (SoftBits* v : {&sm.first, &sm.second})
            for (float& x : *v)
                if (std::fabs(x) < threshold) x = 0.0f;
    return sm;
}

}  // namespace

template <class M>
std::optional<FrameResult> demodulate_candidate(Pipeline<M>& p, bool emit_sync_events, bool subtract, float& frequency,
                                                float& dt, int& hard_errors, float& snr, const EventSink& sink) {
    // Read before the fine correction changes frequency, so the noise level is that of the bin
    // where the candidate was found. The average is in decibels and becomes linear power here.
    const int q = round_half_away(frequency / M::bin_hz);
    const float noise_power = std::pow(10.0f, 0.1f * (p.avg[q] - static_cast<float>(M::noise_ref_db)));

    cut_down(p, frequency);
    const SyncFix fix = find_sync(p, dt);
    // Takes the found error out of the whole band, so the score and the symbols below are read
    // with the tones centred.
    rotate(p.down.data(), kDownSpan, static_cast<float>(-2.0 * M_PI / M::R) * fix.delta);
    dt = static_cast<float>(fix.start) * static_cast<float>(1.0 / M::R);
    frequency += fix.delta;
    const float sync_score = costas_sync_power(p, fix.start, 0.0f);

    const Amplitudes amplitude = read_symbols(p, fix.start);
    const int matches = costas_matches(amplitude, costas_of<M>());
    if (p.trace) {
        p.trace->frequency = frequency;
        p.trace->dt = dt;
        p.trace->costas_matches = matches;
    }
    // Noise alone would match about 21 / 8, or 2.6, of the Costas symbols, so fewer than seven end
    // the candidate before the costly decoding.
    if (matches < 7) return std::nullopt;
    if (emit_sync_events) {
        Event::SyncState e{0, M::code, frequency, dt, {}};
        e.sync.count = matches;
        sink(e);
    }

    const float threshold = p.tunables.erasure_threshold;
    const SoftMetrics sm = data_soft_bits(amplitude, threshold);

    // Soft bits kept from earlier periods of the same frame are combined with these.
    p.combiner.expire(M::cache_lifetime);
    // Frequency in whole hertz and time in tenths of a second let small differences between
    // periods fall on the same key: 0.52 s and 0.48 s both give 5.
    const CombineKey key{M::code, round_half_away(frequency), round_half_away(10.0f * dt),
                         soft_signature(sm.first, sm.second)};
    CombineResult combined = p.combiner.combine(key, sm.first, sm.second, M::cache_lifetime);
    if (p.trace) {
        p.trace->first = combined.first;
        p.trace->second = combined.second;
        p.trace->key = key;
        p.trace->combined = combined.first != sm.first || combined.second != sm.second;
    }
    // Built only now because it copies the corrected frequency and dt. It refers to combined and
    // amplitude, which therefore have to outlive the attempts.
    DecodeContext<M> ctx{hard_errors, snr, {}, {}, sync_score, emit_sync_events, sink, frequency, dt, subtract,
                         p, amplitude, noise_power, combined};
    return pass_schedule(combined.first, combined.second, p.tunables.ldpc_max_passes, p.tunables.ldpc_feedback,
                         threshold, ctx.hard.data(), [&](const SoftBits& llr, int pass, bool refined) {
                             ctx.refined = refined;
                             return try_decode_frame(ctx, llr, pass);
                         });
}

// Fills the period's samples, then searches, decodes and subtracts for up to three passes, so that
// frames hidden under stronger ones can appear. It returns the number of distinct frames, not of
// Decoded events.
template <class M>
std::uint64_t decode_submode(Pipeline<M>& p, const DecodeBlock& block, int start, int count, const EventSink& sink) {
    const int s = std::max(start, 0);
    const int n = std::max(count, 0);
    if (block.emit_events) sink(Event::SyncStart{s, n});
    std::fill(p.samples.begin(), p.samples.end(), 0.0f);
    // The block is read as a ring: start 719,000 with count 2,000 takes the last 1,000 samples and
    // then the first 1,000. What a short count leaves unfilled stays zero.
    for (int i = 0; i < n && i < M::Np; ++i) p.samples[i] = block.samples[(s + i) % kBlockSamples];

    struct Key {
        int type;
        std::string text;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            return std::hash<std::string>{}(k.text) ^ (static_cast<std::size_t>(k.type) * 0x9E3779B97F4A7C15ull);
        }
    };
    std::unordered_map<Key, int, KeyHash> seen;

    p.combiner.expire(M::cache_lifetime);
    for (int pass = 1; pass <= 3; ++pass) {
        const auto candidates = find_candidates(p, block.low, block.high, block.reference_frequency);
        if (candidates.empty()) break;
        // The real transform works in place, so the samples are laid out as floats in the complex
        // buffer. The last pass's spectrum is overwritten and the samples have changed, hence the
        // refill each pass. Candidates of one pass share this spectrum, so a subtraction reaches
        // the cut-down band only in the next pass.
        auto* longf = reinterpret_cast<float*>(p.long_buf.data());
        std::copy(p.samples.begin(), p.samples.end(), longf);
        std::fill(longf + M::Np, longf + M::Nl, 0.0f);
        p.plan_long.run();
        bool produced = false;
        for (const auto& c : candidates) {
            float f = c.freq, t = c.dt, snr = 0.0f;
            int hard = -1;
            CandidateTrace trace;
            if (p.probe) {
                trace.pass = pass;
                trace.candidate = c;
                p.trace = &trace;
            }
            // The third pass does not subtract, as nothing reads the samples after it. f and t
            // come back corrected.
            auto r = demodulate_candidate(p, block.emit_events, pass < 3, f, t, hard, snr, sink);
            if (p.probe) {
                p.trace = nullptr;
                trace.decoded = r.has_value();
                trace.snr = snr;
                if (r) trace.text = r->text;
                p.probe(trace);
            }
            if (!r) continue;
            const int rounded = round_half_away(snr);
            Key key{r->type, r->text};
            auto it = seen.find(key);
            // A repeat is reported again only with a higher rounded SNR: after -12, a -10 is sent
            // and a later -11 is not. Repeats that are skipped do not count as progress, so a pass
            // with nothing else ends the loop.
            if (it != seen.end() && it->second >= rounded) continue;
            seen[key] = rounded;
            sink(Event::Decoded{block.utc, rounded, t - M::start_delay, f, r->text, r->type,
                                1.0f - static_cast<float>(hard) / 60.0f, M::code});
            produced = true;
        }
        if (!produced) break;
    }
    return seen.size();
}

// The templates are defined in a source file, so each submode used elsewhere needs its
// instantiation here to link.
#define GFSK8_DEMOD(M)                                                                                            \
    template std::optional<FrameResult> demodulate_candidate<M>(Pipeline<M>&, bool, bool, float&, float&, int&, \
                                                                 float&, const EventSink&);                       \
    template std::uint64_t decode_submode<M>(Pipeline<M>&, const DecodeBlock&, int, int, const EventSink&);
GFSK8_DEMOD(Mode0)
GFSK8_DEMOD(Mode1)
GFSK8_DEMOD(Mode2)
GFSK8_DEMOD(Mode4)
GFSK8_DEMOD(Mode8)

}  // namespace GFSK8
