#pragma once
// The GPU receive library morlith-gpu, loaded at run time: its ten functions, whether
// its interface version is usable, why not, and the GPU status lines for diagnostics.
#include <string>

#include "gpu/rx888_gpu.h"

struct GpuLibrary {
    void* module = nullptr;
    rx888_gpu::abi_fn abi_function = nullptr;
    int abi = 0;
    rx888_gpu::create_fn create = nullptr;
    rx888_gpu::create_iq_fn create_iq = nullptr;  // absent before ABI 6
    rx888_gpu::name_fn name = nullptr;
    rx888_gpu::reset_fn reset = nullptr;
    rx888_gpu::tables_fn tables = nullptr;
    rx888_gpu::launch_fn launch = nullptr;
    rx888_gpu::wait_fn wait = nullptr;
    rx888_gpu::unpin_fn unpin = nullptr;
    rx888_gpu::destroy_fn destroy = nullptr;
    std::string failure;  // why the library is not loaded; empty when it is

    // The process-wide instance, loaded on first use; a failed load is final.
    static GpuLibrary* get();
    void load();
};

namespace gpu_system {

// What the load found; written once by the load, read afterwards.
struct Found {
    std::string driver;  // the NVIDIA driver library; empty: no driver
    std::string cufft;   // the cuFFT library the GPU library brought in; empty: none
    std::string library;
    bool overridden = false;  // the path came from MORLITH_GPU_LIBRARY
};
Found& found();

// MORLITH_GPU_LIBRARY made absolute, else libmorlith-gpu.so beside the program.
std::string library_path();
// The NVIDIA driver library (libcuda.so.1) when the loader finds one, else empty.
std::string driver();
// A receiver-creation failure as the reason shown to the user.
std::string plain(const std::string& reason);
// Records the engine choice for reports; a changed text also goes to the USB log.
void note(const std::string& text);

}  // namespace gpu_system

// The last noted engine choice; empty before the first.
std::string gpu_last_result();
// Driver, cuFFT, library path, load result and the last choice, one line each.
std::string gpu_status_report();
