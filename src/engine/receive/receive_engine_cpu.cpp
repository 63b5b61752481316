// The CPU receive engine. This file is compiled twice: once portable, once with its
// own code (not the library templates it instantiates) generated for AVX2 and FMA,
// each build in a namespace of its own.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/receive/aligned_buffer.hpp"
#include "engine/receive/engine_team.hpp"
#include "engine/receive/fft.hpp"
#include "engine/receive/receive_engine.hpp"
#include "engine/receive/receive_engine_cpu.hpp"
#include "engine/receive/registration.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// Everything above keeps the portable code generation, so the inline and template
// functions both builds share stay identical and the linker may keep either copy.
#ifndef RX888_ENGINE_AVX2
#define RX888_ENGINE_AVX2 0
#endif
#if RX888_ENGINE_AVX2
#define RX888_ENGINE_NAMESPACE rx888_engine_avx2
#if defined(__clang__)
// clang ignores the GCC pragma; its own gives every function below the same target.
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif
#else
#define RX888_ENGINE_NAMESPACE rx888_engine_generic
#endif

namespace RX888_ENGINE_NAMESPACE {
namespace {


using cf = std::complex<float>;
using u64 = std::uint64_t;
using i64 = std::int64_t;
using receive_detail::AlignedBuffer;
using receive_detail::Span;
using receive_detail::spans;
using receive_fft::Plan;
using Clock = std::chrono::steady_clock;

constexpr bool avx2_build = RX888_ENGINE_AVX2;
constexpr u64 huge = AlignedBuffer<cf>::huge;
constexpr u64 tile = 16;  // columns transformed together; column spans are whole multiples of it
constexpr u64 ahead_rows = 16;  // how far ahead the column pass asks for rows
constexpr int peak_chunks = 64;

// Loops over a few vectors carry `#pragma GCC unroll`: left rolled, GCC keeps their arrays
// of vectors on the stack and the column and power passes cost a tenth more CPU.

#if RX888_ENGINE_AVX2
// Four complex products of interleaved values.
[[gnu::always_inline]] inline __m256 complex_product(__m256 a, __m256 b) {
    const __m256 swapped = _mm256_permute_ps(a, 0xB1);
    return _mm256_fmaddsub_ps(a, _mm256_moveldup_ps(b), _mm256_mul_ps(swapped, _mm256_movehdup_ps(b)));
}
#endif

#if RX888_ENGINE_AVX2
// Four rows of four complex values turned into four columns.
[[gnu::always_inline]] inline void transpose4(__m256d (&m)[4]) {
    const __m256d t0 = _mm256_unpacklo_pd(m[0], m[1]), t1 = _mm256_unpackhi_pd(m[0], m[1]);
    const __m256d t2 = _mm256_unpacklo_pd(m[2], m[3]), t3 = _mm256_unpackhi_pd(m[2], m[3]);
    m[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    m[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    m[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    m[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}
#endif

// W(a, b) = exp(-2 pi i a / b), computed in double precision.
cf twiddle(u64 a, u64 b) {
    double angle = -2.0 * M_PI * static_cast<double>(a % b) / static_cast<double>(b);
    return cf(static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)));
}

// The power pass's eight columns lie in lanes 0 1 4 5 2 3 6 7: column t is in lane
// pick_lanes[t], and lane l holds column pick_lanes[l].
constexpr std::uint8_t pick_lanes[8] = {0, 1, 4, 5, 2, 3, 6, 7};

// A buffer of the calling thread's, at least `count` values on pages, one for each `Use`.
// Work items go to whichever thread claims them: a buffer of the item's own would move
// between cores every frame, the thread's stays in its core's cache.
template <class Use>
cf* thread_buffer(u64 count) {
    thread_local AlignedBuffer<cf> buffer;
    thread_local u64 size = 0;
    if (size < count) {
        buffer.assign(count, AlignedBuffer<cf>::page);
        size = count;
    }
    return buffer.data();
}

// The column pass's scratch.
cf* thread_scratch(u64 count) { return thread_buffer<struct ColumnScratch>(count); }

// The mirrored row pass's rows: a group's rows are transformed into these and stay in the
// core's cache for the powers; the spectrum gets them back only when the frame reads it
// later, so in most frames its lines are read once and never written back to memory
// (about a sixth of a frame's memory traffic at 64.8 MS/s).
cf* thread_rows(u64 count) { return thread_buffer<struct GroupRows>(count); }

// Where one requested bin lives in the transposed spectrum.
struct Place {
    std::uint32_t index = 0;
    std::uint32_t mirror = 0;  // raw input: position of bin `bins` - o
    std::uint32_t low = 0;     // raw input: o mod rows
    std::uint16_t high = 0;    // raw input: o / rows; for an edge, 1 at bin `bins`
    std::uint8_t zero = 0;     // outside the spectrum: contributes 0
    std::uint8_t edge = 0;     // raw input: bin 0 or bin `bins`
};

using Entry = RegistrationBook::Entry;

struct RowPlan {
    u64 length = 0;
    u64 offset = 0;
    bool odd_centre = false;
    std::vector<Place> places;
    // For gathering four places at a time: each place's index; raw input also its
    // mirror, its split twiddle and, per four places, whether none is zero or an edge.
    std::vector<std::uint32_t> indices;
    std::vector<std::uint32_t> mirrors;
    std::vector<cf> splits;
    std::vector<std::uint8_t> plain;
    std::vector<cf> filter;
    std::vector<cf> alternate;  // for odd frames, whose buffer is rotated by half a frame
};

struct RowAt {
    u64 offset = 0;
    u64 length = 0;
};

// A run of a pixel's bins that lie side by side in the view powers.
struct Run {
    std::uint32_t start = 0;
    std::uint32_t length = 0;
};

class CpuReceiver final : public RawSpectrum {
public:
    CpuReceiver(double rate, u64 fft, unsigned decimation, unsigned threads, bool iq, bool pcm16 = false);
    ~CpuReceiver() override;

    int add_row(double centre, std::vector<long long> bins, std::vector<cf> filter) override;
    int add_view(double centre, std::vector<long long> bins, std::vector<unsigned long long> starts) override;
    void remove(int id) override;
    void want_peak(double centre, double width, double guard) override;

    unsigned long long hop() const override { return hop_; }
    unsigned decimation() const override { return factor_; }
    void reset() override;
    short* input() override { return iq_ ? nullptr : raw_input_.data() + ((frames_ & 1) ? 0 : hop_); }
    cf* input_iq() override;
    short* input_pcm16() override { return pcm_ ? raw_input_.data() + ((frames_ & 1) ? 0 : values_) : nullptr; }
    bool frame(unsigned long long n, const std::function<void(const SpectrumResults&)>& done) override;
    int in_flight() const override { return 0; }
    void falling_behind() override { team_.flag_waiting(); }
    void share(unsigned threads) override;
    unsigned threads() const override { return team_.size(); }

    std::string describe() const;

private:
    class Results final : public SpectrumResults {
    public:
        explicit Results(CpuReceiver* owner) : owner(owner) {}
        const cf* row(int id) const override;
        const float* view(int id) const override;
        bool peak(long long& bin, float& power) const override;
        void run(unsigned long long count, const std::function<void(unsigned long long)>& job) const override;

        CpuReceiver* owner;
        bool parity = false;
        bool peak_valid = false;
        i64 peak_bin = 0;
        float peak_power = 0;
    };

    u64 position(u64 k) const { return (k & row_mask_) * pitch_ + (k >> row_bits_); }
    Place place(i64 o) const;
    void compile(const std::map<int, Entry>& entries);
    void fuse_rows();
    bool fused_rows() const { return !block_picks_.empty(); }
    void pick_iq_rows();
    [[gnu::always_inline]] cf iq_pick(const cf& v, const cf& f, float scale, bool straight) const;
    void transform_rows(u64 item);
    void respan();
    // With a team, the column pass writes the spectrum past the cache: the row items on
    // other cores read most of it from memory anyway, and the writing core need not fetch
    // each line before filling it. One thread reads back its own writes from its cache.
    bool stream_columns() const { return avx2_build && spanned_ > 1 && pitch_ % 4 == 0; }
    void profile_mark(int phase);
    void profile_flush();

    void column_item(u64 i);
    void twiddle_tile(const cf* x, u64 j);
    void row_item(u64 i);
    void consumer_item(u64 i);
    template <bool IQ> [[gnu::always_inline]] cf value(const Place& p) const;
    template <bool IQ> [[gnu::always_inline]] float norm(const Place& p) const;
    template <bool IQ> void fill_row(const RowPlan& plan);
    float power_at(u64 r, u64 c) const;
    void power_item(u64 item);
    void make_powers(const Span& s);
    void mirrored_powers(u64 n, u64 g, const cf* lower_rows, const cf* upper_rows);
    u64 slot(u64 k) const {
        const u64 r = k & row_mask_;
        return (k >> row_bits_) * power_pitch_ + r + (mirrored_ ? 15 + (r > rows_ / 2 ? 1 : 0) : 0);
    }
    void join_work();
    void pixels(const Span& s);
    template <bool IQ> float bin_power(i64 b) const;
    void peak_chunk(int m);
    void peak_rows(int m);
    bool peak_by_rows_ = false;  // the frame's peak search walks spectrum rows

    bool iq_;
    // Complex input taken as 16-bit pairs in `raw_input_`, gathered as raw input is.
    bool pcm_ = false;
    double rate_;
    std::uint32_t factor_;
    u64 n_;
    u64 bins_;
    u64 hop_;
    u64 values_;
    double spacing_;
    float scale_;
    u64 columns_ = 0, rows_ = 0, row_bits_ = 0, row_mask_ = 0;
    // Spectrum rows lie `pitch_` values apart: one cache line more than a row, so that
    // walking down a column does not land every row in the same cache set.
    u64 pitch_ = 0;
    u64 depth_ = 0;  // distance of the gathered columns in the column scratch, padded likewise
    // The frame's samples in its two halves, the new hop in the second half in even
    // frames and the first in odd ones: raw input as ADC values (pairs widened as the
    // columns are gathered), complex input as it came.
    AlignedBuffer<std::int16_t> raw_input_;
    AlignedBuffer<cf> frame_buffer_;
    // The column pass's twiddled output, which the row transforms turn into the spectrum
    // in place: one buffer fewer to stream through memory every frame.
    AlignedBuffer<cf> spectrum_;
    std::vector<cf> coarse_twiddles_;
    std::vector<cf> fine_twiddles_;
    std::vector<cf> split_low_;
    std::vector<cf> split_high_;
    EngineTeam team_{"receive"};
    unsigned spanned_ = 0;
    std::vector<Span> column_spans_;
    std::vector<Span> row_spans_;  // mirrored: spans of groups
    u64 frames_ = 0;

    RegistrationBook book_;

    std::vector<RowPlan> row_plans_;
    std::vector<Span> row_items_;
    std::vector<const Plan*> row_item_plans_;
    std::map<int, RowAt> row_at_;
    AlignedBuffer<cf> row_output_;
    // Views work in two passes. The first turns every block of `block_` columns a view
    // touches into powers in bin order (`view_power_[slot(k)]` for bin k, scaled, 0 where
    // not finite), sweeping the spectrum row by row; the second takes each pixel's maximum
    // over runs of neighbouring powers. Bins outside a raw spectrum have no run.
    u64 block_ = 1;
    // Raw input in the AVX2 build, `rows_` a multiple of 16: bin k and bin N / 2 - k come
    // from the same two spectrum values, so the power pass takes blocks in pairs that
    // mirror each other (b and the b-th from the top) and makes both bins at once. Rows r
    // and rows_ - r hold every value such a pair needs, so the row items transform them
    // together, eight pairs (a group) at a time, and make the groups' powers while the
    // rows are still in the cache: the spectrum is not read back from memory. The pixels
    // follow in the next pass.
    bool mirrored_ = false;
    // Powers of a column lie `power_pitch_` apart: mirrored, a cache line more than a
    // column, as the row items write every column a few lines at a time and columns a
    // whole number of pages apart would all fall in the same cache sets. There a column's
    // rows 0 .. rows_ / 2 start at 15 and the rest at rows_ / 2 + 17, so that both the
    // pass's eight rows and their mirrors go out as aligned stores.
    u64 power_pitch_ = 0;
    AlignedBuffer<float> view_power_;
    std::vector<std::uint32_t> power_blocks_;  // blocks to sweep; mirrored: the lower block of each pair
    std::vector<std::uint8_t> power_sides_;    // mirrored: 1 the lower block of pair n is viewed, 2 the upper
    std::vector<Span> pixel_items_;             // mirrored: the pixels, in items of about equal work
    std::vector<Span> power_items_;
    std::vector<Run> runs_;
    std::vector<std::uint32_t> pixel_runs_;  // pixel p's runs: pixel_runs_[p] .. pixel_runs_[p + 1] - 1
    // Pixels wait on the power items that make their bins: a join is done by whichever of
    // its items finishes last, in the same job, while the powers are still in that core's
    // cache.
    struct Join {
        std::uint32_t needed = 0;             // power items that feed it
        std::uint32_t first = 0, end = 0;     // its pixels: join_pixels_[first .. end - 1]
    };
    std::vector<Join> joins_;
    std::vector<Span> join_pixels_;
    std::vector<std::uint32_t> item_joins_;    // power item i's joins: item_joins_[item_join_at_[i] ..]
    std::vector<std::uint32_t> item_join_at_;
    std::unique_ptr<std::atomic<std::uint32_t>[]> join_counts_;
    std::vector<Span> edge_pixels_;  // pixels whose only bin in the spectrum is its top edge
    // Mirrored powers with views over every row's bins: the power pass also makes the
    // rows' values, from the spectrum lines it reads anyway, and the rows' inverse
    // transforms run with the pixels. A row's bins lie a spectrum row apart, so gathering
    // them on their own reads a cache line for every value.
    struct Pick {
        std::uint32_t out = 0;   // index into row_output_
        // Row 0: the column within the pair (upper block from 8). Else where the bin's real
        // part lies among the pass's eight rows of a side: the own bins' real parts, their
        // imaginary parts, the mirror bins' real and imaginary parts, eight rows of eight
        // columns (in lane order) each.
        std::uint16_t at = 0;
        std::uint8_t odd = 0;    // the row's centre bin is odd
    };
    std::vector<Pick> picks_;  // by group, pair and place in the pass (row 0, lower side, upper side)
    // Group g's picks of pair n, row 0 and the two sides: block_picks_[i + k] ..
    // block_picks_[i + k + 1] - 1 with i = 3 (g * power_blocks_.size() + n); empty: not fused.
    std::vector<std::uint32_t> block_picks_;
    // Pick i's filter value times half the scale (the pass has twice the bin): even frames
    // at i, odd ones, whose buffer is rotated by half a frame, at i + picks_.size().
    std::vector<cf> pick_factors_;
    // Complex input without views: the row pass takes the rows' values from each spectrum row
    // it transforms, in a copy of the thread's, so that frames without a peak search never
    // write the spectrum back. Spectrum row r's picks: iq_picks_[iq_pick_at_[r] ..
    // iq_pick_at_[r + 1] - 1]; empty: the consumers gather them.
    struct IqPick {
        std::uint32_t out = 0;     // index into row_output_
        std::uint16_t column = 0;
        std::uint8_t odd = 0;      // the row's centre bin is odd
        std::uint8_t straight = 0; // made with the four-wide product the gather uses there
        cf even, alternate;        // the filter value, for even and odd frames
    };
    std::vector<IqPick> iq_picks_;
    std::vector<std::uint32_t> iq_pick_at_;
    std::map<int, u64> view_at_;
    std::vector<float> view_output_;
    std::vector<std::pair<float, i64>> peak_parts_;
    Results results_{this};

    bool profiling_ = false;
    Clock::time_point profile_stamp_;
    double phase_seconds_[4] = {0, 0, 0, 0};
    double profile_signal_ = 0;
    double profile_compute_ = 0;

    // Transforms: a tile of columns gathered side by side, one row, and the rows'
    // inverse batches by (length, count, aligned).
    Plan tile_plan_;
    Plan row_plan_;
    Plan row_out_plan_;  // mirrored: the thread's staged row into one of its rows
    std::map<std::tuple<u64, u64, bool>, Plan> inverse_plans_;

    // The frame in progress, as its work items see it.
    bool parity_ = false;
    float signed_scale_ = 1;
    bool peak_work_ = false;
    bool keep_rows_ = true;  // fused: the spectrum must hold the transformed rows this frame
    bool rows_filled_ = false;  // the row pass made the rows' values this frame
    i64 peak_lo_ = 0, peak_hi_ = 0, guard_lo_ = 0, guard_hi_ = 0, peak_step_ = 1;
    std::function<void(unsigned long long)> column_job_;
    std::function<void(unsigned long long)> row_job_;
    std::function<void(unsigned long long)> consumer_job_;
};

CpuReceiver::CpuReceiver(double rate, u64 fft, unsigned decimation, unsigned threads, bool iq, bool pcm16)
    : iq_(iq),
      pcm_(iq && pcm16),
      rate_(rate),
      factor_(iq ? 1u : decimation),
      book_(iq, rate / static_cast<double>(fft * factor_)) {
    auto power_of_two = [](u64 v) { return v != 0 && (v & (v - 1)) == 0; };
    if (!power_of_two(fft) || !power_of_two(factor_) || fft > (u64{1} << 40) / factor_)
        throw std::runtime_error("The receive engine needs power-of-two frames");
    n_ = fft * factor_;
    bins_ = iq ? n_ : n_ / 2;
    hop_ = n_ / 2;
    values_ = iq ? n_ : n_ / 2;
    spacing_ = rate / static_cast<double>(n_);
    scale_ = iq ? 1.0f : 2.0f / static_cast<float>(factor_);
    if (hop_ < 16) throw std::runtime_error("The receive engine needs power-of-two frames");

    columns_ = std::min<u64>(bins_, 1024);
    rows_ = bins_ / columns_;
    while ((u64{1} << row_bits_) < rows_) ++row_bits_;
    row_mask_ = rows_ - 1;
    block_ = std::min<u64>(columns_, 8);
    mirrored_ = avx2_build && !iq && block_ == 8 && columns_ >= 16 && rows_ % 16 == 0;
    power_pitch_ = mirrored_ ? rows_ + 16 : rows_;
    pitch_ = rows_ > 1 ? columns_ + 8 : columns_;
    depth_ = rows_ + 8;

    if (pcm_) raw_input_.assign(2 * values_, huge);
    else if (iq) frame_buffer_.assign(values_, huge);
    spectrum_.assign(rows_ * pitch_, huge);

    // The twiddles W(r j, bins) between column and row transforms, as the product of a
    // coarse factor per tile and row and a fine one per row and column within the tile
    // (a whole table would be read from memory every frame).
    coarse_twiddles_.resize(columns_ / tile * rows_);
    fine_twiddles_.resize(rows_ * tile);
    for (u64 g = 0; g < columns_ / tile; ++g)
        for (u64 r = 0; r < rows_; ++r) coarse_twiddles_[g * rows_ + r] = twiddle((tile * g * r) % bins_, bins_);
    for (u64 r = 0; r < rows_; ++r)
        for (u64 t = 0; t < tile; ++t) fine_twiddles_[r * tile + t] = twiddle((r * t) % bins_, bins_);
    if (!iq) {
        raw_input_.assign(2 * hop_, huge);
        split_low_.resize(rows_);
        split_high_.resize(columns_);
        for (u64 v = 0; v < rows_; ++v) split_low_[v] = twiddle(v, n_);
        for (u64 w = 0; w < columns_; ++w) split_high_[w] = twiddle(w * rows_, n_);
    }

    TeamLimits limits = team_limits(std::thread::hardware_concurrency(), rate);
    team_.set_limits(limits.min, limits.max);
    share(threads);

    profiling_ = std::getenv("MORLITH_ENGINE_PROFILE") != nullptr || std::getenv("MORLITH_RX888_PROFILE") != nullptr;

    using receive_fft::Direction;
    using receive_fft::Effort;
    const cf* scratch = thread_scratch(2 * tile * depth_);  // the plan follows its alignment
    tile_plan_ = Plan(rows_, tile, 1, depth_, Direction::forward, false, scratch, scratch + tile * depth_,
                      Effort::measure);
    row_plan_ = Plan(columns_, 1, 1, columns_, Direction::forward, true, spectrum_.data(), spectrum_.data(),
                     Effort::measure);
    if (mirrored_)
        row_out_plan_ = Plan(columns_, 1, 1, columns_, Direction::forward, false, thread_rows(17 * pitch_) + 16 * pitch_,
                             thread_rows(17 * pitch_), Effort::measure);

    column_job_ = [this](unsigned long long i) { column_item(i); };
    row_job_ = [this](unsigned long long i) { row_item(i); };
    consumer_job_ = [this](unsigned long long i) { consumer_item(i); };
}

CpuReceiver::~CpuReceiver() {
    if (profiling_ && profile_signal_ > 0) profile_flush();
}

int CpuReceiver::add_row(double centre, std::vector<long long> bins, std::vector<cf> filter) {
    return book_.add_row(centre, std::move(bins), std::move(filter));
}

int CpuReceiver::add_view(double centre, std::vector<long long> bins, std::vector<unsigned long long> starts) {
    return book_.add_view(centre, std::move(bins), std::move(starts));
}

void CpuReceiver::remove(int id) { book_.remove(id); }

void CpuReceiver::want_peak(double centre, double width, double guard) { book_.want_peak(centre, width, guard); }

void CpuReceiver::reset() {
    frames_ = 0;
    if (pcm_) std::fill(raw_input_.data(), raw_input_.data() + values_, std::int16_t{0});
    else if (iq_) std::fill(frame_buffer_.data(), frame_buffer_.data() + values_ / 2, cf(0, 0));
    else std::fill(raw_input_.data(), raw_input_.data() + hop_, std::int16_t{0});
}

cf* CpuReceiver::input_iq() {
    if (!iq_ || pcm_) return nullptr;
    return frame_buffer_.data() + ((frames_ & 1) ? 0 : values_ / 2);
}

void CpuReceiver::share(unsigned threads) {
    if (threads == 0) {
        team_.set_automatic(true);
        team_.set(team_.sizer().min);
    } else {
        team_.set_automatic(false);
        team_.set(threads);  // the team caps the size
    }
    respan();
}

std::string CpuReceiver::describe() const {
    unsigned size = team_.size();
    return std::string("CPU") + (avx2_build ? " (AVX2)" : "") + ", " + std::to_string(size) + " thread" +
           (size == 1 ? "" : "s");
}

// Four items a thread: the team takes them from one queue, so a thread the system holds
// up leaves a small item for the others to wait on, not a quarter of the frame.
void CpuReceiver::respan() {
    spanned_ = team_.size();
    const u64 items = spanned_ > 1 ? u64{4} * spanned_ : 1;
    column_spans_ = spans(columns_, items);
    row_spans_ = spans(mirrored_ ? rows_ / 16 : rows_, items);
}

Place CpuReceiver::place(i64 o) const {
    Place p;
    if (iq_) {
        i64 b = static_cast<i64>(bins_);
        p.index = static_cast<std::uint32_t>(position(static_cast<u64>(((o % b) + b) % b)));
        return p;
    }
    if (o < 0 || o > static_cast<i64>(bins_)) {
        p.zero = 1;
        return p;
    }
    if (o == 0 || o == static_cast<i64>(bins_)) {
        p.edge = 1;
        p.high = o == 0 ? 0 : 1;
        return p;
    }
    u64 u = static_cast<u64>(o);
    u64 low = u & row_mask_;
    u64 high = u >> row_bits_;
    p.low = static_cast<std::uint32_t>(low);
    p.high = static_cast<std::uint16_t>(high);
    p.index = static_cast<std::uint32_t>(position(u));
    p.mirror = static_cast<std::uint32_t>(position(bins_ - u));
    return p;
}

void CpuReceiver::compile(const std::map<int, Entry>& entries) {
    row_plans_.clear();
    row_items_.clear();
    row_item_plans_.clear();
    row_at_.clear();
    power_blocks_.clear();
    power_sides_.clear();
    power_items_.clear();
    pixel_items_.clear();
    runs_.clear();
    pixel_runs_.assign(1, 0);
    view_at_.clear();

    std::vector<std::pair<u64, int>> order;
    for (const auto& [id, entry] : entries)
        if (!entry.view) order.emplace_back(entry.bins.size(), id);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    u64 total = 0;
    for (const auto& [length, id] : order) {
        const Entry& entry = entries.at(id);
        RowPlan plan;
        plan.length = length;
        plan.offset = total;
        plan.odd_centre = (entry.centre & 1) != 0;
        plan.places.reserve(length);
        plan.filter = entry.filter;
        plan.alternate = entry.filter;
        for (u64 i = 0; i < length; ++i) {
            i64 o = entry.centre + entry.bins[i];
            const Place p = place(o);
            plan.places.push_back(p);
            plan.indices.push_back(p.index);
            if (!iq_) {
                plan.mirrors.push_back(p.mirror);
                plan.splits.push_back(p.zero || p.edge ? cf(0, 0) : split_low_[p.low] * split_high_[p.high]);
                if (i % 4 == 0) plan.plain.push_back(1);
                if (p.zero || p.edge) plan.plain.back() = 0;
            }
            if (((static_cast<i64>(i) + o) & 1) != 0) plan.alternate[i] = -plan.alternate[i];
        }
        row_at_[id] = RowAt{total, length};
        total += length;
        row_plans_.push_back(std::move(plan));
    }
    row_output_.assign(total, AlignedBuffer<cf>::page);
    for (u64 first = 0; first < row_plans_.size();) {
        u64 last = first;
        while (last < row_plans_.size() && row_plans_[last].length == row_plans_[first].length) ++last;
        for (const Span& s : spans(last - first, last - first)) {
            if (s.count == 0) continue;
            Span item{first + s.start, s.count};
            u64 length = row_plans_[item.start].length;
            cf* data = row_output_.data() + row_plans_[item.start].offset;
            auto key = std::make_tuple(length, item.count, receive_fft::alignment_of(data) == 0);
            auto found = inverse_plans_.find(key);
            if (found == inverse_plans_.end())
                found = inverse_plans_
                            .emplace(key, Plan(length, item.count, 1, length, receive_fft::Direction::inverse, true,
                                               data, data, receive_fft::Effort::estimate))
                            .first;
            row_items_.push_back(item);
            row_item_plans_.push_back(&found->second);
        }
        first = last;
    }

    u64 pixels = 0;
    std::vector<char> needed(columns_ / block_, 0);
    const i64 b = static_cast<i64>(bins_);
    for (const auto& [id, entry] : entries) {
        if (!entry.view) continue;
        view_at_[id] = pixels;
        u64 count = entry.starts.size() - 1;
        // Bins of a view run mostly in order: the divisions are left to the bins that wrap
        // or start a new block, as a layout walks every bin of every view.
        u64 marked_lo = 1, marked_hi = 0;  // the bins of the block marked last
        for (u64 p = 0; p < count; ++p) {
            const u64 first_run = runs_.size();
            for (u64 e = entry.starts[p]; e < entry.starts[p + 1]; ++e) {
                i64 o = entry.centre + entry.bins[e];
                if (iq_) {
                    if (o < 0 || o >= b) o = ((o % b) + b) % b;
                } else if (o < 0 || o > b) {
                    continue;  // nothing there: counts as 0
                }
                const auto k = static_cast<std::uint32_t>(o);
                if (k < bins_ && (k < marked_lo || k > marked_hi)) {
                    const u64 block = (k >> row_bits_) / block_;
                    needed[block] = 1;
                    marked_lo = (block * block_) << row_bits_;
                    marked_hi = (((block + 1) * block_) << row_bits_) - 1;
                }
                const auto at = static_cast<std::uint32_t>(slot(k));  // runs break where the places do
                if (runs_.size() > first_run && runs_.back().start + runs_.back().length == at) ++runs_.back().length;
                else runs_.push_back(Run{at, 1});
            }
            pixel_runs_.push_back(static_cast<std::uint32_t>(runs_.size()));
        }
        pixels += count;
    }
    if (pixels > 0) {
        if (!view_power_.data())  // kept across registrations
            view_power_.assign(columns_ * power_pitch_ + 32, mirrored_ ? huge : AlignedBuffer<float>::page);
        const u64 blocks = needed.size();
        for (u64 k = 0; k < (mirrored_ ? blocks / 2 : blocks); ++k)
            if (needed[k] || (mirrored_ && needed[blocks - 1 - k])) {
                power_blocks_.push_back(static_cast<std::uint32_t>(k));
                if (mirrored_) power_sides_.push_back(static_cast<std::uint8_t>((needed[k] ? 1 : 0) | (needed[blocks - 1 - k] ? 2 : 0)));
            }
        constexpr u64 chunk = 32768;  // bins per work item
        if (mirrored_) {
            // Pixels in items of about equal work, counting a run's start as a few bins.
            u64 first = 0, work = 0;
            for (u64 p = 0; p < pixels; ++p) {
                for (u64 r = pixel_runs_[p]; r < pixel_runs_[p + 1]; ++r) work += runs_[r].length + 16;
                if (work >= chunk / 2 || p + 1 == pixels) {
                    pixel_items_.push_back(Span{first, p + 1 - first});
                    first = p + 1;
                    work = 0;
                }
            }
        } else {
            const u64 per_item = std::max<u64>(1, chunk / (block_ * rows_));
            for (u64 k = 0; k < power_blocks_.size(); k += per_item)
                power_items_.push_back(Span{k, std::min<u64>(per_item, power_blocks_.size() - k)});
        }
    }
    view_output_.assign(pixels, 0.0f);
    peak_parts_.assign(peak_chunks, {-1.0f, -1});
    fuse_rows();
    pick_iq_rows();
    join_work();
}

// Which power items each pixel waits on; pixels with the same items, one after another,
// share a span. Mirrored powers are all made before the pixels' pass: no joins.
void CpuReceiver::join_work() {
    joins_.clear();
    join_pixels_.clear();
    item_joins_.clear();
    item_join_at_.assign(power_items_.size() + 1, 0);
    edge_pixels_.clear();
    join_counts_.reset();
    if (mirrored_) return;
    const u64 blocks = columns_ / block_;
    std::vector<std::int64_t> block_item(blocks, -1);
    for (u64 i = 0; i < power_items_.size(); ++i)
        for (u64 n = power_items_[i].start; n < power_items_[i].start + power_items_[i].count; ++n)
            block_item[power_blocks_[n]] = static_cast<std::int64_t>(i);
    std::map<std::vector<std::uint32_t>, std::vector<Span>> by_items;
    std::vector<std::uint32_t> items;
    const u64 pixels = pixel_runs_.size() - 1;
    for (u64 p = 0; p < pixels; ++p) {
        items.clear();
        bool edge = false;
        for (u64 r = pixel_runs_[p]; r < pixel_runs_[p + 1]; ++r) {
            const u64 start = runs_[r].start, end = std::min<u64>(start + runs_[r].length, bins_);
            edge = edge || start + runs_[r].length > bins_;
            for (u64 b = start < end ? (start >> row_bits_) / block_ : blocks;
                 b < blocks && b <= ((end - 1) >> row_bits_) / block_; ++b)
                items.push_back(static_cast<std::uint32_t>(block_item[b]));
        }
        std::sort(items.begin(), items.end());
        items.erase(std::unique(items.begin(), items.end()), items.end());
        if (items.empty()) {
            if (edge) edge_pixels_.push_back(Span{p, 1});
            continue;  // no bin in the spectrum: the pixel stays 0
        }
        auto& spans = by_items[items];
        if (!spans.empty() && spans.back().start + spans.back().count == p) ++spans.back().count;
        else spans.push_back(Span{p, 1});
    }
    std::vector<std::vector<std::uint32_t>> of_item(power_items_.size());
    for (auto& [feeding, spans] : by_items) {
        Join join;
        join.needed = static_cast<std::uint32_t>(feeding.size());
        join.first = static_cast<std::uint32_t>(join_pixels_.size());
        join_pixels_.insert(join_pixels_.end(), spans.begin(), spans.end());
        join.end = static_cast<std::uint32_t>(join_pixels_.size());
        for (std::uint32_t i : feeding) of_item[i].push_back(static_cast<std::uint32_t>(joins_.size()));
        joins_.push_back(join);
    }
    for (u64 i = 0; i < of_item.size(); ++i) {
        // An item's own pixels first, while its powers are freshest.
        std::stable_sort(of_item[i].begin(), of_item[i].end(),
                         [&](std::uint32_t x, std::uint32_t y) { return joins_[x].needed < joins_[y].needed; });
        item_joins_.insert(item_joins_.end(), of_item[i].begin(), of_item[i].end());
        item_join_at_[i + 1] = static_cast<std::uint32_t>(item_joins_.size());
    }
    join_counts_ = std::make_unique<std::atomic<std::uint32_t>[]>(joins_.size());
}

// One value of a complex row as the gather makes it: where it takes four at a time with the
// straight product (a finite one), else with the library's.
[[gnu::always_inline]] inline cf CpuReceiver::iq_pick(const cf& v, const cf& f, float scale, bool straight) const {
    if (straight) {
        const cf x(std::fma(v.real(), f.real(), -(v.imag() * f.imag())) * scale,
                   std::fma(v.imag(), f.real(), v.real() * f.imag()) * scale);
        if (std::isfinite(x.real()) && std::isfinite(x.imag())) return x;
    }
    return v * f * scale;
}

void CpuReceiver::pick_iq_rows() {
    iq_picks_.clear();
    iq_pick_at_.clear();
    if (!iq_ || row_plans_.empty() || !power_items_.empty()) return;
    std::vector<std::vector<IqPick>> by_row(rows_);
    for (const RowPlan& plan : row_plans_) {
        const u64 straight = avx2_build ? plan.length & ~u64{3} : 0;
        for (u64 i = 0; i < plan.length; ++i) {
            const Place& p = plan.places[i];
            IqPick pick;
            pick.out = static_cast<std::uint32_t>(plan.offset + i);
            pick.column = static_cast<std::uint16_t>(p.index % pitch_);
            pick.odd = plan.odd_centre ? 1 : 0;
            pick.straight = i < straight ? 1 : 0;
            pick.even = plan.filter[i];
            pick.alternate = plan.alternate[i];
            by_row[p.index / pitch_].push_back(pick);
        }
    }
    iq_pick_at_.push_back(0);
    for (const auto& row : by_row) {
        iq_picks_.insert(iq_picks_.end(), row.begin(), row.end());
        iq_pick_at_.push_back(static_cast<std::uint32_t>(iq_picks_.size()));
    }
}

void CpuReceiver::fuse_rows() {
    picks_.clear();
    block_picks_.clear();
    pick_factors_.clear();
    if (!mirrored_ || rows_ > 65536 || row_plans_.empty() || power_blocks_.empty()) return;
    const u64 blocks = columns_ / block_, half = rows_ / 2;
    std::vector<std::int64_t> pair(blocks / 2, -1);
    for (u64 n = 0; n < power_blocks_.size(); ++n) pair[power_blocks_[n]] = static_cast<std::int64_t>(n);
    struct Made {
        u64 order;
        Pick pick;
        std::array<cf, 2> factors;
    };
    const u64 pairs = power_blocks_.size();
    std::vector<std::vector<Made>> by_place(rows_ / 16 * pairs * 3);  // by group, pair, place in the pass
    for (const RowPlan& plan : row_plans_) {
        for (u64 i = 0; i < plan.length; ++i) {
            const Place& p = plan.places[i];
            if (p.zero || p.edge) return;  // rows reaching the spectrum's ends keep the gather
            // Where the pass is when it makes this bin: at the bin itself, or for rows
            // above the middle at its mirror.
            const bool mirror = p.low > half;
            const u64 r = mirror ? rows_ - p.low : p.low;
            const u64 c = mirror ? columns_ - 1 - p.high : p.high;
            const u64 b = c / block_;
            const u64 side = b < blocks / 2 ? 0 : 1;
            const std::int64_t n = pair[side ? blocks - 1 - b : b];
            if (n < 0) return;
            const u64 at = r == 0 ? side * block_ + c % block_ : (mirror ? 128 : 0) + (r - 1) % 8 * 8 + pick_lanes[c % block_];
            Pick pick{static_cast<std::uint32_t>(plan.offset + i), static_cast<std::uint16_t>(at),
                      static_cast<std::uint8_t>(plan.odd_centre ? 1 : 0)};
            // In the order of the row output, which the picks scatter into.
            const u64 order = plan.offset + i;
            const u64 group = r == 0 ? 0 : (r - 1) / 8;
            by_place[3 * (group * pairs + static_cast<u64>(n)) + (r == 0 ? 0 : 1 + side)].push_back(
                {order, pick, {plan.filter[i] * (scale_ / 2), plan.alternate[i] * (scale_ / 2)}});
        }
    }
    block_picks_.push_back(0);
    std::vector<cf> odd_factors;
    for (auto& list : by_place) {
        std::stable_sort(list.begin(), list.end(), [](const Made& x, const Made& y) { return x.order < y.order; });
        for (const Made& made : list) {
            picks_.push_back(made.pick);
            pick_factors_.push_back(made.factors[0]);
            odd_factors.push_back(made.factors[1]);
        }
        block_picks_.push_back(static_cast<std::uint32_t>(picks_.size()));
    }
    pick_factors_.insert(pick_factors_.end(), odd_factors.begin(), odd_factors.end());
}

bool CpuReceiver::frame(unsigned long long n, const std::function<void(const SpectrumResults&)>& done) {
    Clock::time_point t0 = Clock::now();
    profile_stamp_ = t0;
    bool parity = (frames_ & 1) != 0;
    bool request = false;
    i64 c = 0, lo = 0, hi = 0;
    std::optional<RegistrationBook::PeakRequest> peak;
    book_.take(
        [this](const std::map<int, Entry>& entries) {
            compile(entries);
            return true;
        },
        peak);
    if (peak) {
        request = true;
        c = peak->centre;
        lo = peak->first;
        hi = peak->last;
        guard_lo_ = peak->skip_low;
        guard_hi_ = peak->skip_high;
    }
    if (team_.size() != spanned_) respan();
    parity_ = parity;
    signed_scale_ = (n & 1) ? -scale_ : scale_;  // the row items may already fill rows

    if (iq_) {
        hi = std::min(hi, lo + static_cast<i64>(bins_) - 1);
    } else {
        lo = std::max<i64>(lo, 0);
        hi = std::min(hi, static_cast<i64>(bins_));
    }
    peak_work_ = request && hi >= lo;
    peak_lo_ = lo;
    peak_hi_ = hi;
    peak_step_ = hi - lo < 64 ? 1 : (hi - lo + 64) / 64;
    // A wide search reads the spectrum row by row, eight columns at a time (a raw one each
    // row with its mirror; bins as 32-bit lanes); a narrow one visits its bins one by one.
    constexpr i64 lane_limit = i64{1} << 30;
    // Set before the row pass: a fused one writes its rows back only for a frame that reads them.
    const bool picked = fused_rows() || !iq_picks_.empty();  // the row pass can make the rows' values
    keep_rows_ = peak_work_ || !picked;  // the peak and gathered rows read the spectrum
    rows_filled_ = fused_rows() || (picked && !keep_rows_);
    peak_by_rows_ = avx2_build && (mirrored_ || (iq_ && columns_ % 8 == 0)) && hi - lo >= static_cast<i64>(4 * rows_) &&
                    bins_ < static_cast<u64>(lane_limit) && lo > -lane_limit && hi < lane_limit;

    team_.run(column_spans_.size(), column_job_);
    profile_mark(0);
    team_.run(row_spans_.size(), row_job_);
    profile_mark(1);

    if (!iq_ && !runs_.empty()) view_power_.data()[slot(bins_)] = power_at(0, columns_);  // the top edge, bin N / 2
    for (const Span& s : edge_pixels_) pixels(s);
    for (u64 j = 0; j < joins_.size(); ++j) join_counts_[j].store(0, std::memory_order_relaxed);
    // Filled rows, or the fused ones' transforms; then the peak, then the powers and pixels.
    u64 items = row_items_.size() + (peak_work_ ? peak_chunks : 0) + power_items_.size() + pixel_items_.size();
    team_.run(items, consumer_job_);
    if (request) {
        results_.peak_valid = false;
        if (peak_work_) {
            std::pair<float, i64> best{-1.0f, -1};
            for (const auto& part : peak_parts_)  // equal powers: the lowest bin
                if (part.first >= 0 && (part.first > best.first || (part.first == best.first && part.second < best.second)))
                    best = part;
            if (best.first > 0) {
                results_.peak_valid = true;
                results_.peak_power = best.first;
                results_.peak_bin = best.second - c;
            }
        }
    }
    profile_mark(2);

    results_.parity = parity;
    done(results_);
    profile_mark(3);
    ++frames_;

    double compute = std::chrono::duration<double>(Clock::now() - t0).count();
    double signal = static_cast<double>(hop_) / rate_;
    std::string line = team_.account(compute, signal, "Receive engine");
    if (!line.empty()) std::fprintf(stderr, "%s\n", line.c_str());

    if (profiling_) {
        profile_signal_ += signal;
        profile_compute_ += compute;
        if (profile_signal_ >= 2) profile_flush();
    }
    return true;
}

void CpuReceiver::profile_mark(int phase) {
    if (!profiling_) return;
    Clock::time_point now = Clock::now();
    phase_seconds_[phase] += std::chrono::duration<double>(now - profile_stamp_).count();
    profile_stamp_ = now;
}

void CpuReceiver::profile_flush() {
    static const char* const names[4] = {"columns+widen", "rows", "channels+views+peak", "consumers"};
    std::string line = "Receive engine profile (" + describe() + "): frame " +
                       std::to_string(std::llround(profile_compute_ / profile_signal_ * 100)) + "% of real time:";
    for (int i = 0; i < 4; ++i) {
        line += std::string(" ") + names[i] + " " +
                std::to_string(std::llround(phase_seconds_[i] / profile_signal_ * 100)) + "%";
        phase_seconds_[i] = 0;
    }
    profile_signal_ = 0;
    profile_compute_ = 0;
    std::fprintf(stderr, "%s\n", line.c_str());
}

#if RX888_ENGINE_AVX2
// A tile's columns gathered side by side, four rows by four columns at a time, turned
// round in registers; returns the rows done (a whole number of fours). Every row of a
// tile is a page of its own, where the hardware does not fetch ahead: ask for the rows
// a little ahead.
template <bool IQ, class Sample>
[[gnu::always_inline]] inline u64 gather_tile(const Sample* first, cf* gathered, u64 columns, u64 rows, u64 depth) {
    const u64 stride = IQ ? columns : 2 * columns;  // samples from one row to the next
    const __m256 unit = _mm256_set1_ps(1.0f / 32768.0f);
    u64 r = 0;
    for (; r + 4 <= rows; r += 4) {
        const Sample* row = first + r * stride;
        if (r + 4 + ahead_rows <= rows)
            #pragma GCC unroll 4
            for (u64 k = 0; k < 4; ++k) {
                const Sample* later = row + (ahead_rows + k) * stride;
                __builtin_prefetch(later);
                if constexpr (IQ) __builtin_prefetch(later + 8);
            }
        for (u64 t = 0; t < tile; t += 4) {
            __m256d m[4];
            #pragma GCC unroll 4
            for (u64 k = 0; k < 4; ++k) {
                if constexpr (IQ) {
                    m[k] = _mm256_loadu_pd(reinterpret_cast<const double*>(row + k * stride + t));
                } else {
                    const auto* pairs = reinterpret_cast<const __m128i*>(row + k * stride + 2 * t);
                    m[k] = _mm256_castps_pd(
                        _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_loadu_si128(pairs))), unit));
                }
            }
            transpose4(m);
            #pragma GCC unroll 4
            for (u64 k = 0; k < 4; ++k) _mm256_storeu_pd(reinterpret_cast<double*>(gathered + (t + k) * depth + r), m[k]);
        }
    }
    return r;
}
#endif

void CpuReceiver::column_item(u64 i) {
    const Span& s = column_spans_[i];
    // Each tile of columns is gathered into contiguous scratch columns, transformed
    // there and put back: a strided transform in place would touch every row once per
    // pass of the transform.
    cf* gathered = thread_scratch(2 * tile * depth_);
    cf* transformed = gathered + tile * depth_;
    constexpr float unit = 1.0f / 32768.0f;
    const bool floats = iq_ && !pcm_;  // else 16-bit pairs, widened here
    for (u64 j = s.start; j < s.start + s.count; j += tile) {
        const cf* in = floats ? frame_buffer_.data() + j : nullptr;
        const std::int16_t* raw = floats ? nullptr : raw_input_.data() + 2 * j;
        u64 r = 0;
#if RX888_ENGINE_AVX2
        if (floats) r = gather_tile<true>(in, gathered, columns_, rows_, depth_);
        else r = gather_tile<false>(raw, gathered, columns_, rows_, depth_);
#endif
        for (; r < rows_; ++r) {
            if (r + ahead_rows < rows_) {
                if (floats) __builtin_prefetch(in + (r + ahead_rows) * columns_ + 8);
                __builtin_prefetch(floats ? static_cast<const void*>(in + (r + ahead_rows) * columns_)
                                          : static_cast<const void*>(raw + 2 * (r + ahead_rows) * columns_));
            }
            if (floats) {
                for (u64 t = 0; t < tile; ++t) gathered[t * depth_ + r] = in[r * columns_ + t];
            } else {
                const std::int16_t* pairs = raw + 2 * r * columns_;
                for (u64 t = 0; t < tile; ++t)
                    gathered[t * depth_ + r] =
                        cf(static_cast<float>(pairs[2 * t]) * unit, static_cast<float>(pairs[2 * t + 1]) * unit);
            }
        }
        tile_plan_.execute(gathered, transformed);
        twiddle_tile(transformed, j);
    }
#if RX888_ENGINE_AVX2
    if (stream_columns()) _mm_sfence();  // streamed lines reach memory before the row items read them
#endif
}

// Spectrum rows, columns j .. j + tile - 1, from the transformed tile's columns times
// the twiddles W(r (j + t), bins), applied on the way out while the tile is in the
// cache. Raw input is always finite; complex input may not be, and then the tile is
// made again with the library's complex product, which keeps its infinities and NaNs.
// A product is not finite exactly when its value is not (the twiddles have unit size),
// so the straight products themselves tell.
void CpuReceiver::twiddle_tile(const cf* x, u64 j) {
    const cf* coarse = coarse_twiddles_.data() + (j / tile) * rows_;
    cf* out = spectrum_.data() + j;
    u64 r = 0;
#if RX888_ENGINE_AVX2
    const bool stream = stream_columns();
    __m256 probe = _mm256_setzero_ps();  // v - v: 0 for a finite value, NaN for any other
    for (; r + 4 <= rows_; r += 4) {
        if (!stream && r + 4 + ahead_rows <= rows_)
            #pragma GCC unroll 4
            for (u64 k = 0; k < 4; ++k) {
                __builtin_prefetch(out + (r + ahead_rows + k) * pitch_, 1);
                __builtin_prefetch(out + (r + ahead_rows + k) * pitch_ + 8, 1);
            }
        for (u64 t = 0; t < tile; t += 4) {
            __m256d m[4];
            #pragma GCC unroll 4
            for (u64 k = 0; k < 4; ++k) m[k] = _mm256_loadu_pd(reinterpret_cast<const double*>(x + (t + k) * depth_ + r));
            transpose4(m);
            #pragma GCC unroll 4
            for (u64 k = 0; k < 4; ++k) {
                const __m256 c = _mm256_castpd_ps(_mm256_broadcast_sd(reinterpret_cast<const double*>(coarse + r + k)));
                const __m256 w = complex_product(
                    _mm256_loadu_ps(reinterpret_cast<const float*>(fine_twiddles_.data() + (r + k) * tile + t)), c);
                const __m256 v = complex_product(_mm256_castpd_ps(m[k]), w);
                probe = _mm256_or_ps(probe, _mm256_sub_ps(v, v));
                float* to = reinterpret_cast<float*>(out + (r + k) * pitch_ + t);
                if (stream) _mm256_stream_ps(to, v);
                else _mm256_storeu_ps(to, v);
            }
        }
    }
    bool bad = _mm256_movemask_ps(_mm256_cmp_ps(probe, _mm256_setzero_ps(), _CMP_NEQ_UQ)) != 0;
#else
    bool bad = false;
#endif
    float tail_probe = 0;
    for (; r < rows_; ++r) {
        if (r + ahead_rows < rows_) {
            __builtin_prefetch(out + (r + ahead_rows) * pitch_, 1);
            __builtin_prefetch(out + (r + ahead_rows) * pitch_ + 8, 1);
        }
        const float* __restrict fine = reinterpret_cast<const float*>(fine_twiddles_.data() + r * tile);
        float* __restrict dst = reinterpret_cast<float*>(out + r * pitch_);
        const float cr = coarse[r].real(), ci = coarse[r].imag();
        float row_probe = 0;
        for (u64 t = 0; t < tile; ++t) {
            const float fr = fine[2 * t], fi = fine[2 * t + 1];
            const float tr = fr * cr - fi * ci, ti = fr * ci + fi * cr;
            const cf v = x[t * depth_ + r];
            const float re = v.real() * tr - v.imag() * ti, im = v.real() * ti + v.imag() * tr;
            dst[2 * t] = re;
            dst[2 * t + 1] = im;
            row_probe += (re - re) + (im - im);
        }
        tail_probe += row_probe;
    }
    bad = bad || tail_probe != 0;
    if (!iq_ || !bad) return;
#if RX888_ENGINE_AVX2
    if (stream) _mm_sfence();  // the streamed products land before they are written again
#endif
    for (r = 0; r < rows_; ++r)
        for (u64 t = 0; t < tile; ++t) {
            const cf f = fine_twiddles_[r * tile + t], c = coarse[r];
            out[r * pitch_ + t] =
                x[t * depth_ + r] * cf(f.real() * c.real() - f.imag() * c.imag(), f.real() * c.imag() + f.imag() * c.real());
        }
}

void CpuReceiver::row_item(u64 i) {
    const Span& s = row_spans_[i];
    const auto transform = [this](u64 r) {
        cf* row = spectrum_.data() + r * pitch_;
        row_plan_.execute(row, row);
    };
    if (!mirrored_ && !rows_filled_) {
        for (u64 r = s.start; r < s.start + s.count; ++r) transform(r);
        return;
    }
    if (!mirrored_) {
        // Each row transformed in a copy (with the same plan, so the values are the gather's)
        // and its picks taken from there; the spectrum's lines are only read.
        cf* staged = thread_rows(pitch_);
        for (u64 r = s.start; r < s.start + s.count; ++r) {
            std::memcpy(staged, spectrum_.data() + r * pitch_, columns_ * sizeof(cf));
            row_plan_.execute(staged, staged);
            cf* out = row_output_.data();
            for (u64 k = iq_pick_at_[r]; k < iq_pick_at_[r + 1]; ++k) {
                const IqPick& p = iq_picks_[k];
                const cf& f = parity_ ? p.alternate : p.even;
                const float scale = p.odd ? signed_scale_ : scale_;
                out[p.out] = iq_pick(staged[p.column], f, scale, p.straight != 0);
            }
        }
        return;
    }
    // Group g: rows 1 + 8 g .. 8 + 8 g (`lower`) and rows_ - 8 - 8 g .. rows_ - 1 - 8 g
    // (`upper`), which hold their mirrors; row 0, its own mirror, in place with the first.
    // Row rows_ / 2, also its own mirror, comes in both halves of the last group. Each row
    // is copied into the thread's rows (read in order, as the hardware fetches best) and
    // transformed there out of place.
    cf* lower = thread_rows(17 * pitch_);
    cf* upper = lower + 8 * pitch_;
    cf* staged = upper + 8 * pitch_;
    for (u64 g = s.start; g < s.start + s.count; ++g) {
        if (g == 0) transform(0);
        for (u64 i = 0; i < 8; ++i) {
            std::memcpy(staged, spectrum_.data() + (1 + 8 * g + i) * pitch_, columns_ * sizeof(cf));
            row_out_plan_.execute(staged, lower + i * pitch_);
            std::memcpy(staged, spectrum_.data() + (rows_ - 8 - 8 * g + i) * pitch_, columns_ * sizeof(cf));
            row_out_plan_.execute(staged, upper + i * pitch_);
        }
        for (u64 n = 0; n < power_blocks_.size(); ++n) mirrored_powers(n, g, lower, upper);
        if (keep_rows_)
            for (u64 i = 0; i < 8; ++i) {
                std::memcpy(spectrum_.data() + (1 + 8 * g + i) * pitch_, lower + i * pitch_, columns_ * sizeof(cf));
                std::memcpy(spectrum_.data() + (rows_ - 8 - 8 * g + i) * pitch_, upper + i * pitch_,
                            columns_ * sizeof(cf));
            }
    }
}

template <bool IQ>
[[gnu::always_inline]] inline cf CpuReceiver::value(const Place& p) const {
    const cf* z = spectrum_.data();
    if constexpr (IQ) {
        return p.zero ? cf(0, 0) : z[p.index];
    } else {
        if (p.zero) return cf(0, 0);
        if (p.edge) return p.high ? cf(z[0].real() - z[0].imag(), 0) : cf(z[0].real() + z[0].imag(), 0);
        // Bin o of the real frame's transform from the half-length transform of its sample pairs.
        const cf P = z[p.index], Q = z[p.mirror];
        const cf A((P.real() + Q.real()) / 2, (P.imag() - Q.imag()) / 2);
        const cf B((P.imag() + Q.imag()) / 2, (Q.real() - P.real()) / 2);
        const cf T = split_low_[p.low] * split_high_[p.high];
        return A + T * B;
    }
}

// |X|^2 of a place. Straight products suffice: they differ from std::complex ones only
// where both give a value that is not finite, and such powers count for nothing.
template <bool IQ>
[[gnu::always_inline]] inline float CpuReceiver::norm(const Place& p) const {
    const cf* z = spectrum_.data();
    if constexpr (IQ) {
        const cf x = z[p.index];
        return p.zero ? 0.0f : x.real() * x.real() + x.imag() * x.imag();
    } else {
        if (p.zero) return 0.0f;
        if (p.edge) {
            float v = p.high ? z[0].real() - z[0].imag() : z[0].real() + z[0].imag();
            return v * v;
        }
        const cf P = z[p.index], Q = z[p.mirror];
        const float ar = (P.real() + Q.real()) / 2, ai = (P.imag() - Q.imag()) / 2;
        const float br = (P.imag() + Q.imag()) / 2, bi = (Q.real() - P.real()) / 2;
        const cf lo = split_low_[p.low], hi = split_high_[p.high];
        const float tr = lo.real() * hi.real() - lo.imag() * hi.imag();
        const float ti = lo.real() * hi.imag() + lo.imag() * hi.real();
        const float xr = ar + (tr * br - ti * bi), xi = ai + (tr * bi + ti * br);
        return xr * xr + xi * xi;
    }
}

template <bool IQ>
void CpuReceiver::fill_row(const RowPlan& plan) {
    const cf* filter = parity_ ? plan.alternate.data() : plan.filter.data();
    const float scale = plan.odd_centre ? signed_scale_ : scale_;
    cf* out = row_output_.data() + plan.offset;
    const Place* places = plan.places.data();
    const cf* z = spectrum_.data();
    // A row's neighbouring bins lie in different spectrum rows, a cache line each: ask
    // for them a few bins ahead.
    constexpr u64 ahead = 16;
    u64 i = 0;
#if RX888_ENGINE_AVX2
    if constexpr (IQ) {
        // Four bins at a time, gathered. A product that is not finite is made again the
        // library's way, which keeps infinities where the straight product gives NaN.
        const std::uint32_t* at = plan.indices.data();
        const __m256 factor = _mm256_set1_ps(scale);
        for (; i + 4 <= plan.length; i += 4) {
            if (i + ahead + 4 <= plan.length)
                for (u64 k = 0; k < 4; ++k) __builtin_prefetch(z + at[i + ahead + k]);
            const __m128i where = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + i));
            const __m256 v = _mm256_castpd_ps(_mm256_mask_i32gather_pd(_mm256_setzero_pd(), reinterpret_cast<const double*>(z), where,
                                                                             _mm256_castsi256_pd(_mm256_set1_epi64x(-1)), 8));
            const __m256 x = _mm256_mul_ps(complex_product(v, _mm256_loadu_ps(reinterpret_cast<const float*>(filter + i))),
                                           factor);
            if (_mm256_movemask_ps(_mm256_cmp_ps(_mm256_sub_ps(x, x), _mm256_setzero_ps(), _CMP_NEQ_UQ)) == 0) {
                _mm256_storeu_ps(reinterpret_cast<float*>(out + i), x);
            } else {
                for (u64 k = i; k < i + 4; ++k) out[k] = value<IQ>(places[k]) * filter[k] * scale;
            }
        }
    } else {
        // Bin o of the real frame's transform from the half-length transform of its
        // sample pairs, four bins at a time: A + T B with A = (P + conj Q) / 2 and
        // B = -i (P - conj Q) / 2. Raw input is always finite.
        const std::uint32_t* at = plan.indices.data();
        const std::uint32_t* mirror = plan.mirrors.data();
        const cf* split = plan.splits.data();
        const __m256 factor = _mm256_set1_ps(scale);
        const __m256 half = _mm256_set1_ps(0.5f);
        const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
        const auto* base = reinterpret_cast<const double*>(z);
        for (; i + 4 <= plan.length; i += 4) {
            if (i + ahead + 4 <= plan.length)
                for (u64 k = 0; k < 4; ++k) {
                    __builtin_prefetch(z + at[i + ahead + k]);
                    __builtin_prefetch(z + mirror[i + ahead + k]);
                }
            if (!plan.plain[i / 4]) {
                for (u64 k = i; k < i + 4; ++k) out[k] = value<IQ>(places[k]) * filter[k] * scale;
                continue;
            }
            const __m256 P = _mm256_castpd_ps(_mm256_mask_i32gather_pd(
                _mm256_setzero_pd(), base, _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + i)), all, 8));
            const __m256 Q = _mm256_castpd_ps(_mm256_mask_i32gather_pd(
                _mm256_setzero_pd(), base, _mm_loadu_si128(reinterpret_cast<const __m128i*>(mirror + i)), all, 8));
            const __m256 sum = _mm256_add_ps(P, Q), difference = _mm256_sub_ps(P, Q);
            // A = (sum.re, difference.im) / 2, B = (sum.im, -difference.re) / 2
            const __m256 A = _mm256_mul_ps(_mm256_blend_ps(sum, difference, 0xAA), half);
            const __m256 B = _mm256_mul_ps(
                _mm256_blend_ps(_mm256_permute_ps(sum, 0xB1),
                                _mm256_sub_ps(_mm256_setzero_ps(), _mm256_permute_ps(difference, 0xB1)), 0xAA),
                half);
            const __m256 T = _mm256_loadu_ps(reinterpret_cast<const float*>(split + i));
            const __m256 x = _mm256_add_ps(A, complex_product(T, B));
            _mm256_storeu_ps(reinterpret_cast<float*>(out + i),
                             _mm256_mul_ps(complex_product(x, _mm256_loadu_ps(reinterpret_cast<const float*>(filter + i))),
                                           factor));
        }
    }
