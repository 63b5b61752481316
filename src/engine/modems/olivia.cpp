/*
 * Turns 12 kHz audio into Olivia text and holds the matching block encoder. Samples are mixed
 * down, filtered and decimated into a baseband ring; each hop of new baseband gives a spectral
 * frame, reduced to one soft value per bit at each frequency offset searched. A block is 64
 * symbols of these values, unscrambled and Walsh-transformed into one character per bit of the
 * symbol. After each frame a state machine searches, collects the best alignment, confirms it with
 * the following block and then tracks the lock. Counters and lock state restart together, while
 * decoded text outlives a restart.
 */
#include "engine/modems/olivia.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <stdexcept>

#include "engine/modems/modem_dsp.hpp"

namespace sig {
namespace {

using cf = std::complex<float>;
using modem_dsp::pi;

constexpr std::uint64_t kScrambler = 0xE257E6D0291574ECull;
// Thresholds for a block's mean peak-to-spread ratio. Gaining a lock takes 4.6 but keeping it only
// 3.6, so a small dip doesn't force a new search.
constexpr double kAcquire = 4.6, kKeep = 3.6;

// Strict decimal integer that must end exactly at `end`.
bool read_int(const std::string& s, std::size_t from, std::size_t to, long& out) {
    std::string part = s.substr(from, to - from);
    if (part.empty()) return false;
    const char* p = part.c_str();
    char* end = nullptr;
    // strtol sets errno on overflow but doesn't clear it on success, so a stale value would reject
    // a good number.
    errno = 0;
    long v = std::strtol(p, &end, 10);
    if (end == p || *end != '\0' || errno != 0) return false;
    out = v;
    return true;
}

// One block read at one alignment: position is the frame of its last symbol, offset the search
// bin. Six slots suffice because the largest accepted tone count, 64, carries 6 bits.
struct BlockResult {
    float score = 0;
    std::int64_t position = 0;
    int offset = 0;
    int characters[6] = {};
    float confidences[6] = {};
};

// The row a set of 64 soft chips (transformed in place) stands for, with the peak's ratio
// to the other rows' spread (at most 100) and the confidence that follows from it.
OliviaModem::WalshDecision walsh_decision(float* work, double& ratio) {
    OliviaModem::fht64(work);
    int d = 0;
    float largest = 0;
    double squares = 0;
    for (int i = 0; i < 64; ++i) {
        squares += double(work[i]) * work[i];
        if (std::abs(work[i]) > largest) largest = std::abs(work[i]), d = i;
    }
    OliviaModem::WalshDecision out;
    // The peak's sign carries the seventh bit: a negative peak in row 1 is 1 + 64 = 65, 'A'.
    out.character = d + (work[d] < 0 ? 64 : 0);
    // The peak is judged against the other rows whatever the level: faint audio (the first
    // samples of a stream, a quiet channel's crumbs of float rounding) counted as perfect
    // characters under a fixed noise floor. All zeros stay character 0 with confidence 1;
    // a block of silence never hops among the tones, so the receiver keeps none of it.
    const double noise = std::max(0.0, (squares - double(largest) * largest) / 63);
    ratio = 100;
    out.confidence = 1;
    if (largest > 0) {
        // Comparing by multiplication also covers a noise of 0, where one row holds all the
        // energy: the test fails and no division by zero takes place.
        ratio = largest <= 100 * std::sqrt(noise) ? largest / std::sqrt(noise) : 100;
        // Ratios up to 3 give 0 and from 9 up give 1; 6 gives (6 - 3) / 6 = 0.5.
        out.confidence = float(std::clamp((ratio - 3) / 6, 0.0, 1.0));
    }
    return out;
}

}  // namespace

struct OliviaModem::Impl {
    int tones = 32, bandwidth = 1000, bits = 5;
    double spacing = 31.25, symbol_seconds = 0.032, search_hz = 100;
    int rate_multiplier = 1, decimated_rate = 2000, decimation = 6, symbol_samples = 64, hop = 8,
        frames_per_symbol = 8, fft_size = 256, search_bins = 13, half_span = 76;
    double bin_hz = 7.8125, center_hz = 1500;
    modem_dsp::Mixer mixer;
    std::vector<float> fir;
    std::vector<cf> input_ring;
    int input_pos = 0, decimation_phase = 0;
    std::vector<cf> baseband;
    // baseband_count is a running total, not an index. Masking it gives the slot, which needs a
    // ring length that is a power of two.
    std::uint64_t baseband_mask = 0, baseband_count = 0;
    std::vector<float> window;
    std::vector<int> bit_reverse;
    std::vector<cf> twiddles, fft_buffer;
    // soft is a ring of frames, each with 2 * search_bins + 1 offsets of bits values; magnitudes
    // covers bins -half_span to half_span.
    std::vector<float> magnitudes, soft;
    int soft_frames = 0;
    std::uint64_t frame_count = 0;
    // Between frames at most one of these is set: collecting leads to pending, and pending to a
    // lock or back to the search.
    bool is_locked = false, collecting = false, pending = false;
    std::int64_t locked_position = 0, collect_start = 0;
    int locked_offset = 0, misses = 0;
    BlockResult best, pending_block;
    std::string text;
    bool last_was_cr = false;
    float quality = 0;
    float fht_work[64] = {};

