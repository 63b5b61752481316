/*
 * Turns a wide stream of samples into 12000 Hz audio, one vector per channel. Input is gathered in
 * the engine's own buffer until a hop is full; the engine then runs a frame, and its results,
 * which may belong to an earlier frame, come back through a callback. There each channel's row is
 * mixed to real audio and freed of DC, and each group of channels is resampled and clipped. Rows
 * must be registered with the engine before a frame can serve them, and a default CPU engine is
 * made when none was given.
 */
#include "engine/receive/channelizer.hpp"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "engine/core/pcm16_iq.hpp"
#include "engine/receive/row_filter.hpp"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace {

using cf = std::complex<float>;
using u64 = std::uint64_t;

constexpr double audio_rate = 12000.0;
constexpr long resample_block = 1024;  // output frames per call
// Values mixed side by side; Channel::turns needs one entry more than this, the last being the
// step of a whole block.
constexpr std::uint64_t lanes = 8;
// Channels resampled together by one converter of that many channels: they share its
// filter positions and coefficients (the library works out each coefficient once for
// all of them), which makes the same output at a third of the cost of one converter each.
constexpr std::uint64_t group_size = 4;

// Copies a hop into the engine's frame buffer past the cache: the engine's workers read
// it on other cores, which fetch it from memory faster than out of this core's cache.
template <class Sample>
void stream_copy(const Sample* from, Sample* to, u64 count) {
    auto* out = reinterpret_cast<unsigned char*>(to);
    const auto* in = reinterpret_cast<const unsigned char*>(from);
    u64 bytes = count * sizeof(Sample);
#if defined(__x86_64__)
    if (bytes >= 262144) {
        // Streaming stores fault on an address that is not a multiple of 16, so an ordinary copy
        // first brings `out` to one: an address ending in 6 gives a head of 10 bytes. `in` may
        // stay unaligned, hence the loadu reads.
        const u64 head = (16 - reinterpret_cast<std::uintptr_t>(out) % 16) % 16;
        std::memcpy(out, in, head);
        out += head;
        in += head;
        bytes -= head;
        for (; bytes >= 64; bytes -= 64, in += 64, out += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(out), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + 48), d);
        }
        // Streaming stores are weakly ordered; the fence makes them visible before any later store
        // that hands the frame to the workers.
        _mm_sfence();
    }
#endif
    // The last bytes under 64 after streaming, or the whole copy when it was too small for that.
    std::memcpy(out, in, bytes);
}

}  // namespace

struct Channelizer::Impl {
    struct Channel {
        // The frame bin nearest the passband's middle, negative below the centre frequency.
        int centre_bin = 0;
        // The dial's distance in Hz from that bin; mixing by its negative puts the dial at 0 Hz.
        double offset = 0;
        cf turns[9];  // the row-rate step to the powers 0 .. 8
        // The DC blocker's memory, before gain, carried from one frame to the next so that hops
        // join without a step.
        float last_in = 0;
        float last_out = 0;
        std::vector<cf> filter;
    };

    // The converter of channels group_size g onwards (`members` of them), interleaved.
    struct Group {
        // Owned; copying is deleted so that src_delete runs once for each converter.
        SRC_STATE* resampler = nullptr;

        Group() = default;
        Group(const Group&) = delete;
        Group& operator=(const Group&) = delete;
        ~Group() {
            if (resampler) src_delete(resampler);
        }
    };

    double rate = 0;
    double gain = 0;
    double row_rate = 0;
    u64 length = 0;
    u64 row_length = 0;
    u64 hop = 0;
    // Start of the next frame to be delivered, in samples at `rate`. It advances with results, not
    // with input, so it lags behind while frames are in flight.
    u64 position = 0;
    u64 clipped = 0;
    // Channel i's mixed values start at i x row_length / 2.
    std::vector<float> scratch;
    std::vector<float> interleaved;  // group_size x row_length / 2 values per group
    // One per channel, so that groups running at the same time do not add to a common total;
    // end_hop collects them.
    std::vector<u64> clip_counts;
    unsigned threads = 0;
    float inverse_length = 0;
    float pole = 0;
    float pole_powers[5] = {};  // pole^0 .. pole^4
    u64 groups = 0;
    std::vector<std::unique_ptr<Channel>> channels;
    std::vector<std::unique_ptr<Group>> resample_groups;

