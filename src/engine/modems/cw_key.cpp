#include "engine/modems/cw_key.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/modems/modem_dsp.hpp"

namespace sig {
namespace {

// The key changes state after this share of a dot length (at least 3 ms) of one decision.
constexpr double debounce_share = 0.125;

}  // namespace

void CwKey::clear() {
    peak_ = noise_ = 0;
    levels_started_ = last_decision_ = key_down_ = false;
    level_.fill(0);
    delayed_.fill({});
    block_top_.fill(0);
    received_ = decided_ = 0;
    debounce_ = 0;
    samples_ = 0;
    offset_ = 0;
    offset_known_ = false;
    previous_ = {};
    turn_ = {};
}

// The highest envelope from `from` to `to`, both within the ring.
double CwKey::highest(std::uint64_t from, std::uint64_t to) const {
    double top = 0;
    std::uint64_t i = from;
    for (; i <= to && i % level_block; ++i) top = std::max(top, level_[i % level_ring]);
    for (; i + level_block - 1 <= to; i += level_block) top = std::max(top, block_top_[(i / level_block) % block_top_.size()]);
    for (; i <= to; ++i) top = std::max(top, level_[i % level_ring]);
    return top;
}

void CwKey::envelope(std::complex<float> z, Listener& listener) {
    const double now = std::hypot(double(z.real()), double(z.imag()));
    const std::uint64_t r = received_++;
    level_[r % level_ring] = now;
    delayed_[r % level_ring] = z;
    auto& block = block_top_[(r / level_block) % block_top_.size()];
    block = r % level_block ? std::max(block, now) : now;
    // Each sample is decided once, in order, as soon as the envelope a reach after it has
    // come; the reach follows the dot length.
    while (decided_ + reach(listener.dot_ms()) <= r) decide(decided_++, listener);
}

// Fades are fast in seconds, not in dots: the reach is short in time, but a fast sender's
// level is still taken over more than one of its elements.
std::uint64_t CwKey::reach(double dot) const {
    return std::uint64_t(std::clamp(std::max(dot / 2, 80.0), 15.0, double(decision_delay)));
}

void CwKey::decide(std::uint64_t at, Listener& listener) {
    const double dot = listener.dot_ms();
    const std::complex<float> z = delayed_[at % level_ring];
    const double m = level_[at % level_ring];
    std::uint64_t n = samples_;
    // The level of the marks around this sample: a fade moves it within a character.
    const std::uint64_t ahead = std::min(reach(dot), received_ - 1 - at);
    peak_ = highest(at >= reach(dot) ? at - reach(dot) : 0, at + ahead);
    if (!levels_started_) {
        levels_started_ = true;
        noise_ = m;
    }
    bool decision;
    if (n < 150) {
        noise_ += 0.02 * (m - noise_);
        decision = false;
    } else if (last_decision_) {
        decision = peak_ < 4 * noise_ + 1e-6 ? false : m > noise_ + 0.35 * (peak_ - noise_);
    } else {
        // A sample far over the floor is a mark's edge or a mark the threshold has not
        // accepted yet, not noise (which rarely goes 2.5 times over its mean): counted, the
        // edges of fast sending lifted the floor over a quarter of the peak, and the key
        // stayed up until a long pause.
        if (m <= 2.5 * noise_) noise_ += (n < 1000 ? 0.02 : 0.005) * (m - noise_);
        decision = peak_ < 4 * noise_ + 1e-6 ? false : m > noise_ + 0.5 * (peak_ - noise_);
    }
    last_decision_ = decision;
    // The tone is measured where it is heard, not in the debounce after a mark's end.
    if (key_down_ && decision) {
        auto w = z * std::conj(previous_);
        if (std::abs(w) > 0) {
            double step = std::atan2(double(w.imag()), double(w.real())) * 1000 / (2 * modem_dsp::pi);
            turn_ += std::complex<double>(w);
            if (!offset_known_) offset_ = step, offset_known_ = true;
            else offset_ += 0.02 * (step - offset_);
        }
    }
    previous_ = z;
    ++samples_;
    // A slow sender's elements are long: noise flickering past the threshold for a small
    // part of a dot is not keying.
    const int hold = std::max(3, int(dot * debounce_share));
    if (decision == key_down_) {
        debounce_ = 0;
    } else if (++debounce_ >= hold) {
        debounce_ = 0;
        key_down_ = decision;
        const std::uint64_t edge_at = n - std::uint64_t(hold - 1);
        if (key_down_) {
            offset_at_key_down_ = offset_, offset_known_at_key_down_ = offset_known_;
            listener.edge(true, edge_at, {});
        } else {
            listener.edge(false, edge_at, std::exchange(turn_, {}));
        }
    }
    if (!key_down_) listener.up(samples_, decision ? debounce_ : 0);
}

}  // namespace sig
