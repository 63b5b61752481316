// PCP and NAT-PMP against scripted routers on loopback, anchored on RFC 6886/6887 bytes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "vellix/portmap/portmap.hpp"

using namespace vellix::portmap;

namespace {

// Turns pairs of hex digits into bytes, with spaces allowed between pairs: "1F8A 00" gives the
// three bytes 1F, 8A and 00. A single digit left at the end is dropped.
Bytes hex(const std::string& text) {
    Bytes out;
    // The step is in the body, since a space moves on by one character and a pair by two.
    for (std::size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') { ++i; continue; }
        out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// A router's UDP port on loopback that answers each request as the script says, from
// `from` (another loopback address plays a stranger).
struct Router {
    using Script = std::function<std::vector<Bytes>(const Bytes&)>;
    // Requests arrive on `fd` and answers leave by `out`, which lets an answer come from another
    // address than the one asked. The mapper therefore also sees a source port that is not the one
    // it sent to.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0), out = ::socket(AF_INET, SOCK_DGRAM, 0);
    int port = 0;
    Script script;
    std::mutex lock;
    // Filled by the router's thread and read by the test, so both sides take `lock`.
    std::vector<Bytes> seen;
    std::atomic<bool> done{false};
    std::thread thread;

    explicit Router(Script s, const char* from = "127.0.0.1") : script(std::move(s)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t size = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
        // The zero port in the bind lets the kernel pick a free one, which is read back here for
        // where().
        port = ntohs(a.sin_port);
        sockaddr_in b{};
        b.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &b.sin_addr);
        ::bind(out, reinterpret_cast<sockaddr*>(&b), sizeof b);
        // A receive gives up after 100 ms, so the loop looks at `done` again and the destructor
        // does not wait long for the thread.
        timeval t{0, 100000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        thread = std::thread([this] {
            while (!done) {
                char buffer[2048];
                sockaddr_in peer{};
                socklen_t n = sizeof peer;
                ssize_t got = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &n);
                if (got < 0) continue;
                Bytes request(buffer, static_cast<std::size_t>(got));
                {
                    // The request is recorded before any answer goes out, so a test that has seen
                    // the answer also finds the request in requests().
                    std::lock_guard hold(lock);
                    seen.push_back(request);
                }
                // The script runs outside the lock. An empty list means that the router stays
                // silent.
                for (const auto& answer : script(request))
                    ::sendto(out, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&peer), n);
            }
        });
    }
    ~Router() {
        done = true;
        // The thread has to be gone before the sockets it uses are closed.
        thread.join();
        ::close(fd);
        ::close(out);
    }
    std::vector<Bytes> requests() {
        std::lock_guard hold(lock);
        return seen;
    }
    // The first address is where the UPnP search goes, and no responder is set up there. The
    // second is this router; the port in its text takes the place of 5351.
    Where where() const { return {"127.0.0.1:9", "127.0.0.1:" + std::to_string(port), 5351, 0.2}; }
};

// A PCP MAP answer to a request: its nonce (or another), the given result, address and lifetime.
Bytes pcp_answer(const Bytes& request, int result, const std::string& address, std::uint32_t lifetime,
                 int external_port, bool other_nonce = false) {
    // The answer starts as a copy, so the nonce, the protocol and the internal port come back as
    // they were sent. The fixed offsets below need the full 60 bytes of a MAP request.
    Bytes a = request;
    // The top bit marks an answer and the low bits repeat opcode 1, MAP.
    a[1] = static_cast<char>(0x81);
    a[3] = static_cast<char>(result);
    // The lifetime is big-endian in bytes 4 to 7: 3600 is 0x0E10 and becomes 00 00 0E 10.
    for (int i = 0; i < 4; ++i) a[4 + i] = static_cast<char>((lifetime >> (24 - 8 * i)) & 0xFF);
    // The nonce starts at byte 24. XOR with a value other than zero is certain to change it.
    if (other_nonce) a[24] = static_cast<char>(a[24] ^ 0x55);
    a[42] = static_cast<char>(external_port >> 8);
    a[43] = static_cast<char>(external_port & 0xFF);
    unsigned o[4];
    std::sscanf(address.c_str(), "%u.%u.%u.%u", &o[0], &o[1], &o[2], &o[3]);
    // These are the last four of the 16 address bytes; the FFFF before them, which marks an IPv4
    // address, is kept from the request.
    for (int i = 0; i < 4; ++i) a[56 + i] = static_cast<char>(o[i]);
    return a;
}

std::uint32_t lifetime_of(const Bytes& pcp) {
    // Without the unsigned casts a byte of 0x80 or more would be sign-extended and spill into the
    // higher bytes.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(pcp[4]) << 24 | static_cast<unsigned char>(pcp[5]) << 16 |
                                      static_cast<unsigned char>(pcp[6]) << 8 | static_cast<unsigned char>(pcp[7]));
}

}  // namespace