    // The last group may be short: with 10 channels, group 2 has min(4, 10 - 8) = 2. g must be an
    // existing group, or the unsigned subtraction wraps.
    u64 members(u64 g) const { return std::min<u64>(group_size, channels.size() - g * group_size); }
    double centre = 0;
    std::function<void(const SpectrumFrame&)> handler;
    std::shared_ptr<RawSpectrum> engine;
    // In the order of `channels`, so row_ids[i] is channel i's row; the ids mean something to the
    // current engine alone.
    std::vector<int> row_ids;
    // Samples already in the current hop, counted in the engine's input samples, which for a
    // decimating engine are more than those of `position`.
    u64 filled = 0;
    u64 frames = 0;
    u64 delivered = 0;  // frames whose results reached the channels, counted like `frames`

    void take(std::shared_ptr<RawSpectrum> fresh) {
        // Checked before anything changes, so a refused engine leaves the old one and its rows in
        // place.
        if (fresh->hop() != hop * fresh->decimation())
            throw std::runtime_error("The receive engine's frame differs from the channelizer's");
        // Must come before the engine is replaced, as the ids belong to the old one.
        release_rows();
        engine = std::move(fresh);
        if (threads != 0) engine->share(threads);
        // A partly filled hop is dropped and the frame counts restart for the new engine, while
        // `position` and the filters' memories go on.
        filled = 0;
        frames = 0;
        delivered = 0;
    }

    void ensure_engine() {
        if (engine) return;
        std::string description;
        take(cpu_receive_engine_iq(rate, length, threads, description));
    }

    void register_rows() {
        // Does nothing while rows are held, so it can be called at every hop without adding them
        // twice.
        if (!engine || !row_ids.empty()) return;
        for (const auto& channel : channels) {
            row_ids.push_back(engine->add_row(centre, row_bins(channel->centre_bin, row_length), channel->filter));
        }
    }

    void release_rows() {
        if (engine)
            for (int id : row_ids) engine->remove(id);
        row_ids.clear();
    }

    // Writes `count` engine input samples from `source` (null: zeros).
    template <class Sample>
    void feed(const Sample* source, u64 count, std::vector<std::vector<float>>& out) {
        feed_hops(count, out, [&](u64 take) {
            // The buffer is asked for at each piece, since finishing a hop may move the engine to
            // another one.
            Sample* target = input<Sample>() + filled;
            if (source) {
                stream_copy(source, target, take);
                source += take;
            } else {
                std::fill(target, target + take, Sample{});
            }
        });
    }

    // IQ as pairs of 16-bit values (null: zeros): as they are for an engine that takes
    // them so, else converted as they go into the frame. Chosen hop by hop, as a GPU
    // engine's fail-over may change the engine.
    void feed_pcm16(const std::int16_t* pairs, u64 count, std::vector<std::vector<float>>& out) {
        feed_hops(count, out, [&](u64 take) {
            // A null pointer here means that the engine wants complex floats.
            if (short* as_pairs = engine->input_pcm16()) {
                if (pairs) stream_copy(pairs, as_pairs + 2 * filled, 2 * take);
                else std::fill_n(as_pairs + 2 * filled, 2 * take, short{0});
            } else if (pairs) {
                pcm16_pairs_to_iq(pairs, take, input<cf>() + filled);
            } else {
                std::fill_n(input<cf>() + filled, take, cf(0, 0));
            }
            // Two values per sample; a null source must stay null, or the next piece would be read
            // as data.
            if (pairs) pairs += 2 * take;
        });
    }

