#include "engine/radio/sdrplay/sdrplay_api.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "engine/core/options.hpp"
#include "engine/radio/sdrplay/sdrplay.hpp"
#include "platform/dl.hpp"

namespace {

constexpr const char* api_download = "https://www.sdrplay.com/api/";

std::string two_decimals(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// Where the vendor's installer puts the library, then the system's own search.
std::vector<std::string> candidates(const Options& options) {
    if (!options.api_library.empty()) return {options.api_library};
    return {"/usr/local/lib/libsdrplay_api.so.3", "libsdrplay_api.so.3"};
}

void* load(const Options& options) {
    std::string tried;
    for (const auto& candidate : candidates(options)) {
        if (void* handle = platform::dlopen(candidate.c_str(), 0)) return handle;
        const char* why = platform::dlerror();
        if (!tried.empty()) tried += ", ";
        tried += why ? why : candidate + ": cannot load";
    }
    throw std::runtime_error("Cannot load the SDRplay API (install SDRplay API 3.x); tried " + tried);
}

template <typename F>
void bind(const Library& library, F& entry, const char* name) {
    entry = reinterpret_cast<F>(library.symbol(name));
}

}  // namespace

SdrApi::SdrApi(const Options& options) : library_(std::make_unique<Library>(load(options))) {
    Library& l = *library_;
    bind(l, open, "sdrplay_api_Open");
    bind(l, close, "sdrplay_api_Close");
    bind(l, version, "sdrplay_api_ApiVersion");
    bind(l, lock, "sdrplay_api_LockDeviceApi");
    bind(l, unlock, "sdrplay_api_UnlockDeviceApi");
    bind(l, devices, "sdrplay_api_GetDevices");
    bind(l, select, "sdrplay_api_SelectDevice");
    bind(l, release, "sdrplay_api_ReleaseDevice");
    bind(l, parameters, "sdrplay_api_GetDeviceParams");
    bind(l, init, "sdrplay_api_Init");
    bind(l, uninit, "sdrplay_api_Uninit");
    bind(l, update, "sdrplay_api_Update");
    bind(l, error_string, "sdrplay_api_GetErrorString");

    check(open(), "Open API (check sdrplay service)");
    try {
        float installed = 0;
        check(version(&installed), "Read API version");
        auto decision = sdrplay_version::decide(installed, sdrplay_version::built);
        if (!decision.usable) throw std::runtime_error(decision.message);
        if (decision.newer)
            std::cerr << "SDRplay API " << two_decimals(installed) << " installed; Morlith was built with the "
                      << two_decimals(sdrplay_version::built) << " headers" << std::endl;
    } catch (...) {
        close();
        throw;
    }
}

SdrApi::~SdrApi() { close(); }

std::string SdrApi::error_text(sdrplay_api_ErrT error) const {
    const char* text = error_string ? error_string(error) : nullptr;
    return text ? text : "";
}

void SdrApi::check(sdrplay_api_ErrT error, const char* what) const {
    if (error == 0) return;
    throw std::runtime_error(std::string(what) + ": " + error_text(error));
}

std::vector<sdrplay_api_DeviceT> SdrApi::receivers() const {
    constexpr unsigned most = 16;
    std::vector<sdrplay_api_DeviceT> list(most);
    unsigned count = 0;
    check(devices(list.data(), &count, most), "Enumerate devices");
    list.resize(std::min(count, most));
    return list;
}

std::string sdrplay_serial(const sdrplay_api_DeviceT& device) {
    return std::string(device.SerNo, strnlen(device.SerNo, sizeof device.SerNo));
}

const char* sdrplay_model_name(unsigned char hardware_version) {
    switch (hardware_version) {
        case 1: return "RSP1";
        case 2: return "RSP2";
        case 3: return "RSPduo";
        case 4: return "RSPdx";
        case 6: return "RSP1B";
        case 7: return "RSPdxR2";
        case 255: return "RSP1A";
        default: return "Unknown RSP";
    }
}

namespace sdrplay_version {

Decision decide(float installed, float built) {
    const long i = std::lround(static_cast<double>(installed) * 100);
    const long b = std::lround(static_cast<double>(built) * 100);
    const long major = b / 100;
    const std::string have = two_decimals(installed);
    const std::string need = two_decimals(built);
    Decision d;
    if (i / 100 == major && i > 0) {
        if (i < b) {
            d.message = "Your SDRplay API is version " + have + ". Morlith needs " + need +
                        " or newer: install the latest SDRplay API from " + api_download +
                        ", then press Refresh receivers.";
        } else {
            d.usable = true;
            d.newer = i != b;
        }
        return d;
    }
    const std::string m = std::to_string(major);
    d.message = "Your SDRplay API is version " + have + ", which Morlith cannot use: it needs SDRplay API " + m +
                " (" + need + " or newer). Install the latest SDRplay API " + m + " from " + api_download +
                ", then press Refresh receivers.";
    return d;
}

}  // namespace sdrplay_version