TEST(PortmapMessages, RequestsAreTheProtocolBytes) {
    Nonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(pcp_map_request(nonce, "192.168.1.20", 8074, 8074, 3600),
              hex("02010000 00000E10 00000000000000000000 FFFF C0A80114 0102030405060708090A0B0C 06000000 1F8A 1F8A"
                  " 00000000000000000000 FFFF 00000000"));
    // A client address that is not dotted IPv4 leaves its four bytes at zero.
    EXPECT_EQ(pcp_map_request(nonce, "fe80::1", 1, 0, 0).substr(20, 4), Bytes(4, '\0'));
    EXPECT_EQ(natpmp_map_request(8074, 8074, 3600), hex("00020000 1F8A 1F8A 00000E10"));
    // A NAT-PMP mapping is taken back with both the external port and the lifetime at zero.
    EXPECT_EQ(natpmp_map_request(8074, 0, 0), hex("00020000 1F8A 0000 00000000"));
    EXPECT_EQ(natpmp_address_request(), hex("0000"));
}

TEST(PortmapMessages, AnswersParseOrAreRefused) {
    // Four bytes are enough for a version 0 answer, with the result in the last two. This is how a
    // router that speaks NAT-PMP but not PCP replies to a PCP request.
    auto v0 = pcp_reply(hex("00810001"));
    ASSERT_TRUE(v0);
    EXPECT_EQ(v0->version, 0);
    EXPECT_EQ(v0->result, 1);
    EXPECT_FALSE(pcp_reply(hex("000100")));
    EXPECT_FALSE(pcp_reply(hex("00010000")));        // a NAT-PMP request, not an answer
    EXPECT_FALSE(pcp_reply(hex("02010000") + Bytes(56, '\0')));  // a request
    EXPECT_FALSE(pcp_reply(hex("03810000") + Bytes(56, '\0')));
    // The 24 bytes are a header without the MAP part: the lifetime is read and the external port
    // stays 0.
    auto short_one = pcp_reply(hex("02810000 00000E10 00000001") + Bytes(12, '\0'));
    ASSERT_TRUE(short_one);
    EXPECT_EQ(short_one->lifetime, 3600u);
    EXPECT_EQ(short_one->external_port, 0);
    auto address = natpmp_reply(hex("0080 0000 00000005 CB007109"));
    ASSERT_TRUE(address);
    EXPECT_EQ(address->external_ip, "203.0.113.9");
    // A success has to carry the address; without those four bytes the answer is dropped.
    EXPECT_FALSE(natpmp_reply(hex("0080 0000 00000005")));
    auto map = natpmp_reply(hex("0082 0000 00000005 1F8A 1F8B 00000E10"));
    ASSERT_TRUE(map);
    EXPECT_EQ(map->external_port, 8075);
    EXPECT_EQ(map->lifetime, 3600u);
    // A refusal, in contrast, is complete at eight bytes, since there is no mapping to describe.
    auto refused = natpmp_reply(hex("0082 0003 00000005"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->result, 3);
}

TEST(PortmapAddresses, PublicOrNotAndEndpoints) {
    for (auto [text, is_public] : std::vector<std::pair<const char*, bool>>{
             {"100.64.0.1", false}, {"100.127.255.255", false}, {"100.128.0.1", true}, {"10.0.0.1", false},
             {"192.168.1.1", false}, {"172.31.0.1", false}, {"172.32.0.1", true}, {"169.254.1.1", false},
             {"127.0.0.1", false}, {"0.1.2.3", false}, {"192.0.0.7", false}, {"198.19.0.1", false},
             {"192.0.2.1", true}, {"203.0.113.7", true}, {"224.0.0.1", false}, {"255.255.255.255", false},
             {"8.8.8.8", true}, {"router.home", false}, {"::1", false}, {"1.2.3", false}})
        EXPECT_EQ(public_address(text), is_public) << text;
    EXPECT_EQ(endpoint("192.168.1.1", 5351)->port(), 5351);
    EXPECT_EQ(endpoint("192.168.1.1:5350", 5351)->port(), 5350);
    EXPECT_EQ(endpoint("192.168.1.1:70000", 5351)->port(), 70000 % 65536);
    // Names are not looked up; the host has to be a numeric address.
    EXPECT_FALSE(endpoint("router:5351", 5351));
    EXPECT_FALSE(endpoint("192.168.1.1:x", 5351));
}

TEST(PortmapPcp, MapsOnceRenewsLaterAndDeletesWithLifetimeZero) {
    // The router grants 8075 although 8074 is asked for, so the later checks can tell the held
    // port from the wanted one.
    Router router([](const Bytes& r) { return std::vector<Bytes>{pcp_answer(r, 0, "203.0.113.7", 3600, 8075)}; });
    Mapper mapper(router.where());
    EXPECT_EQ(mapper.state().state, "off");
    // The second argument is the caller's clock in seconds. Passing plain numbers lets the test
    // reach a renewal without waiting.
    State st = mapper.ensure(8074, 1000);
    EXPECT_EQ(st.state, "mapped") << st.error;
    EXPECT_EQ(st.method, "PCP");
    EXPECT_EQ(st.external_ip, "203.0.113.7");
    EXPECT_EQ(st.external_port, 8075);
    EXPECT_EQ(st.local_ip, "127.0.0.1");
    // The expiry is on the wall clock, not on the clock passed to ensure(). A bound of 3500 leaves
    // 100 s of slack under the 3600 s lease.
    EXPECT_GT(st.expires, static_cast<double>(std::time(nullptr)) + 3500);
    ASSERT_EQ(router.requests().size(), 1u);
    Bytes first = router.requests()[0];
    EXPECT_EQ(first.substr(40, 4), hex("1F8A 1F8A"));
    EXPECT_EQ(first.substr(18, 6), hex("FFFF 7F000001"));
    // Within half the lease nothing is sent; after it the held external port is asked for again.
    EXPECT_EQ(mapper.ensure(8074, 2000).state, "mapped");
    EXPECT_EQ(router.requests().size(), 1u);
    // Half of the 3600 s lease has passed since the mapping at 1000, and the renewal is due at
    // exactly that moment.
    mapper.ensure(8074, 1000 + 1800);
    ASSERT_EQ(router.requests().size(), 2u);
    // Bytes 24 to 35 are the nonce. It ties later requests to the mapping, so renewal and deletion
    // have to repeat it.
    EXPECT_EQ(router.requests()[1].substr(24, 12), first.substr(24, 12));
    EXPECT_EQ(router.requests()[1].substr(40, 4), hex("1F8A 1F8B"));
    mapper.stop();
    ASSERT_EQ(router.requests().size(), 3u);
    EXPECT_EQ(lifetime_of(router.requests()[2]), 0u);
    EXPECT_EQ(router.requests()[2].substr(24, 12), first.substr(24, 12));
    EXPECT_EQ(mapper.state().state, "off");
    // After stop() the mapper sends nothing more, however late the clock is.
    mapper.ensure(8074, 99999);
    EXPECT_EQ(router.requests().size(), 3u);
}

TEST(PortmapPcp, AnswersWithAnotherNonceOrFromAnotherAddressAreIgnored) {
    // Both answers go out for the same request, the one with the wrong nonce first. The mapper has
    // to drop it and still take the second.
    Router router([](const Bytes& r) {
        return std::vector<Bytes>{pcp_answer(r, 0, "203.0.113.66", 3600, 9999, true),
                                  pcp_answer(r, 0, "203.0.113.7", 3600, 8074)};
    });
    Mapper mapper(router.where());
    State st = mapper.ensure(8074, 0);
    EXPECT_EQ(st.state, "mapped");
    EXPECT_EQ(st.external_ip, "203.0.113.7");

    Router stranger([](const Bytes& r) { return std::vector<Bytes>{pcp_answer(r, 0, "203.0.113.7", 3600, 8074)}; },
                    "127.0.0.2");
    Mapper lonely(stranger.where());
    st = lonely.ensure(8074, 0);
    EXPECT_EQ(st.state, "none");
    EXPECT_EQ(st.error, "no router answered UPnP, PCP or NAT-PMP");
    EXPECT_EQ(stranger.requests().size(), 3u);  // three tries
    // Cached until 1800 s later for the same port; another port tries at once.
    lonely.ensure(8074, 1799);
    EXPECT_EQ(stranger.requests().size(), 3u);
    lonely.ensure(8080, 1799);
    EXPECT_EQ(stranger.requests().size(), 6u);
}

TEST(PortmapPcp, RefusalsAndCarrierGradeNat) {
    struct Case {
        std::function<Bytes(const Bytes&)> answer;
        const char* state;
        std::string error;
    };
    std::vector<Case> cases{
        {[](const Bytes& r) { return pcp_answer(r, 8, "0.0.0.0", 0, 0); }, "refused",
         "the router refused the PCP mapping (result 8)"},
        {[](const Bytes&) { return hex("02810000 00000E10 00000001") + Bytes(12, '\0'); }, "refused",
         "the router refused the PCP mapping (result 0)"},
        {[](const Bytes& r) { return pcp_answer(r, 0, "100.64.3.4", 3600, 8074); }, "cgnat",
         "the router's internet address 100.64.3.4 is not public (carrier-grade NAT)"},
    };
    for (const auto& c : cases) {
        // A new router and mapper for each case, because a mapper remembers its last result. The
        // script reads `c` from the router's thread, which is joined before the loop moves on.
        Router router([&](const Bytes& r) { return std::vector<Bytes>{c.answer(r)}; });
        Mapper mapper(router.where());
        State st = mapper.ensure(8074, 0);
        EXPECT_EQ(st.state, c.state);
        EXPECT_EQ(st.error, c.error);
        EXPECT_EQ(st.method, "PCP");
        auto seen = router.requests();
        // Here the router did grant the mapping, but behind a shared address it is of no use, so
        // the second request gives it back with lifetime zero.
        if (std::string(c.state) == "cgnat") {
            ASSERT_EQ(seen.size(), 2u);
            EXPECT_EQ(lifetime_of(seen[1]), 0u);
        } else {
            EXPECT_EQ(seen.size(), 1u);
            // A refusal is kept for 300 s: nothing is sent at 299, and the next try comes at 300.
            EXPECT_EQ(mapper.ensure(8074, 299).state, c.state);
            EXPECT_EQ(router.requests().size(), 1u);
            mapper.ensure(8074, 300);
            EXPECT_EQ(router.requests().size(), 2u);
        }
    }
}

TEST(PortmapNatpmp, ARouterWithoutPcpIsDrivenWithNatpmp) {
    Router router([](const Bytes& r) -> std::vector<Bytes> {
        // The script tells requests apart by size: 60 bytes is a PCP MAP, two bytes the address
        // question and twelve a NAT-PMP mapping.
        if (r.size() == 60) return {hex("00810001")};
        if (r == hex("0000")) return {hex("0080 0000 00000005 CB007109")};
        if (r.size() == 12) {
            // Internal port, wanted external port and lifetime are repeated from bytes 4 to 11 of
            // the request, so the router grants just what was asked.
            Bytes a = hex("0082 0000 00000005") + r.substr(4, 2) + r.substr(6, 2) + r.substr(8, 4);
            return {a};
        }
        return {};
    });
    Mapper mapper(router.where());
    State st = mapper.ensure(8074, 0);
    EXPECT_EQ(st.state, "mapped") << st.error;
    EXPECT_EQ(st.method, "NAT-PMP");
    EXPECT_EQ(st.external_ip, "203.0.113.9");
    EXPECT_EQ(st.external_port, 8074);
    auto seen = router.requests();
    // A version 0 answer ends PCP at once, without the three tries a silent router gets: one PCP
    // request, the address question, then the mapping.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1], hex("0000"));
    EXPECT_EQ(seen[2], hex("00020000 1F8A 1F8A 00000E10"));
    mapper.remove();
    seen = router.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[3], hex("00020000 1F8A 0000 00000000"));
    EXPECT_EQ(mapper.state().state, "off");
}

