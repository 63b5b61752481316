#include <chrono>
#include <random>

#include "platform/owner.hpp"
#include "vellix/portmap/impl.hpp"

namespace vellix::portmap {

namespace asio = boost::asio;
using udp = asio::ip::udp;

std::optional<asio::ip::address_v4> ipv4(const std::string& text) {
    int dots = 0;
    for (char c : text) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return std::nullopt;
    }
    boost::system::error_code e;
    auto a = asio::ip::make_address_v4(text, e);
    if (e || dots != 3) return std::nullopt;
    return a;
}

bool public_address(const std::string& text) {
    auto a = ipv4(text);
    if (!a) return false;
    std::uint32_t v = a->to_uint();
    auto in = [v](std::uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
    return !(in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) ||
             in(0xA9FE0000, 16) || in(0xAC100000, 12) || in(0xC0000000, 24) || in(0xC0A80000, 16) ||
             in(0xC6120000, 15) || (v >> 24) >= 224);
}

std::optional<udp::endpoint> endpoint(const std::string& text, int default_port) {
    std::string host = text;
    long port = default_port;
    if (auto colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        std::string digits = text.substr(colon + 1);
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        port = std::stol(digits);
    }
    auto a = ipv4(host);
    if (!a) return std::nullopt;
    return udp::endpoint(*a, static_cast<unsigned short>(port % 65536));
}

std::optional<udp::endpoint> Mapper::Impl::gateway() const {
    std::string text = where.gateway.empty() ? platform::os::default_gateway() : where.gateway;
    if (text.empty()) return std::nullopt;
    return endpoint(text, where.gateway_port);
}

void Mapper::Impl::unmap() {
    if (held_method == "upnp") {
        soap("DeletePortMapping",
             {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(held_external_port)}, {"NewProtocol", "TCP"}});
    } else if (held_method == "pcp" || held_method == "natpmp") {
        if (auto gw = gateway()) {
            if (held_method == "pcp") pcp_delete(*gw);
            else pmp_ask(*gw, natpmp_map_request(held_port, 0, 0));
        }
    }
    held_method.clear();
    held_port = held_external_port = 0;
}

Mapper::Mapper(Where where) : impl_(std::make_unique<Impl>()) {
    impl_->where = std::move(where);
    std::random_device random;
    for (auto& b : impl_->nonce) b = static_cast<unsigned char>(random() & 0xFF);
}

Mapper::~Mapper() = default;

const Where& Mapper::where() const { return impl_->where; }

State Mapper::ensure(int port, double now) {
    Impl& m = *impl_;
    std::lock_guard hold(m.lock);
    if (m.stopping) return m.current;
    if (!m.held_method.empty()) {
        if (port == m.held_port) {
            double refresh = m.held_since + (m.held_lease > 0 ? m.held_lease * 0.5 : 1800);
            if (now < refresh) return m.current;
        } else {
            m.unmap();
        }
    } else if (now < m.retry_at && port == m.current.port) {
        return m.current;
    }
    State st;
    if (m.control || m.discover()) {
        // Once a gateway device has answered, its answer decides: no fall-back to PCP.
        st = m.upnp(port, now);
        if (st.state == "failed" && !m.control && m.discover()) st = m.upnp(port, now);
    } else if (auto answered = m.pmp(port, now)) {
        st = *answered;
    } else {
        st.state = "none";
        st.port = port;
        st.error = "no router answered UPnP, PCP or NAT-PMP";
    }
    if (st.state != "mapped") {
        if (!m.held_method.empty()) m.unmap();
        m.retry_at = now + (st.state == "cgnat" || st.state == "none" ? 1800 : 300);
    }
    m.current = st;
    return st;
}

void Mapper::remove() {
    Impl& m = *impl_;
    std::lock_guard hold(m.lock);
    if (!m.held_method.empty()) m.unmap();
    m.current = State{};
    m.retry_at = 0;
}

void Mapper::stop() {
    Impl& m = *impl_;
    m.stopping = true;
    std::unique_lock hold(m.lock, std::defer_lock);
    // A relative wait runs on the steady clock: a clock step cannot stretch or skip it.
    if (!hold.try_lock_for(std::chrono::seconds(2))) return;
    m.http_timeout = 1.5;
    if (!m.held_method.empty()) m.unmap();
    m.current = State{};
}

State Mapper::state() const {
    std::lock_guard hold(impl_->lock);
    return impl_->current;
}

}  // namespace vellix::portmap
