#pragma once
// The mapper's inner state, shared by its UPnP, PCP and NAT-PMP halves.
#include <mutex>

#include "vellix/portmap/portmap.hpp"

namespace vellix::portmap {

struct Mapper::Impl {
    Where where;
    mutable std::timed_mutex lock;
    std::atomic<bool> stopping{false};
    double http_timeout = 4.0;
    State current;
    std::string held_method;
    double held_since = 0, held_lease = 0;
    int held_port = 0, held_external_port = 0;
    Nonce nonce{};
    double retry_at = 0;
    std::optional<Control> control;

    std::optional<boost::asio::ip::udp::endpoint> gateway() const;
    std::optional<State> pmp(int port, double now);
    void pcp_delete(const boost::asio::ip::udp::endpoint& gateway);
    void unmap();
    bool discover();
    State upnp(int port, double now);
    std::optional<HttpReply> soap(const std::string& action,
                                  const std::vector<std::pair<std::string, std::string>>& arguments,
                                  std::string* local = nullptr);
};

// A request with three tries (0.25, 0.5 and 1 s); the first accepted answer.
std::optional<Bytes> pmp_ask(const boost::asio::ip::udp::endpoint& gateway, const Bytes& request,
                             std::string* local = nullptr, Accept accept = nullptr, const void* context = nullptr);

}  // namespace vellix::portmap
