// A CPU stand-in for libmorlith-gpu.so: the same exported functions, the same tables
// and element code, its transforms on FFTW. Built for ABI 6 and, as variants, for the
// older ABIs the engine must refuse or restrict. MORLITH_GPU_FAIL_FRAME makes the
// launch of that frame fail.
#include <fftw3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "gpu/frame_elements.hpp"
#include "gpu/frame_tables.hpp"
#include "gpu/rx888_gpu.h"

#ifndef STAND_IN_ABI
// A build may define a lower number. Below 6, rx888_rx_create_iq is left out of the library and
// rx888_gpu_abi reports that number.
#define STAND_IN_ABI 6
#endif

#define STAND_IN_EXPORT extern "C" __attribute__((visibility("default")))

using namespace rx888_gpu;
using u64 = std::uint64_t;
using i64 = std::int64_t;

extern "C" {
__attribute__((visibility("default"))) int NvOptimusEnablementCuda = 1;
}

// State of one receiver, kept between launches. Only one of real_frame and complex_frame is sized,
// depending on iq; the other stays empty.
struct rx888_rx {
    bool iq = false;
    u64 n = 0;
    u64 half = 0;
    u64 bins = 0;
    float scale = 1;
    std::vector<float> real_frame;
    std::vector<Complex> complex_frame;
    std::vector<Complex> spectrum;
    fftwf_plan plan = nullptr;
    TableLayout layout;
    std::vector<i64> row_bins;
    std::vector<Complex> weights;
    std::vector<Complex> row_work;
    std::map<i64, fftwf_plan> row_plans;  // by row length, unnormalised inverse
    std::vector<std::uint32_t> starts;
    std::vector<i64> view_bins;
    u64 views = 0;
    // True only after rx888_rx_tables has succeeded; launch refuses to run while it is false.
    bool tables = false;
    // Negative means no launch is made to fail.
    long fail_frame = -1;
};

namespace {

// Relies on Complex being laid out as two consecutive floats, real then imaginary, like
// fftwf_complex.
fftwf_complex* as_fftw(Complex* p) { return reinterpret_cast<fftwf_complex*>(p); }

// The map holds raw FFTW handles, so they are destroyed before it is cleared. The frame and its
// sample history are left alone.
void drop_tables(rx888_rx* rx) {
    for (auto& [length, plan] : rx->row_plans) fftwf_destroy_plan(plan);
    rx->row_plans.clear();
    rx->layout = TableLayout{};
    rx->row_bins.clear();
    rx->weights.clear();
    rx->row_work.clear();
    rx->starts.clear();
    rx->view_bins.clear();
    rx->views = 0;
    rx->tables = false;
}

rx888_rx* make(bool iq, unsigned n, float scale) {
    auto* rx = new rx888_rx;
    rx->iq = iq;
    rx->n = n;
    rx->half = n / 2;
    // A real transform yields only the non-redundant half of the spectrum: n = 8 gives 5 bins,
    // against 8 for IQ.
    rx->bins = iq ? n : n / 2 + 1;
    rx->scale = iq ? 1.0f : scale;
    rx->spectrum.assign(rx->bins, Complex{0, 0});
    // The buffers get their final size before planning, because the plan is made for their
    // addresses. Nothing resizes them later.
    if (iq) {
        rx->complex_frame.assign(n, Complex{0, 0});
        rx->plan = fftwf_plan_dft_1d(static_cast<int>(n), as_fftw(rx->complex_frame.data()),
                                     as_fftw(rx->spectrum.data()), FFTW_FORWARD, FFTW_ESTIMATE);
    } else {
        rx->real_frame.assign(n, 0.0f);
        rx->plan = fftwf_plan_dft_r2c_1d(static_cast<int>(n), rx->real_frame.data(), as_fftw(rx->spectrum.data()),
                                         FFTW_ESTIMATE);
    }
    // Read once per receiver, so changing the variable later has no effect on one that already
    // exists.
    const char* fail = std::getenv("MORLITH_GPU_FAIL_FRAME");
    if (fail && *fail) rx->fail_frame = std::atol(fail);
    return rx;
}

}  // namespace

STAND_IN_EXPORT int rx888_gpu_abi() { return STAND_IN_ABI; }

