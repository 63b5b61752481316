// morlith-gpu: the receive engine's frames on an NVIDIA GPU (cuFFT transforms, five
// element kernels whose per-element work lives in frame_elements.hpp).
#include <cuda_runtime.h>
#include <cufft.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "gpu/frame_elements.hpp"
#include "gpu/frame_tables.hpp"
#include "gpu/rx888_gpu.h"

using namespace rx888_gpu;
using u64 = std::uint64_t;
using i64 = std::int64_t;

#define RX888_EXPORT __attribute__((visibility("default")))

extern "C" {
// Asks hybrid-graphics laptops for the NVIDIA GPU.
RX888_EXPORT int NvOptimusEnablementCuda = 1;
}

struct GpuRowGroup {
    i64 length = 0;
    i64 first = 0;
    i64 count = 0;
    cufftHandle plan = 0;
    bool made = false;
};

struct rx888_rx {
    bool iq = false;
    u64 n = 0;
    u64 half = 0;
    u64 bins = 0;
    float scale = 1.0f;
    cudaStream_t stream = nullptr;
    cufftHandle plan = 0;
    bool plan_made = false;
    std::int16_t* raw = nullptr;
    void* frame = nullptr;
    Complex* spectrum = nullptr;
    u64 row_values = 0;
    u64 rows = 0;
    i64* row_bins = nullptr;
    Complex* row_weights = nullptr;
    int* row_flags = nullptr;
    Complex* row_work = nullptr;
    int* pack_index = nullptr;
    std::vector<GpuRowGroup> groups;
    u64 views = 0;
    u64 view_values = 0;
    std::uint32_t* view_starts = nullptr;
    i64* view_bins = nullptr;
    u64 pack_values = 0;
    u64 output_count = 0;
    float* output = nullptr;
    cudaEvent_t events[2] = {nullptr, nullptr};
    const void* pinned_input = nullptr;
    u64 pinned_input_size = 0;
    const void* pinned_output = nullptr;
    u64 pinned_output_size = 0;
    char name[256] = {};
};