    Impl(const SignalTrack& track, const std::string& variant_text, double range) {
        std::string v = resolve_variant(track, variant_text);
        // The result needs no check, since resolve_variant returns only text that parses or
        // throws.
        parse_variant(v, &tones, &bandwidth);
        search_hz = std::max(0.0, range);
        bits = std::countr_zero(unsigned(tones));
        spacing = double(bandwidth) / tones;
        symbol_seconds = double(tones) / bandwidth;
        // A quarter of the tone spacing. It equals decimated_rate / fft_size for any multiplier,
        // so neighbouring tones lie exactly 4 bins apart.
        bin_hz = spacing / 4;
        // A range of 0 still searches one bin to each side. For 32/1000 and 100 Hz, 100 / 7.8125 =
        // 12.8 becomes 13.
        search_bins = std::max(1, int(std::ceil(search_hz / bin_hz)));
        // The lowest tone lies 2 * tones - 1 bins below the centre and the search shifts it by up
        // to search_bins more: 13 + 63 = 76 for 32 tones.
        half_span = search_bins + 2 * tones - 1;
        int a = 1;
        // The rate doubles while it falls short of this. 4/125 with a 100 Hz range has half_span
        // 20 and needs 2.5 * 21 * 7.8125 = 410 Hz, so 250 Hz becomes 500 Hz.
        double need = 2.5 * (half_span + 1) * bin_hz;
        if (need > 2.0 * bandwidth)
            for (;;) {
                // The next rate would be 4 * bandwidth * a; stopping when it doesn't divide 12000
                // keeps the decimation whole. A bandwidth of 2000 stays at 1 because 8000 doesn't
                // fit.
                if (12000 % (4 * bandwidth * a) != 0) break;
                a *= 2;
                if (!(need > 2.0 * bandwidth * a)) break;
            }
        rate_multiplier = a;
        decimated_rate = 2 * bandwidth * a;
        if (12000 % decimated_rate != 0)
            throw std::invalid_argument("Olivia variant " + v + " has no integer decimation from 12 kHz");
        decimation = 12000 / decimated_rate;
        symbol_samples = 2 * tones * a;
        // symbol_samples is a power of two of at least 8, so both branches give 8 frames per
        // symbol.
        hop = symbol_samples <= 15 ? 1 : symbol_samples / 8;
        frames_per_symbol = symbol_samples / hop;
        fft_size = 8 * tones * a;
        if (half_span >= fft_size / 2) throw std::invalid_argument("Olivia search range too wide for variant " + v);

        // Kaiser-windowed sinc at 12 kHz, cut-off at half the decimated rate.
        double width = std::max(0.1 * decimated_rate, decimated_rate - 2.0 * (search_bins + 2 * tones) * bin_hz);
        double radians = width * 2 * pi / 12000;
        int U = int(std::ceil(52 / (2.285 * radians)));
        // The length is made odd so that one tap falls on the centre. For 32/1000 and 100 Hz the
        // width is 796.875 Hz, U is 55 and N is 57.
        int N = std::max(7, U % 2 == 0 ? U + 1 : U + 2);
        double fc = decimated_rate / 2.0, beta = 5.65326, i0b = modem_dsp::bessel_i0(beta, 1e-14, 200);
        fir.resize(N);
        double sum = 0;
        for (int k = 0; k < N; ++k) {
            double x = k - (N - 1) / 2.0;
            double ideal = x == 0 ? 2 * fc / 12000 : std::sin(2 * pi * fc * x / 12000) / (pi * x);
            double arg = 1 - std::pow(2 * x / (N - 1), 2);
            double w = arg > 0 ? modem_dsp::bessel_i0(beta * std::sqrt(arg), 1e-14, 200) / i0b : 1 / i0b;
            fir[k] = float(w * ideal);
            sum += fir[k];
        }
        for (auto& t : fir) t = float(t / sum);
        // Each sample is stored twice, N apart, so the latest N are contiguous wherever the write
        // position stands.
        input_ring.assign(2 * N, {});
        std::size_t size = 1;
        while (size < std::size_t(hop + 2 * symbol_samples + 1)) size *= 2;
        baseband.assign(size, {});
        baseband_mask = size - 1;
        const int L2 = 2 * symbol_samples;
        window.resize(L2);
        // A raised cosine over two symbols whose values sum to 1, so a steady tone on a bin shows
        // its own amplitude.
        for (int k = 0; k < L2; ++k) window[k] = float((1 - std::cos(2 * pi * k / L2)) / L2);
        int log2f = std::countr_zero(unsigned(fft_size));
        bit_reverse.resize(fft_size);
        for (int j = 0; j < fft_size; ++j) {
            int r = 0;
            for (int b = 0; b < log2f; ++b)
                if (j & (1 << b)) r |= 1 << (log2f - 1 - b);
            bit_reverse[j] = r;
        }
        twiddles.resize(fft_size / 2);
        for (int k = 0; k < fft_size / 2; ++k) twiddles[k] = std::polar(1.0f, float(-2 * pi * k / fft_size));
        fft_buffer.resize(fft_size);
        magnitudes.resize(2 * half_span + 1);
        // A block spans 63 symbols of frames plus one, and tracking looks a frame further each
        // way. The surplus keeps those rows from being overwritten before they are read.
        soft_frames = 66 * frames_per_symbol + 4;
        soft.assign(std::size_t(soft_frames) * (2 * search_bins + 1) * bits, 0.f);
        center_hz = track.audio_hz > 0 ? track.audio_hz : 1500;
        mixer.tune(center_hz);
    }

