/*
 * Runs the receive engine on the GPU library as a two-stage pipeline: frame() launches the frame
 * whose samples were just written, then waits for the one before it and hands its results to the
 * callback. Input and output buffers each have two halves, and half_ selects the pair in use,
 * flipping after each launch. Registrations collect in book_ and reach the GPU through rebuild(),
 * which also fixes the output layout that Results reads. An error stored in failure_ ends the
 * engine: later frame() calls return false. The factory functions at the end create the library
 * handle and pass it to the receiver, which owns it.
 */
#include "engine/receive/gpu_receiver.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/core/version.hpp"
#include "engine/receive/engine_team.hpp"
#include "engine/receive/gpu_binding.hpp"
#include "engine/receive/registration.hpp"

namespace {

using cf = std::complex<float>;
using u64 = std::uint64_t;
using i64 = std::int64_t;

struct TeamSize {
    unsigned initial;
    unsigned max;
};

// Initial and largest worker counts for `d` hardware threads; 0 (unknown) is treated like 1. With
// d = 16, a fast rate gives q = 4 and h = 8, so 4 growing to 8; a slow one gives 1 growing to 4.
// With d = 2, a fast rate still gets 2 and 2.
TeamSize gpu_team_size(unsigned d, double rate) {
    const bool fast = rate >= 16000000;
    if (d <= 1) return fast ? TeamSize{2, 2} : TeamSize{1, 1};
    const unsigned q = d / 4, h = d / 2;
    if (!fast) return TeamSize{1, d < 4 ? 1u : std::min(4u, q)};
    const unsigned initial = std::min(8u, std::max(2u, q));
    return TeamSize{initial, std::min(16u, std::max(initial, h))};
}

void say_failure(const std::string& text) { std::fprintf(stderr, "GPU receive engine: %s\n", text.c_str()); }

class GpuReceiver final : public RawSpectrum {
public:
    GpuReceiver(void* handle, double rate, u64 n, unsigned decimation, bool iq);
    ~GpuReceiver() override;

    int add_row(double centre, std::vector<long long> bins, std::vector<cf> filter) override;
    int add_view(double centre, std::vector<long long> bins, std::vector<unsigned long long> starts) override;
    void remove(int id) override;
    void want_peak(double centre, double width, double guard) override;
    unsigned long long hop() const override { return hop_; }
    unsigned decimation() const override { return decimation_; }
    void reset() override;
    // The pointer changes with half_ after every launched frame, so callers must fetch it again
    // each time.
    short* input() override { return iq_ ? nullptr : real_input_.data() + half_ * hop_; }
    cf* input_iq() override { return iq_ ? complex_input_.data() + half_ * hop_ : nullptr; }
    bool frame(unsigned long long n, const std::function<void(const SpectrumResults&)>& done) override;
    int in_flight() const override { return 1; }
    void falling_behind() override { team_.flag_waiting(); }
    void share(unsigned threads) override;
    unsigned threads() const override { return team_.size(); }

private:
    using Entry = RegistrationBook::Entry;

    // A view into the owner's output_ for the frame being delivered. It holds no data besides the
    // peak, so its pointers go stale once a later frame or layout reuses the buffer.
    class Results final : public SpectrumResults {
    public:
        explicit Results(const GpuReceiver* owner) : owner_(owner) {}
        const cf* row(int id) const override;
        const float* view(int id) const override;
        bool peak(long long& bin, float& power) const override;
        void run(unsigned long long count, const std::function<void(unsigned long long)>& job) const override;

        // Start of the delivered frame's half in output_, counted in floats.
        u64 base = 0;
        bool peak_valid = false;
        i64 peak_bin = 0;
        float peak_power = 0;

    private:
        const GpuReceiver* owner_;
    };

    // What a launched frame needs remembered until it is delivered: its buffer half, and whether
    // it served a peak search and around which centre bin.
    struct Pending {
        bool waiting = false;
        bool searched = false;
        unsigned half = 0;
        i64 centre = 0;
    };

