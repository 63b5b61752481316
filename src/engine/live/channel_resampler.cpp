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
    static std::mutex tables_lock;
    static std::map<double, std::weak_ptr<const std::vector<float>>> tables;
    std::lock_guard<std::mutex> hold(tables_lock);
    std::weak_ptr<const std::vector<float>>& known = tables[ratio];
    table_ = known.lock();
    if (!table_) {
        auto table = std::make_shared<std::vector<float>>(static_cast<std::size_t>(phases + 1) * taps_, 0.0f);
        const double cutoff = 0.5 * scale;  // cycles per input sample
        // Every term is a sine or cosine of an angle that grows by a fixed step from tap to
        // tap, so each row is made by rotations: a first channel on a fresh engine waits for
        // this table, and with a call per tap it took tens of milliseconds.
        const std::complex<double> window_step = std::polar(1.0, M_PI / half_);
        const std::complex<double> sinc_step = std::polar(1.0, 2 * M_PI * cutoff);
        std::vector<double> w(taps_);
        for (int p = 0; p <= phases; ++p) {
            const double frac = double(p) / phases;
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
}

void ChannelResampler::process(const float* in, std::size_t count, std::vector<float>& out) {
    buffer_.insert(buffer_.end(), in, in + count);
    const double last = double(buffer_.size()) - reach_;  // the newest instant with a whole kernel
    while (time_ < last) {
        const double base = std::floor(time_);
        const int phase = static_cast<int>(std::lround((time_ - base) * phases));
        const float* w = table_->data() + static_cast<std::size_t>(phase) * taps_;
        const float* x = &buffer_[static_cast<std::size_t>(base) - static_cast<std::size_t>(half_ - 1)];
        // Eight running sums, so the compiler can keep them in one vector register.
        float acc[8] = {};
        for (int j = 0; j < taps_; j += 8)
            for (int k = 0; k < 8; ++k) acc[k] += w[j + k] * x[j + k];
        out.push_back(((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7])));
        time_ += step_;
    }
    // Keep the history the next outputs still need.
    const std::size_t keep_from = static_cast<std::size_t>(std::floor(time_)) - static_cast<std::size_t>(half_ - 1);
    const std::size_t drop = std::min(keep_from, buffer_.size());
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(drop));
    time_ -= double(drop);
}

}  // namespace live