    std::string variant_text() const { return std::to_string(tones) + "/" + std::to_string(bandwidth); }

    // Restarts at frame 0, keeping the tuning and undelivered text. The baseband and soft rings
    // needn't be wiped: frames wait for two symbols of new samples and blocks for 63 symbols of
    // new frames, so old contents are replaced before use.
    void clear() {
        mixer.osc = 1;
        mixer.count = 0;
        std::fill(input_ring.begin(), input_ring.end(), cf{});
        input_pos = decimation_phase = 0;
        baseband_count = frame_count = 0;
        pending = collecting = is_locked = false;
        misses = 0;
        quality = 0;
        last_was_cr = false;
    }

    // w must not be negative: its remainder would turn into a huge unsigned index. m runs from
    // -search_bins to search_bins.
    float& soft_at(std::int64_t w, int m, int b) {
        std::size_t i = (std::size_t(w % soft_frames) * (2 * search_bins + 1) + std::size_t(m + search_bins)) * bits + b;
        return soft[i];
    }

    // Where the soft values of the 64 symbols of the block ending at frame p start.
    void block_rows(std::int64_t p, std::size_t* rows) const {
        for (int s = 0; s < 64; ++s)
            rows[s] = std::size_t((p - 63 * frames_per_symbol + s * frames_per_symbol) % soft_frames) *
                      std::size_t(2 * search_bins + 1);
    }