namespace {

constexpr unsigned threads = block_threads;

unsigned grid(u64 count) { return static_cast<unsigned>((count + threads - 1) / threads); }

bool cuda_failed(cudaError_t status, char* error, unsigned size, const char* context) {
    if (status == cudaSuccess) return false;
    write_error(error, size, context, cudaGetErrorString(status));
    return true;
}

bool cufft_failed(cufftResult status, char* error, unsigned size, const char* context) {
    if (status == CUFFT_SUCCESS) return false;
    write_error(error, size, context, "cuFFT error " + std::to_string(static_cast<int>(status)));
    return true;
}

template <typename T>
void release(T*& p) {
    if (p) cudaFree(p);
    p = nullptr;
}

void release_tables(rx888_rx* rx) {
    for (GpuRowGroup& g : rx->groups)
        if (g.made) cufftDestroy(g.plan);
    rx->groups.clear();
    release(rx->row_bins);
    release(rx->row_weights);
    release(rx->row_flags);
    release(rx->row_work);
    release(rx->pack_index);
    release(rx->view_starts);
    release(rx->view_bins);
    release(rx->output);
    rx->row_values = rx->rows = rx->views = rx->view_values = rx->pack_values = rx->output_count = 0;
}

void unlock(const void*& buffer, u64& size) {
    if (buffer) cudaHostUnregister(const_cast<void*>(buffer));
    buffer = nullptr;
    size = 0;
}

void destroy(rx888_rx* rx) {
    if (!rx) return;
    if (rx->stream) cudaStreamSynchronize(rx->stream);
    unlock(rx->pinned_input, rx->pinned_input_size);
    unlock(rx->pinned_output, rx->pinned_output_size);
    release_tables(rx);
    if (rx->plan_made) cufftDestroy(rx->plan);
    for (cudaEvent_t& e : rx->events)
        if (e) cudaEventDestroy(e);
    release(rx->raw);
    if (rx->frame) cudaFree(rx->frame);
    release(rx->spectrum);
    if (rx->stream) cudaStreamDestroy(rx->stream);
    delete rx;
}

// Page-locks a host buffer for one role once; a bigger need at the same place locks again.
bool pin(const void*& locked, u64& locked_size, const void* buffer, u64 size, char* error, unsigned error_size) {
    if (locked == buffer && locked_size >= size) return true;
    unlock(locked, locked_size);
    cudaError_t status = cudaHostRegister(const_cast<void*>(buffer), size, cudaHostRegisterDefault);
    if (cuda_failed(status, error, error_size, "Page-locking a host buffer")) return false;
    locked = buffer;
    locked_size = size;
    return true;
}

rx888_rx* create(bool iq, unsigned n, float scale, char* error, unsigned size) {
    int devices = 0;
    cudaError_t status = cudaGetDeviceCount(&devices);
    if (status != cudaSuccess) {
        write_error(error, size, "No CUDA GPU", cudaGetErrorString(status));
        return nullptr;
    }
    if (devices <= 0) {
        write_error(error, size, "No CUDA GPU");
        return nullptr;
    }
    cudaSetDeviceFlags(cudaDeviceScheduleBlockingSync);
    rx888_rx* rx = new (std::nothrow) rx888_rx;
    if (!rx) {
        write_error(error, size, "GPU memory (frame)", "out of host memory");
        return nullptr;
    }
    rx->iq = iq;
    rx->n = n;
    rx->half = n / 2;
    rx->bins = iq ? n : n / 2 + 1;
    rx->scale = iq ? 1.0f : scale;
    cudaDeviceProp properties{};
    if (cudaGetDeviceProperties(&properties, 0) == cudaSuccess)
        std::snprintf(rx->name, sizeof rx->name, "%s", properties.name);
    int least = 0, greatest = 0;
    cudaDeviceGetStreamPriorityRange(&least, &greatest);
    const char* stage = "CUDA stream";
    bool ok = !cuda_failed(cudaStreamCreateWithPriority(&rx->stream, cudaStreamNonBlocking, greatest), error, size,
                           stage);
    if (ok && !iq) ok = !cuda_failed(cudaMalloc(&rx->raw, rx->half * sizeof(std::int16_t)), error, size,
                                     "GPU memory (raw)");
    const u64 frame_bytes = n * (iq ? sizeof(Complex) : sizeof(float));
    if (ok) ok = !cuda_failed(cudaMalloc(&rx->frame, frame_bytes), error, size, "GPU memory (frame)");
    if (ok) ok = !cuda_failed(cudaMalloc(&rx->spectrum, rx->bins * sizeof(Complex)), error, size,
                              "GPU memory (spectrum)");
    if (ok) ok = !cuda_failed(cudaMemset(rx->frame, 0, frame_bytes), error, size, "GPU memory (frame)");
    if (ok) {
        ok = !cufft_failed(cufftPlan1d(&rx->plan, static_cast<int>(n), iq ? CUFFT_C2C : CUFFT_R2C, 1), error, size,
                           "cuFFT plan");
        rx->plan_made = ok;
    }
    if (ok) ok = !cufft_failed(cufftSetStream(rx->plan, rx->stream), error, size, "cuFFT stream");
    for (cudaEvent_t& e : rx->events)
        if (ok) ok = !cuda_failed(cudaEventCreateWithFlags(&e, cudaEventBlockingSync | cudaEventDisableTiming),
                                  error, size, "CUDA event");
    if (!ok) {
        destroy(rx);
        return nullptr;
    }
    return rx;
}

template <typename T>
bool upload(T*& device, const T* host, u64 count, char* error, unsigned size, const char* context) {
    if (count == 0) return true;
    if (cuda_failed(cudaMalloc(&device, count * sizeof(T)), error, size, context)) return false;
    return !cuda_failed(cudaMemcpy(device, host, count * sizeof(T), cudaMemcpyHostToDevice), error, size, context);
}

__global__ void widen_kernel(const std::int16_t* in, float* out, u64 count) {
    const u64 i = static_cast<u64>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i < count) out[i] = widen(in[i]);
}

