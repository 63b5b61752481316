/*
 * Feeds IQ blocks through the channelizer into the audio slots while keeping a running sample
 * count that says which UTC the next sample should have. Each block is compared with that
 * expectation: a short gap of known length is replaced by zeros, while a larger one, an
 * unexplained one or a clock that has drifted restarts all intervals. In either case the block's
 * own samples are processed afterwards. Zeros count as samples, so the time line stays continuous
 * across a filled gap. A loss budget per period length decides when an interval holds too many
 * zeros to be worth decoding.
 */
#include "engine/decode/capture.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>

#include "engine/core/options.hpp"

namespace {

std::vector<double> row_dials(const Options& options) {
    std::vector<double> out;
    for (const auto& r : audio_rows(options.decoder_channels)) out.push_back(r.dial);
    return out;
}

// Walks the same rows in the same order as row_dials, because the channelizer gets both lists and
// pairs them by index.
std::vector<double> row_widths(const Options& options) {
    std::vector<double> out;
    for (const auto& r : audio_rows(options.decoder_channels))
        out.push_back(channel_bandwidth(r.mode, options.bandwidth));
    return out;
}

void note(const std::string& line) { std::cerr << line << std::flush; }

}  // namespace

// The note times start five seconds in the past so that the first note of each kind is not held
// back by the rate limit.
DecoderCapture::DecoderCapture(const Options& options, double capture_rate, double capture_centre,
                               std::function<void(DecodeJob)> on_job)
    : channelizer(capture_rate, capture_centre, row_dials(options), options.bandwidth, options.audio_gain,
                  row_widths(options)),
      slots_(options.decoder_channels, std::move(on_job)),
      iq_rate_(capture_rate),
      last_discontinuity_note_(std::chrono::steady_clock::now() - std::chrono::seconds(5)),
      last_fill_note_(last_discontinuity_note_),
      last_drop_note_(last_discontinuity_note_) {
    // Channels with the same period share one budget, so a dropped interval is counted and
    // abandoned once per period length, not once per channel.
    for (const auto& c : options.decoder_channels) {
        double p = period_seconds(c.mode);
        if (std::none_of(budgets_.begin(), budgets_.end(), [&](const GapBudget& b) { return b.period == p; }))
            budgets_.push_back({p, -1, 0, false});
    }
}

void DecoderCapture::process(const IQBlock& block, double utc) {
    // Filling needs a stated number of missing samples and a cause that explains it. A driver
    // reset or an unstated reason rules it out even when a counter gap is reported too.
    const bool fillable = block.discontinuity && block.missing != 0 &&
                          (block.reasons & (iq_reason::counter_gap | iq_reason::queue_overflow)) != 0 &&
                          (block.reasons & (iq_reason::driver_reset | iq_reason::unstated)) == 0;
    const double gap = fillable ? static_cast<double>(block.missing) / iq_rate_ : 0.0;
    const double expected = static_cast<double>(counted_) / iq_rate_ + start_utc_;
    // The gap is allowed for before the clocks are compared, so a fillable loss is not mistaken
    // for drift. At 1500000 samples per second, 15000 missing samples shift the expected time by
    // 0.01 s; only a remaining difference above 0.5 s counts as drift.
    const bool drift = started_ && std::abs(utc - (expected + gap)) > 0.5;
    if (!started_) restart(block, utc, drift, fillable);
    else if (fillable && !drift && gap <= 1.0) fill(block, expected, gap);
    else if (block.discontinuity || drift) restart(block, utc, drift, fillable);
    plain(block);
}

void DecoderCapture::restart(const IQBlock& block, double utc, bool drift, bool fillable) {
    // Audio leaves the channelizer later than the IQ enters, so the slots and budgets are placed
    // at the block's time less that delay.
    const double delay = channelizer.delay_seconds();
    channelizer.reset();
    slots_.reset(utc - delay);
    if (on_reset) on_reset();
    counted_ = 0;
    started_ = true;
    start_utc_ = utc;
    // The interval in progress is already lost to the restart: a gap in it is no news.
    for (auto& b : budgets_) {
        b.lost = 0;
        b.dropped = true;
        b.interval = static_cast<std::int64_t>(std::floor((utc - delay) / b.period));
    }
    // The very first block also comes through here; without a discontinuity it is a plain start
    // and is neither counted nor reported.
    if (!block.discontinuity && !drift) return;
    interval_restarts += 1;
    auto now = std::chrono::steady_clock::now();
    if (now - last_discontinuity_note_ < std::chrono::seconds(5)) return;
    last_discontinuity_note_ = now;
    std::ostringstream line;
    line << "IQ discontinuity: discarded incomplete decoder intervals (resets=" << interval_restarts;
    if (drift) line << ", sample/UTC clock drift";
    if (block.reasons & iq_reason::driver_reset) line << ", driver reset";
    if (block.reasons & iq_reason::counter_gap)
        line << ", sample-counter gap: expected=" << block.expected_counter << ", received=" << block.received_counter
             << ", missing=" << block.missing;
    if (block.reasons & iq_reason::queue_overflow) line << ", receive queue overflow";
    if (block.reasons & iq_reason::unstated) line << ", unknown stream discontinuity";
    if (fillable) line << ", gap exceeds fill limit";
    line << ")\n";
    note(line.str());
}

void DecoderCapture::fill(const IQBlock& block, double expected, double gap) {
    // The time of the next audio sample, not of the next IQ sample, since the intervals are cut
    // from the delayed audio.
    const double t = expected - channelizer.delay_seconds();
    const std::uint64_t missing = block.missing;
    std::vector<double> give_up;
    for (auto& b : budgets_) {
        const double p = b.period;
        auto g = static_cast<std::int64_t>(std::floor(t / p));
        if (g != b.interval) {
            b.interval = g;
            b.lost = 0;
            b.dropped = false;
        }
        // The allowance is 1/150 of the period but at least 0.1 s: 0.1 s for a 15 s period and 0.8
        // s for a 120 s one. It is held in IQ samples, like the losses.
        const double limit = iq_rate_ * std::max(p / 150.0, 0.1);
        auto l = static_cast<std::int64_t>(std::floor((t + gap) / p));
        if (l == g) {
            b.lost += missing;
        } else {
            // Only the part after the boundary counts against the new interval.
            double before = std::round((static_cast<double>(g + 1) * p - t) * iq_rate_);
            auto v = static_cast<std::uint64_t>(std::clamp(before, 0.0, static_cast<double>(missing)));
            b.interval = l;
            b.lost = missing - v;
            b.dropped = false;
        }
        // Losses add up over all gaps of an interval, so several small ones can exceed the limit
        // together; the flag keeps later gaps from dropping the same interval again.
        if (static_cast<double>(b.lost) > limit && !b.dropped) {
            b.dropped = true;
            give_up.push_back(p);
        }
    }
    // Zeros go in as pieces of at most 16384 samples, which bounds the output of one call. Each
    // piece is handed to the slots before outputs_ is used again.
    for (std::uint64_t left = missing; left > 0;) {
        std::uint64_t n = std::min<std::uint64_t>(left, 16384);
        channelizer.fill_zeros(n, outputs_);
        slots_.process(outputs_);
        counted_ += n;
        left -= n;
    }
    gap_fills += 1;
    zero_filled_samples += missing;
    const auto now = std::chrono::steady_clock::now();
    // Done after the zeros are in, because the budgets judged the interval in which the gap ends.
    // The counter rises even when the note is held back.
    for (double p : give_up) {
        slots_.abandon(p);
        dropped_intervals += 1;
        // A receiver catching up can lose interval after interval: one note says it.
        if (now - last_drop_note_ < std::chrono::seconds(5)) continue;
        last_drop_note_ = now;
        std::ostringstream line;
        line << "IQ gap: the " << p << " s interval in progress lost too much to decode and was dropped; other "
             << "intervals continue\n";
        note(line.str());
    }
    if (now - last_fill_note_ >= std::chrono::seconds(5)) {
        last_fill_note_ = now;
        std::ostringstream line;
        line << "IQ gap: zero-filled " << missing << " samples (" << 1000 * gap
             << " ms) to preserve decoder timing; gap fills=" << gap_fills << "\n";
        note(line.str());
    }
}

void DecoderCapture::plain(const IQBlock& block) {
    if (block.pcm) {
        channelizer.process_pcm16(block.pcm, block.pcm_pairs, outputs_);
        counted_ += block.pcm_pairs;
    } else if (!block.raw.empty()) {
        channelizer.process_raw(block.raw.data(), block.raw.size(), outputs_);
        // The count is in IQ samples, not in elements of the raw buffer; a zero raw_per_sample
        // adds nothing instead of dividing by zero.
        counted_ += block.raw_per_sample ? block.raw.size() / block.raw_per_sample : 0;
    } else {
        channelizer.process(block.samples.data(), block.samples.size(), outputs_);
        counted_ += block.samples.size();
    }
    slots_.process(outputs_);
}
