/*
 * Keeps the receiver backends in one table and serves radio opening, name lookup and device
 * listing through the entries' own functions.
 */
#include "engine/app/radio_factory.hpp"

#include <iostream>
#include <stdexcept>

#include "engine/radio/rtl_sdr/rtl_sdr_backend.hpp"
#include "engine/radio/rx888/rx888_backend.hpp"
#include "engine/radio/sdrplay/sdrplay.hpp"

namespace {

// One registration line per backend, in listing order.
std::vector<Backend>& table() {
    // Built on the first call, so a registration made during static initialization finds the
    // built-in entries already in place.
    static std::vector<Backend> entries{
        sdrplay_backend(),
        rx888_backend(),
        rtl_sdr_backend(),
    };
    return entries;
}

}  // namespace

const std::vector<Backend>& backends() { return table(); }

// Growing the vector can move its entries, so no reference from backend_of may be held across this
// call.
void register_backend(Backend backend) { table().push_back(std::move(backend)); }

const Backend& backend_of(const Options& options) {
    for (const auto& b : table())
        if (b.name == options.backend) return b;
    throw std::runtime_error("Unknown receiver backend: " + options.backend);
}

std::unique_ptr<Radio> open_radio(const Options& options) { return backend_of(options).open(options); }

namespace listing_detail {

void list_devices(const Options& options, std::ostream& out, std::ostream& err) {
    DeviceListing listing{out, err, 0, 0, false, {}};
    const Backend* chosen = nullptr;
    for (const auto& b : table())
        if (b.name == options.backend) chosen = &b;
    // An unknown backend name leaves chosen null and lists every backend, where backend_of would
    // throw.
    if (chosen && !chosen->lists_all) {
        listing.alone = true;
        chosen->list(options, listing);
    } else {
        for (const auto& b : table())
            if (b.list) b.list(options, listing);
    }
    // Runs after the last list call, so what backends put off comes behind their direct output and
    // before the line count is tested.
    for (auto& told : listing.afterwards) told(listing);
    if (listing.lines == 0) out << "No receivers found\n";
}

}  // namespace listing_detail

void list_devices(const Options& options) {
    listing_detail::list_devices(options, std::cout, std::cerr);
    std::cout.flush();
}
