/*
 * Finds, loads and version-checks the GPU library once per process, and turns what it learned into
 * text for users. GpuLibrary::get triggers load, which has open_library do the driver and file
 * checks and then binds the exported functions. The outcome lands in the GpuLibrary object and the
 * found() record: a usable library has a non-null module, otherwise failure says why. The last
 * noted engine choice is separate shared state behind its own mutex.
 */
#include "engine/receive/gpu_binding.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/dl.hpp"
#include "platform/program.hpp"
#include "platform/usb_log.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* library_name = "libmorlith-gpu.so";
constexpr const char* driver_name = "libcuda.so.1";
constexpr const char* cufft_name = "libcufft.so.12";

std::mutex& last_lock() {
    static std::mutex lock;
    return lock;
}

std::string& last_text() {
    static std::string text;
    return text;
}

bool is_file(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::exists(path, ec) && !fs::is_directory(path, ec);
}

// The file a loaded symbol came from.
std::string file_of(void* address) {
    Dl_info info{};
    if (!address || ::dladdr(address, &info) == 0 || !info.dli_fname) return {};
    return info.dli_fname;
}

std::string override_value() {
    const char* value = std::getenv("MORLITH_GPU_LIBRARY");
    return value ? value : "";
}

// Records the driver and the library path before any check can fail, so the status report can name
// them even when nothing loads.
bool open_library(GpuLibrary& library) {
    gpu_system::Found& found = gpu_system::found();
    found.library = gpu_system::library_path();
    found.overridden = !override_value().empty();
    found.driver = gpu_system::driver();
    if (found.driver.empty() && !found.overridden) {
        library.failure = "no NVIDIA driver";
        return false;
    }
    if (!is_file(found.library)) {
        library.failure = found.overridden ? "GPU library not found (" + found.library + ")"
                                           : "GPU library missing (" + found.library + ") - reinstall Morlith";
        return false;
    }
    library.module = platform::dlopen(found.library.c_str());
    if (!library.module) {
        const char* why = platform::dlerror();
        std::string reason = why ? why : "unknown reason";
        // A missing dependency also fails the load; when the loader's text names libcufft, the
        // message points at cuFFT instead of this library.
        library.failure = reason.find("libcufft") != std::string::npos
                              ? "cuFFT not installed - install the CUDA toolkit's cuFFT (" + reason + ")"
                              : "GPU library could not be loaded (" + reason + ")";
        return false;
    }
    // A lookup through a handle also searches the library's dependencies, so this finds the cuFFT
    // it brought in; no symbol leaves the path empty.
    found.cufft = file_of(::dlsym(library.module, "cufftPlan1d"));
    return true;
}

template <typename T>
void bind(void* module, const char* name, T& function) {
    function = reinterpret_cast<T>(platform::dlsym(module, name));
}

}  // namespace

GpuLibrary* GpuLibrary::get() {
    // The initialiser runs once even when threads race here. Nothing that load calls may call
    // get(), which would re-enter it.
    static GpuLibrary* library = [] {
        auto* made = new GpuLibrary;  // never unloaded: receivers may outlive static destruction
        made->load();
        return made;
    }();
    return library;
}