    i64 absolute(i64 bin) const;
    bool rebuild(const std::map<int, Entry>& entries);
    bool deliver(const std::function<void(const SpectrumResults&)>& done);
    // frame() tests failure_ for emptiness, so an empty error text is replaced to make the failure
    // stick.
    void fail(const std::string& text) {
        failure_ = text.empty() ? "GPU error" : text;
        say_failure(failure_);
    }

    void* handle_;
    const GpuLibrary& gpu_;
    bool iq_;
    double bin_width_;
    u64 bins_;
    // New samples per frame, half a transform: each frame overlaps the previous one by the other
    // half.
    u64 hop_;
    unsigned decimation_;
    double rate_;
    EngineTeam team_{"receive"};
    unsigned team_default_ = 1;
    // Must stay declared after iq_ and bin_width_: members are initialised in declaration order,
    // and its constructor reads bin_width_.
    RegistrationBook book_;
    // Row offsets count complex values and view offsets count floats, both from the start of their
    // own section of an output half.
    std::map<int, u64> row_offsets_;
    std::map<int, u64> view_offsets_;
    u64 row_floats_ = 0;
    // Floats in one output half: rows as real and imaginary parts, then pixels, then the peak
    // candidates.
    u64 output_count_ = 0;
    std::vector<float> output_;
    Results results_{this};
    Pending pending_;
    unsigned half_ = 0;
    std::string failure_;
    long fail_frame_ = -1;
    std::vector<std::int16_t> real_input_;
    std::vector<cf> complex_input_;
};

// Real input with n = 8192 and decimation 4 is a 32768-sample frame with bins 0 to 16384 and a hop
// of 16384. Complex input with the same n has 8192 bins and a hop of 4096, and its decimation is
// forced to 1.
GpuReceiver::GpuReceiver(void* handle, double rate, u64 n, unsigned decimation, bool iq)
    : handle_(handle),
      gpu_(*GpuLibrary::get()),
      iq_(iq),
      bin_width_(rate / static_cast<double>(n * (iq ? 1 : decimation))),
      bins_(iq ? n : n * decimation / 2),
      hop_(iq ? n / 2 : n * decimation / 2),
      decimation_(iq ? 1 : decimation),
      rate_(rate),
      book_(iq, bin_width_) {
    const TeamSize size = gpu_team_size(std::thread::hardware_concurrency(), rate);
    team_default_ = size.initial;
    team_.set_limits(size.initial, size.max);
    team_.set_automatic(true);
    team_.set(size.initial);
    const char* fail = std::getenv("MORLITH_GPU_FAIL_FRAME");
    if (fail && *fail) fail_frame_ = std::atol(fail);
    if (iq_) complex_input_.assign(2 * hop_, cf(0, 0));
    else real_input_.assign(2 * hop_, 0);
}

// The destructor body runs before the members go, so the input and output buffers still exist
// while the library tears down.
GpuReceiver::~GpuReceiver() { gpu_.destroy(static_cast<rx888_rx*>(handle_)); }

int GpuReceiver::add_row(double centre, std::vector<long long> bins, std::vector<cf> filter) {
    return book_.add_row(centre, std::move(bins), std::move(filter));
}

int GpuReceiver::add_view(double centre, std::vector<long long> bins, std::vector<unsigned long long> starts) {
    return book_.add_view(centre, std::move(bins), std::move(starts));
}

void GpuReceiver::remove(int id) { book_.remove(id); }

void GpuReceiver::want_peak(double centre, double width, double guard) { book_.want_peak(centre, width, guard); }

void GpuReceiver::share(unsigned threads) {
    if (threads == 0) {
        team_.set_automatic(true);
        team_.set(team_default_);
    } else {
        team_.set_automatic(false);
        team_.set(std::min(threads, EngineTeam::largest));
    }
}

// A frame still in flight is waited for and its results are dropped without a callback. Errors
// have no return path here, so they are kept in failure_ for the next frame() to report.
void GpuReceiver::reset() {
    char error[256] = {};
    auto* rx = static_cast<rx888_rx*>(handle_);
    if (pending_.waiting) {
        pending_.waiting = false;
        if (gpu_.wait(rx, pending_.half, error, sizeof error) != 0) {
            failure_ = error;
            return;
        }
    }
    if (gpu_.reset(rx, error, sizeof error) != 0) failure_ = error;
}

// Complex spectra wrap: with 1024 bins, -3 becomes 1021. Real spectra don't: 0 to bins_ inclusive
// are valid, and anything else becomes -1, marking a bin outside the spectrum.
i64 GpuReceiver::absolute(i64 bin) const {
    if (iq_) {
        const i64 n = static_cast<i64>(bins_);
        return ((bin % n) + n) % n;
    }
    return bin < 0 || bin > static_cast<i64>(bins_) ? -1 : bin;
}

// Flattens the registrations into the arrays the library takes and derives the output layout from
// the same walk. Offsets are built in locals and moved into the members only after the library
// accepts the tables.
bool GpuReceiver::rebuild(const std::map<int, Entry>& entries) {
    std::vector<std::pair<u64, int>> order;
    for (const auto& [id, entry] : entries)
        if (!entry.view) order.emplace_back(entry.bins.size(), id);
    // Rows of equal length end up side by side, in id order. Lengths 256 and 64 are laid out as 64
    // first, at complex offset 0, then 256 at offset 32.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::uint32_t> lengths, odd, starts;
    std::vector<std::int64_t> row_bins, view_bins;
    std::vector<float> taps;
    std::map<int, u64> row_offsets, view_offsets;
    u64 row_total = 0;
    for (const auto& [length, id] : order) {
        const Entry& e = entries.at(id);
        lengths.push_back(static_cast<std::uint32_t>(length));
        odd.push_back(static_cast<std::uint32_t>(e.centre & 1));
        for (long long b : e.bins) row_bins.push_back(absolute(e.centre + b));
        for (u64 i = 0; i < length; ++i) {
            const cf tap = i < e.filter.size() ? e.filter[i] : cf(0, 0);
            taps.push_back(tap.real());
            taps.push_back(tap.imag());
        }
        // Only half of a row's length is output, the new samples of the frame, so the offset
        // advances by length / 2.
        row_offsets[id] = row_total;
        row_total += length / 2;
    }
    u64 pixels = 0;
    for (const auto& [id, e] : entries) {
        if (!e.view) continue;
        view_offsets[id] = pixels;
        // Rebases each view's starts onto the joined bin list, which is why its bins are appended
        // afterwards. Views with starts {0, 2, 5} and {0, 3} become 0, 2, 5, and the closing entry
        // 8 after the loop ends the last pixel.
        for (std::size_t p = 0; p + 1 < e.starts.size(); ++p, ++pixels)
            starts.push_back(static_cast<std::uint32_t>(view_bins.size() + e.starts[p]));
        for (long long b : e.bins) view_bins.push_back(absolute(e.centre + b));
    }
    starts.push_back(static_cast<std::uint32_t>(view_bins.size()));
    char error[512] = {};
    if (gpu_.tables(static_cast<rx888_rx*>(handle_), static_cast<unsigned>(lengths.size()), lengths.data(),
                    odd.data(), row_bins.data(), taps.data(), static_cast<unsigned>(pixels), starts.data(),
                    view_bins.data(), error, sizeof error) != 0) {
        failure_ = error[0] ? error : "GPU tables";
        return false;
    }
    output_count_ = 2 * row_total + pixels + rx888_gpu::peak_floats;
    // Growing past the capacity makes the vector move to new memory, so the old block is unpinned
    // while it still exists. Within the capacity the storage stays put.
    if (output_.capacity() < 2 * output_count_) gpu_.unpin(static_cast<rx888_rx*>(handle_));
    output_.assign(2 * output_count_, 0.0f);
    row_floats_ = 2 * row_total;
    row_offsets_ = std::move(row_offsets);
    view_offsets_ = std::move(view_offsets);
    return true;
}

// Waits for the pending frame, publishes its half through results_, then runs the callback.
// waiting is cleared first, so a failed wait is not repeated.
bool GpuReceiver::deliver(const std::function<void(const SpectrumResults&)>& done) {
    pending_.waiting = false;
    char error[512] = {};
    if (gpu_.wait(static_cast<rx888_rx*>(handle_), pending_.half, error, sizeof error) != 0) {
        fail(error);
        return false;
    }
    results_.base = pending_.half * output_count_;
    // Frames without a search leave the peak fields alone, so the last served result stays
    // readable.
    if (pending_.searched) {
        results_.peak_valid = false;
        const float* candidates = output_.data() + results_.base + output_count_ - rx888_gpu::peak_floats;
        float best_power = -1;
        i64 best_bin = 0;
        bool found = false;
        for (unsigned c = 0; c < rx888_gpu::peak_blocks; ++c) {
            const float power = candidates[2 * c];
            // Written this way round so that NaN is skipped as well as negative powers.
            if (!(power >= 0)) continue;
            const i64 bin = static_cast<i64>(candidates[2 * c + 1]);
            // Equal powers go to the lower bin, making the result independent of the order of the
            // candidates.
            if (!found || power > best_power || (power == best_power && bin < best_bin)) {
                best_power = power;
                best_bin = bin;
                found = true;
            }
        }
        if (found && best_power > 0) {
            results_.peak_valid = true;
            results_.peak_bin = best_bin - pending_.centre;
            results_.peak_power = best_power;
        }
    }
    // Only the callback is timed, and it is set against the duration of one hop: 524288 samples at
    // 32 MS/s allow about 16.4 ms.
    const auto start = std::chrono::steady_clock::now();
    done(results_);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string line =
        team_.account(seconds, static_cast<double>(hop_) / rate_, "Receive engine (GPU) consumers");
    if (!line.empty()) std::fprintf(stderr, "%s\n", line.c_str());
    return true;
}

// The first call after construction or a reset launches without calling `done`, as no earlier
// frame is waiting.
bool GpuReceiver::frame(unsigned long long index, const std::function<void(const SpectrumResults&)>& done) {
    if (!failure_.empty()) {
        say_failure(failure_);
        return false;
    }
    if (fail_frame_ >= 0 && static_cast<int>(index) == fail_frame_) {
        fail("failure injected at frame " + std::to_string(index) + " (MORLITH_GPU_FAIL_FRAME)");
        return false;
    }
    // Deliver with the old layout before the tables change under it.
    if (book_.changed() && pending_.waiting && !deliver(done)) return false;
    std::optional<RegistrationBook::PeakRequest> peak;
    if (!book_.take([this](const std::map<int, Entry>& entries) { return rebuild(entries); }, peak)) {
        // rebuild() stores its error without printing it, so it is reported here.
        say_failure(failure_);
        return false;
    }
    const RegistrationBook::PeakRequest search = peak.value_or(RegistrationBook::PeakRequest{});  // empty range
    const void* input = iq_ ? static_cast<const void*>(complex_input_.data()) : real_input_.data();
    char error[512] = {};
    if (gpu_.launch(static_cast<rx888_rx*>(handle_), input, half_, index, search.first, search.last,
                    search.skip_low, search.skip_high,
                    output_.data(), static_cast<unsigned>(output_count_), error, sizeof error) != 0) {
        fail(error);
        return false;
    }
    const unsigned launched = half_;
    // The next samples go into the other half; the half just written stays and becomes the older
    // part of the next frame.
    half_ ^= 1;
    // Delivering after the launch lets the GPU work on the new frame while the consumers run.
    // pending_ still describes the older frame here and may be overwritten only afterwards.
    if (pending_.waiting && !deliver(done)) return false;
    pending_ = Pending{true, peak.has_value(), launched, search.centre};
    return true;
}

const cf* GpuReceiver::Results::row(int id) const {
    auto found = owner_->row_offsets_.find(id);
    if (found == owner_->row_offsets_.end()) return nullptr;
    // std::complex<float> is laid out as two consecutive floats, so the pairs can be read in
    // place.
    return reinterpret_cast<const cf*>(owner_->output_.data() + base + 2 * found->second);
}

const float* GpuReceiver::Results::view(int id) const {
    auto found = owner_->view_offsets_.find(id);
    if (found == owner_->view_offsets_.end()) return nullptr;
    // Pixels follow all the rows of the half, hence the extra row_floats_.
    return owner_->output_.data() + base + owner_->row_floats_ + found->second;
}

bool GpuReceiver::Results::peak(long long& bin, float& power) const {
    if (!peak_valid) return false;
    bin = peak_bin;
    power = peak_power;
    return true;
}

void GpuReceiver::Results::run(unsigned long long count, const std::function<void(unsigned long long)>& job) const {
    // Running jobs changes the team, while Results sees its owner as const; the receiver itself is
    // not a const object, so the cast is valid.
    const_cast<EngineTeam&>(owner_->team_).run(count, job);
}

}  // namespace

// On success the receiver takes over the handle and `name` is set; on failure only `description`
// is. Either way the choice is noted for the status report.
std::shared_ptr<RawSpectrum> gpu_engine(void* handle, const char* error, double rate, unsigned long long n,
                                        unsigned decimation, bool iq, std::string& name, std::string& description) {
    const GpuLibrary* library = GpuLibrary::get();
    if (handle) {
        name = library->name(static_cast<rx888_rx*>(handle));
        gpu_system::note("GPU (" + name + ")");
        return std::make_shared<GpuReceiver>(handle, rate, n, decimation, iq);
    }
    const std::string reason = error && *error ? error : "GPU receive engine could not start";
    description = gpu_system::plain(reason);
    gpu_system::note("CPU (" + description + ")");
    return nullptr;
}

std::shared_ptr<RawSpectrum> gpu_receive_engine(double rate, unsigned long long n, unsigned decimation,
                                                std::string& name, std::string& description) {
    const GpuLibrary* library = GpuLibrary::get();
    if (!library->module) {
        // No note is needed here: load() already recorded the CPU choice with this reason.
        description = library->failure;
        return nullptr;
    }
    char error[256] = {};
    // The library is given the full frame in input samples: n = 8192 and decimation 4 make 32768,
    // with 2 / 4 = 0.5, the value the CPU engine uses as its scale for real input.
    rx888_rx* handle = library->create(static_cast<unsigned>(decimation * n), 2.0f / static_cast<float>(decimation),
                                       error, sizeof error);
    return gpu_engine(handle, error, rate, n, decimation, false, name, description);
}

std::shared_ptr<RawSpectrum> gpu_receive_engine_iq(double rate, unsigned long long n, std::string& name,
                                                   std::string& description) {
    const GpuLibrary* library = GpuLibrary::get();
    if (!library->module) {
        description = library->failure;
        return nullptr;
    }
    // A library with ABI 5 loads and serves real input, so the missing function has to be caught
    // here before it is called.
    if (!library->create_iq) {
        description = "GPU library ABI " + std::to_string(library->abi) + " has no complex-input engine (" +
                      morlith_version + " needs ABI 6: reinstall the GPU library)";
        return nullptr;
    }
    char error[256] = {};
    rx888_rx* handle = library->create_iq(static_cast<unsigned>(n), error, sizeof error);
    return gpu_engine(handle, error, rate, n, 1, true, name, description);
}