TEST(PortmapNatpmp, PrivateAddressOrRefusalIsReported) {
    struct Case {
        // An empty `map` leaves a mapping request without an answer, so in those cases the result
        // has to come from the address answer alone.
        Bytes address, map;
        const char* state;
        std::string error;
    };
    std::vector<Case> cases{
        {hex("0080 0000 00000005 C0A80001"), {}, "cgnat",
         "the router's internet address 192.168.0.1 is not public (carrier-grade NAT)"},
        {hex("0080 0003 00000005"), {}, "refused", "the router refused NAT-PMP (result 3)"},
        {hex("0080 0000 00000005 CB007109"), hex("0082 0002 00000005"), "refused",
         "the router refused the NAT-PMP mapping (result 2)"},
        {hex("0081 0000 00000005 CB007109"), {}, "failed", "the router's NAT-PMP did not answer sensibly"},
    };
    for (const auto& c : cases) {
        Router router([&](const Bytes& r) -> std::vector<Bytes> {
            if (r.size() == 60) return {hex("00810001")};
            if (r.size() == 2) return {c.address};
            if (!c.map.empty()) return {c.map};
            return {};
        });
        Mapper mapper(router.where());
        State st = mapper.ensure(8074, 0);
        EXPECT_EQ(st.state, c.state);
        EXPECT_EQ(st.error, c.error);
    }
}