#endif
    for (; i < plan.length; ++i) {
        if (i + ahead < plan.length) {
            __builtin_prefetch(z + places[i + ahead].index);
            if constexpr (!IQ) __builtin_prefetch(z + places[i + ahead].mirror);
        }
        out[i] = value<IQ>(places[i]) * filter[i] * scale;
    }
}

// The view power of bin r + rows c (raw input: bin N / 2 at r = 0, c = columns).
float CpuReceiver::power_at(u64 r, u64 c) const {
    const cf* z = spectrum_.data();
    float v;
    if (iq_) {
        const cf x = z[r * pitch_ + c];
        v = x.real() * x.real() + x.imag() * x.imag();
    } else if (c == columns_) {
        v = z[0].real() - z[0].imag();
        v *= v;
    } else {
        // Bin k of the real frame's transform from the half-length transform of its
        // sample pairs, with bin (N / 2 - k) mod N / 2 as the mirror: at k = 0 this
        // gives z0.re + z0.im exactly.
        const cf P = z[r * pitch_ + c];
        const cf Q = r ? z[(rows_ - r) * pitch_ + columns_ - 1 - c] : z[(columns_ - c) & (columns_ - 1)];
        const float ar = (P.real() + Q.real()) / 2, ai = (P.imag() - Q.imag()) / 2;
        const float br = (P.imag() + Q.imag()) / 2, bi = (Q.real() - P.real()) / 2;
        const cf lo = split_low_[r], hi = split_high_[c];
        const float tr = lo.real() * hi.real() - lo.imag() * hi.imag();
        const float ti = lo.real() * hi.imag() + lo.imag() * hi.real();
        const float xr = ar + (tr * br - ti * bi), xi = ai + (tr * bi + ti * br);
        v = xr * xr + xi * xi;
    }
    const float power = scale_ * scale_ * v;
    return power <= std::numeric_limits<float>::max() ? power : 0.0f;
}