    BlockResult score(std::int64_t p, int m) {
        std::size_t rows[64];
        block_rows(p, rows);
        return score(p, m, rows);
    }

    // Decodes one character per k and averages their ratios. The rows are passed in so that the
    // search works them out once for all offsets.
    BlockResult score(std::int64_t p, int m, const std::size_t* rows) {
        BlockResult r;
        r.position = p;
        r.offset = m;
        double total = 0;
        for (int k = 0; k < bits; ++k) {
            std::uint64_t mask = scrambler_bits(k);
            const std::size_t column = std::size_t(m + search_bins);
            int b = k;  // bit (k + s) mod V of symbol s
            for (int s = 0; s < 64; ++s, b = b + 1 == bits ? 0 : b + 1) {
                float v = soft[(rows[s] + column) * bits + std::size_t(b)];
                // A bit of 1 is a negative soft value, so undoing the scrambler's XOR means
                // flipping the sign.
                fht_work[s] = (mask >> s) & 1 ? -v : v;
            }
            double ratio;
            auto decision = walsh_decision(fht_work, ratio);
            r.characters[k] = decision.character;
            r.confidences[k] = decision.confidence;
            total += ratio;
        }
        r.score = float(total / bits);
        // Lower scores fail both thresholds anyway, so the second pass over the block is saved for
        // the rest. A rejected block gets 0 and can neither start nor hold a lock.
        if (r.score >= kKeep && !hops_among_tones(m, rows)) r.score = 0;
        return r;
    }

    // Olivia's scrambled code moves the signal among its tones from symbol to symbol. A block
    // whose strongest tone seldom changes, or keeps to one tone, is a carrier (or silence),
    // however well its soft values happen to fit the code.
    bool hops_among_tones(int m, const std::size_t* rows) const {
        const std::size_t column = std::size_t(m + search_bins);
        int on_tone[64] = {}, changes = 0, previous = -1;
        for (int s = 0; s < 64; ++s) {
            const float* v = &soft[(rows[s] + column) * bits];
            int symbol = 0;
            // The signs rebuild the symbol value. Silence leaves each soft value at 0, hence
            // symbol 0 throughout and no changes.
            for (int b = 0; b < bits; ++b) symbol |= int(v[b] < 0) << b;
            ++on_tone[symbol];
            if (s > 0 && symbol != previous) ++changes;
            previous = symbol;
        }
        const int most = *std::max_element(on_tone, on_tone + tones);
        // There are 63 chances to change among 64 symbols, so about half must be taken, and no
        // tone may fill more than half the block.
        return changes >= 32 && most <= 32;
    }

    // Follows clock and frequency drift by also scoring the block one frame or one bin away. A
    // neighbour must win by over 3%: against 4.00 it needs more than 4.12, which keeps noise from
    // shifting the alignment. Frame p + 1 must already exist.
    BlockResult track_block(std::int64_t p, int m) {
        BlockResult r0 = score(p, m), best_r = r0;
        auto consider = [&](std::int64_t pp, int mm) {
            BlockResult r = score(pp, mm);
            if (r.score > best_r.score) best_r = r;
        };
        if (m >= -search_bins && m <= search_bins) consider(p - 1, m), consider(p + 1, m);
        if (m - 1 >= -search_bins && m - 1 <= search_bins) consider(p, m - 1);
        if (m + 1 >= -search_bins && m + 1 <= search_bins) consider(p, m + 1);
        return best_r.score > 1.03f * r0.score ? best_r : r0;
    }