    // The engine's buffer for the current hop's samples of this kind.
    template <class Sample>
    Sample* input() {
        Sample* target;
        if constexpr (std::is_same_v<Sample, short>) {
            target = engine->input();
            if (!target) throw std::runtime_error("The capture's receive engine takes IQ, not raw ADC samples");
        } else {
            target = engine->input_iq();
            if (!target) throw std::runtime_error("The capture's receive engine takes raw ADC samples, not IQ");
        }
        return target;
    }

    // The engine's input hop by hop; `write(n)` puts the next n samples at `filled`.
    template <class Write>
    void feed_hops(u64 count, std::vector<std::vector<float>>& out, Write&& write) {
        ensure_engine();
        out.resize(channels.size());
        // `out` holds just the audio of hops completed in this call, so it may come back with
        // empty vectors. Clearing keeps their capacity for reuse.
        for (auto& audio : out) audio.clear();
        while (count > 0) {
            // Never crosses a hop's end: with a hop of 65536, 60000 filled and 10000 to come, 5536
            // samples finish the hop and 4464 begin the next.
            const u64 take = std::min<u64>(count, engine->hop() - filled);
            write(take);
            filled += take;
            count -= take;
            if (filled == engine->hop()) end_hop(out);
        }
    }

    // A whole hop is in: the engine's frame, its results to the channels.
    void end_hop(std::vector<std::vector<float>>& out) {
        register_rows();
        bool ok = engine->frame(frames, [&](const SpectrumResults& results) { on_frame(results, out); });
        // Counted before fill_lost, which compares deliveries with frames including the one just
        // handed over.
        ++frames;
        if (!ok) throw std::runtime_error("The receive engine failed");
        fill_lost(out);
        for (auto& clips : clip_counts) clipped += std::exchange(clips, 0);
        filled = 0;
    }

    void on_frame(const SpectrumResults& results, std::vector<std::vector<float>>& out) {
        if (handler) handler(SpectrumFrame{length, groups, position, rate, centre, &results, engine->in_flight()});
        // Moving a frame by half its length turns bin k by k half-turns, so a row around an odd
        // bin changes sign from frame to frame. At position 2 x hop, bin 5 gets -1; at 3 x hop it
        // gets 1. Without this its phase would jump by pi at every hop.
        bool even = (position / hop) % 2 == 0;
        // One job per group: each writes just its own channels' scratch, audio and clip counts, so
        // the jobs need no lock among themselves.
        results.run(resample_groups.size(), [&](unsigned long long g) {
            for (u64 i = g * group_size; i < g * group_size + members(g); ++i) {
                const cf* row = results.row(row_ids[i]);
                if (!row) throw std::runtime_error("The receive engine lost a channel row");
                float sign = even && (channels[i]->centre_bin & 1) ? -1.0f : 1.0f;
                mix(i, row, sign);
            }
            resample(g, out);
        });
        // After the groups, because mix works out its phase from `position`.
        position += hop;
        ++delivered;
    }

    // Frames the engine gave up (the frames a GPU fail-over loses) become silence, so
    // the channels' audio keeps its place on the time line.
    void fill_lost(std::vector<std::vector<float>>& out) {
        // Frames still in flight are late, not lost. With 10 frames given, 2 in flight and 7
        // delivered, 7 + 2 < 10 leaves one frame to replace by silence.
        const u64 lag = static_cast<u64>(std::max(0, engine->in_flight()));
        if (delivered + lag >= frames) return;
        const std::vector<cf> silence(row_length / 2, cf(0, 0));
        while (delivered + lag < frames) {
            // Null results tell the handler that this frame was lost.
            if (handler) handler(SpectrumFrame{length, groups, position, rate, centre, nullptr, engine->in_flight()});
            // Zeros go through the usual path so that the DC blocker decays and the resampler
            // keeps its timing, instead of the audio being cut.
            for (u64 i = 0; i < channels.size(); ++i) mix(i, silence.data(), 1.0f);
            for (u64 g = 0; g < resample_groups.size(); ++g) resample(g, out);
            position += hop;
            ++delivered;
        }
    }

