/*
 * Describes the SDRplay hardware to the engine as a Backend record of function pointers, flags and
 * rates. Listing prints receivers at once but queues the explanation of a failure, so its wording
 * can depend on what the other backends found. The rate check and the capture width table are
 * reached through the same record.
 */
#include "engine/radio/sdrplay/sdrplay.hpp"

#include <ostream>
#include <stdexcept>

#include "engine/core/backend_type.hpp"
#include "engine/core/options.hpp"

namespace {

const char* const sdrplay_site = "https://www.sdrplay.com/";

// The SDRplay lines; a failure to list them is told after every other backend has listed.
void list(const Options& options, DeviceListing& listing) {
    std::string sdrplay_error;
    listing.lines += list_sdrplay(options, listing.out, sdrplay_error);
    if (sdrplay_error.empty()) return;
    // The text is captured by value because the local string is gone by the time the queued
    // function runs.
    listing.afterwards.push_back([sdrplay_error](DeviceListing& l) {
        std::ostream& out = l.out;
        l.err << "SDRplay enumeration unavailable: " << sdrplay_error << "\n";
        if (sdrplay_error.rfind("Your SDRplay API is version ", 0) == 0) {
            out << "note: SDRplay: " << sdrplay_error << "\n";
        } else if (sdrplay_error.rfind("Cannot load the SDRplay API", 0) == 0) {
            // The counts are read when this runs, so a missing API stays off the output as long as
            // another backend has listed or noted something.
            if (l.lines == 0 && l.notes == 0)
                out << "note: No receiver found. Plug the RX-888 into a USB 3 port (usually blue), wait a few seconds "
                       "and press Refresh receivers. An SDRplay receiver also needs the SDRplay API, from "
                    << sdrplay_site << ".\n";
        } else {
            out << "note: SDRplay: SDRplay receivers could not be listed (" << sdrplay_error
                << "). Restart the PC, then press Refresh receivers.\n";
        }
    });
}

void check_sample_rate(const Options& o) {
    // Written as a negated range so that NaN is refused too.
    if (!(o.sample_rate >= 2000000 && o.sample_rate <= 10000000))
        throw std::runtime_error("SDRplay hardware sample rate must be 2M through 10M Hz");
}

}  // namespace

double sdrplay_capture_width(double rate) {
    // Each step gives the widest filter that fits the rate: 2048000 gets 1536000, and exactly
    // 5000000 gets 5000000.
    if (rate < 300000) return 200000;
    if (rate < 600000) return 300000;
    if (rate < 1536000) return 600000;
    if (rate < 5000000) return 1536000;
    if (rate < 6000000) return 5000000;
    if (rate < 7000000) return 6000000;
    if (rate < 8000000) return 7000000;
    return traits(BackendType::sdrplay).widest_capture;
}

Backend sdrplay_backend() {
    Backend b;
    b.name = backend_name(BackendType::sdrplay);
    b.open = &open_sdrplay;
    b.list = &list;
    b.lists_all = true;
    b.sdrplay_switches = true;
    b.audio_mode_rate = 2048000;
    b.wideband_rate = 10000000;
    b.check_sample_rate = &check_sample_rate;
    b.capture_width = &sdrplay_capture_width;
    return b;
}