#if RX888_ENGINE_AVX2
// Four complex values from `at`, last first.
[[gnu::always_inline]] inline __m256 reverse(const float* at) {
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_loadu_ps(at)), 0x1B));
}

// Eight complex values held in two vectors as real and imaginary parts, lanes 0 1 4 5 2 3 6 7.
[[gnu::always_inline]] inline void deinterleave(__m256 a, __m256 b, __m256& re, __m256& im) {
    re = _mm256_shuffle_ps(a, b, 0x88);
    im = _mm256_shuffle_ps(a, b, 0xDD);
}

// Eight bins k = r + c rows of a raw frame and their mirrors N / 2 - k, from the
// half-length spectrum's values P at row r, columns c .. c + 7 (`p`), and Q at row rows - r,
// the mirror columns (`q`, read backwards), with the split twiddle's row factor (lr, li)
// and column factors (hr, hi): A = P + conj Q, B = -i (P - conj Q), 2 X(k) = A + T B =
// (xr, xi) and 2 X(N / 2 - k) = conj(A - T B), whose parts are (yr, -yi). Lane order 0 1 4 5 2 3 6 7.
struct SplitBins {
    __m256 xr, xi, yr, yi;
};

[[gnu::always_inline]] inline SplitBins split_bins(const float* p, const float* q, __m256 lr, __m256 li, __m256 hr,
                                                   __m256 hi) {
    __m256 pr, pi, qr, qi;
    deinterleave(_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8), pr, pi);
    deinterleave(reverse(q + 8), reverse(q), qr, qi);  // the mirror bins run backwards
    const __m256 tr = _mm256_fmsub_ps(lr, hr, _mm256_mul_ps(li, hi));
    const __m256 ti = _mm256_fmadd_ps(lr, hi, _mm256_mul_ps(li, hr));
    const __m256 ar = _mm256_add_ps(pr, qr), ai = _mm256_sub_ps(pi, qi);
    const __m256 br = _mm256_add_ps(pi, qi), bi = _mm256_sub_ps(qr, pr);
    const __m256 ur = _mm256_fmsub_ps(tr, br, _mm256_mul_ps(ti, bi));
    const __m256 ui = _mm256_fmadd_ps(tr, bi, _mm256_mul_ps(ti, br));
    return {_mm256_add_ps(ar, ur), _mm256_add_ps(ai, ui), _mm256_sub_ps(ar, ur), _mm256_sub_ps(ui, ai)};
}

