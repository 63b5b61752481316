#pragma once
// Asks the home router to forward the service's public TCP port to this computer, keeps
// the forward alive and takes it back, by UPnP IGD, PCP or NAT-PMP. No thread of its own:
// each exchange runs on the caller's thread under the mapper's lock.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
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

// The router's web server: plain http URLs on the LAN, one request per connection.
struct Url {
    std::string host, port = "80", path = "/";
};
struct HttpReply {
    int status = 0;
    std::string body;
};
// Router answers larger than this are not read on (no answer).
constexpr std::size_t max_answer = 256 * 1024;
std::string lower(std::string text);
std::string trim(const std::string& text);
std::optional<Url> parse_url(const std::string& text);
std::string resolve(const std::string& base, const std::string& reference);
std::string header(const std::string& message, const std::string& name);
std::optional<HttpReply> parse_http(const std::string& raw);
// `soap_action` empty for a plain request; `local` receives the connection's own address.
std::optional<HttpReply> http(const std::string& url, const std::string& method, const std::string& body,
                              const std::string& soap_action, std::string* local, double timeout);

// UPnP IGD: the SSDP search, the device description and the SOAP calls.
struct Control {
    std::string url, service;
};
std::string ssdp_request(const std::string& target);
std::string soap_envelope(const std::string& service, const std::string& action,
                          const std::vector<std::pair<std::string, std::string>>& arguments);
// Every element holding only text, by name without its prefix; the first one wins.
std::map<std::string, std::string> soap_values(const std::string& xml);
int soap_error(const std::string& xml);
std::optional<std::string> ssdp_location(const std::string& answer);
std::optional<Control> find_control(const std::string& description, const std::string& description_url);
bool lan_location(const std::string& url, const std::string& sender, const std::string& router);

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
