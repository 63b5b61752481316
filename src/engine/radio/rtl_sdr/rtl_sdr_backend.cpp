/*
 * Ties the rtl_tcp radio and the dongle listing into one Backend value. Opening goes from Options
 * through rtl_tcp_config to the RtlTcpConfig overload of open_rtl_tcp, which builds the radio.
 * Listing goes through list_rtl_or_say to list_rtl, with the line count in DeviceListing keeping
 * the numbers continuous. Receiver lines and user notes go to `out`, diagnostics to `err`.
 */
#include "engine/radio/rtl_sdr/rtl_sdr_backend.hpp"

#include <ostream>
#include <sstream>
#include <stdexcept>

#include "engine/core/backend_type.hpp"
#include "engine/core/options.hpp"
#include "engine/radio/rtl_sdr/rtl_usb.hpp"

namespace {

std::string hex(unsigned value) {
    std::ostringstream s;
    s << std::hex << value;
    return s.str();
}

}  // namespace

// Fields are copied by hand, so one added to RtlTcpConfig keeps its default until it is copied
// here too.
RtlTcpConfig rtl_tcp_config(const Options& o) {
    RtlTcpConfig c;
    c.sample_rate = o.sample_rate;
    c.frequency = o.frequency;
    c.audio_mode = !o.wideband;
    // The number must match RtlTcpConfig's 0 USB, 1 LSB, 2 AM, since the radio picks the side of
    // the tuning offset by comparing it with 0.
    c.modulation = static_cast<int>(o.modulation);
    c.serial = o.serial;
    c.rtl_host = o.rtl_host;
    c.rtl_port = o.rtl_port;
    c.rtl_tcp_program = o.rtl_tcp_program;
    c.rtl_library = o.rtl_library;
    c.direct_sampling = o.direct_sampling;
    c.direct_sampling_check = o.direct_sampling_check;
    c.rtl_gain = o.rtl_gain;
    c.agc = o.agc;
    c.ppm = o.ppm;
    c.rtl_bias_t = o.rtl_bias_t;
    return c;
}

std::unique_ptr<Radio> open_rtl_tcp(const Options& options) { return open_rtl_tcp(rtl_tcp_config(options)); }

namespace listing_detail {

unsigned list_rtl(const radios::Catalog& catalog, const Options& options, unsigned first, std::ostream& out,
                  std::ostream& err) {
    for (const auto& problem : catalog.problems) err << "RTL-SDR radio list: " << problem << "\n";
    if (catalog.usb_ids.empty()) {
        out << "note: RTL-SDR: Morlith's radio list (radios.conf) is missing, so it cannot find RTL-SDR dongles. "
               "Install Morlith again.\n";
        return 0;
    }
    std::string problem;
    auto dongles = rtl_usb::list(options.rtl_library, problem);
    // A problem does not mean an empty list: dongles may still follow, and the message then says
    // where they came from.
    if (!problem.empty())
        err << "RTL-SDR listing: " << problem
            << (dongles.empty() ? "" : " (listed from the system's own device list)") << "\n";
    unsigned n = first;
    for (const auto& d : dongles) {
        const std::string note = rtl_usb::problem_note(d);
        out << n++ << ": " << rtl_usb::model(d) << " serial=" << d.id << " available=" << (note.empty() ? 1 : 0)
            << " backend=rtl-sdr usb=" << (d.location.empty() ? "?" : d.location) << " rtl-index=" << d.index
            << "\n";
        if (!note.empty()) out << "note: RTL-SDR: " << note << "\n";
        err << "RTL-SDR " << d.id << ": USB " << hex(d.vendor_id) << ":" << hex(d.product_id) << ", product \""
            << d.product << "\", driver " << (d.driver.empty() ? "?" : d.driver) << "\n";
    }
    return static_cast<unsigned>(dongles.size());
}

// The RTL-SDR lines; a failure is told on `err` and lists none.
unsigned list_rtl_or_say(const Options& options, unsigned first, std::ostream& out, std::ostream& err) {
    try {
        return list_rtl(radios::catalog(), options, first, out, err);
    } catch (const std::exception& e) {
        err << "RTL-SDR listing failed: " << e.what() << "\n";
        return 0;
    }
}

}  // namespace listing_detail

namespace {

void check_sample_rate(const Options& o) {
    // The gap between the two ranges is refused as well: 300001 to 900000 fails, while the
    // backend's own rates 1024000 and 2400000 pass.
    if (!((o.sample_rate >= 225001 && o.sample_rate <= 300000) || (o.sample_rate >= 900001 && o.sample_rate <= 3200000)))
        throw std::runtime_error("RTL-SDR sample rate must be 225001..300000 or 900001..3200000 Hz");
}

}  // namespace

Backend rtl_sdr_backend() {
    Backend b;
    b.name = backend_name(BackendType::rtl_sdr);
    b.open = [](const Options& options) { return open_rtl_tcp(options); };
    b.list = [](const Options& options, DeviceListing& listing) {
        // The count so far is also the next number: with 2 lines printed, two dongles become 2 and
        // 3 and the count becomes 4.
        listing.lines += listing_detail::list_rtl_or_say(options, listing.lines, listing.out, listing.err);
    };
    b.rtl_settings = true;
    b.audio_mode_rate = 1024000;
    b.wideband_rate = 2400000;
    b.check_sample_rate = &check_sample_rate;
    return b;
}