[[gnu::always_inline]] inline __m256 iq_powers(const float* p, __m256 square) {
    __m256 pr, pi;
    deinterleave(_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8), pr, pi);
    return _mm256_mul_ps(square, _mm256_fmadd_ps(pr, pr, _mm256_mul_ps(pi, pi)));
}

// Back to lane order 0 .. 7, with powers that are not finite as 0.
[[gnu::always_inline]] inline __m256 finish_powers(__m256 v) {
    v = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), 0xD8));
    return _mm256_and_ps(v, _mm256_cmp_ps(v, _mm256_set1_ps(std::numeric_limits<float>::max()), _CMP_LE_OQ));
}

[[gnu::always_inline]] inline void transpose8(__m256 (&m)[8]) {
    __m256 t[8], u[8];
#pragma GCC unroll 4
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_ps(m[i], m[i + 1]);
        t[i + 1] = _mm256_unpackhi_ps(m[i], m[i + 1]);
    }
#pragma GCC unroll 2
    for (int i = 0; i < 8; i += 4) {
        u[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
        u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xEE);
        u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
        u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
    }
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        m[i] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
        m[i + 4] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
    }
}
#endif

void CpuReceiver::power_item(u64 item) {
    make_powers(power_items_[item]);
    for (u64 k = item_join_at_[item]; k < item_join_at_[item + 1]; ++k) {
        const Join& join = joins_[item_joins_[k]];
        // The last item to arrive sees every other's powers (acquire and release).
        if (join.needed > 1 && join_counts_[item_joins_[k]].fetch_add(1, std::memory_order_acq_rel) + 1 != join.needed)
            continue;
        for (u64 p = join.first; p < join.end; ++p) pixels(join_pixels_[p]);
    }
}

