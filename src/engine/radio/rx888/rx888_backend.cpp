#include "engine/radio/rx888/rx888_backend.hpp"

#include <ostream>

#include "engine/radio/rx888/rx888_listing.hpp"
#include "engine/radio/rx888/rx888_radio.hpp"
#include "platform/usb_log.hpp"

Backend rx888_backend() {
    Backend b;
    b.name = "rx888";
    b.open = [](const Options& options) { return open_rx888(options); };
    b.list = [](const Options& options, DeviceListing& listing) {
        if (listing.alone) {
            try {
                list_rx888(options, listing.out);
            } catch (const std::exception& e) {
                listing.err << e.what() << "\n";
            }
            return;
        }
        unsigned notes = 0;
        try {
            listing.lines += list_rx888_uniform(options, listing.lines, notes, listing.out, listing.err);
            listing.notes += notes;
        } catch (const std::exception& e) {
            listing.out << "note: RX-888: The RX-888 could not be checked (" << e.what()
                        << "). Unplug it, plug it back in and press Refresh receivers.\n";
            platform::usb_log::write(std::string("listing: the RX-888 could not be checked: ") + e.what());
            listing.notes += notes + 1;
        }
    };
    b.raw_adc = true;
    b.audio_mode_refusal =
        "The RX-888 works in decoder or hybrid mode, where its samples go to the receive engine: add an audio "
        "receiver there instead of an audio-only capture";
    return b;
}