    // Channel i's sideband from its row, freed of DC, into its place in `scratch`.
    void mix(u64 i, const cf* row, float sign) {
        Channel& channel = *channels[i];
        const u64 count = row_length / 2;
        // Taken from the absolute position in double and reduced to within pi before narrowing to
        // float, so rounding does not build up from hop to hop. An offset of 3 Hz at position
        // 16000 and rate 192000 gives a quarter turn, -pi/2.
        double start = std::remainder(-2 * M_PI * channel.offset * static_cast<double>(position) / rate, 2 * M_PI);
        const cf first = cf(static_cast<float>(std::cos(start)), static_cast<float>(std::sin(start))) * sign;
        float* values = scratch.data() + i * count;
        // The sideband with the dial at 0 Hz: eight phasors side by side, each turned by
        // eight steps at a time, so that the loop has no chain from one value to the next.
        float re[lanes], im[lanes];
        for (u64 j = 0; j < lanes; ++j) {
            const cf p = first * channel.turns[j];
            re[j] = p.real();
            im[j] = p.imag();
        }
        const float step_re = channel.turns[lanes].real(), step_im = channel.turns[lanes].imag();
        u64 k = 0;
        for (; k + lanes <= count; k += lanes) {
            const float* pairs = reinterpret_cast<const float*>(row + k);
            // Just the real part of row times phasor is worked out, as that is the audio.
            for (u64 j = 0; j < lanes; ++j)
                values[k + j] = (pairs[2 * j] * re[j] - pairs[2 * j + 1] * im[j]) * inverse_length;
            for (u64 j = 0; j < lanes; ++j) {
                const float r = re[j] * step_re - im[j] * step_im;
                im[j] = re[j] * step_im + im[j] * step_re;
                re[j] = r;
            }
            // Repeated float turns let the phasors' lengths drift, so they are brought back to 1
            // every 256 values, at k = 248, 504 and so on.
            if (k % 256 == 256 - lanes)
                for (u64 j = 0; j < lanes; ++j) {
                    const float norm = 1.0f / std::sqrt(re[j] * re[j] + im[j] * im[j]);
                    re[j] *= norm;
                    im[j] *= norm;
                }
        }
        // The phasors already stand at k here, so lane j serves the j-th value left. As row_length
        // is a power of two, this runs just for rows shorter than 16.
        for (u64 j = 0; k < count; ++k, ++j) values[k] = (row[k].real() * re[j] - row[k].imag() * im[j]) * inverse_length;
        // A 20 Hz DC blocker, y[n] = x[n] - x[n - 1] + pole y[n - 1], four values at a
        // time: each output is the block's differences weighed by powers of the pole plus
        // the last output before the block, so that only one value a block waits on another.
        float last_in = channel.last_in, last_out = channel.last_out;
        const float* p = pole_powers;
        for (k = 0; k + 4 <= count; k += 4) {
            const float d0 = values[k] - last_in, d1 = values[k + 1] - values[k];
            const float d2 = values[k + 2] - values[k + 1], d3 = values[k + 3] - values[k + 2];
            const float y0 = d0 + p[1] * last_out;
            const float y1 = (d1 + p[1] * d0) + p[2] * last_out;
            const float y2 = (d2 + p[1] * d1 + p[2] * d0) + p[3] * last_out;
            const float y3 = (d3 + p[1] * d2 + p[2] * d1 + p[3] * d0) + p[4] * last_out;
            // Must be read before the scaled outputs overwrite `values`; the filter's memory holds
            // values without gain.
            last_in = values[k + 3];
            last_out = y3;
            values[k] = static_cast<float>(y0 * gain);
            values[k + 1] = static_cast<float>(y1 * gain);
            values[k + 2] = static_cast<float>(y2 * gain);
            values[k + 3] = static_cast<float>(y3 * gain);
        }
        for (; k < count; ++k) {
            const float x = values[k];
            const float y = x - last_in + pole * last_out;
            last_in = x;
            last_out = y;
            values[k] = static_cast<float>(y * gain);
        }
        channel.last_in = last_in;
        channel.last_out = last_out;
    }