    void emit(const BlockResult& r) {
        double mean = 0;
        for (int k = 0; k < bits; ++k) {
            int c = r.characters[k] & 127;
            mean += r.confidences[k];
            // Low codes give no text but have counted in the mean. Leaving before the CR flag is
            // touched lets a CR and LF pair survive one in between.
            if (c <= 7) continue;
            if (c == 13) {
                text += '\n';
                last_was_cr = true;
            } else if (c == 10) {
                if (!last_was_cr) text += '\n';
                last_was_cr = false;
            } else {
                last_was_cr = false;
                if (c >= 32 && c <= 126) text += char(c);
            }
        }
        float a = float(mean / bits);
        // A quality of 0 means no earlier block, so the first mean is taken whole. Later, 0.5
        // followed by 1.0 gives 0.35 + 0.3 = 0.65.
        quality = quality == 0 ? a : 0.7f * quality + 0.3f * a;
    }

    // Called once per frame, in order, after that frame's soft values are stored. A locked or
    // pending receiver idles until its next block is due; otherwise each frame is tried as the end
    // of a block at every offset.
    void state_step(std::int64_t w) {
        const int fps = frames_per_symbol;
        // Any earlier and the block's first symbol would lie before frame 0, giving block_rows a
        // negative frame.
        if (w < 63 * fps) return;
        if (is_locked) {
            std::int64_t p = locked_position + 64 * fps;
            // Strictly past p, because track_block also reads frame p + 1.
            if (p >= w) return;
            BlockResult r = track_block(p, locked_offset);
            // The position advances even on a miss, so decoding can resume in step after a short
            // fade.
            locked_position = r.position;
            locked_offset = r.offset;
            if (r.score >= kKeep) {
                misses = 0;
                emit(r);
            } else if (++misses > 2) {
                // Two misses in a row are ridden out; the third ends the lock.
                is_locked = false;
                quality = 0;
            }
            return;
        }
        if (pending) {
            std::int64_t p = pending_block.position + 64 * fps;
            if (p >= w) return;
            // Cleared before the verdict, so a failed confirmation returns to the search on the
            // next frame.
            pending = false;
            BlockResult r = track_block(p, pending_block.offset);
            if (r.score >= kAcquire) {
                is_locked = true;
                misses = 0;
                locked_position = r.position;
                locked_offset = r.offset;
                // This block's text was withheld until the next one confirmed it, and it goes
                // first to keep the text in order.
                emit(pending_block);
                emit(r);
            }
            return;
        }
        BlockResult candidate;
        // Below any real score, so the first offset is taken even when it scores 0.
        candidate.score = -1;
        std::size_t rows[64];
        block_rows(w, rows);
        for (int m = -search_bins; m <= search_bins; ++m) {
            BlockResult r = score(w, m, rows);
            if (r.score > candidate.score) candidate = r;
        }
        if (!collecting) {
            if (candidate.score >= kAcquire) {
                collecting = true;
                best = candidate;
                collect_start = w;
            }
            return;
        }
        if (candidate.score > best.score) best = candidate;
        // The scrambler turns 13 bits per character. When bits divides 12, a shift of 13 symbols
        // also moves the interleave by one character, so misaligned blocks can fit in part.
        // Collecting then lasts longer, 26 extra symbols for 8 tones but none for 32, so a better
        // fit can replace them. The cap of 60 ends it before the next block, 64 symbols on, is
        // due.
        int E = 12 % bits == 0 ? std::min(13 * (bits - 1), 60) : 0;
        if (w >= collect_start + fps / 2 + E * fps) {
            pending = true;
            pending_block = best;
            collecting = false;
        }
    }

