#pragma once
// The engine's table of receiver backends, its one radio made from the options through
// the backend's entry, and the receiver listing of --list-devices that the desktop
// program and the broker read.
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/options.hpp"
#include "engine/radio/backend.hpp"
#include "engine/radio/radio.hpp"

// Every receiver backend, in listing order.
const std::vector<Backend>& backends();
// Adds a backend at the end of the table (a backend that is not built in, such as a test's).
void register_backend(Backend backend);
// The entry of --backend; throws when no backend has that name.
const Backend& backend_of(const Options& options);

// Opens the receiver of the options' backend.
std::unique_ptr<Radio> open_radio(const Options& options);

// Prints the listing on standard output and diagnostics on standard error; never throws.
void list_devices(const Options& options);

namespace listing_detail {
void list_devices(const Options& options, std::ostream& out, std::ostream& err);
}  // namespace listing_detail