__global__ void gather_rows_kernel(const Complex* spectrum, u64 bins, const i64* row_bins, const Complex* weights,
                                   const int* flags, float scale, u64 frame, Complex* out, u64 count) {
    const u64 i = static_cast<u64>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i < count) out[i] = gather_row(spectrum, bins, row_bins, weights, flags, scale, frame, i);
}

__global__ void pack_halves_kernel(const Complex* in, const int* index, Complex* out, u64 count) {
    const u64 i = static_cast<u64>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i < count) out[i] = in[index[i]];
}

__global__ void view_pixels_kernel(const Complex* spectrum, u64 bins, const std::uint32_t* starts,
                                   const i64* view_bins, float scale, float* out, u64 count) {
    const u64 i = static_cast<u64>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i < count) out[i] = view_pixel(spectrum, bins, starts, view_bins, scale, i);
}

__global__ void peak_blocks_kernel(const Complex* spectrum, u64 bins, i64 first, i64 last, i64 skip_low,
                                   i64 skip_high, i64 wrap, float scale, float* out) {
    __shared__ float best[block_threads];
    __shared__ i64 where[block_threads];
    const unsigned t = threadIdx.x;
    const i64 step = static_cast<i64>(peak_blocks) * block_threads;
    Best mine = peak_thread(spectrum, bins, first + static_cast<i64>(blockIdx.x) * block_threads + t, step, last,
                            skip_low, skip_high, wrap, scale);
    best[t] = mine.power;
    where[t] = mine.index;
    __syncthreads();
    for (unsigned stride = block_threads / 2; stride > 0; stride /= 2) {
        if (t < stride) {
            const Best other{best[t + stride], where[t + stride]};
            if (peak_replaces(other, Best{best[t], where[t]})) {
                best[t] = other.power;
                where[t] = other.index;
            }
        }
        __syncthreads();
    }
    if (t == 0) {
        out[2 * blockIdx.x] = best[0];
        out[2 * blockIdx.x + 1] = static_cast<float>(where[0]);
    }
}

}  // namespace

