#pragma once
// The rows, views and peak request registered with a receive engine. Callers register
// from any thread; the frame loop takes the changes under the same lock and lays them
// out for its own hardware.
#include <algorithm>
#include <cmath>
#include <complex>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

template <class Centre>
struct Registration {
    bool view = false;
    Centre centre{};
    std::vector<long long> bins;
    std::vector<std::complex<float>> filter;  // rows
    std::vector<unsigned long long> starts;   // views
};

class RegistrationBook {
public:
    using Entry = Registration<long long>;

    // The bins a peak search covers and the guard band it skips, as absolute bins.
    struct PeakRequest {
        long long centre = 0, first = 0, last = -1, skip_low = 0, skip_high = -1;
    };

    // Complex input has its dial at bin 0; real input counts bins from 0 Hz.
    RegistrationBook(bool iq, double spacing) : iq_(iq), spacing_(spacing) {}

    long long centre_bin(double centre) const { return iq_ ? 0 : std::llround(centre / spacing_); }

    int add_row(double centre, std::vector<long long> bins, std::vector<std::complex<float>> filter) {
        if (bins.empty() || (bins.size() & (bins.size() - 1)) != 0 || filter.size() != bins.size())
            throw std::runtime_error("Receive engine row needs a power-of-two length and a filter to match");
        Entry entry;
        entry.centre = centre_bin(centre);
        entry.bins = std::move(bins);
        entry.filter = std::move(filter);
        return add(std::move(entry));
    }

    int add_view(double centre, std::vector<long long> bins, std::vector<unsigned long long> starts) {
        // Starts must also ascend: a pixel reaching past the bin list would read outside it.
        if (starts.size() < 2 || starts.back() != bins.size() || !std::is_sorted(starts.begin(), starts.end()))
            throw std::runtime_error("Receive engine view needs pixel starts ending at its bin count");
        Entry entry;
        entry.view = true;
        entry.centre = centre_bin(centre);
        entry.bins = std::move(bins);
        entry.starts = std::move(starts);
        return add(std::move(entry));
    }

    void remove(int id) {
        std::lock_guard<std::mutex> guard(lock_);
        if (entries_.erase(id) > 0) {
            changed_ = true;
            ++version_;
        }
    }

    void want_peak(double centre, double width, double guard) {
        std::lock_guard<std::mutex> hold(lock_);
        const long long c = centre_bin(centre);
        const long long half = std::llround(width * 0.5 / spacing_);
        const long long skip = std::llround(guard / spacing_);
        peak_ = PeakRequest{c, c - half, c + half, c - skip, c + skip};
    }

    bool changed() const {
        std::lock_guard<std::mutex> guard(lock_);
        return changed_;
    }

    // Once per frame: when the registrations changed, `layout(entries)` lays them out
    // again (false keeps them marked as changed and is returned); a pending peak request
    // is moved into `peak`. The layout works on a copy, outside the lock: a layout takes
    // milliseconds with many rows and views, and a burst of new channels would otherwise
    // wait for one at every registration. What changes meanwhile is laid out next time.
    template <class Layout>
    bool take(Layout&& layout, std::optional<PeakRequest>& peak) {
        std::unique_lock<std::mutex> guard(lock_);
        if (changed_) {
            const std::map<int, Entry> entries = entries_;
            const unsigned long long seen = version_;
            guard.unlock();
            if (!layout(entries)) return false;
            guard.lock();
            if (version_ == seen) changed_ = false;
        }
        peak = std::exchange(peak_, std::nullopt);
        return true;
    }

private:
    int add(Entry entry) {
        std::lock_guard<std::mutex> guard(lock_);
        const int id = next_id_++;
        entries_.emplace(id, std::move(entry));
        changed_ = true;
        ++version_;
        return id;
    }

    bool iq_;
    double spacing_;
    mutable std::mutex lock_;
    std::map<int, Entry> entries_;
    int next_id_ = 1;
    bool changed_ = true;
    unsigned long long version_ = 0;  // raised by every change, so a layout knows it is current
    std::optional<PeakRequest> peak_;
};