    // Group g's mixed values to 12000 Hz, appended to its channels' audio and clipped.
    void resample(u64 g, std::vector<std::vector<float>>& out) {
        const u64 count = row_length / 2, first = g * group_size, m = members(g);
        float* in = interleaved.data() + first * count;
        for (u64 c = 0; c < m; ++c) {
            const float* values = scratch.data() + (first + c) * count;
            // The stride is the number of members, not group_size: in a group of 3, channel 1's
            // value 2 lies at index 7.
            for (u64 k = 0; k < count; ++k) in[k * m + c] = values[k];
        }
        float produced[group_size * resample_block];
        u64 consumed = 0;
        // One call may stop at a full output block or take just part of the input, so it is
        // repeated until the hop is used up.
        while (consumed < count) {
            SRC_DATA data{};
            data.data_in = in + consumed * m;
            data.input_frames = static_cast<long>(count - consumed);
            data.data_out = produced;
            data.output_frames = resample_block;
            // The stream goes on with the next hop, so the converter keeps its filter history
            // rather than flushing it.
            data.end_of_input = 0;
            data.src_ratio = audio_rate / row_rate;
            int error = src_process(resample_groups[g]->resampler, &data);
            if (error != 0) throw std::runtime_error(src_strerror(error));
            // No progress on either side would make this loop endless.
            if (data.input_frames_used == 0 && data.output_frames_gen == 0)
                throw std::runtime_error("Channel resampler stalled");
            const auto made = static_cast<std::size_t>(data.output_frames_gen);
            for (u64 c = 0; c < m; ++c) {
                std::vector<float>& audio = out[first + c];
                const std::size_t base = audio.size();
                audio.resize(base + made);
                float* target = audio.data() + base;
                u64 clips = 0;
                for (std::size_t k = 0; k < made; ++k) {
                    const float v = produced[k * m + c];
                    // A value of exactly 1 is not a clip; -1.3 becomes -1 and is counted.
                    const bool over = std::fabs(v) > 1;
                    clips += over;
                    target[k] = over ? std::copysign(1.0f, v) : v;
                }
                clip_counts[first + c] += clips;
            }
            consumed += static_cast<u64>(data.input_frames_used);
        }
    }
};

Channelizer::Channelizer(double rate, double centre, const std::vector<double>& frequencies, double bandwidth,
                         double gain)
    : Channelizer(rate, centre, frequencies, bandwidth, gain, {}) {}

Channelizer::Channelizer(double rate, double centre, const std::vector<double>& frequencies, double bandwidth,
                         double gain, const std::vector<double>& bandwidths)
    : Channelizer(rate, centre, frequencies, bandwidth, gain, bandwidths, {}) {}