STAND_IN_EXPORT rx888_rx* rx888_rx_create(unsigned n, float scale, char* error, unsigned error_size) {
    if (n < 4) {
        write_error(error, error_size, "GPU memory (frame)", "frame too short");
        return nullptr;
    }
    return make(false, n, scale);
}

#if STAND_IN_ABI >= 6
STAND_IN_EXPORT rx888_rx* rx888_rx_create_iq(unsigned n, char* error, unsigned error_size) {
    if (n < 4) {
        write_error(error, error_size, "GPU memory (frame)", "frame too short");
        return nullptr;
    }
    return make(true, n, 1.0f);
}
#endif

STAND_IN_EXPORT const char* rx888_rx_name(rx888_rx*) { return "CPU stand-in"; }

STAND_IN_EXPORT int rx888_rx_tables(rx888_rx* rx, unsigned rows, const std::uint32_t* lengths,
                                    const std::uint32_t* odd, const std::int64_t* row_bins, const float* taps,
                                    unsigned pixels, const std::uint32_t* starts, const std::int64_t* view_bins,
                                    char* error, unsigned error_size) {
    if (!rx) return 1;
    // The old tables go before the new ones are checked, so a refused call leaves the receiver
    // without tables and launches fail until a later call succeeds.
    drop_tables(rx);
    std::string why;
    if (!lay_out_tables(rows, lengths, odd, pixels, starts, rx->layout, why)) {
        rx->layout = TableLayout{};
        write_error(error, error_size, why);
        return 1;
    }
    // Total values over all rows: row_bins must supply this many entries and taps twice as many
    // floats.
    const u64 e = rx->layout.row_values;
    rx->row_bins.assign(row_bins, row_bins + e);
    const auto* w = reinterpret_cast<const Complex*>(taps);
    rx->weights.assign(w, w + e);
    rx->row_work.assign(e, Complex{0, 0});
    for (const RowGroup& g : rx->layout.groups) {
        // Groups of equal length share one plan.
        if (rx->row_plans.count(g.length)) continue;
        // Scratch is needed only while planning. Input and output are the same array here, so
        // launch must also run these plans in place.
        std::vector<Complex> scratch(g.length);
        rx->row_plans[g.length] = fftwf_plan_dft_1d(static_cast<int>(g.length), as_fftw(scratch.data()),
                                                    as_fftw(scratch.data()), FFTW_BACKWARD, FFTW_ESTIMATE);
    }
    if (pixels > 0) {
        rx->starts.assign(starts, starts + pixels + 1);
        rx->view_bins.assign(view_bins, view_bins + rx->layout.view_values);
    }
    rx->views = pixels;
    rx->tables = true;
    return 0;
}

