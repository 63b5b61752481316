/*
 * Turns engine frames into waterfall spectra and a strongest-signal reading. A request registers
 * its view with the engine, marks it wanted and answers with the latest finished spectrum, or OK
 * WAIT; collect() later fills wanted views, so a view is computed at most once per request. Ranges
 * with pixels narrower than an engine bin go through a zoom, which gathers row samples over
 * several frames for its own transform. The view table is guarded by one lock, which collect() and
 * reset() only try, so they do not wait for it. Views lapse three seconds after their last
 * request.
 */
#include "engine/receive/spectrum_monitor.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <locale>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "engine/core/numbers.hpp"
#include "engine/core/audio_channel.hpp"
#include "engine/receive/fft.hpp"
#include "engine/receive/row_filter.hpp"

namespace {

using cf = std::complex<float>;
using u64 = std::uint64_t;
using i64 = std::int64_t;
using Clock = std::chrono::steady_clock;

constexpr std::size_t most_views = 48;
// Limits the entries of all views together. A view of 1024 pixels at 256 bins each takes 262144,
// so four such views just fit.
constexpr u64 gather_budget = 1048576;
constexpr auto view_life = std::chrono::seconds(3);
constexpr auto poll_life = std::chrono::seconds(3);
constexpr auto peak_interval = std::chrono::milliseconds(200);
constexpr double floor_db = -160;
constexpr double ceiling_db = 20;

// Long before any clock reading, so that a fresh monitor counts as never polled.
constexpr i64 never = std::numeric_limits<i64>::min() / 2;

// Zero, negative and NaN powers become the floor, so the logarithm is not taken of them.
double decibels(double power, double reference) {
    if (!(power > 0)) return floor_db;
    return std::clamp(10 * std::log10(power / reference), floor_db, ceiling_db);
}

}  // namespace

struct SpectrumMonitor::Impl {
    // A row or view on the engine; removed when the last reference goes.
    struct Registered {
        // Owned here so that the row interface still exists when the destructor removes the id.
        std::shared_ptr<SpectrumRows> rows;
        int id = 0;
        Registered(std::shared_ptr<SpectrumRows> r, int i) : rows(std::move(r)), id(i) {}
        ~Registered() {
            if (rows) rows->remove(id);
        }
    };

    // A view finer than one engine bin: a ring of row samples and its own transform.
    struct Zoom {
        u64 n = 0;
        // Ring and transform length. It starts at n and only doubles, so one frame's n / 2 samples
        // cannot overrun the ring.
        u64 q = 0;
        // Next slot to write, which in a full ring is also the oldest sample.
        u64 write = 0;
        u64 fill = 0;
        // Counted in spectrum bins from the capture centre, so it may be negative.
        i64 centre_bin = 0;
        u64 last_frame = 0;
        bool has_last = false;
        std::shared_ptr<const std::vector<cf>> filter;
        std::vector<cf> ring;
        std::vector<cf> work;
        std::vector<float> window;
        receive_fft::Plan plan;
    };

    struct View {
        Clock::time_point expiry{};
        u64 sequence = 0;
        double low = 0;
        double high = 0;
        std::vector<float> power;
        // Set while power holds a finished spectrum of the current range; wanted means a request
        // has come since the last one was published.
        bool ready = false;
        bool wanted = true;
        u64 last_frame = 0;
        // Pixel p covers entries starts[p] up to but not including starts[p + 1]; one closing
        // element follows the last pixel.
        std::vector<unsigned long long> starts;
        // Transform indices for a zoom; empty for a plain view, whose bins are handed to the
        // engine.
        std::vector<u64> gather;
        u64 gather_count = 0;
        std::unique_ptr<Zoom> zoom;
        std::shared_ptr<Registered> registration;
    };

