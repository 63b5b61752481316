/*
 * Opens the radio that the options select and prints the receiver listing. The listing mixes
 * numbered receiver lines and "note:" lines on `out`, while diagnostics go to `err`. Each lister
 * returns how many lines it printed, and that running total becomes the first number of the next
 * lister, so the order of calls fixes the numbering. The functions in listing_detail take their
 * streams as parameters; the outer ones bind them to standard output and standard error.
 */
#include "engine/radio/radio_factory.hpp"

#include <iostream>
#include <sstream>
#include <stdexcept>

#include "engine/radio/rtl_usb.hpp"
#include "engine/radio/sdrplay.hpp"

namespace {

// Not in this build yet: the RX888 backend.
const char* const rx888_missing = "RX-888 receivers are not supported in this build yet";
const char* const sdrplay_site = "https://www.sdrplay.com/";

// The RX-888 lines and notes in the common form; none until the RX-888 backend exists.
unsigned list_rx888_uniform(const Options&, unsigned, unsigned&) { return 0; }

std::string hex(unsigned value) {
    std::ostringstream s;
    s << std::hex << value;
    return s.str();
}

}  // namespace

RtlTcpConfig rtl_tcp_config(const Options& o) {
    RtlTcpConfig c;
    c.sample_rate = o.sample_rate;
    c.frequency = o.frequency;
    // The option is stored inverted: wideband off means audio mode on.
    c.audio_mode = !o.wideband;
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

std::unique_ptr<Radio> open_radio(const Options& options) {
    if (options.backend == "rx888") throw std::runtime_error(rx888_missing);
    if (options.backend == "rtl-sdr") return open_rtl_tcp(options);
    // Unrecognised backend names also end here; this function does not reject them.
    return open_sdrplay(options);
}

namespace listing_detail {

unsigned list_rtl(const radios::Catalog& catalog, const Options& options, unsigned first, std::ostream& out,
                  std::ostream& err) {
    // Catalog problems are only reported; the listing goes on as long as there are USB ids to
    // match.
    for (const auto& problem : catalog.problems) err << "RTL-SDR radio list: " << problem << "\n";
    if (catalog.usb_ids.empty()) {
        out << "note: RTL-SDR: Morlith's radio list (radios.conf) is missing, so it cannot find RTL-SDR dongles. "
               "Install Morlith again.\n";
        return 0;
    }
    std::string problem;
    auto dongles = rtl_usb::list(options.rtl_library, problem);
    // A problem does not mean an empty result: dongles may still have been found another way, so
    // the loop below runs regardless.
    if (!problem.empty())
        err << "RTL-SDR listing: " << problem
            << (dongles.empty() ? "" : " (listed from the system's own device list)") << "\n";
    unsigned n = first;
    for (const auto& d : dongles) {
        // An empty note means the dongle is usable. The same string decides available=1 or 0 and
        // whether a note line follows, so the two cannot disagree.
        const std::string note = rtl_usb::problem_note(d);
        out << n++ << ": " << rtl_usb::model(d) << " serial=" << d.id << " available=" << (note.empty() ? 1 : 0)
            << " backend=rtl-sdr usb=" << (d.location.empty() ? "?" : d.location) << " rtl-index=" << d.index
            << "\n";
        if (!note.empty()) out << "note: RTL-SDR: " << note << "\n";
        err << "RTL-SDR " << d.id << ": USB " << hex(d.vendor_id) << ":" << hex(d.product_id) << ", product \""
            << d.product << "\", driver " << (d.driver.empty() ? "?" : d.driver) << "\n";
    }
    // Returns the count, not the next number: with `first` 2 and three dongles the lines are
    // numbered 2, 3 and 4 and the result is 3.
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

void list_devices(const Options& options, std::ostream& out, std::ostream& err) {
    if (options.backend == "rx888") {
        err << rx888_missing << "\n";
        out << "No receivers found\n";
        return;
    }
    if (options.backend == "rtl-sdr") {
        if (list_rtl_or_say(options, 0, out, err) == 0) out << "No receivers found\n";
        return;
    }

    std::string sdrplay_error;
    unsigned lines = list_sdrplay(options, out, sdrplay_error);
    unsigned notes = 0;
    try {
        lines += list_rx888_uniform(options, lines, notes);
    } catch (const std::exception& e) {
        out << "note: RX-888: The RX-888 could not be checked (" << e.what()
            << "). Unplug it, plug it back in and press Refresh receivers.\n";
        ++notes;
    }
    // Numbering continues from the lines already listed, so after two earlier receivers the first
    // dongle is number 2.
    lines += list_rtl_or_say(options, lines, out, err);
    if (sdrplay_error.empty()) {
        if (lines == 0) out << "No receivers found\n";
        return;
    }
    err << "SDRplay enumeration unavailable: " << sdrplay_error << "\n";
    // The handling is chosen by how the error text begins, so rewording these messages where they
    // are produced changes which note appears here.
    if (sdrplay_error.rfind("Your SDRplay API is version ", 0) == 0) {
        out << "note: SDRplay: " << sdrplay_error << "\n";
    } else if (sdrplay_error.rfind("Cannot load the SDRplay API", 0) == 0) {
        // A missing API is mentioned on `out` only when no receiver was listed and no other note
        // was printed; otherwise it appears on `err` alone.
        if (lines == 0 && notes == 0)
            out << "note: No receiver found. Plug the RX-888 into a USB 3 port (usually blue), wait a few seconds "
                   "and press Refresh receivers. An SDRplay receiver also needs the SDRplay API, from "
                << sdrplay_site << ".\n";
    } else {
        out << "note: SDRplay: SDRplay receivers could not be listed (" << sdrplay_error
            << "). Restart the PC, then press Refresh receivers.\n";
    }
    // Depends on receiver lines only, so it can follow a note.
    if (lines == 0) out << "No receivers found\n";
}

}  // namespace listing_detail

void list_devices(const Options& options) {
    listing_detail::list_devices(options, std::cout, std::cerr);
    std::cout.flush();
}

unsigned list_rtl(const Options& options, unsigned first) {
    // Calls the lister directly, so exceptions reach the caller here, unlike in list_devices,
    // which goes through list_rtl_or_say.
    return listing_detail::list_rtl(radios::catalog(), options, first, std::cout, std::cerr);
}
