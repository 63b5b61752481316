// The SDRplay lines of the receiver listing.
#include <ostream>
#include <stdexcept>

#include "engine/radio/sdrplay/sdrplay.hpp"
#include "engine/radio/sdrplay/sdrplay_api.hpp"

// Returns how many receivers were printed. No exception derived from std::exception leaves it; the
// text goes into error, which is untouched on success, so the caller must pass it in empty.
unsigned list_sdrplay(const Options& options, std::ostream& out, std::string& error) {
    unsigned printed = 0;
    try {
        SdrApi api(options);
        api.check(api.lock(), "Lock API");
        // Created only after the lock has succeeded, and destroyed before api, so an exception
        // while listing still unlocks.
        struct Unlock {
            const SdrApi& api;
            ~Unlock() { api.unlock(); }
        } unlock{api};
        for (const auto& d : api.receivers()) {
            out << printed << ": " << sdrplay_model_name(d.hwVer) << " serial=" << sdrplay_serial(d)
                << " available=" << (d.valid ? 1 : 0) << " backend=sdrplay\n";
            ++printed;
        }
    } catch (const std::exception& e) {
        error = e.what();
    }
    return printed;
}