    double rate = 0;
    double centre = 0;
    double usable = 0;
    u64 length = 0;
    u64 group_count = 0;
    // Lets collect() skip the view lock and table while nobody is watching.
    std::atomic<bool> active{false};
    mutable std::mutex lock;
    std::atomic<u64> strongest_word{0};
    // Written by the frame thread and the server thread in turn.
    std::atomic<i64> last_peak_request{never};
    // Mutable because the const strongest() records each poll here.
    mutable std::atomic<i64> last_poll{never};
    std::shared_ptr<SpectrumRows> rows;
    std::map<u64, std::shared_ptr<const std::vector<cf>>> filters;
    std::map<std::string, View> views;
    // Shared by all views, so the numbers seen in one view rise but may have gaps.
    u64 sequence = 0;
    std::function<Clock::time_point()> clock;

    Clock::time_point now() const { return clock ? clock() : Clock::now(); }
    static i64 stamp(Clock::time_point t) { return t.time_since_epoch().count(); }
    static i64 ticks(Clock::duration d) { return d.count(); }

    // The 0.4 cutoff must agree with the 0.4 in request(), which picks a row long enough for the
    // range to fit this passband.
    std::shared_ptr<const std::vector<cf>> filter(u64 n) {
        auto found = filters.find(n);
        if (found != filters.end()) return found->second;
        auto made = std::make_shared<const std::vector<cf>>(row_filter(n, 0.4, 0));
        filters.emplace(n, made);
        return made;
    }

    // The caller holds the lock. Erasing a view also unregisters it from the engine unless another
    // view shares its registration.
    void drop_expired(Clock::time_point t) {
        for (auto it = views.begin(); it != views.end();) {
            if (t >= it->second.expiry) it = views.erase(it);
            else ++it;
        }
    }

