// PCP (RFC 6887, MAP) with NAT-PMP (RFC 6886) for routers that speak only that.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>

#include <chrono>
#include <ctime>

#include "vellix/portmap/impl.hpp"

namespace vellix::portmap {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

void put16(Bytes& b, std::size_t at, unsigned v) {
    b[at] = static_cast<char>((v >> 8) & 0xFF);
    b[at + 1] = static_cast<char>(v & 0xFF);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, v >> 16);
    put16(b, at + 2, v & 0xFFFF);
}
unsigned byte(const Bytes& b, std::size_t at) { return static_cast<unsigned char>(b[at]); }
unsigned get16(const Bytes& b, std::size_t at) { return byte(b, at) << 8 | byte(b, at + 1); }
std::uint32_t get32(const Bytes& b, std::size_t at) { return get16(b, at) << 16 | get16(b, at + 2); }
std::string dotted(const Bytes& b, std::size_t at) {
    return std::to_string(byte(b, at)) + "." + std::to_string(byte(b, at + 1)) + "." + std::to_string(byte(b, at + 2)) +
           "." + std::to_string(byte(b, at + 3));
}

double wall_now() { return static_cast<double>(std::time(nullptr)); }

// A full PCP answer with another nonce is not ours: ignored as if from another address.
bool our_pcp(const Bytes& answer, const void* context) {
    auto reply = pcp_reply(answer);
    if (!reply || reply->version != 2 || answer.size() < 60) return true;
    return reply->nonce == *static_cast<const Nonce*>(context);
}

}  // namespace

Bytes natpmp_address_request() { return Bytes(2, '\0'); }

Bytes natpmp_map_request(int internal_port, int external_port, std::uint32_t lifetime) {
    Bytes b(12, '\0');
    b[1] = 2;
    put16(b, 4, static_cast<unsigned>(internal_port));
    put16(b, 6, static_cast<unsigned>(external_port));
    put32(b, 8, lifetime);
    return b;
}

Bytes pcp_map_request(const Nonce& nonce, const std::string& client, int internal_port, int external_port,
                      std::uint32_t lifetime) {
    Bytes b(60, '\0');
    b[0] = 2;
    b[1] = 1;
    put32(b, 4, lifetime);
    b[18] = b[19] = static_cast<char>(0xFF);
    if (auto a = ipv4(client)) {
        auto octets = a->to_bytes();
        for (int i = 0; i < 4; ++i) b[20 + i] = static_cast<char>(octets[i]);
    }
    for (int i = 0; i < 12; ++i) b[24 + i] = static_cast<char>(nonce[i]);
    b[36] = 6;
    put16(b, 40, static_cast<unsigned>(internal_port));
    put16(b, 42, static_cast<unsigned>(external_port));
    b[54] = b[55] = static_cast<char>(0xFF);
    return b;
}

std::optional<PcpReply> pcp_reply(const Bytes& b) {
    if (b.size() < 4) return std::nullopt;
    PcpReply r;
    if (byte(b, 0) == 0) {
        if (!(byte(b, 1) & 0x80)) return std::nullopt;
        r.version = 0;
        r.result = static_cast<int>(get16(b, 2));
        return r;
    }
    if (byte(b, 0) != 2 || b.size() < 24 || byte(b, 1) != 0x81) return std::nullopt;
    r.version = 2;
    r.result = static_cast<int>(byte(b, 3));
    r.lifetime = get32(b, 4);
    r.epoch = get32(b, 8);
    if (b.size() >= 60) {
        for (int i = 0; i < 12; ++i) r.nonce[i] = static_cast<unsigned char>(byte(b, 24 + i));
        r.internal_port = static_cast<int>(get16(b, 40));
        r.external_port = static_cast<int>(get16(b, 42));
        r.external_ip = dotted(b, 56);
    }
    return r;
}

std::optional<NatpmpReply> natpmp_reply(const Bytes& b) {
    if (b.size() < 8 || byte(b, 0) != 0 || byte(b, 1) < 128) return std::nullopt;
    NatpmpReply r;
    r.opcode = static_cast<int>(byte(b, 1));
    r.result = static_cast<int>(get16(b, 2));
    r.epoch = get32(b, 4);
    if (r.result != 0) return r;
    if (r.opcode == 128) {
        if (b.size() < 12) return std::nullopt;
        r.external_ip = dotted(b, 8);
    } else if (r.opcode == 129 || r.opcode == 130) {
        if (b.size() < 16) return std::nullopt;
        r.internal_port = static_cast<int>(get16(b, 8));
        r.external_port = static_cast<int>(get16(b, 10));
        r.lifetime = get32(b, 12);
    }
    return r;
}

std::string local_for(const udp::endpoint& to) {
    asio::io_context context;
    udp::socket s(context);
    boost::system::error_code e;
    s.open(udp::v4(), e);
    if (!e) s.connect(to, e);
    if (e) return "0.0.0.0";
    auto here = s.local_endpoint(e);
    return e ? "0.0.0.0" : here.address().to_string();
}