void GpuLibrary::load() {
    *this = GpuLibrary{};
    if (!open_library(*this)) {
        gpu_system::note("CPU (" + failure + ")");
        return;
    }
    bind(module, "rx888_gpu_abi", abi_function);
    bind(module, "rx888_rx_create", create);
    bind(module, "rx888_rx_create_iq", create_iq);
    bind(module, "rx888_rx_name", name);
    bind(module, "rx888_rx_reset", reset);
    bind(module, "rx888_rx_tables", tables);
    bind(module, "rx888_rx_launch", launch);
    bind(module, "rx888_rx_wait", wait);
    bind(module, "rx888_rx_unpin", unpin);
    bind(module, "rx888_rx_destroy", destroy);
    // Clears error text left by names that were not found, as create_iq may be in ABI 5.
    platform::dlerror();
    abi = abi_function ? abi_function() : 0;
    // create_iq is left out because ABI 5 passes without it, while ABI 6 must have it. A library
    // without the ABI function counts as 0 and is refused.
    const bool complete = create && name && reset && tables && launch && wait && unpin && destroy;
    if (complete && (abi == 5 || (abi == 6 && create_iq))) {
        const gpu_system::Found& found = gpu_system::found();
        platform::usb_log::write("GPU: library " + found.library + " loaded (ABI " + std::to_string(abi) +
                                 "), cuFFT from " + (found.cufft.empty() ? "-" : found.cufft));
        return;
    }
    const int reported = abi;
    // The reset nulls the function pointers before the code behind them is unloaded; handle and
    // ABI number are saved first because it clears them too.
    void* loaded = module;
    *this = GpuLibrary{};
    abi = reported;
    failure = "GPU library is from another version";
    platform::dlclose(loaded);
    gpu_system::note("CPU (" + failure + ")");
}

namespace gpu_system {

Found& found() {
    static Found record;
    return record;
}

std::string library_path() {
    const std::string value = override_value();
    if (!value.empty()) {
        std::error_code ec;
        // A bare file name would make dlopen search the library path; an absolute path names one
        // file.
        fs::path absolute = fs::absolute(value, ec);
        return ec ? value : absolute.string();
    }
    return (platform::program_directory() / library_name).string();
}

std::string driver() {
    void* probe = platform::dlopen(driver_name);
    if (!probe) {
        platform::dlerror();
        return {};
    }
    // The path must be taken before the close. If it stays unknown, the bare name still tells
    // callers that a driver is present.
    std::string path = file_of(::dlsym(probe, "cuInit"));
    platform::dlclose(probe);
    return path.empty() ? driver_name : path;
}

// The driver test comes first, whatever the reason says. "No CUDA GPU" alone gives the short text;
// a longer reason starting that way is kept in brackets.
std::string plain(const std::string& reason) {
    if (found().driver.empty()) return "no NVIDIA driver (" + reason + ")";
    if (reason.find("insufficient") != std::string::npos)
        return "the NVIDIA driver is too old for Morlith's GPU code - update the NVIDIA driver (" + reason + ")";
    if (reason == "No CUDA GPU") return "no CUDA GPU";
    if (reason.rfind("No CUDA GPU", 0) == 0) return "no CUDA GPU (" + reason + ")";
    return reason;
}

void note(const std::string& text) {
    bool changed = false;
    {
        // Comparing and storing under one lock lets only one of two threads with the same new text
        // log it; the log write waits until the lock is released.
        std::lock_guard<std::mutex> guard(last_lock());
        changed = last_text() != text;
        last_text() = text;
    }
    if (changed) platform::usb_log::write("GPU: " + text);
}

}  // namespace gpu_system

std::string gpu_last_result() {
    std::lock_guard<std::mutex> guard(last_lock());
    return last_text();
}

std::string gpu_status_report() {
    const GpuLibrary* library = GpuLibrary::get();
    const gpu_system::Found& found = gpu_system::found();
    // Probed afresh, so it can differ from the driver recorded at load time.
    const std::string driver = gpu_system::driver();
    std::string out = std::string("NVIDIA driver (") + driver_name + "): " +
                      (driver.empty() ? "not present (no NVIDIA driver)" : "present (" + driver + ")") + "\n";
    out += std::string("cuFFT (") + cufft_name + "): " + (found.cufft.empty() ? "none found" : found.cufft) + "\n";
    const std::string path = found.library.empty() ? gpu_system::library_path() : found.library;
    out += "GPU library: " + path + (is_file(path) ? "" : " (missing)") +
           (found.overridden ? " (MORLITH_GPU_LIBRARY)" : "") + "\n";
    out += "GPU library loaded: " +
           (library->module ? "yes (ABI " + std::to_string(library->abi) + ")" : "no - " + library->failure) + "\n";
    const std::string last = gpu_last_result();
    if (!last.empty()) out += "GPU in this program: " + last + "\n";
    return out;
}
