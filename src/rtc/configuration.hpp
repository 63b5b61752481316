#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtc {

// A STUN server from its URL text, "stun:" host [":" port] (port 3478 when left out). Any
// other text throws std::invalid_argument.
struct IceServer {
    explicit IceServer(const std::string& url);
    std::string hostname;
    std::uint16_t port = 3478;
};

struct Configuration {
    std::vector<IceServer> iceServers;       // empty: host candidates only
    std::optional<std::size_t> maxMessageSize;  // largest message we accept; 262144 when unset
    // Gather only on this local address (for example "127.0.0.1"); every interface when unset.
    std::optional<std::string> bindAddress;
    // Gather loopback candidates and accept remote loopback candidates; off by default, so a
    // remote peer cannot aim our checks at services on this machine.
    bool allowLoopback = false;
    // When not empty, remote candidates are taken only at these addresses (IPv4, IPv6 or
    // IPv4-mapped text), so the checks go nowhere but to the peer's own addresses.
    std::vector<std::string> remoteAddresses;
};

}  // namespace rtc