    // Builds the new geometry in locals first and changes the view only after the budget check, so
    // a refused request leaves an existing view's old spectrum in place. The caller holds the
    // lock.
    void reshape(View& view, double low, double high, u64 pixels, u64 zoom_length,
                 std::shared_ptr<const std::vector<cf>> zoom_filter, const std::string& id) {
        const double n = static_cast<double>(length);
        std::vector<unsigned long long> starts;
        starts.reserve(pixels + 1);
        std::vector<long long> bins;
        std::vector<u64> gather;
        std::unique_ptr<Zoom> zoom;
        // Each edge is computed from its index, not by adding up widths, so neighbouring pixels
        // share exactly the same boundary and no bin is counted twice or lost between them.
        auto edge = [&](u64 i) { return low + static_cast<double>(i) * (high - low) / static_cast<double>(pixels); };
        // Views of the same bins (listeners on one tuning) share the engine's work: one
        // registration, computed once per frame, read by each of them.
        const View* same = nullptr;
        if (!zoom_filter)
            for (const auto& [other_id, other] : views)
                if (other_id != id && !other.zoom && other.registration && other.low == low && other.high == high &&
                    other.power.size() == pixels)
                    same = &other;
        if (same) {
            // The copied list already has its closing element, so none is added below.
            starts = same->starts;
        } else if (!zoom_filter) {
            for (u64 i = 0; i < pixels; ++i) {
                double f0 = edge(i), f1 = edge(i + 1);
                starts.push_back(bins.size());
                // Rounding both edges up gives a half-open range: with 1 Hz bins counted from the
                // centre, a pixel from 10.2 to 12.2 takes bins 11 and 12.
                auto b0 = static_cast<long long>(std::ceil((f0 - centre) * n / rate));
                auto b1 = static_cast<long long>(std::ceil((f1 - centre) * n / rate));
                if (b0 < b1) {
                    // At most 256 bins stand for a wide pixel, spread evenly. With w = 1000 the
                    // offsets run 0, 3, 7 and so on up to 996; bins between them are not looked
                    // at.
                    long long w = b1 - b0, c = std::min<long long>(w, 256);
                    for (long long k = 0; k < c; ++k) bins.push_back(b0 + k * w / c);
                } else {
                    // No bin falls inside the pixel, so the one nearest its middle is used; every
                    // pixel thus has at least one entry.
                    bins.push_back(std::llround(((f0 + f1) / 2 - centre) * n / rate));
                }
            }
        } else {
            zoom = std::make_unique<Zoom>();
            // The row can only be centred on a whole spectrum bin, so the middle of the range is
            // rounded to one.
            i64 s = std::llround(((low + high) / 2 - centre) * n / rate);
            double row_rate = rate * static_cast<double>(zoom_length) / n;
            double needed = static_cast<double>(pixels) * row_rate / (high - low);
            // Doubled until a transform bin is no wider than a pixel. With 100 Hz spectrum bins, a
            // 128-bin row runs at 12800 samples per second; 512 pixels over 10 kHz need 655.36, so
            // q becomes 1024 with 12.5 Hz bins. Doubling also stops at 16384, or once the doubled
            // ring would hold over a second of samples.
            u64 q = zoom_length;
            while (static_cast<double>(q) < needed && q <= 16383 && 2.0 * static_cast<double>(q) <= row_rate) q *= 2;
            double row_centre = static_cast<double>(s) * rate / n + centre;
            double width = row_rate / static_cast<double>(q);
            i64 size = static_cast<i64>(q);
            for (u64 i = 0; i < pixels; ++i) {
                double f0 = edge(i), f1 = edge(i + 1);
                starts.push_back(gather.size());
                auto j0 = static_cast<i64>(std::ceil((f0 - row_centre) / width));
                auto j1 = static_cast<i64>(std::ceil((f1 - row_centre) / width));
                // Happens where a pixel is narrower than a transform bin, or falls between two;
                // the nearest bin stands in.
                if (j0 >= j1) {
                    j0 = std::llround(((f0 + f1) / 2 - row_centre) / width);
                    j1 = j0 + 1;
                }
                // Bins below the row centre are negative and wrap to the upper end of the
                // transform: with size 1024, j = -3 becomes 1021.
                for (i64 j = j0; j < j1; ++j) gather.push_back(static_cast<u64>(((j % size) + size) % size));
            }
            zoom->n = zoom_length;
            zoom->q = q;
            zoom->centre_bin = s;
            zoom->filter = zoom_filter;
            zoom->ring.assign(q, cf(0, 0));
            zoom->work.assign(q, cf(0, 0));
            zoom->window.resize(q);
            for (u64 j = 0; j < q; ++j)
                zoom->window[j] =
                    static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(j) / static_cast<double>(q)));
            zoom->plan = receive_fft::Plan(q, 1, 1, q, receive_fft::Direction::forward, true, zoom->work.data(),
                                           zoom->work.data(), receive_fft::Effort::estimate);
        }
        // A view sharing a registration is still charged its full count against the budget.
        u64 count = same ? same->gather_count : zoom ? gather.size() : bins.size();
        u64 total = count;
        // This view's own old entries are left out, since the new ones replace them.
        for (const auto& [other_id, other] : views)
            if (other_id != id) total += other.gather_count;
        if (total > gather_budget) throw std::runtime_error("Waterfall gather budget exceeded; reduce spans");
        if (same) {
            view.registration = same->registration;
        } else {
            // Closes the last pixel's range; the engine also requires the final start to equal the
            // bin count.
            starts.push_back(count);
            // Dropped before the new one is added, so this view does not hold two engine
            // registrations at once.
            view.registration.reset();
            int registered;
            if (zoom) {
                registered = rows->add_row(centre, row_bins(zoom->centre_bin, zoom_length), *zoom_filter);
            } else {
                // The bins are needed only by the engine, but starts is kept in the view for
                // others to share, so it is not moved.
                registered = rows->add_view(centre, std::move(bins), starts);
            }
            view.registration = std::make_shared<Registered>(rows, registered);
        }
        view.starts = std::move(starts);
        view.gather = std::move(gather);
        view.gather_count = count;
        view.zoom = std::move(zoom);
        view.low = low;
        view.high = high;
        // The size of power also serves as the view's pixel count when requests are compared.
        view.power.assign(pixels, static_cast<float>(floor_db));
        view.ready = false;
        view.wanted = true;
    }

    // Clearing wanted stops further computing for this view until the next request sets it again.
    void publish(View& view, u64 position) {
        view.sequence = ++sequence;
        view.ready = true;
        view.wanted = false;
        view.last_frame = position;
    }

    // Needs a full ring, as a partly filled one would mix in stale or zero samples.
    void compute_zoom(View& view) {
        Zoom& z = *view.zoom;
        // Reading from write onwards puts the samples in time order, oldest first, before the
        // window is applied.
        for (u64 k = 0; k < z.q; ++k) z.work[k] = z.ring[(z.write + k) % z.q] * z.window[k];
        z.plan.execute(z.work.data(), z.work.data());
        const double n = static_cast<double>(length), q = static_cast<double>(z.q);
        // A full-scale tone grows with the frame length n and with the sum of the Hann window,
        // which is q / 2; squared, that gives n * n * q * q / 4 as 0 dB.
        const double reference = n * n * q * q / 4;
        for (u64 p = 0; p + 1 < view.starts.size(); ++p) {
            double best = 0;
            for (u64 e = view.starts[p]; e < view.starts[p + 1]; ++e) {
                const cf x = z.work[view.gather[e]];
                double power = static_cast<double>(x.real()) * x.real() + static_cast<double>(x.imag()) * x.imag();
                // A pixel shows its strongest bin, not the mean, so a narrow carrier stays
                // visible; infinite and NaN powers are passed over.
                if (std::isfinite(power) && power > best) best = power;
            }
            view.power[p] = static_cast<float>(decibels(best, reference));
        }
    }

    void collect_views(const SpectrumFrame& frame, Clock::time_point t) {
        // If a request holds the lock, this frame is skipped. A plain view just uses a later
        // frame, but a running zoom sees the gap and refills its ring.
        std::unique_lock<std::mutex> guard(lock, std::try_to_lock);
        if (!guard.owns_lock()) return;
        const double n = static_cast<double>(length);
        // Frames overlap by half, so consecutive positions differ by length / 2 samples.
        const u64 hop = length / 2;
        bool live = false;
        for (auto& [id, view] : views) {
            // Only marked here; the entry itself is erased by drop_expired().
            if (t >= view.expiry) {
                view.ready = false;
                continue;
            }
            live = true;
            if (!view.zoom) {
                if (!view.wanted || (view.ready && frame.position == view.last_frame)) continue;
                if (!frame.results || !view.registration) continue;
                const float* pixels = frame.results->view(view.registration->id);
                // Without pixels the view stays wanted and tries again on the next frame.
                if (!pixels) continue;
                for (std::size_t i = 0; i < view.power.size(); ++i)
                    view.power[i] = static_cast<float>(decibels(pixels[i], n * n));
                publish(view, frame.position);
                continue;
            }
            Zoom& z = *view.zoom;
            // A repeated frame must not be appended to the ring twice, but it may still serve a
            // waiting request.
            if (z.has_last && frame.position == z.last_frame) {
                if (view.wanted && !view.ready && z.fill >= z.q) {
                    compute_zoom(view);
                    publish(view, frame.position);
                }
                continue;
            }
            // After a gap the old samples no longer join on to the new ones, so the ring has to
            // fill again.
            if (z.has_last && frame.position != z.last_frame + hop) {
                z.fill = 0;
                view.ready = false;
            }
            z.last_frame = frame.position;
            z.has_last = true;
            // Over a hop of half a frame, bin b turns by b half-turns, so a row centred on an odd
            // bin flips sign every other frame. Undoing this keeps the ring continuous: with
            // centre_bin 3, hop 4 gets -1 and hop 5 gets +1.
            float sign = ((frame.position / hop) % 2 == 1 || z.centre_bin % 2 == 0) ? 1.0f : -1.0f;
            const cf* samples =
                frame.results && view.registration ? frame.results->row(view.registration->id) : nullptr;
            if (!samples) {
                z.has_last = false;
                continue;
            }
            // A hop of length / 2 input samples is n / 2 row samples, so only that many are new in
            // each frame.
            for (u64 k = 0; k < z.n / 2; ++k) {
                z.ring[z.write] = samples[k] * sign;
                z.write = (z.write + 1) % z.q;
            }
            z.fill = std::min(z.fill + z.n / 2, z.q);
            // The ring is fed whether or not a spectrum is wanted, so a later request need not
            // wait for it to fill.
            if (view.wanted && z.fill >= z.q) {
                compute_zoom(view);
                publish(view, frame.position);
            }
        }
        // Stored under the lock, as request() does, so a view being added cannot be switched off
        // by an older count.
        active.store(live);
    }
};

