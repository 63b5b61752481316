#pragma once
// The RTL-SDR backend: rtl_tcp, started by the engine or reached over the network.
#include <iosfwd>

#include "engine/radio/backend.hpp"
#include "engine/radio/catalog.hpp"
#include "engine/radio/rtl_sdr/rtl_tcp.hpp"

Backend rtl_sdr_backend();

// The rtl_tcp radio's settings from the options.
RtlTcpConfig rtl_tcp_config(const Options& options);
std::unique_ptr<Radio> open_rtl_tcp(const Options& options);

namespace listing_detail {
// Prints the RTL-SDR receiver lines numbered from `first`; returns how many.
unsigned list_rtl(const radios::Catalog& catalog, const Options& options, unsigned first, std::ostream& out,
                  std::ostream& err);
}  // namespace listing_detail