void CpuReceiver::make_powers(const Span& s) {
    float* out = view_power_.data();
    for (u64 n = s.start; n < s.start + s.count; ++n) {
        const u64 c0 = power_blocks_[n] * block_;
#if RX888_ENGINE_AVX2
        if (iq_ && block_ == 8 && rows_ % 8 == 0) {
            // Eight rows by eight columns at a time, turned round in registers so that
            // each column's powers go out as one store. (Raw input here is a frame too
            // small for the mirrored pass.)
            const __m256 square = _mm256_set1_ps(scale_ * scale_);
            const cf* z = spectrum_.data();
            for (u64 r0 = 0; r0 < rows_; r0 += 8) {
                __m256 m[8];
                #pragma GCC unroll 8
                for (u64 i = 0; i < 8; ++i)
                    m[i] = finish_powers(iq_powers(reinterpret_cast<const float*>(z + (r0 + i) * pitch_ + c0), square));
                transpose8(m);
                #pragma GCC unroll 8
                for (u64 t = 0; t < 8; ++t) _mm256_store_ps(out + (c0 + t) * power_pitch_ + r0, m[t]);
            }
            continue;
        }
#endif
        for (u64 r = 0; r < rows_; ++r)
            for (u64 c = c0; c < c0 + block_; ++c) out[c * power_pitch_ + r] = power_at(r, c);
    }
}

