/*
 * Builds the table entry through which the engine opens and lists the RX-888, checks its output
 * rate and chooses a centre and rate for a wanted span. Output rates are the ADC clock divided by
 * a power of two, so the rate check and the planner share one clock function. The planner writes
 * its choice into the options, or throws CaptureFitError when the span does not fit.
 */
#include "engine/radio/rx888/rx888_backend.hpp"

#include <algorithm>
#include <cmath>
#include <ostream>

#include "engine/core/backend_type.hpp"
#include "engine/core/capture_fit_error.hpp"
#include "engine/core/options.hpp"
#include "engine/radio/rx888/rx888_listing.hpp"
#include "engine/radio/rx888/rx888_radio.hpp"
#include "platform/usb_log.hpp"

namespace {

double adc_clock(const Options& o) { return o.rx888_rate == "half" ? 64000000.0 : 128000000.0; }

// n & (n - 1) clears the lowest set bit, so it is zero only when a single bit is set: 16 passes,
// 43 does not.
bool power_of_two_divisor(long n) { return n >= 2 && n <= 256 && (n & (n - 1)) == 0; }

void check_sample_rate(const Options& o) {
    if (o.list_devices) return;
    double limit = o.rx888_coverage == "all" ? 64000000.0 : 32000000.0;
    // At 128 MHz, 8000000 gives 16, while 3000000 gives 42.67, rounded to 43 and refused. A rate
    // of zero or less skips the division.
    long n = o.sample_rate > 0 ? std::lround(adc_clock(o) / o.sample_rate) : 0;
    if (o.sample_rate <= 0 || !power_of_two_divisor(n) || o.sample_rate > limit)
        throw std::runtime_error(
            "RX-888 complex output rate must be the ADC clock divided by a power of two, up to 32M Hz (64M with "
            "--rx888-coverage all)");
}

// The narrowest power-of-two output rate whose capture holds low..high.
void plan(Options& o, double low, double high, bool centre_given) {
    const bool half_rate = o.rx888_rate == "half";
    const double clock = adc_clock(o);
    // Frequencies follow the corrected clock, rates the nominal one. With ppm = 10 the 128 MHz
    // clock counts as 128.00128 MHz.
    const double corrected = clock * (1 + o.ppm / 1000000);
    if (o.rx888_coverage == "all") {
        if (high > 2 * usable_half_width * corrected / 2)
            throw CaptureFitError(std::string("RX-888 coverage \"all\" reaches ") + (half_rate ? "28.8" : "57.6") +
                                  " MHz; this selection goes higher");
        // The centre lies one usable half width above zero, so the capture starts at 0; a centre
        // given by the user is replaced.
        o.frequency = usable_half_width * corrected / 2;
        o.sample_rate = static_cast<std::int32_t>(std::lround(clock / 2));
        return;
    }
    // Largest divisor first, so the first fit is the narrowest. The limits below leave 8, 16 and
    // 32 MHz.
    for (int divisor : {256, 128, 64, 32, 16, 8, 4, 2}) {
        double nominal = clock / divisor;
        if (nominal < 7999999 || nominal > 32000320) continue;
        double half = usable_half_width * corrected / divisor;
        double nyquist = corrected / 2;
        // The midpoint is moved so the capture stays between 0 and Nyquist; a given centre is only
        // tested, not moved.
        double centre = centre_given ? o.frequency : std::clamp((low + high) / 2, half, nyquist - half);
        if (half - 1 <= centre && centre <= nyquist - half + 1 && high - centre <= half && centre - low <= half) {
            o.frequency = centre;
            o.sample_rate = static_cast<std::int32_t>(std::lround(nominal));
            return;
        }
    }
    throw CaptureFitError(std::string("RX-888 cannot fit this selection in one capture: at the ") +
                          (half_rate ? "half ADC rate it covers 0-32 MHz" : "full ADC rate it covers 0-64 MHz") +
                          ", and at most 28.8 MHz of it at once");
}

}  // namespace

Backend rx888_backend() {
    Backend b;
    b.name = backend_name(BackendType::rx888);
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
            // `notes` already counts what was printed before the exception; the extra one is the
            // note above.
            listing.notes += notes + 1;
        }
    };
    b.rx888_settings = true;
    // 8 MHz is 128 MHz / 16 or 64 MHz / 8, so it is valid at either ADC rate.
    b.audio_mode_rate = b.wideband_rate = 8000000;
    b.check_sample_rate = &check_sample_rate;
    b.plan = &plan;
    b.raw_adc = true;
    b.audio_mode_refusal =
        "The RX-888 works in decoder or hybrid mode, where its samples go to the receive engine: add an audio "
        "receiver there instead of an audio-only capture";
    return b;
}
