#include "engine/radio/sdrplay/sdrplay.hpp"

#include <ostream>

namespace {

const char* const sdrplay_site = "https://www.sdrplay.com/";

// The SDRplay lines; a failure to list them is told after every other backend has listed.
void list(const Options& options, DeviceListing& listing) {
    std::string sdrplay_error;
    listing.lines += list_sdrplay(options, listing.out, sdrplay_error);
    if (sdrplay_error.empty()) return;
    listing.afterwards.push_back([sdrplay_error](DeviceListing& l) {
        std::ostream& out = l.out;
        l.err << "SDRplay enumeration unavailable: " << sdrplay_error << "\n";
        if (sdrplay_error.rfind("Your SDRplay API is version ", 0) == 0) {
            out << "note: SDRplay: " << sdrplay_error << "\n";
        } else if (sdrplay_error.rfind("Cannot load the SDRplay API", 0) == 0) {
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

}  // namespace

Backend sdrplay_backend() {
    Backend b;
    b.name = "sdrplay";
    b.open = &open_sdrplay;
    b.list = &list;
    b.lists_all = true;
    return b;
}
