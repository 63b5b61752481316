#pragma once
// Asks the home router to forward the service's public TCP port to this computer, keeps
// the forward alive and takes it back, by UPnP IGD, PCP or NAT-PMP. No thread of its own:
// each exchange runs on the caller's thread under the mapper's lock.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace vellix::portmap {

struct Where {
    std::string ssdp = "239.255.255.250:1900";
    std::string gateway;  // empty: the system's default gateway, looked up at each use
    int gateway_port = 5351;
    double ssdp_wait = 2.5;
};

struct State {
    std::string state = "off", method, external_ip, local_ip, error;
    int port = 0, external_port = 0;
    double expires = 0;
};

using Bytes = std::string;
using Nonce = std::array<unsigned char, 12>;

bool public_address(const std::string& text);
std::optional<boost::asio::ip::address_v4> ipv4(const std::string& text);
std::optional<boost::asio::ip::udp::endpoint> endpoint(const std::string& text, int default_port);

// NAT-PMP and PCP messages.
Bytes natpmp_address_request();
Bytes natpmp_map_request(int internal_port, int external_port, std::uint32_t lifetime);
Bytes pcp_map_request(const Nonce& nonce, const std::string& client, int internal_port, int external_port,
                      std::uint32_t lifetime);
struct PcpReply {
    int version = 0, result = 0;
    std::uint32_t lifetime = 0, epoch = 0;
    Nonce nonce{};
    int internal_port = 0, external_port = 0;
    std::string external_ip;
};
std::optional<PcpReply> pcp_reply(const Bytes& bytes);
struct NatpmpReply {
    int opcode = 0, result = 0;
    std::uint32_t epoch = 0;
    std::string external_ip;
    int internal_port = 0, external_port = 0;
    std::uint32_t lifetime = 0;
};
std::optional<NatpmpReply> natpmp_reply(const Bytes& bytes);

// One UDP exchange: sends the requests, gathers the answers for `wait` seconds. A unicast
// destination's answers count only from its own address and when `accept` takes them.
using Accept = bool (*)(const Bytes&, const void* context);
std::vector<std::pair<Bytes, boost::asio::ip::udp::endpoint>> udp_ask(
    const boost::asio::ip::udp::endpoint& destination, const std::vector<Bytes>& requests, double wait,
    bool first_only, std::string* local = nullptr, Accept accept = nullptr, const void* context = nullptr);
std::string local_for(const boost::asio::ip::udp::endpoint& to);

class Mapper {
public:
    explicit Mapper(Where where);
    ~Mapper();
    Mapper(const Mapper&) = delete;
    Mapper& operator=(const Mapper&) = delete;
    // Makes sure the TCP port is forwarded; `now` is steady-clock seconds.
    State ensure(int port, double now);
    void remove();
    // Takes back the mapping and stops the mapper for good.
    void stop();
    State state() const;
    const Where& where() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vellix::portmap
