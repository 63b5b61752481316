#pragma once
// The engine's one radio, made from its options, and the receiver listing of
// --list-devices that the desktop program and the broker read.
#include <iosfwd>
#include <memory>

#include "engine/core/options.hpp"
#include "engine/radio/catalog.hpp"
#include "engine/radio/radio.hpp"
#include "engine/radio/rtl_tcp.hpp"

// "rtl-sdr" opens the rtl_tcp radio, any other backend but "rx888" (not in this build
// yet) an SDRplay receiver.
std::unique_ptr<Radio> open_radio(const Options& options);
// The rtl_tcp radio's settings from the options.
RtlTcpConfig rtl_tcp_config(const Options& options);
std::unique_ptr<Radio> open_rtl_tcp(const Options& options);

// Prints the listing on standard output and diagnostics on standard error; never throws.
void list_devices(const Options& options);
// Prints the RTL-SDR receiver lines numbered from `first`; returns how many.
unsigned list_rtl(const Options& options, unsigned first);

namespace listing_detail {
void list_devices(const Options& options, std::ostream& out, std::ostream& err);
unsigned list_rtl(const radios::Catalog& catalog, const Options& options, unsigned first, std::ostream& out,
                  std::ostream& err);
}  // namespace listing_detail