// The powers of block pair n at group g's rows (row 0 with group 0), for the blocks a
// view reads. At row r and column c the pass has P, the value there, and Q, the one at
// row rows_ - r, column columns_ - 1 - c; with A = P + conj Q, B = -i (P - conj Q) and T
// the split twiddle, 2 X(k) = A + T B and 2 X(N / 2 - k) = conj(A - T B) for bin
// k = r + c rows_. Eight rows of a block make eight rows at the top of the other block,
// both turned round in registers. Raw input is always finite. `lower_rows` holds the
// group's transformed rows from 1 + 8 g, `upper_rows` those from rows_ - 8 - 8 g, `pitch_`
// apart (row 0 is the spectrum's own).
void CpuReceiver::mirrored_powers(u64 n, u64 g, const cf* lower_rows, const cf* upper_rows) {
#if RX888_ENGINE_AVX2
    float* out = view_power_.data();
    const u64 lower = power_blocks_[n] * block_, upper = columns_ - block_ - lower;
    const bool wanted[2] = {(power_sides_[n] & 1) != 0, (power_sides_[n] & 2) != 0};  // lower, upper block
    const __m256 square = _mm256_set1_ps(scale_ * scale_ / 4);
    const u64 first = 3 * (g * power_blocks_.size() + n);  // the picks of row 0, then of each side
    const std::uint32_t* bounds = fused_rows() ? block_picks_.data() + first : nullptr;
    const Pick* picks = picks_.data();
    const cf* factors = pick_factors_.data() + (parity_ ? picks_.size() : 0);
    const float odd_sign = signed_scale_ < 0 ? -1.0f : 1.0f;
    cf* rows_out = row_output_.data();
    // A row's value from twice the bin: times the row's filter and scale, as the gather makes it.
    const auto put = [&](u64 k, float xr, float xi) {
        const float sign = picks[k].odd ? odd_sign : 1.0f;
        const float fr = factors[k].real() * sign, fi = factors[k].imag() * sign;
        rows_out[picks[k].out] = cf(xr * fr - xi * fi, xr * fi + xi * fr);
    };
    if (g == 0) {
        for (u64 t = 0; t < block_; ++t) {
            if (wanted[0]) out[(lower + t) * power_pitch_ + 15] = power_at(0, lower + t);
            if (wanted[1]) out[(upper + t) * power_pitch_ + 15] = power_at(0, upper + t);
        }
        for (u64 k = bounds ? bounds[0] : 0; k < (bounds ? bounds[1] : 0); ++k) {
            const u64 c = (picks[k].at < block_ ? lower : upper - block_) + picks[k].at;
            const cf x = value<false>(place(static_cast<i64>(c * rows_)));
            put(k, 2 * x.real(), 2 * x.imag());
        }
    }
    const u64 r1 = 1 + 8 * g;
    for (u64 side = 0; side < 2; ++side) {
        const u64 c0 = side ? upper : lower, other = side ? lower : upper;
        const float* high = reinterpret_cast<const float*>(split_high_.data() + c0);
        __m256 hr, hi;
        deinterleave(_mm256_loadu_ps(high), _mm256_loadu_ps(high + 8), hr, hi);
        __m256 own[8], mirrored[8];
        // The side's picks take their values from the eight rows kept here.
        const u64 from = bounds ? bounds[1 + side] : 0, to = bounds ? bounds[2 + side] : 0;
        alignas(32) float kept[4][8][8];
        for (u64 i = 0; i < 8; ++i) {
            const u64 r = r1 + i;
            const cf low = split_low_[r];
            const auto [xr, xi, yr, yi] = split_bins(reinterpret_cast<const float*>(lower_rows + i * pitch_ + c0),
                                                     reinterpret_cast<const float*>(upper_rows + (7 - i) * pitch_ + other),
                                                     _mm256_set1_ps(low.real()), _mm256_set1_ps(low.imag()), hr, hi);
            own[i] = _mm256_fmadd_ps(xr, xr, _mm256_mul_ps(xi, xi));
            mirrored[7 - i] = _mm256_fmadd_ps(yr, yr, _mm256_mul_ps(yi, yi));
            if (from != to) {
                _mm256_store_ps(kept[0][i], xr);
                _mm256_store_ps(kept[1][i], xi);
                _mm256_store_ps(kept[2][i], yr);
                _mm256_store_ps(kept[3][i], yi);
            }
        }
        for (u64 k = from; k < to; ++k) {
            const float* v = &kept[0][0][0] + picks[k].at;
            put(k, v[0], v[64]);
        }
        // Output t holds column c0 + pick_lanes[t]; its mirror column counts down from the
        // other block's top, with rows rows_ - r1 - 7 .. rows_ - r1 (in the last group row
        // rows_ / 2 goes to the gap before the upper rows: it has its place already).
        if (wanted[side]) {
            transpose8(own);
            #pragma GCC unroll 8
            for (u64 t = 0; t < 8; ++t)
                _mm256_store_ps(out + (c0 + pick_lanes[t]) * power_pitch_ + 15 + r1, _mm256_mul_ps(own[t], square));
        }
        if (wanted[1 - side]) {
            transpose8(mirrored);
            #pragma GCC unroll 8
            for (u64 t = 0; t < 8; ++t)
                _mm256_store_ps(out + (columns_ - 1 - c0 - pick_lanes[t]) * power_pitch_ + 16 + rows_ - r1 - 7,
                                _mm256_mul_ps(mirrored[t], square));
        }
    }
#else
    (void)n;
    (void)g;
    (void)lower_rows;
    (void)upper_rows;
#endif
}