extern "C" {

RX888_EXPORT int rx888_gpu_abi() { return 6; }

RX888_EXPORT rx888_rx* rx888_rx_create(unsigned n, float scale, char* error, unsigned error_size) {
    return create(false, n, scale, error, error_size);
}

RX888_EXPORT rx888_rx* rx888_rx_create_iq(unsigned n, char* error, unsigned error_size) {
    return create(true, n, 1.0f, error, error_size);
}

RX888_EXPORT const char* rx888_rx_name(rx888_rx* rx) { return rx ? rx->name : ""; }

RX888_EXPORT int rx888_rx_tables(rx888_rx* rx, unsigned rows, const std::uint32_t* lengths, const std::uint32_t* odd,
                                 const std::int64_t* row_bins, const float* taps, unsigned pixels,
                                 const std::uint32_t* starts, const std::int64_t* view_bins, char* error,
                                 unsigned error_size) {
    if (!rx) return 1;
    cudaStreamSynchronize(rx->stream);
    release_tables(rx);
    TableLayout layout;
    std::string why;
    if (!lay_out_tables(rows, lengths, odd, pixels, starts, layout, why)) {
        write_error(error, error_size, why);
        return 1;
    }
    rx->rows = rows;
    rx->row_values = layout.row_values;
    rx->views = pixels;
    rx->view_values = layout.view_values;
    rx->pack_values = layout.pack_index.size();
    rx->output_count = layout.output_count;
    bool ok = upload(rx->row_bins, row_bins, layout.row_values, error, error_size, "GPU row table") &&
              upload(rx->row_weights, reinterpret_cast<const Complex*>(taps), layout.row_values, error, error_size,
                     "GPU row filters") &&
              upload(rx->row_flags, layout.flags.data(), layout.flags.size(), error, error_size, "GPU row table") &&
              upload(rx->pack_index, layout.pack_index.data(), layout.pack_index.size(), error, error_size,
                     "GPU row table");
    if (ok && layout.row_values > 0)
        ok = !cuda_failed(cudaMalloc(&rx->row_work, layout.row_values * sizeof(Complex)), error, error_size,
                          "GPU rows");
    if (ok && pixels > 0)
        ok = upload(rx->view_starts, starts, u64{pixels} + 1, error, error_size, "GPU view table") &&
             upload(rx->view_bins, view_bins, layout.view_values, error, error_size, "GPU view table");
    if (ok)
        ok = !cuda_failed(cudaMalloc(&rx->output, layout.output_count * sizeof(float)), error, error_size,
                          "GPU output");
    for (const RowGroup& g : layout.groups) {
        if (!ok) break;
        GpuRowGroup made{g.length, g.first, g.count, 0, false};
        int length = static_cast<int>(g.length);
        ok = !cufft_failed(cufftPlanMany(&made.plan, 1, &length, &length, 1, length, &length, 1, length, CUFFT_C2C,
                                         static_cast<int>(g.count)),
                           error, error_size, "cuFFT row plan");
        made.made = ok;
        rx->groups.push_back(made);
        if (ok) ok = !cufft_failed(cufftSetStream(made.plan, rx->stream), error, error_size, "cuFFT stream");
    }
    if (!ok) {
        release_tables(rx);
        return 1;
    }
    return 0;
}

RX888_EXPORT int rx888_rx_launch(rx888_rx* rx, const void* input, unsigned slot, unsigned long long frame,
                                 long long first, long long last, long long skip_low, long long skip_high,
                                 float* output, unsigned output_count, char* error, unsigned error_size) {
    if (!rx) return 1;
    if (output_count != rx->output_count || rx->output_count == 0) {
        write_error(error, error_size, "GPU output size changed");
        return 1;
    }
    slot &= 1;
    const u64 sample_bytes = rx->iq ? sizeof(Complex) : sizeof(std::int16_t);
    if (!pin(rx->pinned_input, rx->pinned_input_size, input, rx->n * sample_bytes, error, error_size)) return 1;
    if (!pin(rx->pinned_output, rx->pinned_output_size, output, 2 * u64{output_count} * sizeof(float), error,
             error_size))
        return 1;

    cudaStream_t s = rx->stream;
    const u64 value_bytes = rx->iq ? sizeof(Complex) : sizeof(float);
    char* frame_bytes = static_cast<char*>(rx->frame);
    if (cuda_failed(cudaMemcpyAsync(frame_bytes, frame_bytes + rx->half * value_bytes, rx->half * value_bytes,
                                    cudaMemcpyDeviceToDevice, s),
                    error, error_size, "GPU frame"))
        return 1;
    const char* in = static_cast<const char*>(input) + slot * rx->half * sample_bytes;
    if (rx->iq) {
        if (cuda_failed(cudaMemcpyAsync(frame_bytes + rx->half * value_bytes, in, rx->half * sizeof(Complex),
                                        cudaMemcpyHostToDevice, s),
                        error, error_size, "GPU upload"))
            return 1;
    } else {
        if (cuda_failed(cudaMemcpyAsync(rx->raw, in, rx->half * sizeof(std::int16_t), cudaMemcpyHostToDevice, s),
                        error, error_size, "GPU upload"))
            return 1;
        widen_kernel<<<grid(rx->half), threads, 0, s>>>(rx->raw, static_cast<float*>(rx->frame) + rx->half,
                                                        rx->half);
    }
    cufftResult forward =
        rx->iq ? cufftExecC2C(rx->plan, static_cast<cufftComplex*>(rx->frame),
                              reinterpret_cast<cufftComplex*>(rx->spectrum), CUFFT_FORWARD)
               : cufftExecR2C(rx->plan, static_cast<cufftReal*>(rx->frame),
                              reinterpret_cast<cufftComplex*>(rx->spectrum));
    if (cufft_failed(forward, error, error_size, "cuFFT forward")) return 1;
    if (rx->row_values > 0) {
        gather_rows_kernel<<<grid(rx->row_values), threads, 0, s>>>(rx->spectrum, rx->bins, rx->row_bins,
                                                                    rx->row_weights, rx->row_flags, rx->scale, frame,
                                                                    rx->row_work, rx->row_values);
        for (const GpuRowGroup& g : rx->groups) {
            cufftComplex* rows = reinterpret_cast<cufftComplex*>(rx->row_work + g.first);
            if (cufft_failed(cufftExecC2C(g.plan, rows, rows, CUFFT_INVERSE), error, error_size, "cuFFT rows"))
                return 1;
        }
        pack_halves_kernel<<<grid(rx->pack_values), threads, 0, s>>>(
            rx->row_work, rx->pack_index, reinterpret_cast<Complex*>(rx->output), rx->pack_values);
    }
    float* peaks = rx->output + rx->output_count - peak_floats;
    if (rx->views > 0)
        view_pixels_kernel<<<grid(rx->views), threads, 0, s>>>(rx->spectrum, rx->bins, rx->view_starts,
                                                               rx->view_bins, rx->scale, peaks - rx->views,
                                                               rx->views);
    if (last < first) {
        if (cuda_failed(cudaMemsetAsync(peaks, 0, peak_floats * sizeof(float), s), error, error_size, "GPU kernel"))
            return 1;
    } else {
        const PeakRange range = bound_peak(rx->iq, rx->n, rx->bins, first, last);
        peak_blocks_kernel<<<peak_blocks, threads, 0, s>>>(rx->spectrum, rx->bins, range.first, range.last,
                                                           skip_low, skip_high, range.wrap, rx->scale, peaks);
    }
    if (cuda_failed(cudaGetLastError(), error, error_size, "GPU kernel")) return 1;
    if (cuda_failed(cudaMemcpyAsync(output + slot * u64{output_count}, rx->output, output_count * sizeof(float),
                                    cudaMemcpyDeviceToHost, s),
                    error, error_size, "GPU download"))
        return 1;
    if (cuda_failed(cudaEventRecord(rx->events[slot], s), error, error_size, "GPU event")) return 1;
    return 0;
}

RX888_EXPORT int rx888_rx_wait(rx888_rx* rx, unsigned slot, char* error, unsigned error_size) {
    if (!rx) return 1;
    return cuda_failed(cudaEventSynchronize(rx->events[slot & 1]), error, error_size, "GPU run") ? 1 : 0;
}

RX888_EXPORT int rx888_rx_reset(rx888_rx* rx, char* error, unsigned error_size) {
    if (!rx) return 1;
    const u64 bytes = rx->n * (rx->iq ? sizeof(Complex) : sizeof(float));
    return cuda_failed(cudaMemsetAsync(rx->frame, 0, bytes, rx->stream), error, error_size, "GPU reset") ? 1 : 0;
}

RX888_EXPORT int rx888_rx_unpin(rx888_rx* rx) {
    if (!rx) return 1;
    cudaError_t status = cudaStreamSynchronize(rx->stream);
    if (rx->pinned_input) status = cudaHostUnregister(const_cast<void*>(rx->pinned_input));
    if (rx->pinned_output) status = cudaHostUnregister(const_cast<void*>(rx->pinned_output));
    rx->pinned_input = nullptr;
    rx->pinned_output = nullptr;
    rx->pinned_input_size = rx->pinned_output_size = 0;
    return status == cudaSuccess ? 0 : 1;
}

RX888_EXPORT void rx888_rx_destroy(rx888_rx* rx) { destroy(rx); }

}  // extern "C"
