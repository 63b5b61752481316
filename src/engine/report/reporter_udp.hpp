#pragma once
// The PSK Reporter client's UDP link to the collector: a name lookup that can neither
// hang the sender thread nor delay shutdown, and one connected non-blocking socket kept
// between batches.
#include <netdb.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The collector as host and service: MORLITH_PSKREPORTER_COLLECTOR ("host:port", an
// IPv6 address in brackets) when set, else the PSK Reporter collector on the IPFIX port.
struct CollectorAddress {
    std::string host;
    std::string service;
};
inline constexpr const char* psk_collector_default = "report.pskreporter.info:4739";
CollectorAddress psk_collector();

class PskUdpLink {
public:
    // Resolves like getaddrinfo; tests put a slow or failing one in.
    using Resolver = std::function<int(const char* host, const char* service, const addrinfo* hints, addrinfo** result)>;

    explicit PskUdpLink(Resolver resolver = {});
    ~PskUdpLink();
    PskUdpLink(const PskUdpLink&) = delete;
    PskUdpLink& operator=(const PskUdpLink&) = delete;

    // A connected socket to the collector, opened when there is none. `stop` is the
    // client's stop flag: it ends a slow lookup unless it was already set on entry.
    int udp_socket(const std::atomic<bool>& stop);
    // Sends one whole datagram, opening the socket when needed; on a send error the
    // socket is closed (the next call looks the collector up again) and the error thrown.
    void send(const std::vector<std::uint8_t>& datagram, const std::atomic<bool>& stop);
    int socket() const { return fd_; }

    struct DnsRequest;

private:
    Resolver resolver_;
    // The lookup still running from an earlier call; a new one starts only when it ends.
    std::shared_ptr<DnsRequest> pending_;
    int fd_ = -1;
};