SpectrumMonitor::SpectrumMonitor(double rate, double centre, double span, std::shared_ptr<SpectrumRows> rows)
    : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.rate = rate;
    m.centre = centre;
    m.usable = std::min(rate, span);
    m.rows = std::move(rows);
    m.length = receive_frame_length(rate);
    // One group per 1024 bins, and a single group for shorter frames.
    m.group_count = m.length / std::min<u64>(m.length, 1024);
}

SpectrumMonitor::~SpectrumMonitor() {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->views.clear();
    impl_->filters.clear();
    impl_->rows.reset();
}

void SpectrumMonitor::collect(const SpectrumFrame& frame) {
    Impl& m = *impl_;
    // Frames of another geometry would not match the registered bins, so they are ignored.
    if (frame.length != m.length || frame.groups != m.group_count) return;
    Clock::time_point t = m.now();
    i64 at = Impl::stamp(t);
    // The peak search runs only while strongest() was called within three seconds, and at most
    // every 200 ms. Before the first poll the age is huge, so no search starts; halving the
    // minimum keeps the subtraction from overflowing.
    if (at - m.last_poll.load() <= Impl::ticks(poll_life) &&
        at - m.last_peak_request.load() >= Impl::ticks(peak_interval)) {
        m.last_peak_request.store(at);
        if (frame.results && m.rows) {
            m.rows->want_peak(frame.centre, m.usable, 12000);
            long long bin = 0;
            float power = 0;
            // The answer to the previous tick's request.
            if (frame.results->peak(bin, power) && power > 0) {
                double n = static_cast<double>(m.length);
                double level = std::clamp(10 * std::log10(static_cast<double>(power) / (n * n)), floor_db, ceiling_db);
                // The upper limit of 4000000000 keeps the frequency within the 32 bits it is
                // packed into.
                double frequency =
                    std::clamp(static_cast<double>(bin) * frame.rate / n + frame.centre, 0.0, 4000000000.0);
                // Offset by 160, levels from -160 to 20 become 0 to 180 and fit a byte: -73.4 dB
                // is rounded to -73 and stored as 87.
                u64 packed_level = static_cast<u64>(std::clamp<long long>(std::llround(level) + 160, 0, 255));
                // Bits 0 to 31 hold the frequency, 32 to 39 the level, and bit 40 marks the word
                // valid. A single atomic store keeps a reader from pairing one peak's frequency
                // with another's level.
                u64 word = (packed_level << 32) | static_cast<std::uint32_t>(std::llround(frequency)) | (u64{1} << 40);
                m.strongest_word.store(word);
            }
        }
    }
    if (!m.active.load()) return;
    m.collect_views(frame, t);
}