    void frame(std::int64_t w) {
        const int L2 = 2 * symbol_samples, F = fft_size;
        for (int k = 0; k < L2; ++k) fft_buffer[k] = baseband[(std::uint64_t(w) * hop + k) & baseband_mask] * window[k];
        // Padding to twice the window's length gives the quarter-spacing bins that the offsets
        // step through.
        std::fill(fft_buffer.begin() + L2, fft_buffer.end(), cf{});
        for (int j = 0; j < F; ++j)
            if (j < bit_reverse[j]) std::swap(fft_buffer[j], fft_buffer[bit_reverse[j]]);
        // These radix-2 butterflies expect bit-reversed input, so the swaps must come first.
        for (int M = 2; M <= F; M *= 2)
            for (int q = 0; q < F; q += M)
                for (int s = 0; s < M / 2; ++s) {
                    cf t = twiddles[s * (F / M)] * fft_buffer[q + s + M / 2];
                    fft_buffer[q + s + M / 2] = fft_buffer[q + s] - t;
                    fft_buffer[q + s] += t;
                }
        // Negative bins sit in the upper half of the transform: bin -3 is element F - 3.
        for (int m = -half_span; m <= half_span; ++m) magnitudes[m + half_span] = std::abs(fft_buffer[(F + m) % F]);
        float max0[6], max1[6];
        for (int m = -search_bins; m <= search_bins; ++m) {
            std::fill(max0, max0 + bits, 0.f);
            std::fill(max1, max1 + bits, 0.f);
            for (int i = 0; i < tones; ++i) {
                // For 32 tones at offset 0, tone 0 is bin -63 and tone 31 is bin 61.
                float e = magnitudes[half_span + m + 4 * i - 2 * tones + 1];
                int g = gray_decode(i);
                for (int b = 0; b < bits; ++b) {
                    float& slot = (g >> b) & 1 ? max1[b] : max0[b];
                    if (e > slot) slot = e;
                }
            }
            // Positive when the strongest tone with bit b clear beats the strongest with it set,
            // the sign rule that score and the Walsh transform rely on.
            for (int b = 0; b < bits; ++b) soft_at(w, m, b) = max0[b] - max1[b];
        }
    }

    void sample(float x) {
        auto o = mixer.next();
        const int N = int(fir.size());
        cf z(float(x * o.real()), float(x * o.imag()));
        input_ring[input_pos] = input_ring[input_pos + N] = z;
        if (++input_pos >= N) input_pos = 0;
        if (++decimation_phase < decimation) return;
        decimation_phase = 0;
        cf y{};
        // After the increment, input_pos marks the oldest of the last N samples.
        const cf* in = &input_ring[input_pos];
        for (int k = 0; k < N; ++k) y += fir[k] * in[k];
        baseband[baseband_count & baseband_mask] = y;
        ++baseband_count;
        while (baseband_count >= std::uint64_t(2 * symbol_samples) + frame_count * hop) {
            std::int64_t w = std::int64_t(frame_count);
            frame(w);
            frame_count = std::uint64_t(w) + 1;
            state_step(w);
        }
    }
};

OliviaModem::OliviaModem(const SignalTrack& track, const ModemContext&, std::string variant, double search_hz)
    : impl_(std::make_unique<Impl>(track, variant, search_hz)) {}

OliviaModem::~OliviaModem() = default;

void OliviaModem::process(const AudioBlock& block) {
    // Symbols on either side of a gap would be out of step, so reception starts over.
    if (block.breaks_continuity()) impl_->clear();
    for (float x : block.samples) impl_->sample(x);
}

// Small moves are ignored because applying one discards the lock and the history. With 32/1000 and
// a 100 Hz range, that is under 3.9 Hz, or under 50 Hz while locked, where the offset already
// covers it.
void OliviaModem::retune(double audio_hz) {
    Impl& m = *impl_;
    double d = std::abs(audio_hz - m.center_hz);
    if (d < 0.5 * m.bin_hz) return;
    if (m.is_locked && d < 0.5 * m.search_hz) return;
    m.center_hz = audio_hz;
    m.mixer.tune(audio_hz);
    m.clear();
}

void OliviaModem::reset() { impl_->clear(); }

Modem::Output OliviaModem::take_output() {
    Impl& m = *impl_;
    Output out;
    out.text = std::move(m.text);
    // A moved-from string has an unspecified value; clearing it keeps text from being delivered
    // twice.
    m.text.clear();
    if (m.is_locked) {
        out.audio_hz = m.center_hz + m.locked_offset * m.bin_hz;
        out.quality = m.quality;
    }
    return out;
}

OliviaModem::Layout OliviaModem::layout() const {
    const Impl& m = *impl_;
    return {m.bin_hz,      m.search_bins, m.half_span,   m.rate_multiplier,        m.decimated_rate, m.decimation,
            m.symbol_samples, m.hop,      m.fft_size,    int(m.fir.size()),        m.soft_frames};
}

int OliviaModem::tones() const { return impl_->tones; }
int OliviaModem::bandwidth_hz() const { return impl_->bandwidth; }
double OliviaModem::baud() const { return 1 / impl_->symbol_seconds; }
std::string OliviaModem::variant() const { return impl_->variant_text(); }
bool OliviaModem::locked() const { return impl_->is_locked; }

// The outputs are written only on success, so a refusal leaves the caller's values alone. Either
// pointer may be null.
bool OliviaModem::parse_variant(const std::string& text, int* tones_out, int* bandwidth_out) {
    std::size_t slash = text.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 >= text.size()) return false;
    long T, B;
    if (!read_int(text, 0, slash, T) || !read_int(text, slash + 1, text.size(), B)) return false;
    if (T < 2 || T > 1024 || B < 1 || B > 100000) return false;
    bool ok = false;
    if (B == 125 || B == 250) ok = T == 4 || T == 8;
    else if (B == 500) ok = T == 4 || T == 8 || T == 16 || T == 64;
    else if (B == 1000 || B == 2000) ok = T == 4 || T == 8 || T == 16 || T == 32 || T == 64;
    if (!ok) return false;
    if (tones_out) *tones_out = int(T);
    if (bandwidth_out) *bandwidth_out = int(B);
    return true;
}