// An empty `bandwidths` gives every channel `bandwidth`, and an empty `lower` makes them all upper
// sideband; otherwise each needs one entry per frequency.
Channelizer::Channelizer(double rate, double centre, const std::vector<double>& frequencies, double bandwidth,
                         double gain, const std::vector<double>& bandwidths, const std::vector<bool>& lower)
    : impl_(std::make_unique<Impl>()) {
    // The ranges are tested as "not inside", so a NaN bandwidth or gain is refused too.
    if (!std::isfinite(rate) || rate < 64000 || rate > 64000000 || !(bandwidth >= 1000 && bandwidth <= 5000) ||
        !std::isfinite(gain) || !(gain > 0))
        throw std::runtime_error("Invalid channelizer configuration");
    bool listed = !bandwidths.empty();
    if (listed && bandwidths.size() != frequencies.size())
        throw std::runtime_error("Channel bandwidth count differs from frequency count");
    if (!lower.empty() && lower.size() != frequencies.size())
        throw std::runtime_error("Channel sideband count differs from frequency count");

    Impl& m = *impl_;
    m.rate = rate;
    m.gain = gain;
    m.centre = centre;
    u64 uncapped = receive_frame_length_uncapped(rate);
    m.length = std::min<u64>(uncapped, receive_frame_cap());
    const double n = static_cast<double>(m.length);
    m.row_length = 1;
    // The smallest power of two of bins that spans at least 24000 Hz. For a frame of 65536 at
    // 192000, 8192 bins give exactly 24000, so row_rate is 192000 / 8 = 24000.
    if (rate / n < 24000) {
        m.row_length = 2;
        while (static_cast<double>(m.row_length) * rate / n < 24000) m.row_length *= 2;
    }
    m.hop = m.length / 2;
    m.row_rate = rate / static_cast<double>(m.length / m.row_length);
    m.inverse_length = static_cast<float>(1.0 / n);
    // At a row rate of 24000 this is exp(-0.00524), about 0.9948.
    m.pole = static_cast<float>(std::exp(-2 * M_PI * 20 / m.row_rate));
    // Powers of the pole as rounded to float, so the four-value blocks and the single-value tail
    // run the same filter.
    for (int j = 0; j < 5; ++j) m.pole_powers[j] = static_cast<float>(std::pow(double(m.pole), double(j)));
    m.groups = m.length / std::min<u64>(m.length, 1024);

    for (std::size_t c = 0; c < frequencies.size(); ++c) {
        double f = frequencies[c];
        double w = listed ? bandwidths[c] : bandwidth;
        if (!std::isfinite(w) || (listed && !(w >= 1000 && w <= 5000)))
            throw std::runtime_error("Invalid channel bandwidth");
        if (!std::isfinite(f)) throw std::runtime_error("Channel outside IQ Nyquist bandwidth");
        // The passband's middle; the mixing below puts the dial at 0 Hz either way, and
        // the real part of a lower-sideband row is its audio, already inverted.
        const bool lsb = !lower.empty() && lower[c];
        // For a dial 10000 Hz above the centre and a width of 3000, the middle is 11500 in upper
        // sideband and 8500 in lower.
        double b = (lsb ? -w / 2 : w / 2) + f - centre;
        // Written so that a non-finite centre fails here too.
        if (!(std::fabs(b) + w / 2 < rate / 2)) throw std::runtime_error("Channel outside IQ Nyquist bandwidth");
        auto channel = std::make_unique<Impl::Channel>();
        // At 192000 and 65536 bins, 11500 Hz is bin 3925.33, rounded to 3925 or 11499.02 Hz; the
        // dial at 10000 then has an offset of -1499.02.
        long long d = std::llround(b * n / rate);
        double bin_frequency = static_cast<double>(d) * rate / n;
        channel->centre_bin = static_cast<int>(d);
        channel->offset = f - centre - bin_frequency;
        const double turn = channel->offset * -2 * M_PI / m.row_rate;
        for (u64 j = 0; j <= lanes; ++j)
            channel->turns[j] = cf(static_cast<float>(std::cos(turn * static_cast<double>(j))),
                                   static_cast<float>(std::sin(turn * static_cast<double>(j))));
        // Zero unless the cap shortened the frame. A frame of 65536 instead of 131072 at 192000
        // widens each side by about 8 Hz.
        double widen = (11 * rate / n - 11 * rate / static_cast<double>(uncapped)) / 2;
        // Edges and middle are fractions of the row rate; the middle is at most half a bin from
        // zero.
        channel->filter = row_filter(m.row_length, (w / 2 + widen) / m.row_rate, (b - bin_frequency) / m.row_rate);
        m.channels.push_back(std::move(channel));
    }
    for (u64 g = 0; g * group_size < m.channels.size(); ++g) {
        auto group = std::make_unique<Impl::Group>();
        int error = 0;
        group->resampler = src_new(SRC_SINC_FASTEST, static_cast<int>(m.members(g)), &error);
        if (!group->resampler) throw std::runtime_error(src_strerror(error));
        m.resample_groups.push_back(std::move(group));
    }
    // Sized here once so that mixing and resampling need no working memory of their own; the max
    // keeps one slot when there are no channels.
    m.scratch.assign(std::max<std::size_t>(1, m.channels.size()) * (m.row_length / 2), 0.0f);
    m.interleaved.assign(std::max<std::size_t>(1, m.resample_groups.size()) * group_size * (m.row_length / 2), 0.0f);
    m.clip_counts.assign(m.channels.size(), 0);
}

