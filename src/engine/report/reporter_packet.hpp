#pragma once
// The PSK Reporter datagram: an IPFIX message (version 10) with the collector's two
// templates, one receiver record and the sender records, at most 1200 bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/report/reception.hpp"
#include "platform/version.hpp"

inline constexpr std::size_t psk_datagram_limit = 1200;
inline constexpr std::uint32_t psk_enterprise = 30351;
inline const std::string psk_software = std::string("Morlith ") + platform::version;

// Bytes a reception takes in the sender data set.
std::size_t psk_record_bytes(const Reception& r);

// The datagram, written unchanged from checked, upper-cased input. Throws "PSK Reporter
// string exceeds 254 bytes" or "PSK Reporter packet exceeds 1200-byte datagram budget".
std::vector<std::uint8_t> psk_packet(const std::string& receiver, const std::string& locator,
                                     const std::vector<Reception>& receptions, std::uint32_t export_time,
                                     std::uint32_t sequence, std::uint32_t domain);