STAND_IN_EXPORT int rx888_rx_launch(rx888_rx* rx, const void* input, unsigned slot, unsigned long long frame,
                                    long long first, long long last, long long skip_low, long long skip_high,
                                    float* output, unsigned output_count, char* error, unsigned error_size) {
    if (!rx) return 1;
    if (!rx->tables || output_count != rx->layout.output_count) {
        write_error(error, error_size, "GPU output size changed");
        return 1;
    }
    // Checked before the frame is shifted, so a launch failed on cue leaves the sample history
    // unchanged.
    if (rx->fail_frame >= 0 && frame == static_cast<unsigned long long>(rx->fail_frame)) {
        write_error(error, error_size, "GPU kernel", "failure on cue at frame " + std::to_string(frame));
        return 1;
    }
    // Input and output each hold two slots, and only the lowest bit counts: slot 3 uses slot 1.
    slot &= 1;
    if (rx->iq) {
        auto& f = rx->complex_frame;
        // Successive frames overlap by half. With n = 8, samples 4 to 7 move down to 0 to 3 and
        // four new ones fill 4 to 7; slot 1 reads them from input element 4 onwards.
        std::memmove(f.data(), f.data() + rx->half, rx->half * sizeof(Complex));
        std::memcpy(f.data() + rx->half, static_cast<const Complex*>(input) + slot * rx->half,
                    rx->half * sizeof(Complex));
        fftwf_execute_dft(rx->plan, as_fftw(f.data()), as_fftw(rx->spectrum.data()));
    } else {
        auto& f = rx->real_frame;
        std::memmove(f.data(), f.data() + rx->half, rx->half * sizeof(float));
        const auto* in = static_cast<const std::int16_t*>(input) + slot * rx->half;
        for (u64 i = 0; i < rx->half; ++i) f[rx->half + i] = widen(in[i]);
        // The transform is out of place and by default keeps its input, which matters because the
        // next launch reuses the upper half of this frame.
        fftwf_execute_dft_r2c(rx->plan, f.data(), as_fftw(rx->spectrum.data()));
    }
    const Complex* x = rx->spectrum.data();
    float* out = output + slot * u64{output_count};
    const TableLayout& t = rx->layout;
    for (u64 i = 0; i < t.row_values; ++i)
        rx->row_work[i] = gather_row(x, rx->bins, rx->row_bins.data(), rx->weights.data(), t.flags.data(), rx->scale,
                                     frame, i);
    for (const RowGroup& g : t.groups)
        for (i64 r = 0; r < g.count; ++r) {
            // Rows of a group lie back to back: with first = 100 and length = 16, row 2 starts at
            // 132.
            Complex* row = rx->row_work.data() + g.first + r * g.length;
            fftwf_execute_dft(rx->row_plans.at(g.length), as_fftw(row), as_fftw(row));
        }
    auto* packed = reinterpret_cast<Complex*>(out);
    for (u64 i = 0; i < t.pack_index.size(); ++i) packed[i] = rx->row_work[t.pack_index[i]];
    // Each output slot holds the packed row values at its front and the peak floats at its very
    // end, with the view pixels directly before the peaks. With 3 views, pixel 0 lands three
    // floats ahead of peaks.
    float* peaks = out + output_count - peak_floats;
    for (u64 p = 0; p < rx->views; ++p)
        peaks[p - rx->views] = view_pixel(x, rx->bins, rx->starts.data(), rx->view_bins.data(), rx->scale, p);
    // An empty search range is not an error: the peaks read zero, and the rows and views written
    // above remain valid.
    if (last < first) {
        std::memset(peaks, 0, peak_floats * sizeof(float));
        return 0;
    }
    const PeakRange range = bound_peak(rx->iq, rx->n, rx->bins, first, last);
    // Blocks interleave over the range so that no bin is visited twice. With 2 blocks of 4
    // threads, say, the step is 8, and thread 2 of block 1 visits offsets 6, 14, 22 and so on.
    const i64 step = i64{peak_blocks} * block_threads;
    std::vector<Best> block(block_threads);
    for (unsigned b = 0; b < peak_blocks; ++b) {
        for (unsigned t = 0; t < block_threads; ++t)
            block[t] = peak_thread(x, rx->bins, range.first + i64{b} * block_threads + t, step, range.last, skip_low,
                                   skip_high, range.wrap, rx->scale);
        // Pairwise reduction that leaves the block's winner in block[0]. Eight threads would be
        // merged with strides 4, 2, 1; the halving covers every entry only if block_threads is a
        // power of two.
        for (unsigned stride = block_threads / 2; stride > 0; stride /= 2)
            for (unsigned t = 0; t < stride; ++t)
                if (peak_replaces(block[t + stride], block[t])) block[t] = block[t + stride];
        // One power and index pair is written per block; choosing among the blocks is left to the
        // caller.
        peaks[2 * b] = block[0].power;
        peaks[2 * b + 1] = static_cast<float>(block[0].index);
    }
    return 0;
}

// Launch finishes all its work before returning, so there is nothing to wait for.
STAND_IN_EXPORT int rx888_rx_wait(rx888_rx* rx, unsigned, char*, unsigned) { return rx ? 0 : 1; }

STAND_IN_EXPORT int rx888_rx_reset(rx888_rx* rx, char*, unsigned) {
    if (!rx) return 1;
    // Clears only the sample history, so the next frame starts with a silent first half; tables
    // and plans stay usable. The fill of the unused frame does nothing.
    std::fill(rx->real_frame.begin(), rx->real_frame.end(), 0.0f);
    std::fill(rx->complex_frame.begin(), rx->complex_frame.end(), Complex{0, 0});
    return 0;
}

STAND_IN_EXPORT int rx888_rx_unpin(rx888_rx* rx) { return rx ? 0 : 1; }

STAND_IN_EXPORT void rx888_rx_destroy(rx888_rx* rx) {
    if (!rx) return;
    drop_tables(rx);
    // Deleting the receiver frees its vectors but not FFTW plans, so these are destroyed first.
    if (rx->plan) fftwf_destroy_plan(rx->plan);
    delete rx;
}
