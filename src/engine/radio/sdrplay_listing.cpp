// The SDRplay lines of the receiver listing.
#include <cstring>
#include <ostream>
#include <stdexcept>

#include "engine/radio/sdrplay.hpp"
#include "engine/radio/sdrplay_api.hpp"

// Returns how many receivers were written to `out`. A failure to load, open, lock or enumerate
// arrives here as an exception and becomes text in `error`, so the caller gets a count instead of
// a throw.
unsigned list_sdrplay(const Options& options, std::ostream& out, std::string& error) {
    unsigned printed = 0;
    try {
        SdrApi api(options);
        api.check(api.lock(), "Lock API");
        // Declared after `api`, so it is destroyed first: the lock is given back before SdrApi
        // closes the API, also when enumeration throws.
        struct Unlock {
            const SdrApi& api;
            ~Unlock() { api.unlock(); }
        } unlock{api};
        sdrplay_api_DeviceT devices[16];
        std::memset(devices, 0, sizeof devices);
        unsigned count = 0;
        api.check(api.devices(devices, &count, 16), "Enumerate devices");
        for (unsigned k = 0; k < count && k < 16; ++k) {
            const auto& d = devices[k];
            out << printed << ": " << sdrplay_model_name(d.hwVer)
                << " serial=" << std::string(d.SerNo, strnlen(d.SerNo, sizeof d.SerNo))
                << " available=" << (d.valid ? 1 : 0) << " backend=sdrplay\n";
            ++printed;
        }
    } catch (const std::exception& e) {
        error = e.what();
    }
    return printed;
}
