#pragma once
// Reads back the sender records of a PSK Reporter datagram as the client built it: the
// 16-byte header, the 96-byte descriptors, the receiver set, then the sender set.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/report/reception.hpp"

namespace testing_support {

inline std::vector<Reception> psk_sender_records(const std::vector<std::uint8_t>& d) {
    auto be16 = [&](std::size_t at) { return static_cast<std::size_t>((d[at] << 8) | d[at + 1]); };
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(d[at]) << 24) | (std::uint32_t(d[at + 1]) << 16) | (std::uint32_t(d[at + 2]) << 8) |
               d[at + 3];
    };
    std::size_t at = 16 + 96;
    at += be16(at + 2);  // past the receiver set
    std::size_t end = at + be16(at + 2);
    std::vector<Reception> out;
    auto text = [&](std::string& s) {
        std::size_t n = d[at++];
        s.assign(reinterpret_cast<const char*>(&d[at]), n);
        at += n;
    };
    for (at += 4; at < end && d[at] != 0;) {
        Reception r;
        text(r.sender);
        r.frequency = be32(at);
        at += 4;
        r.snr = static_cast<std::int8_t>(d[at++]);
        text(r.mode);
        ++at;  // information source
        text(r.locator);
        r.flow_start = be32(at);
        at += 4;
        out.push_back(r);
    }
    return out;
}

}  // namespace testing_support