// Returns nothing for lines that are not spectrum commands, so the caller can try them elsewhere;
// bad spectrum commands throw.
std::optional<std::string> SpectrumMonitor::request(const std::string& line) {
    Impl& m = *impl_;
    if (line == "SPECTRUM OFF") {
        std::lock_guard<std::mutex> guard(m.lock);
        m.active.store(false);
        m.views.clear();
        return std::string("OK");
    }
    if (line.starts_with("SPECTRUM OFF ")) {
        std::string id = line.substr(13);
        if (!valid_audio_id(id)) throw std::runtime_error("Invalid spectrum view ID");
        std::lock_guard<std::mutex> guard(m.lock);
        m.views.erase(id);
        m.active.store(!m.views.empty());
        return std::string("OK");
    }
    if (!line.starts_with("SPECTRUM ")) return std::nullopt;

    if (!m.rows) throw std::runtime_error("No waterfall: this receiver has no capture to show");
    std::istringstream in(line.substr(9));
    // Numbers are read with a decimal point whatever the global locale is.
    in.imbue(std::locale::classic());
    std::string id, extra;
    double low = 0, high = 0;
    unsigned long long pixels = 0;
    bool read = static_cast<bool>(in >> id >> low >> high >> pixels);
    bool more = read && static_cast<bool>(in >> extra);
    if (!read || more || !valid_audio_id(id) || !std::isfinite(low) || !std::isfinite(high) || !(low < high) ||
        pixels < 16 || pixels > 1024 || low < m.centre - 0.45 * m.usable || high > m.centre + 0.45 * m.usable)
        throw std::runtime_error("SPECTRUM needs ID, a range inside the capture and 16..1024 bins");

    const double bin = m.rate / static_cast<double>(m.length);
    u64 zoom_length = 0;
    std::shared_ptr<const std::vector<cf>> zoom_filter;
    // Pixels finer than an engine bin would repeat the same bins, so a zoom is tried.
    if ((high - low) / static_cast<double>(pixels) < bin) {
        // Half the range, plus half a bin because the row centre is rounded. For 10 kHz and 100 Hz
        // bins that is 5050 Hz: 64 bins pass 2560 Hz, 128 pass 5120, so n = 128.
        double needed = (bin + (high - low)) / 2;
        u64 n = 64;
        while (needed > static_cast<double>(n) * bin * 0.4 && n <= m.length / 2) n *= 2;
        // If no row up to half the frame is wide enough, a plain view is used instead.
        if (n <= m.length / 2) {
            zoom_length = n;
            zoom_filter = m.filter(n);
        }
    }

    std::lock_guard<std::mutex> guard(m.lock);
    Clock::time_point t = m.now();
    // Done before the lookup, so lapsed views do not count towards the limit and a lapsed id
    // starts afresh.
    m.drop_expired(t);
    auto found = m.views.find(id);
    if (found == m.views.end()) {
        if (m.views.size() >= most_views) throw std::runtime_error("At most 48 waterfall views per SDR");
        found = m.views.emplace(id, Impl::View{}).first;
    }
    Impl::View& view = found->second;
    // An unchanged range keeps its registration and spectrum. The zoom length follows from these
    // same values, so it needs no comparison.
    if (view.low != low || view.high != high || view.power.size() != pixels)
        m.reshape(view, low, high, pixels, zoom_length, zoom_filter, id);
    // Asks for the next spectrum, while the answer below carries the one already finished.
    view.wanted = true;
    view.expiry = t + view_life;
    m.active.store(true);

    std::string answer;
    if (view.ready) {
        answer = "OK SPECTRUM " + std::to_string(view.sequence) + ' ' + exact_number_text(low) + ' ' + exact_number_text(high) + ' ' +
                 std::to_string(pixels);
        // Seven characters cover a space and the longest value, -160.0.
        answer.reserve(answer.size() + 7 * view.power.size());
        for (float p : view.power) {
            answer += ' ';
            append_tenths(answer, p);
        }
    } else {
        answer = "OK WAIT " + exact_number_text(low) + ' ' + exact_number_text(high) + ' ' + std::to_string(pixels);
    }
    return answer;
}

