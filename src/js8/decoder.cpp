/*
 * Runs the submode pipelines over one block of samples and hands each decoded message to a
 * callback. Each decode call refills the worker's block, sets a window per submode and visits the
 * pipelines selected by the mask. The worker and its block are reused between calls, so calls on
 * one decoder must not overlap, and the callback must not reset the decoder that is running it.
 */
#include "js8/decoder.hpp"

#include <algorithm>
#include <tuple>

#include "js8/events.hpp"
#include "js8/pipeline.hpp"
#include "js8/submode.hpp"

namespace gfsk8 {

namespace G = GFSK8;

namespace {

// Everything a decoder keeps: its block and the five pipelines, in the order the
// driver visits them (codes 8, 4, 2, 1, 0).
struct DecoderWorker {
    // Declared first because the pipelines are built from it: it is constructed before them and
    // destroyed after them.
    G::DecodeBlock block;
    std::unique_ptr<G::Pipeline<G::Mode8>> p8;
    std::unique_ptr<G::Pipeline<G::Mode4>> p4;
    std::unique_ptr<G::Pipeline<G::Mode2>> p2;
    std::unique_ptr<G::Pipeline<G::Mode1>> p1;
    std::unique_ptr<G::Pipeline<G::Mode0>> p0;

    DecoderWorker() {
        p8 = std::make_unique<G::Pipeline<G::Mode8>>(block, 16);
        p4 = std::make_unique<G::Pipeline<G::Mode4>>(block, 8);
        p2 = std::make_unique<G::Pipeline<G::Mode2>>(block, 4);
        p1 = std::make_unique<G::Pipeline<G::Mode1>>(block, 2);
        p0 = std::make_unique<G::Pipeline<G::Mode0>>(block, 1);
    }
    ~DecoderWorker() {
        p0.reset();
        p1.reset();
        p2.reset();
        p4.reset();
        p8.reset();
    }
};

int slot_of(int code) {
    // decode fills the windows in kCodes order and run_slot reads them through this mapping, so
    // both must agree on 0, 1, 2, 4, 8.
    return code == 0 ? 0 : code == 1 ? 1 : code == 2 ? 2 : code == 4 ? 3 : 4;
}

template <class M>
std::uint64_t run_slot(G::Pipeline<M>& p, const G::DecodeBlock& b, const G::EventSink& sink) {
    if ((b.submode_mask & p.mask_bit) != p.mask_bit) return 0;
    const int i = slot_of(M::code);
    return G::decode_submode(p, b, b.start[i], b.count[i], sink);
}

void decode_driver(DecoderWorker& w, const G::EventSink& sink) {
    sink(G::Event::DecodeStarted{w.block.submode_mask});
    std::uint64_t total = 0;
    total += run_slot(*w.p8, w.block, sink);
    total += run_slot(*w.p4, w.block, sink);
    total += run_slot(*w.p2, w.block, sink);
    total += run_slot(*w.p1, w.block, sink);
    total += run_slot(*w.p0, w.block, sink);
    sink(G::Event::DecodeFinished{total});
}

}  // namespace

std::int32_t window_start(std::int32_t submode, std::int32_t utc) {
    const std::int32_t period = G::Submode::period_seconds(submode);
    // Counts back from the block's end by one full period plus the time already elapsed in the
    // current one. With period 15 and utc 37 that is 15 + 7 = 22 seconds, or 264000 samples; the
    // result is held at 0.
    return std::max(0, G::kBlockSamples - (period + (utc % 60) % period) * 12000);
}

struct Decoder::Impl {
    std::int32_t mask;
    std::int32_t low;
    std::int32_t high;
    std::unique_ptr<DecoderWorker> worker;
};

Decoder::Decoder(std::int32_t submode_mask, std::int32_t low_hz, std::int32_t high_hz)
    : impl_(std::make_unique<Impl>(Impl{submode_mask, low_hz, high_hz, std::make_unique<DecoderWorker>()})) {}

Decoder::~Decoder() = default;

void Decoder::reset() {
    // The new worker is built before the old one is let go, so an exception here leaves the
    // decoder as it was. Mask and frequency limits are kept.
    auto fresh = std::make_unique<DecoderWorker>();
    std::swap(impl_->worker, fresh);
}

void Decoder::decode(std::span<const std::int16_t> samples, std::int32_t utc, const Callback& callback) {
    G::DecodeBlock& b = impl_->worker->block;
    const std::size_t n = std::min<std::size_t>(samples.size(), G::kBlockSamples);
    std::copy_n(samples.begin(), n, b.samples.begin());
    // Without this fill, a shorter input would leave samples of the previous call in the tail.
    std::fill(b.samples.begin() + static_cast<std::ptrdiff_t>(n), b.samples.end(), std::int16_t{0});
    b.utc = utc;
    b.reference_frequency = 0;
    b.low = impl_->low;
    b.high = impl_->high;
    b.emit_events = false;
    b.submode_mask = impl_->mask;
    for (int i = 0; i < 5; ++i) {
        const int code = G::kCodes[i];
        b.start[i] = window_start(code, utc);
        b.count[i] = G::Submode::period_samples(code);
    }
    const G::EventSink forward_decoded = [&](const G::DecodeEvent& e) {
        // Start and finish events are dropped here.
        if (const auto* d = std::get_if<G::Event::Decoded>(&e))
            callback(Decoded{d->text, d->snr, d->frequency, d->dt, d->mode, d->quality, d->type, d->utc});
    };
    decode_driver(*impl_->worker, forward_decoded);
}

}  // namespace gfsk8
