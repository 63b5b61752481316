/*
 * Turns one channel of the wideband spectrum into audio. The constructor fixes the geometry: a
 * power-of-two row length, the FFT bin nearest the passband's middle and the frequency offset left
 * over. `attach_row` then has the engine filter that row. Per frame, `extract` takes half a row,
 * sharpens it if the frame length was capped, rotates away the offset, demodulates, resamples and
 * clamps. The demodulator, resampler and filter history carry state between frames without a lock,
 * so `extract`, `reset` and `carry_over` must not overlap; the gain is atomic.
 */
#include "engine/live/channel_dsp.hpp"

#include "engine/live/channel_resampler.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/receive/fft.hpp"
#include "engine/receive/receive_engine.hpp"
#include "engine/receive/row_filter.hpp"

namespace live {

namespace {

// Doubles from 1, so x <= 1 gives 1 and 559 gives 1024; the bound at 2^62 keeps the shift from
// overflowing.
std::uint64_t power_of_two_at_least(double x) {
    std::uint64_t p = 1;
    while (static_cast<double>(p) < x && p < (1ULL << 62)) p <<= 1;
    return p;
}


}  // namespace

// Overlap-save FIR that sharpens a row whose engine frame was capped.
struct ChannelDSP::SharpStage {
    // `block` is the new samples per frame; `length`, the transform size, is at least block + taps
    // - 1.
    std::uint64_t taps = 0, block = 0, length = 0;
    receive_fft::Plan forward, inverse;
    // `spectrum` holds the transformed filter; `history` holds taps - 1 old samples followed by
    // one block of new ones.
    std::vector<std::complex<float>> spectrum, history, work;
};

ChannelDSP::ChannelDSP(AudioChannel channel, double rate, double centre, std::shared_ptr<SpectrumRows> engine,
                       bool attach)
    : channel_(std::move(channel)), gain_(channel_.gain), rate_(rate), centre_(centre),
      demod_(channel_.modulation, channel_.agc, channel_.bandwidth, 1, 1), engine_(std::move(engine)) {
    const std::uint64_t p = receive_frame_length_uncapped(rate);
    n_ = receive_frame_length(rate);
    groups_ = n_ / std::min<std::uint64_t>(n_, 1024);

    const bool ssb = channel_.modulation == Modulation::USB || channel_.modulation == Modulation::LSB;
    const double b = ssb ? channel_.bandwidth : channel_.bandwidth / 2;
    const double need = std::max(24000.0, 2.5 * b);
    // Row rate is w_ bins of rate / n_ each. At 2.4 MHz with 65536 bins, 512 bins give 18750 Hz,
    // below the 24000 minimum, so w_ becomes 1024 (37500 Hz).
    w_ = 1;
    while (static_cast<double>(w_) * rate / static_cast<double>(n_) < need && w_ <= n_) w_ <<= 1;
    if (w_ > n_) throw std::runtime_error("Audio bandwidth exceeds input rate");
    const double dn = static_cast<double>(n_);
    row_rate_ = static_cast<double>(w_) * rate / dn;

    const auto [lo, hi] = audio_passband(channel_);
    const double mid = (lo + hi) / 2 - centre;
    centre_bin_ = static_cast<std::int32_t>(std::llround(mid * dn / rate));
    const double fb = centre_bin_ * rate / dn;
    // Measured from the channel frequency, not the passband's middle, so the channel frequency
    // lands on 0 Hz even when the passband lies to one side.
    residual_ = (channel_.frequency - centre) - fb;
    const float theta = static_cast<float>(-2 * M_PI * residual_ / row_rate_);
    step_ = {std::cos(theta), std::sin(theta)};

    demod_ = ChannelDemod(channel_.modulation, channel_.agc, channel_.bandwidth, row_rate_, n_);

    if (!engine_) throw std::runtime_error("Audio receivers need the capture's receive engine");
    // A disabled channel keeps its geometry but has no filter or resampler; the empty filter also
    // keeps `attach_row` from registering it.
    if (!channel_.enabled) return;

    // Zero when the frame length was not capped. Otherwise the row filter is widened by half the
    // excess on each side, and the second stage cuts it back.
    const double excess = 11 * rate / dn - 11 * rate / static_cast<double>(p);
    filter_ = row_filter(w_, ((hi - lo) / 2 + excess / 2) / row_rate_, (mid - fb) / row_rate_);
    audio_.resize(w_ / 2);

    if (excess > 0) {
        auto s = std::make_unique<SharpStage>();
        double t = std::ceil(5.5 * row_rate_ / std::max((hi - lo) / 20, 11 * rate / static_cast<double>(p)));
        // Rounds up to a multiple of 16: 33 becomes 48.
        s->taps = (static_cast<std::uint64_t>(t) + 15) / 16 * 16;
        if (s->taps < 2 || w_ < 2) throw std::runtime_error("Invalid second-stage geometry");
        s->block = w_ / 2;
        const std::uint64_t T = s->taps;
        std::vector<double> h(T);
        // Real taps pass both sides of 0 Hz equally, so the cut-off must also cover the passband's
        // shift from the bin.
        const double fc = (std::fabs(mid - fb) + (hi - lo) / 2) / row_rate_;
        double sum = 0;
        for (std::uint64_t i = 0; i < T; ++i) {
            const double n = static_cast<double>(i) - static_cast<double>(T - 1) / 2;
            const double x = static_cast<double>(i) / static_cast<double>(T - 1);
            const double window = 0.42 - 0.5 * std::cos(2 * M_PI * x) + 0.08 * std::cos(4 * M_PI * x);
            const double sinc = n == 0 ? 2 * fc : std::sin(2 * M_PI * fc * n) / (M_PI * n);
            h[i] = window * sinc;
            sum += h[i];
        }
        s->length = power_of_two_at_least(static_cast<double>(s->block + T - 1));
        s->spectrum.assign(s->length, {0, 0});
        for (std::uint64_t i = 0; i < T; ++i) s->spectrum[i] = {static_cast<float>(h[i] / sum), 0};
        s->history.assign(s->block + T - 1, {0, 0});
        s->work.assign(s->length, {0, 0});
        s->forward = receive_fft::Plan(s->length, 1, 1, s->length, receive_fft::Direction::forward, true,
                                       s->work.data(), s->work.data(), receive_fft::Effort::estimate);
        s->inverse = receive_fft::Plan(s->length, 1, 1, s->length, receive_fft::Direction::inverse, true,
                                       s->work.data(), s->work.data(), receive_fft::Effort::estimate);
        s->forward.execute(s->spectrum.data(), s->spectrum.data());
        sharp_ = std::move(s);
    }

    resampler_ = std::make_unique<ChannelResampler>(channel_.audio_rate / row_rate_);
    if (attach) attach_row();
}

ChannelDSP::~ChannelDSP() { remove_row(); }

bool ChannelDSP::has_second_stage() const { return sharp_ != nullptr; }

void ChannelDSP::attach_row() {
    if (row_ != -1 || !channel_.enabled || filter_.empty()) return;
    row_ = engine_->add_row(centre_, row_bins(centre_bin_, w_), filter_);
}

// Errors are swallowed because the destructor calls this, and an exception leaving it would end
// the process.
void ChannelDSP::remove_row() {
    if (row_ == -1) return;
    try {
        engine_->remove(row_);
    } catch (...) {
    }
    row_ = -1;
}

// The mixer needs no reset: `extract` derives its phase from the frame position.
void ChannelDSP::reset() {
    demod_.reset();
    if (resampler_) resampler_->reset();
    if (sharp_) std::fill(sharp_->history.begin(), sharp_->history.end(), std::complex<float>(0, 0));
}

void ChannelDSP::carry_over(const ChannelDSP& old) {
    demod_.carry_over(old.demod_);
    // Just the old samples are copied, as the next `extract` overwrites the rest; with different
    // geometry the history stays zero.
    if (sharp_ && old.sharp_ && sharp_->taps == old.sharp_->taps && sharp_->block == old.sharp_->block)
        std::copy_n(old.sharp_->history.begin(), sharp_->taps - 1, sharp_->history.begin());
}

void ChannelDSP::extract(const SpectrumFrame& frame, std::vector<float>& out) {
    if (frame.length != n_ || frame.groups != groups_) throw std::runtime_error("Audio FFT geometry changed");
    const std::uint64_t k = frame.position;
    // Moving an odd bin to 0 turns the phase by half a cycle per half frame, so the sign
    // alternates: bin 3 gives -1 at position 0 and +1 at n_ / 2.
    const float sign = (k / (n_ / 2)) % 2 == 0 && (centre_bin_ & 1) != 0 ? -1.0f : 1.0f;
    // Taken from the absolute position, so the phase stays continuous across frames, even skipped
    // ones. Reduced in double before the conversion to float, which would lose precision at large
    // positions.
    const double phase = std::remainder(-2 * M_PI * residual_ * static_cast<double>(k) / rate_, 2 * M_PI);
    out.clear();
    if (!frame.results || row_ == -1) return;
    const std::complex<float>* s = frame.results->row(row_);
    if (!s) return;
    std::complex<float> p(static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase)));
    const std::uint64_t half = w_ / 2;
    const std::complex<float>* samples = s;
    if (sharp_) {
        SharpStage& st = *sharp_;
        const std::uint64_t t1 = st.taps - 1;
        // The sign goes in here because the history spans frames, and each sample must keep the
        // sign of its own frame.
        for (std::uint64_t i = 0; i < half; ++i) st.history[t1 + i] = sign * s[i];
        std::copy(st.history.begin(), st.history.end(), st.work.begin());
        std::fill(st.work.begin() + static_cast<std::ptrdiff_t>(st.history.size()), st.work.end(),
                  std::complex<float>(0, 0));
        st.forward.execute(st.work.data(), st.work.data());
        for (std::uint64_t i = 0; i < st.length; ++i) st.work[i] *= st.spectrum[i];
        st.inverse.execute(st.work.data(), st.work.data());
        const float scale = 1.0f / static_cast<float>(st.length);
        // The first taps - 1 outputs are spoiled by circular wrap-around and skipped; the rest are
        // divided by the length, as the transform pair does not scale.
        for (std::uint64_t i = t1; i < t1 + half; ++i) st.work[i] *= scale;
        std::copy(st.history.end() - static_cast<std::ptrdiff_t>(t1), st.history.end(), st.history.begin());
        samples = st.work.data() + t1;
    } else {
        p *= sign;
    }
    const double gain = gain_.load(std::memory_order_relaxed);
    for (std::uint64_t i = 0; i < half; ++i) {
        audio_[i] = demod_.demodulate(samples[i] * p, gain);
        p *= step_;
        // Repeated float products let the magnitude drift from 1, so it is restored every 256
        // samples.
        if ((i & 255) == 255) p /= std::abs(p);
    }

    out.reserve(static_cast<std::size_t>(channel_.audio_rate * static_cast<double>(n_ / 2) / rate_) + 32);
    resampler_->process(audio_.data(), half, out);
    // Resampling can overshoot the demodulated peaks, so the limit comes last.
    for (float& v : out) v = std::clamp(v, -1.0f, 1.0f);
}

}  // namespace live