// Releases views whose clients have stopped asking, even when no other request arrives to do it.
void SpectrumMonitor::maintenance() {
    Impl& m = *impl_;
    std::lock_guard<std::mutex> guard(m.lock);
    m.drop_expired(m.now());
    m.active.store(!m.views.empty());
}

// Discards finished spectra but keeps the registrations, so requests get OK WAIT until new frames
// arrive. If the lock is taken, nothing is changed.
void SpectrumMonitor::reset() {
    Impl& m = *impl_;
    std::unique_lock<std::mutex> guard(m.lock, std::try_to_lock);
    if (!guard.owns_lock()) return;
    for (auto& [id, view] : m.views) {
        view.ready = false;
        view.wanted = true;
        if (view.zoom) {
            view.zoom->fill = 0;
            view.zoom->has_last = false;
        }
    }
}

// Polling is itself what keeps the search running, so a first call may find no valid reading, and
// one after a pause may return an old one.
StrongestSignal SpectrumMonitor::strongest() const {
    const Impl& m = *impl_;
    m.last_poll.store(Impl::stamp(m.now()));
    u64 word = m.strongest_word.load();
    StrongestSignal s;
    s.valid = (word >> 40) & 1;
    s.frequency = static_cast<double>(word & 0xffffffffULL);
    s.level = static_cast<double>((word >> 32) & 0xff) - 160;
    return s;
}