// An explicit request wins or throws; the track's variant is used if it parses and is otherwise
// passed over for a choice by bandwidth and tone count.
std::string OliviaModem::resolve_variant(const SignalTrack& track, const std::string& requested) {
    if (!requested.empty() && requested != "auto") {
        if (parse_variant(requested)) return requested;
        throw std::invalid_argument("Unsupported Olivia variant '" + requested +
                                    "' (want tones/bandwidth such as 32/1000)");
    }
    if (!track.variant.empty() && track.variant != "auto" && parse_variant(track.variant)) return track.variant;
    int bandwidth = 1000;
    if (track.bandwidth_hz > 0) {
        double best = 1e300;
        for (int b : {125, 250, 500, 1000, 2000}) {
            // Nearness is by ratio: 720 Hz goes to 1000 (0.33) rather than 500 (0.36), though 500
            // is closer in Hz.
            double d = std::abs(std::log(track.bandwidth_hz / b));
            if (d < best) best = d, bandwidth = b;
        }
    }
    // The track's tone count stands if it forms an accepted pair; otherwise the bandwidth chooses,
    // 1000 giving 32.
    int tones = track.tone_count;
    if (!parse_variant(std::to_string(tones) + "/" + std::to_string(bandwidth)))
        tones = bandwidth == 125 ? 4 : bandwidth == 250 ? 8 : bandwidth == 500 ? 16 : bandwidth == 1000 ? 32 : 64;
    return std::to_string(tones) + "/" + std::to_string(bandwidth);
}

int OliviaModem::symbol_len_8k(int tones, int bandwidth_hz) {
    auto power_of_two = [](int x) { return x >= 1 && (x & (x - 1)) == 0; };
    if (!power_of_two(tones) || bandwidth_hz < 125 || bandwidth_hz % 125 != 0 || !power_of_two(bandwidth_hz / 125))
        throw std::invalid_argument("Olivia symbol length: tones and bandwidth/125 must be powers of two");
    int i = std::countr_zero(unsigned(tones)), d = std::countr_zero(unsigned(bandwidth_hz / 125));
    // For 32 tones and 1000 Hz, i = 5 and d = 3, so the result is 1 << 9 = 512.
    return 1 << (i - d + 7);
}