// The engine is shared and may outlive this object, so its rows have to be taken back.
Channelizer::~Channelizer() { impl_->release_rows(); }

void Channelizer::process(const std::complex<float>* samples, unsigned long long count,
                          std::vector<std::vector<float>>& out) {
    impl_->feed(samples, count, out);
}

std::vector<std::vector<float>> Channelizer::process(const std::vector<std::complex<float>>& samples) {
    std::vector<std::vector<float>> out;
    impl_->feed(samples.data(), samples.size(), out);
    return out;
}

void Channelizer::process_pcm16(const std::int16_t* pairs, unsigned long long count,
                                std::vector<std::vector<float>>& out) {
    impl_->feed_pcm16(pairs, count, out);
}

// `count` is in the engine's raw samples, before decimation; an engine that takes no raw input
// makes this throw.
void Channelizer::process_raw(const short* samples, unsigned long long count, std::vector<std::vector<float>>& out) {
    impl_->feed(samples, count, out);
}

// `count` is in samples at the channelizer's rate, so a raw engine gets more: 1000 at a decimation
// of 2 become 2000 zeros. The buffer the engine offers decides which kind is written.
void Channelizer::fill_zeros(unsigned long long count, std::vector<std::vector<float>>& out) {
    Impl& m = *impl_;
    if (m.engine && m.engine->input()) {
        m.feed(static_cast<const short*>(nullptr), count * m.engine->decimation(), out);
        return;
    }
    m.ensure_engine();
    if (m.engine->input_pcm16()) {
        m.feed_pcm16(nullptr, count, out);
        return;
    }
    if (!m.engine->input_iq()) throw std::runtime_error("The capture's receive engine takes raw ADC samples, not IQ");
    m.feed(static_cast<const cf*>(nullptr), count, out);
}

void Channelizer::receive_from(std::shared_ptr<RawSpectrum> engine, bool attach) {
    impl_->take(std::move(engine));
    // Without `attach` the rows are added at the first full hop, or earlier by attach_rows.
    if (attach) impl_->register_rows();
}

std::shared_ptr<RawSpectrum> Channelizer::engine() const {
    impl_->ensure_engine();
    return impl_->engine;
}

void Channelizer::attach_rows() {
    impl_->ensure_engine();
    impl_->register_rows();
}

// Not lasting: the next full hop registers the rows again.
void Channelizer::release_rows() { impl_->release_rows(); }

// Starts the time line again at zero with all filter memories cleared, while the engine, its rows
// and the clip total are kept.
void Channelizer::reset() {
    Impl& m = *impl_;
    m.position = 0;
    m.filled = 0;
    m.frames = 0;
    m.delivered = 0;
    if (m.engine) m.engine->reset();
    for (auto& channel : m.channels) {
        channel->last_in = 0;
        channel->last_out = 0;
    }
    for (auto& group : m.resample_groups) src_reset(group->resampler);
}

// Half a hop: 32768 samples at 192000 give about 0.085 s.
double Channelizer::delay_seconds() const { return static_cast<double>(impl_->hop) / (2 * impl_->rate); }

unsigned long long Channelizer::clipped() const { return impl_->clipped; }

void Channelizer::threads(unsigned n) {
    // Remembered as well as passed on, so that an engine given later gets the same share.
    impl_->threads = n;
    if (impl_->engine) impl_->engine->share(n);
}

unsigned Channelizer::threads() const {
    if (impl_->engine) return impl_->engine->threads();
    return impl_->threads == 0 ? 1 : impl_->threads;
}

void Channelizer::spectrum_handler(std::function<void(const SpectrumFrame&)> handler) {
    impl_->handler = std::move(handler);
}

std::pair<std::uint64_t, double> Channelizer::frame_geometry() const { return {impl_->length, impl_->rate}; }
