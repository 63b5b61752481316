/*
 * Mixes each 12 kHz sample to 0 Hz, then low-pass filters twice, dropping to 1 kHz between the two
 * filters.
 */
#include "engine/modems/cw_front.hpp"

namespace sig {

bool CwFront::push(float x, std::complex<float>& out) {
    auto o = mixer_.next();
    mixed_[mixed_count_++ & 127] = std::complex<float>(float(x * o.real()), float(x * o.imag()));
    if (++decimation_ < 12) return false;
    decimation_ = 0;
    std::complex<float> y{};
    // The ring's 128 slots must outnumber the taps; early on, the unsigned index wraps to slots
    // still zero.
    for (int k = 0; k < 81; ++k) y += taps1_[k] * mixed_[(mixed_count_ - 1 - k) & 127];
    decimated_[decimated_count_++ & 127] = y;
    std::complex<float> z{};
    for (std::size_t k = 0; k < taps2_.size(); ++k) z += taps2_[k] * decimated_[(decimated_count_ - 1 - k) & 127];
    out = z;
    return true;
}

void CwFront::clear() {
    mixed_.fill({});
    decimated_.fill({});
    mixed_count_ = decimated_count_ = 0;
    decimation_ = 0;
}

}  // namespace sig