// For 32/1000 this is -(1 - 1/64) * 500 = -492.1875 Hz, the same as bin -63 in the receiver.
double OliviaModem::lowest_tone_offset_hz(int tones, int bandwidth_hz) {
    return (1 - 0.5 / tones) * -double(bandwidth_hz) * 0.5;
}

// Runs from 0 at k = 0 to 2 at k = n / 2, without the scaling that the receiver's own window has.
double OliviaModem::symbol_window(int k, int n) { return 1 - std::cos(2 * pi * k / n); }

// Neighbouring results differ in one bit, so mistaking a tone for the next one spoils a single
// bit. 5 becomes 7.
int OliviaModem::gray_encode(int x) { return x ^ (x >> 1); }

// Undoes gray_encode by folding each higher bit into those below, for values of up to 16 bits: 7
// becomes 4, then 5.
int OliviaModem::gray_decode(int x) {
    x ^= x >> 1;
    x ^= x >> 2;
    x ^= x >> 4;
    x ^= x >> 8;
    return x;
}

// Bit i is the parity of row & ~i, inverted for codes from 64 up. The complement matches the y - x
// in fht64. 'A' is row 1 inverted, which sets just the odd bits.
std::uint64_t OliviaModem::walsh_encode(int character) {
    std::uint64_t word = 0;
    const int row = character & 63, invert = (character >> 6) & 1;
    for (int i = 0; i < 64; ++i)
        if ((invert ^ (std::popcount(unsigned(row & ~i & 63)) & 1)) != 0) word |= 1ull << i;
    return word;
}

std::uint64_t OliviaModem::scrambler_bits(int k) { return std::rotr(kScrambler, (13 * k) % 64); }
std::uint64_t OliviaModem::scramble(std::uint64_t word, int k) { return word ^ scrambler_bits(k); }
std::uint64_t OliviaModem::descramble(std::uint64_t word, int k) { return word ^ scrambler_bits(k); }

// In-place transform of exactly 64 values. Row d adds up the inputs with the signs walsh_encode
// gives that row, so a matching word piles up in one element.
void OliviaModem::fht64(float* v) {
    for (int h = 1; h < 64; h *= 2)
        for (int g = 0; g < 64; g += 2 * h)
            for (int i = g; i < g + h; ++i) {
                float x = v[i], y = v[i + h];
                v[i] = x + y;
                v[i + h] = y - x;
            }
}

OliviaModem::WalshDecision OliviaModem::walsh_decode(const float* soft) {
    float work[64];
    // The transform overwrites its input, so the caller's values are copied first.
    std::copy(soft, soft + 64, work);
    double ratio;
    return walsh_decision(work, ratio);
}

// The length fixes the tone count, 2 to the power n, so 5 characters make a block for 32 tones.
// Characters are cut to 7 bits.
std::vector<int> OliviaModem::encode_block(const std::string& text) {
    const int n = int(text.size());
    if (n < 2 || n > 6) throw std::invalid_argument("Olivia block needs 2..6 characters (log2 of the tone count)");
    std::uint64_t words[6];
    for (int k = 0; k < n; ++k) words[k] = scramble(walsh_encode(static_cast<unsigned char>(text[k]) & 127), k);
    std::vector<int> tones(64);
    for (int j = 0; j < 64; ++j) {
        int g = 0;
        // Character k moves to the next bit of the symbol at each step, so a weak bit position is
        // shared among the characters. score reads along the same diagonal.
        for (int k = 0; k < n; ++k) g |= int((words[k] >> j) & 1) << ((j + k) % n);
        tones[j] = gray_encode(g);
    }
    return tones;
}

}  // namespace sig