#if RX888_ENGINE_AVX2
// Lane masks for the first 0 .. 8 lanes.
alignas(32) constexpr std::int32_t lane_masks[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
#endif

// The largest of `count` powers (all at least 0), 0 for none.
[[gnu::always_inline]] inline float run_max(const float* v, u64 count) {
#if RX888_ENGINE_AVX2
    __m256 m;
    if (count >= 8) {
        m = _mm256_loadu_ps(v);
        for (u64 i = 8; i + 8 <= count; i += 8) m = _mm256_max_ps(m, _mm256_loadu_ps(v + i));
        m = _mm256_max_ps(m, _mm256_loadu_ps(v + count - 8));  // overlapping the last: a maximum allows it
    } else {
        const __m256i mask = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lane_masks + 8 - count));
        m = _mm256_maskload_ps(v, mask);
    }
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    h = _mm_max_ss(h, _mm_shuffle_ps(h, h, 1));
    return _mm_cvtss_f32(h);
#else
    float best = 0.0f;
    for (u64 i = 0; i < count; ++i) best = v[i] > best ? v[i] : best;
    return best;
#endif
}

// Each pixel of `s`: the largest power over its runs.
void CpuReceiver::pixels(const Span& s) {
    const float* power = view_power_.data();
    const Run* runs = runs_.data();
    const std::uint32_t* at = pixel_runs_.data();
    float* out = view_output_.data();
    for (u64 p = s.start; p < s.start + s.count; ++p) {
        float best = 0.0f;
        for (u64 r = at[p]; r < at[p + 1]; ++r) best = std::max(best, run_max(power + runs[r].start, runs[r].length));
        out[p] = best;
    }
}

template <bool IQ>
float CpuReceiver::bin_power(i64 b) const {
    return scale_ * scale_ * norm<IQ>(place(b));  // a raw bin below 0 has a zero place
}

void CpuReceiver::peak_chunk(int m) {
    std::pair<float, i64> best{-1.0f, -1};
    i64 from = peak_lo_ + m * peak_step_;
    i64 to = std::min(peak_lo_ + (m + 1) * peak_step_ - 1, peak_hi_);
    for (i64 b = from; b <= to; ++b) {
        if (b >= guard_lo_ && b <= guard_hi_) continue;
        float power = iq_ ? bin_power<true>(b) : bin_power<false>(b);
        if (std::isfinite(power) && power > best.first) best = {power, b};
    }
    peak_parts_[m] = best;
}