// Reads back the answers of request(): OK WAIT gives no snapshot, a full spectrum gives one, and
// anything else throws.
std::optional<SpectrumSnapshot> parse_spectrum_snapshot(const std::string& answer) {
    auto geometry_ok = [](double low, double high, unsigned long long pixels) {
        return std::isfinite(low) && std::isfinite(high) && low < high && pixels >= 16 && pixels <= 1024;
    };
    std::string extra;
    if (answer.starts_with("OK WAIT ")) {
        std::istringstream in(answer.substr(8));
        in.imbue(std::locale::classic());
        double low = 0, high = 0;
        unsigned long long pixels = 0;
        bool read = static_cast<bool>(in >> low >> high >> pixels);
        if (!read || (in >> extra) || !geometry_ok(low, high, pixels))
            throw std::runtime_error("Invalid pending waterfall spectrum");
        return std::nullopt;
    }
    std::istringstream in(answer);
    in.imbue(std::locale::classic());
    std::string ok, kind;
    SpectrumSnapshot snapshot;
    unsigned long long pixels = 0;
    bool read = static_cast<bool>(in >> ok >> kind >> snapshot.sequence >> snapshot.low >> snapshot.high >> pixels);
    if (!read || ok != "OK" || kind != "SPECTRUM" || !geometry_ok(snapshot.low, snapshot.high, pixels))
        throw std::runtime_error("Receiver did not supply a valid waterfall spectrum");
    // The pixel count has been checked to be at most 1024, so a bad answer cannot cause a huge
    // reservation.
    snapshot.power.reserve(pixels);
    for (unsigned long long i = 0; i < pixels; ++i) {
        float value = 0;
        // The limits are the same floor and ceiling that decibels() clamps to.
        if (!(in >> value) || !std::isfinite(value) || value < -160 || value > 20)
            throw std::runtime_error("Invalid waterfall power data");
        snapshot.power.push_back(value);
    }
    if (in >> extra) throw std::runtime_error("Unexpected waterfall spectrum data");
    return snapshot;
}

namespace receive_detail {

// Replaces the time source for expiry and polling. The clock is read without the lock in
// collect(), so set it before frames arrive.
void set_monitor_clock(SpectrumMonitor& monitor, std::function<std::chrono::steady_clock::time_point()> clock) {
    monitor.impl_->clock = std::move(clock);
}

}  // namespace receive_detail