std::vector<std::pair<Bytes, udp::endpoint>> udp_ask(const udp::endpoint& destination,
                                                     const std::vector<Bytes>& requests, double wait,
                                                     bool first_only, std::string* local, Accept accept,
                                                     const void* context) {
    std::vector<std::pair<Bytes, udp::endpoint>> got;
    asio::io_context io;
    udp::socket s(io);
    boost::system::error_code e;
    s.open(udp::v4(), e);
    if (e) return got;
    bool multicast = destination.address().is_multicast();
    if (multicast) {
        s.set_option(asio::ip::multicast::hops(2), e);
    } else if (local) {
        std::string here = local_for(destination);
        if (here != "0.0.0.0") *local = here;
    }
    s.bind(udp::endpoint(asio::ip::address_v4::any(), 0), e);
    if (e) return got;
    for (const auto& r : requests) {
        s.send_to(asio::buffer(r), destination, 0, e);
        if (e) return got;
    }
    std::array<char, 2048> buffer;
    udp::endpoint sender;
    std::function<void()> next = [&] {
        s.async_receive_from(asio::buffer(buffer), sender, [&](boost::system::error_code error, std::size_t n) {
            if (error) return;
            Bytes payload(buffer.data(), n);
            bool ours = multicast || sender.address() == destination.address();
            if (ours && (!accept || accept(payload, context))) {
                got.emplace_back(std::move(payload), sender);
                if ((first_only && !got.empty()) || got.size() >= 64) return;
            }
            next();
        });
    };
    next();
    io.run_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(wait)));
    return got;
}

std::optional<Bytes> pmp_ask(const udp::endpoint& gateway, const Bytes& request, std::string* local, Accept accept,
                             const void* context) {
    for (double wait : {0.25, 0.5, 1.0}) {
        auto got = udp_ask(gateway, {request}, wait, true, local, accept, context);
        if (!got.empty()) return got.front().first;
    }
    return std::nullopt;
}

std::optional<State> Mapper::Impl::pmp(int port, double now) {
    if (stopping) return std::nullopt;
    auto gw = gateway();
    if (!gw) return std::nullopt;
    State st;
    st.port = port;
    int suggested = (held_method == "pcp" || held_method == "natpmp") ? held_external_port : port;
    std::string client = local_for(*gw), here;
    auto answer = pmp_ask(*gw, pcp_map_request(nonce, client, port, suggested, 3600), &here, our_pcp, &nonce);
    if (!answer) return std::nullopt;
    auto reply = pcp_reply(*answer);
    if (!reply) return std::nullopt;
    auto cgnat = [&](const std::string& address) {
        st.state = "cgnat";
        st.error = "the router's internet address " + address + " is not public (carrier-grade NAT)";
    };
    auto mapped = [&](int external_port, std::uint32_t lifetime, const char* key) {
        st.state = "mapped";
        st.external_port = external_port;
        st.expires = lifetime ? wall_now() + lifetime : 0;
        held_since = now;
        held_lease = lifetime;
        held_method = key;
        held_port = port;
        held_external_port = external_port;
    };
    st.local_ip = here;
    if (reply->version == 2) {
        st.method = "PCP";
        if (reply->result != 0 || reply->nonce != nonce) {
            st.state = "refused";
            st.error = "the router refused the PCP mapping (result " + std::to_string(reply->result) + ")";
            return st;
        }
        st.external_ip = reply->external_ip;
        if (!public_address(st.external_ip)) {
            cgnat(st.external_ip);
            pcp_delete(*gw);
            return st;
        }
        mapped(reply->external_port, reply->lifetime, "pcp");
        return st;
    }
    st.method = "NAT-PMP";
    auto nonsense = [&] {
        st.state = "failed";
        st.error = "the router's NAT-PMP did not answer sensibly";
        return st;
    };
    auto address = pmp_ask(*gw, natpmp_address_request());
    auto a = address ? natpmp_reply(*address) : std::nullopt;
    if (!a || a->opcode != 128) return nonsense();
    if (a->result != 0) {
        st.state = "refused";
        st.error = "the router refused NAT-PMP (result " + std::to_string(a->result) + ")";
        return st;
    }
    st.external_ip = a->external_ip;
    if (!public_address(st.external_ip)) {
        cgnat(st.external_ip);
        return st;
    }
    auto map = pmp_ask(*gw, natpmp_map_request(port, suggested, 3600));
    auto m = map ? natpmp_reply(*map) : std::nullopt;
    if (!m || m->opcode != 130) return nonsense();
    if (m->result != 0) {
        st.state = "refused";
        st.error = "the router refused the NAT-PMP mapping (result " + std::to_string(m->result) + ")";
        return st;
    }
    mapped(m->external_port, m->lifetime, "natpmp");
    return st;
}

void Mapper::Impl::pcp_delete(const udp::endpoint& gw) {
    pmp_ask(gw, pcp_map_request(nonce, local_for(gw), held_port, 0, 0), nullptr, our_pcp, &nonce);
}

}  // namespace vellix::portmap