// Part m of a peak search by spectrum rows, the rows shared among the parts. Raw input:
// rows 1 .. rows_ / 2, each row r with row rows_ - r, which holds its bins' mirrors, as
// the view powers are made (part 0 also takes row 0 and the spectrum's ends, bin by bin).
// Complex input: every row, each bin as the one of the searched bins it stands for (the
// search may wrap round the spectrum). Each bin counts once; of equal powers the lowest
// bin wins, as in the bin by bin search.
void CpuReceiver::peak_rows(int m) {
    std::pair<float, i64> best{-1.0f, -1};
    const auto consider = [&](float power, i64 b) {
        if (b < peak_lo_ || b > peak_hi_ || (b >= guard_lo_ && b <= guard_hi_) || !std::isfinite(power)) return;
        if (power > best.first || (power == best.first && b < best.second)) best = {power, b};
    };
    if (m == 0 && !iq_)
        for (u64 c = 0; c <= columns_; ++c) consider(bin_power<false>(static_cast<i64>(c * rows_)), static_cast<i64>(c * rows_));
#if RX888_ENGINE_AVX2
    const cf* z = spectrum_.data();
    const u64 half = rows_ / 2;
    const u64 first = 1 + half * static_cast<u64>(m) / peak_chunks, end = 1 + half * static_cast<u64>(m + 1) / peak_chunks;
    const __m256 square = _mm256_set1_ps(scale_ * scale_ / 4);
    const __m256 largest = _mm256_set1_ps(std::numeric_limits<float>::max());
    const __m256i lanes = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);  // the columns' lane order
    const __m256i lo = _mm256_set1_epi32(static_cast<int>(peak_lo_ - 1)), hi = _mm256_set1_epi32(static_cast<int>(peak_hi_ + 1));
    const __m256i guard_lo = _mm256_set1_epi32(static_cast<int>(std::clamp<i64>(guard_lo_ - 1, peak_lo_ - 2, peak_hi_ + 2)));
    const __m256i guard_hi = _mm256_set1_epi32(static_cast<int>(std::clamp<i64>(guard_hi_ + 1, peak_lo_ - 2, peak_hi_ + 2)));
    const __m256i top = _mm256_set1_epi32(static_cast<int>(bins_));
    __m256 best_power = _mm256_set1_ps(-1.0f);
    __m256i best_bin = _mm256_set1_epi32(-1);
    // The lane's bin is searched and beats the lane's best so far.
    const auto take = [&](__m256 power, __m256i bin) {
        const __m256i in = _mm256_andnot_si256(
            _mm256_and_si256(_mm256_cmpgt_epi32(bin, guard_lo), _mm256_cmpgt_epi32(guard_hi, bin)),
            _mm256_and_si256(_mm256_cmpgt_epi32(bin, lo), _mm256_cmpgt_epi32(hi, bin)));
        const __m256 finite = _mm256_cmp_ps(power, largest, _CMP_LE_OQ);
        const __m256 better = _mm256_or_ps(
            _mm256_cmp_ps(power, best_power, _CMP_GT_OQ),
            _mm256_and_ps(_mm256_cmp_ps(power, best_power, _CMP_EQ_OQ), _mm256_castsi256_ps(_mm256_cmpgt_epi32(best_bin, bin))));
        const __m256 chosen = _mm256_and_ps(_mm256_and_ps(better, finite), _mm256_castsi256_ps(in));
        best_power = _mm256_blendv_ps(best_power, power, chosen);
        best_bin = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(best_bin), _mm256_castsi256_ps(bin), chosen));
    };
    const i64 R = static_cast<i64>(rows_), C = static_cast<i64>(columns_), B = static_cast<i64>(bins_);
    const auto floor_div = [](i64 a, i64 b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
    // bin r + c rows_ for lane column c0 + c
    const auto lane_bins = [&](u64 r, u64 c0) {
        return _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(r)),
                                _mm256_mullo_epi32(_mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(c0)), lanes),
                                                   _mm256_set1_epi32(static_cast<int>(rows_))));
    };
    if (iq_) {
        // The searched bins, lo .. hi with hi - lo < bins_, lie at these one or two runs of
        // spectrum bins.
        const i64 a = ((peak_lo_ % B) + B) % B, e = a + (peak_hi_ - peak_lo_);
        const std::pair<i64, i64> runs[2] = {{a, std::min(e, B - 1)}, {0, e - B}};
        // Spectrum bin k stands for the searched bin k + shift, or k + shift + bins_ below a.
        const __m256i size = _mm256_set1_epi32(static_cast<int>(bins_));
        const __m256i shift = _mm256_set1_epi32(static_cast<int>(peak_lo_ - a)), start = _mm256_set1_epi32(static_cast<int>(a));
        const __m256 squared = _mm256_set1_ps(scale_ * scale_);
        const u64 from_row = rows_ * static_cast<u64>(m) / peak_chunks, to_row = rows_ * static_cast<u64>(m + 1) / peak_chunks;
        for (u64 r = from_row; r < to_row; ++r)
            for (const auto& [run_lo, run_hi] : runs) {
                const i64 ri = static_cast<i64>(r);
                const i64 from = std::max<i64>(0, floor_div(run_lo - ri, R)), to = std::min<i64>(C - 1, floor_div(run_hi - ri, R));
                for (i64 c0 = from & ~i64{7}; c0 <= to; c0 += 8) {
                    // Lanes in the columns' lane order, as the bins.
                    const __m256 power = iq_powers(reinterpret_cast<const float*>(z + r * pitch_ + c0), squared);
                    const __m256i k = lane_bins(r, static_cast<u64>(c0));
                    const __m256i wrapped = _mm256_and_si256(_mm256_cmpgt_epi32(start, k), size);
                    take(power, _mm256_add_epi32(_mm256_add_epi32(k, shift), wrapped));
                }
            }
    }
    for (u64 r = first; !iq_ && r < end && r <= half; ++r) {
        const cf low = split_low_[r];
        const __m256 lr = _mm256_set1_ps(low.real()), li = _mm256_set1_ps(low.imag());
        // Columns whose own bin or mirror bin may be searched: r + c rows_ or rows_ - r +
        // (columns_ - 1 - c) rows_ within lo .. hi.
        const i64 ri = static_cast<i64>(r);
        i64 own_lo = floor_div(peak_lo_ - ri, R), own_hi = floor_div(peak_hi_ - ri, R);
        i64 mirror_lo = C - 1 - floor_div(peak_hi_ - (R - ri), R), mirror_hi = C - 1 - floor_div(peak_lo_ - (R - ri), R);
        const i64 from = std::max<i64>(0, std::min(own_lo, mirror_lo)), to = std::min<i64>(C - 1, std::max(own_hi, mirror_hi));
        if (from > to) continue;
        const bool mirror = r != half;  // row rows_ / 2 is its own mirror: its own bins are all of it
        for (u64 c0 = static_cast<u64>(from) & ~u64{7}; c0 <= static_cast<u64>(to); c0 += 8) {
            const float* high = reinterpret_cast<const float*>(split_high_.data() + c0);
            __m256 hr, hi_;
            deinterleave(_mm256_loadu_ps(high), _mm256_loadu_ps(high + 8), hr, hi_);
            const auto [xr, xi, yr, yi] = split_bins(reinterpret_cast<const float*>(z + r * pitch_ + c0),
                                                     reinterpret_cast<const float*>(z + (rows_ - r) * pitch_ + (columns_ - 8 - c0)),
                                                     lr, li, hr, hi_);
            const __m256i own = lane_bins(r, c0);
            take(_mm256_mul_ps(_mm256_fmadd_ps(xr, xr, _mm256_mul_ps(xi, xi)), square), own);
            if (mirror) {
                take(_mm256_mul_ps(_mm256_fmadd_ps(yr, yr, _mm256_mul_ps(yi, yi)), square), _mm256_sub_epi32(top, own));
            }
        }
    }
    alignas(32) float powers[8];
    alignas(32) std::int32_t bins[8];
    _mm256_store_ps(powers, best_power);
    _mm256_store_si256(reinterpret_cast<__m256i*>(bins), best_bin);
    for (int l = 0; l < 8; ++l)
        if (powers[l] >= 0 && (powers[l] > best.first || (powers[l] == best.first && bins[l] < best.second)))
            best = {powers[l], bins[l]};
#endif
    peak_parts_[m] = best;
}

// Row batch `item`'s inverse transform, in place in the row output.
void CpuReceiver::transform_rows(u64 item) {
    cf* data = row_output_.data() + row_plans_[row_items_[item].start].offset;
    row_item_plans_[item]->execute(data, data);
}

void CpuReceiver::consumer_item(u64 i) {
    if (i < row_items_.size()) {
        const Span& s = row_items_[i];
        if (!rows_filled_)
            for (u64 r = s.start; r < s.start + s.count; ++r) {
                if (iq_) fill_row<true>(row_plans_[r]);
                else fill_row<false>(row_plans_[r]);
            }
        transform_rows(i);
        return;
    }
    i -= row_items_.size();
    if (peak_work_) {
        if (i < static_cast<u64>(peak_chunks)) {
            if (peak_by_rows_) peak_rows(static_cast<int>(i));
            else peak_chunk(static_cast<int>(i));
            return;
        }
        i -= peak_chunks;
    }
    if (i < power_items_.size()) power_item(i);
    else pixels(pixel_items_[i - power_items_.size()]);
}

const cf* CpuReceiver::Results::row(int id) const {
    auto found = owner->row_at_.find(id);
    if (found == owner->row_at_.end()) return nullptr;
    const cf* values = owner->row_output_.data() + found->second.offset;
    return parity ? values : values + found->second.length / 2;
}

const float* CpuReceiver::Results::view(int id) const {
    auto found = owner->view_at_.find(id);
    if (found == owner->view_at_.end()) return nullptr;
    return owner->view_output_.data() + found->second;
}

bool CpuReceiver::Results::peak(long long& bin, float& power) const {
    if (!peak_valid) return false;
    bin = peak_bin;
    power = peak_power;
    return true;
}

void CpuReceiver::Results::run(unsigned long long count, const std::function<void(unsigned long long)>& job) const {
    owner->team_.run(count, job);
}

std::shared_ptr<RawSpectrum> make(double rate, u64 fft, unsigned decimation, unsigned threads, bool iq,
                                  std::string& description, bool pcm16 = false) {
    auto engine = std::make_shared<CpuReceiver>(rate, fft, decimation, threads, iq, pcm16);
    description = engine->describe();
    return engine;
}

}  // namespace

std::shared_ptr<RawSpectrum> make_cpu_receiver(double rate, unsigned long long fft, unsigned decimation,
                                               unsigned threads, std::string& description) {
    return make(rate, fft, decimation, threads, false, description);
}

std::shared_ptr<RawSpectrum> make_cpu_receiver_iq(double rate, unsigned long long fft, unsigned threads,
                                                  std::string& description, bool pcm16) {
    return make(rate, fft, 1, threads, true, description, pcm16);
}

}  // namespace RX888_ENGINE_NAMESPACE

#if RX888_ENGINE_AVX2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif
