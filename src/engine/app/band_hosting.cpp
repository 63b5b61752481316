/*
 * Turns slices of the capture's spectrum into narrow sample streams for the RTTY band scanners.
 * The maker from make_band_maker builds one BandDSP per wanted band, gives it a scanner and, if
 * asked, attaches its row to the shared engine. From then on process() takes that row out of every
 * frame, corrects its phase and pushes the samples to the scanner. When the hub rebuilds its
 * feeds, a scanner whose band edges are unchanged moves to the new feed and keeps its state. The
 * control commands reach the scanners through the hub's feed list.
 */
#include "engine/app/band_hosting.hpp"

#include <cmath>
#include <complex>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/known_channels.hpp"
#include "engine/live/analysis_feed.hpp"
#include "engine/receive/receive_engine.hpp"
#include "engine/receive/row_filter.hpp"
#include "engine/survey/band_scanner.hpp"

namespace {

using cf = std::complex<float>;

class BandDSP final : public LiveBandFeed {
public:
    // Fixes the geometry for the feed's whole life: slice width, centre bin, leftover frequency
    // offset and filter all follow from the band edges and the capture rate. Throws when the band
    // does not fit, which the maker reports for that band alone.
    BandDSP(std::string id, double low, double high, double rate, double centre, std::shared_ptr<SpectrumRows> engine,
            bool reset, double start)
        : id_(std::move(id)), low_(low), high_(high), rate_(rate), centre_(centre), engine_(std::move(engine)),
          reset_(reset), start_(start) {
        const std::uint64_t p = receive_frame_length_uncapped(rate);
        n_ = receive_frame_length(rate);
        groups_ = n_ / std::min<std::uint64_t>(n_, 1024);
        const double dn = static_cast<double>(n_);
        const double w = high - low;
        // The slice is the smallest power of two of bins that spans the band plus 15 % and 2 kHz.
        // With 12.5 Hz bins a 20 kHz band needs 25 kHz, or 2000 bins, so w_ becomes 2048 and
        // band_rate_ 25.6 kHz.
        const double need = 1.15 * w + 2000;
        w_ = 1;
        while (static_cast<double>(w_) * rate / dn < need && w_ <= n_) w_ <<= 1;
        if (w_ > n_) throw std::runtime_error("Band is wider than the capture");
        band_rate_ = static_cast<double>(w_) * rate / dn;
        const double offset = (low + high) / 2 - centre;
        // A slice can only be centred on a whole bin, so the rest, at most half a bin, is left to
        // process(). With 12.5 Hz bins an offset of 1003 Hz gives bin 80 and a residual of 3 Hz.
        centre_bin_ = static_cast<std::int32_t>(std::llround(offset * dn / rate));
        residual_ = offset - centre_bin_ * rate / dn;
        const float t = static_cast<float>(-2 * M_PI * residual_ / band_rate_);
        step_ = {std::cos(t), std::sin(t)};
        // Passband half-width as a fraction of the band rate. The term with 11 is zero when both
        // frame lengths agree; a shorter n_ has wider bins and widens the passband accordingly.
        const double half = (w / 2 + 300 + (11 * rate / dn - 11 * rate / static_cast<double>(p)) / 2) / band_rate_;
        filter_ = row_filter(w_, half, residual_ / band_rate_);
        // Frames advance by half their length, so each one yields w_ / 2 new samples.
        samples_.resize(w_ / 2);
        if (!engine_) throw std::runtime_error("Band scanners need the capture's receive engine");
    }

    ~BandDSP() override { remove_row(); }

    const std::string& id() const override { return id_; }
    double low() const { return low_; }
    double high() const { return high_; }
    double band_rate() const { return band_rate_; }
    // Set by the maker after construction; process() ignores frames while it is null. Shared,
    // because during a rebuild the old and the new feed hold the same scanner.
    std::shared_ptr<sig::BandScanner> scanner;

    // Safe to repeat: a row_ of 0 or more means the row is already registered, and a second one
    // would never be removed.
    void attach_row() override {
        if (row_ >= 0) return;
        row_ = engine_->add_row(centre_, row_bins(centre_bin_, w_), filter_);
    }

    void remove_row() override {
        if (row_ >= 0) engine_->remove(row_);
        row_ = -1;
    }

    // The scanner is reset at once, while the flag stays set until the next block is pushed, so
    // that the block is marked as a fresh start.
    void reset() override {
        reset_ = true;
        if (scanner) scanner->reset();
    }

    void process(const SpectrumFrame& frame) override {
        if (disabled_ || !scanner) return;
        try {
            if (frame.length != n_ || frame.groups != groups_) throw std::runtime_error("Capture FFT geometry changed");
            // An odd centre bin turns a whole number of cycles plus a half per half-frame hop (bin
            // 81: 40.5), so its sign must flip on every other frame to keep the blocks continuous.
            const bool even = (frame.position / (n_ / 2)) % 2 == 0;
            const float sign = even && (centre_bin_ & 1) ? -1.0f : 1.0f;
            // Taken from the absolute position, so rounding does not build up from frame to frame;
            // reduced to within half a turn before narrowing to float, which would lose the
            // fraction of a large angle.
            const double phase =
                std::remainder(-2 * M_PI * residual_ * static_cast<double>(frame.position) / rate_, 2 * M_PI);
            // Leaving here keeps reset_ set for the next frame that does carry a row.
            if (!frame.results || row_ < 0) return;
            const cf* row = frame.results->row(row_);
            if (!row) return;
            cf p = cf(static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase))) * sign;
            const float scale = static_cast<float>(1.0 / static_cast<double>(n_));
            for (std::uint64_t i = 0; i < w_ / 2; ++i) {
                samples_[i] = row[i] * p * scale;
                p *= step_;
                // Repeated float multiplication lets the length of p drift from 1, so it is
                // brought back every 256 samples.
                if (i % 256 == 255) p /= std::abs(p);
            }
            const double t = live::frame_start_time(frame, n_, rate_, start_, reset_, origin_);
            if (!scanner->push(samples_.data(), w_ / 2, t, reset_)) ++dropped_;
            reset_ = false;
        } catch (const std::exception& e) {
            // Lasts for the life of this feed, as reset() does not clear it; the exception stops
            // here and does not reach the caller.
            disabled_ = true;
            std::cerr << "Band scanner " << id_ << ": disabled: " << e.what() << std::endl;
        }
    }

private:
    std::string id_;
    double low_, high_, rate_, centre_;
    std::shared_ptr<SpectrumRows> engine_;
    bool reset_;
    double start_;
    std::uint64_t n_ = 0, groups_ = 0, w_ = 0;
    double band_rate_ = 0, residual_ = 0;
    std::int32_t centre_bin_ = 0;
    cf step_{1, 0};
    std::vector<cf> filter_;
    std::vector<cf> samples_;
    int row_ = -1;
    bool disabled_ = false;
    double origin_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace

// Returns an empty function when no known windows are wanted. The returned maker holds its own
// copies of the settings and sinks and a share of the engine, so it may outlive this call.
LiveAudio::BandMaker make_band_maker(double rate, double width, const AnalysisSettings& settings,
                                     std::shared_ptr<SpectrumRows> engine) {
    if (!settings.known_windows) return {};
    const bool serial = settings.in_step && !settings.replay_threaded;
    std::vector<std::shared_ptr<sig::EventSink>> sinks = settings.sinks;
    if (settings.reporter) sinks.push_back(settings.reporter);
    return [=](double centre, const std::vector<std::pair<double, double>>& exclusions,
               const std::vector<std::shared_ptr<LiveBandFeed>>& previous, bool attach,
               const std::shared_ptr<sig::EventSink>& track_text) {
        std::vector<std::shared_ptr<LiveBandFeed>> bands;
        for (const sig::AmateurBand& band : sig::amateur_bands()) {
            const std::string id = band.id;
            try {
                if (!sig::known_rtty_on(settings.selection, id.substr(4))) continue;
                const double range_low = band.scan_lo > 0 ? band.scan_lo : band.lo;
                const double range_high = band.scan_lo > 0 ? band.scan_hi : band.hi;
                // Stays within 45 % of the usable width on either side of the centre: a 200 kHz
                // capture reaches 90 kHz each way. Bands left with under 3 kHz are skipped.
                const double low = std::max(range_low, centre - 0.45 * width);
                const double high = std::min(range_high, centre + 0.45 * width);
                if (high - low < 3000) continue;
                auto made = std::make_shared<BandDSP>(id, low, high, rate, centre, engine, !previous.empty(),
                                                      settings.replay_origin);
                for (const auto& feed : previous) {
                    auto old = std::dynamic_pointer_cast<BandDSP>(feed);
                    // Exact comparison works because a band wholly inside the capture gets the
                    // same edges again after a retune. If the capture clips it, the edges move and
                    // a new scanner is made.
                    if (old && old->id() == id && old->low() == low && old->high() == high) made->scanner = old->scanner;
                }
                if (made->scanner) {
                    // A carried-over scanner still has the exclusions of its earlier feed.
                    made->scanner->exclude(exclusions);
                } else {
                    sig::BandScanner::Config c;
                    c.id = id;
                    c.receiver = settings.receiver_label;
                    c.low_hz = low;
                    c.high_hz = high;
                    c.centre_hz = (low + high) / 2;
                    c.rate = made->band_rate();
                    c.exclusions = exclusions;
                    c.sinks = sinks;
                    if (track_text) c.sinks.push_back(track_text);
                    c.pooled = !serial;
                    c.blocking = settings.in_step;
                    made->scanner = std::make_shared<sig::BandScanner>(c);
                }
                // Without attach, the caller has to call attach_row() later; until then process()
                // drops out before pushing anything.
                if (attach) made->attach_row();
                bands.push_back(std::move(made));
            } catch (const std::exception& e) {
                std::cerr << "Band scanner " << id << ": " << e.what() << std::endl;
            }
        }
        return bands;
    };
}

BandScanners band_scanners_of(const std::shared_ptr<LiveAudio>& hub) {
    BandScanners out;
    if (!hub) return out;
    // The callbacks must not keep the hub alive. Once it is gone, tracks gives an empty list and
    // exclude does nothing.
    std::weak_ptr<LiveAudio> weak = hub;
    out.tracks = [weak] {
        std::vector<BandTracks> all;
        if (auto live = weak.lock())
            for (const auto& feed : live->band_feeds())
                if (auto band = std::dynamic_pointer_cast<BandDSP>(feed); band && band->scanner) {
                    const sig::ChannelInfo& info = band->scanner->channel();
                    all.push_back(BandTracks{band->id(), info.dial_hz, info.usb, band->scanner->snapshot()});
                }
        return all;
    };
    out.exclude = [weak](const std::vector<std::pair<double, double>>& ranges) {
        if (auto live = weak.lock())
            for (const auto& feed : live->band_feeds())
                if (auto band = std::dynamic_pointer_cast<BandDSP>(feed); band && band->scanner) band->scanner->exclude(ranges);
    };
    return out;
}
