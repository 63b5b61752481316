#include "engine/live/channel_resampler.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <map>
#include <mutex>
#include <stdexcept>

namespace live {
namespace {

// A plain complex product: the library's checks for infinities cost more than the rest.
std::complex<double> turn(std::complex<double> a, std::complex<double> b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// `ratio` as up / down in lowest terms with up at most `limit` (continued fractions); false
// when no such fraction is within rounding of it.
bool as_fraction(double ratio, long long limit, long long& up, long long& down) {
    long long p0 = 0, q0 = 1, p1 = 1, q1 = 0;
    double x = ratio;
    for (int i = 0; i < 40; ++i) {
        const double whole = std::floor(x);
        if (whole > 1e9) return false;
        const auto a = static_cast<long long>(whole);
        const long long p2 = a * p1 + p0, q2 = a * q1 + q0;
        if (p2 > limit || q2 > (1LL << 30)) return false;
        p0 = p1, q0 = q1, p1 = p2, q1 = q2;
        if (std::fabs(double(p1) / double(q1) - ratio) <= 1e-12 * ratio) {
            up = p1;
            down = q1;
            return true;
        }
        if (x - whole < 1e-15) return false;
        x = 1 / (x - whole);
    }
    return false;
}

}  // namespace

ChannelResampler::ChannelResampler(double ratio) : ratio_(ratio), step_(1 / ratio) {
    if (!(ratio > 0) || !std::isfinite(ratio)) throw std::runtime_error("Invalid audio resampling ratio");
    const double scale = std::min(1.0, ratio);
    // Lowering the rate stretches the kernel so that its cut-off follows the output rate.
    // A channel's audio fills at most 0.4 of the lower rate (its row rate is 2.5 times its
    // width): the kernel passes that and stops from 0.6 on, where the images and aliases lie.
    half_ = static_cast<int>(std::ceil(16 / scale));
    taps_ = (2 * half_ + 7) / 8 * 8;  // whole groups of eight for the inner loop; the extra weights are 0
    reach_ = taps_ - half_;
    if (!as_fraction(ratio, phases, up_, down_)) up_ = down_ = 0;
    const int rows = up_ > 0 ? static_cast<int>(up_) : phases + 1;
    const double divisor = up_ > 0 ? double(up_) : double(phases);
    static std::mutex tables_lock;
    static std::map<double, std::weak_ptr<const std::vector<float>>> tables;
    std::lock_guard<std::mutex> hold(tables_lock);
    std::weak_ptr<const std::vector<float>>& known = tables[ratio];
    table_ = known.lock();
    if (!table_) {
        auto table = std::make_shared<std::vector<float>>(static_cast<std::size_t>(rows) * taps_, 0.0f);
        const double cutoff = 0.5 * scale;  // cycles per input sample
        // Every term is a sine or cosine of an angle that grows by a fixed step from tap to
        // tap, so each row is made by rotations: a first channel on a fresh engine waits for
        // this table, and with a call per tap it took tens of milliseconds.
        const std::complex<double> window_step = std::polar(1.0, M_PI / half_);
        const std::complex<double> sinc_step = std::polar(1.0, 2 * M_PI * cutoff);
        std::vector<double> w(taps_);
        for (int p = 0; p < rows; ++p) {
            const double frac = double(p) / divisor;
            float* row = &(*table)[static_cast<std::size_t>(p) * taps_];
            const double d0 = double(1 - half_) - frac;  // tap 0's distance from the output instant
            std::complex<double> window_turn = std::polar(1.0, M_PI * d0 / half_);
            std::complex<double> sinc_turn = std::polar(1.0, 2 * M_PI * cutoff * d0);
            double sum = 0;
            for (int j = 0; j < taps_; ++j) {
                const double d = d0 + j;
                const double x = d / half_;  // -1 .. 1 over the kernel
                const double c1 = window_turn.real();
                const double window = std::fabs(x) >= 1 ? 0 : 0.42 + 0.5 * c1 + 0.08 * (2 * c1 * c1 - 1);
                const double arg = 2 * cutoff * d;
                const double sinc = arg == 0 ? 1 : sinc_turn.imag() / (M_PI * arg);
                w[j] = 2 * cutoff * sinc * window;
                sum += w[j];
                window_turn = turn(window_turn, window_step);
                sinc_turn = turn(sinc_turn, sinc_step);
            }
            for (int j = 0; j < taps_; ++j) row[j] = static_cast<float>(w[j] / sum);  // unity gain at DC
        }
        table_ = table;
        known = table;
    }
    std::erase_if(tables, [](const auto& entry) { return entry.second.expired(); });
    reset();
}

void ChannelResampler::reset() {
    buffer_.assign(static_cast<std::size_t>(taps_), 0.0f);
    time_ = half_ - 1;
    base_ = half_ - 1;
    phase_ = 0;
}

namespace {

// One output: the weights of its phase over the taps from `x`.
float convolve(const float* w, const float* x, int taps) {
    // Eight running sums, so the compiler can keep them in one vector register.
    float acc[8] = {};
    for (int j = 0; j < taps; j += 8)
        for (int k = 0; k < 8; ++k) acc[k] += w[j + k] * x[j + k];
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

}  // namespace

void ChannelResampler::process(const float* in, std::size_t count, std::vector<float>& out) {
    buffer_.insert(buffer_.end(), in, in + count);
    if (up_ > 0) process_fraction(out);
    else process_any(out);
}

void ChannelResampler::process_fraction(std::vector<float>& out) {
    // Outputs while a whole kernel is there: base_ + phase_ / up_ < size - reach_.
    const long long last = static_cast<long long>(buffer_.size()) - reach_;
    const float* table = table_->data();
    while (base_ < last) {
        const float* x = &buffer_[static_cast<std::size_t>(base_ - (half_ - 1))];
        out.push_back(convolve(table + static_cast<std::size_t>(phase_) * taps_, x, taps_));
        phase_ += down_;
        base_ += phase_ / up_;
        phase_ %= up_;
    }
    const long long drop = std::min<long long>(base_ - (half_ - 1), static_cast<long long>(buffer_.size()));
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(drop));
    base_ -= drop;
}

void ChannelResampler::process_any(std::vector<float>& out) {
    const double last = double(buffer_.size()) - reach_;  // the newest instant with a whole kernel
    while (time_ < last) {
        const double base = std::floor(time_);
        const int phase = static_cast<int>(std::lround((time_ - base) * phases));
        const float* w = table_->data() + static_cast<std::size_t>(phase) * taps_;
        const float* x = &buffer_[static_cast<std::size_t>(base) - static_cast<std::size_t>(half_ - 1)];
        out.push_back(convolve(w, x, taps_));
        time_ += step_;
    }
    // Keep the history the next outputs still need.
    const std::size_t keep_from = static_cast<std::size_t>(std::floor(time_)) - static_cast<std::size_t>(half_ - 1);
    const std::size_t drop = std::min(keep_from, buffer_.size());
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(drop));
    time_ -= double(drop);
}

}  // namespace live
