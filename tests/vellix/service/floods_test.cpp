// Floods one computer sends cheaply, against the real vellix program: a recorded TLS client
// hello sent again and again from one address, full handshakes from many addresses, and
// listeners that flood pings or pongs. The rest of the world is served throughout.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <fcntl.h>
#include <sched.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <regex>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/vellix/service/program_fixture.hpp"
#include "vellix/service/slot_table.hpp"
#include "vellix/service/work_budget.hpp"

using vellix_test::connect_from;
using vellix_test::sh;

namespace {

// The first flight of a TLS client for `host`: what a recording of one holds, and what
// its sender can send again and again without any cryptography of its own. Its key share is
// on the first of `groups`.
std::string client_hello(const std::string& host, const char* groups = nullptr) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    if (groups) SSL_set1_groups_list(ssl, groups);
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, BIO_new(BIO_s_mem()), out);
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_connect(ssl);  // stops for the server's answer
    char* data = nullptr;
    long size = BIO_get_mem_data(out, &data);
    std::string hello(data, static_cast<std::size_t>(size));
    SSL_free(ssl);
    SSL_CTX_free(context);
    return hello;
}

// Sends `hello` from `source` and closes: true when the service began to answer it, false
// when it closed the connection without a byte.
bool hello_answered(const char* source, int port, const std::string& hello) {
    int fd = connect_from(source, port);
    if (fd < 0) return false;
    ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    char c;
    bool answered = ::poll(&p, 1, 20000) == 1 && ::recv(fd, &c, 1, 0) == 1;
    ::close(fd);
    return answered;
}

// A whole handshake from `source` by a client that offers `groups` (unless told only P-384, a
// key exchange that costs the station more than its usual one): the group of the key
// exchange when it completed, else 0.
int full_handshake(const char* source, int port, const char* groups = "P-384") {
    int fd = connect_from(source, port);
    if (fd < 0) return 0;
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "station.test");
    SSL_set1_groups_list(ssl, groups);
    int group = SSL_connect(ssl) == 1 ? SSL_get_negotiated_group(ssl) : 0;
    if (group) SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(context);
    ::close(fd);
    return group;
}

// The server's first answer to `hello` sent from `source`: "retry" when it asks the client
// again (its random is the retry request's), "hello" for a server hello, else what came.
std::string first_answer(const char* source, int port, const std::string& hello) {
    static const unsigned char retry[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                            0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                            0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
    int fd = connect_from(source, port);
    if (fd < 0) return "no connection";
    ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    std::string answer;
    char chunk[4096];
    pollfd p{fd, POLLIN, 0};
    while (answer.size() < 43 && ::poll(&p, 1, 20000) == 1) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        answer.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // A handshake record (5 bytes) holding a server hello (type 2, 3 bytes of length, 2 of version).
    if (answer.size() < 43 || answer[0] != 0x16 || answer[5] != 0x02)
        return "answer of " + std::to_string(answer.size()) + " bytes";
    return std::memcmp(answer.data() + 11, retry, sizeof retry) == 0 ? "retry" : "hello";
}

// Nanoseconds each thread of process `pid` has run, by thread id.
std::map<std::string, double> thread_times(pid_t pid) {
    std::map<std::string, double> times;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::string run = testing_support::read_file(task.path() / "schedstat");
        if (!run.empty()) times[task.path().filename()] = std::stod(run.substr(0, run.find(' ')));
    }
    return times;
}

// The thread that ran most of what process `pid` ran while `work` did, and its share of it.
std::pair<std::string, double> busiest_thread(pid_t pid, const std::function<void()>& work) {
    auto before = thread_times(pid);
    work();
    std::pair<std::string, double> busiest{"", 0};
    double all = 0;
    for (const auto& [thread, time] : thread_times(pid)) {
        double spent = time - before[thread];
        all += spent;
        if (spent > busiest.second) busiest = {thread, spent};
    }
    return {busiest.first, all > 0 ? busiest.second / all : 0};
}

// The share of what process `pid` ran since `before` that `thread` ran.
double share_since(pid_t pid, std::map<std::string, double> before, const std::string& thread) {
    double all = 0, of_thread = 0;
    for (const auto& [each, time] : thread_times(pid)) {
        double spent = time - before[each];
        all += spent;
        if (each == thread) of_thread = spent;
    }
    return all > 0 ? of_thread / all : 0;
}

// A WebSocket upgrade from another site's page, sent from `source`: true when it was
// refused. The network loop reads, refuses and closes it with no other thread's help.
bool foreign_upgrade_refused(const char* source, int port) {
    int fd = connect_from(source, port);
    if (fd < 0) return false;
    std::string upgrade = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nOrigin: http://elsewhere.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
    std::string answer;
    char chunk[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 20000) == 1) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        answer.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer.rfind("HTTP/1.1 403", 0) == 0;
}

// A WebSocket upgrade from `source` that is reset (not closed) as soon as the service's
// first message has come: true when that message came.
bool upgrade_then_reset(const char* source, int port) {
    int fd = connect_from(source, port);
    if (fd < 0) return false;
    std::string upgrade = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
    std::string answer;
    char chunk[4096];
    pollfd p{fd, POLLIN, 0};
    // The 101's head, then the first frame.
    while (answer.find("\r\n\r\n") == std::string::npos || answer.size() <= answer.find("\r\n\r\n") + 4) {
        if (::poll(&p, 1, 20000) != 1) break;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        answer.append(chunk, static_cast<std::size_t>(n));
    }
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    return answer.rfind("HTTP/1.1 101", 0) == 0 && answer.size() > answer.find("\r\n\r\n") + 4;
}

struct TlsFloods : ::testing::Test {
    vellix_test::Vellix v;
    void SetUp() override {
        v.start_with_certificate("station.test");
        ASSERT_TRUE(testing_support::eventually([&] { return https("127.0.0.1") == "200"; })) << v.log();
    }
    // The page's status over TLS for a visitor from `source`.
    std::string https(const std::string& source) {
        std::string p = std::to_string(v.port);
        return sh("curl -s -m 20 -o /dev/null -w '%{http_code}' --interface " + source + " --cacert " + v.authority() +
                  "/root.pem --resolve station.test:" + p + ":127.0.0.1 https://station.test:" + p + "/");
    }
    std::string plain(const std::string& source) {
        return sh("curl -s -m 20 -o /dev/null -w '%{http_code}' --interface " + source + " " + v.url());
    }
    // The network thread, found by what it does (it alone refuses a WebSocket from another
    // site), whatever it is called; empty, with the failure said, when no thread stood out.
    std::string network_thread() {
        int refused = 0;
        const auto [network, share] = busiest_thread(v.pid, [&] {
            for (int round = 0; round < 3; ++round)
                for (int n = 1; n <= 40; ++n)
                    refused += foreign_upgrade_refused(("127.0.12." + std::to_string(n)).c_str(), v.port);
        });
        EXPECT_EQ(refused, 120);
        EXPECT_GT(share, 0.5) << "no thread stood out as the network thread: the busiest ran " << share * 100 << " %";
        return refused == 120 && share > 0.5 ? network : "";
    }
};

// One address sends a recorded hello as fast as it can: past its group's budget each is
// closed without a byte, before any cryptography is done for it, while visitors from
// other addresses get the page over TLS and over plain HTTP.
TEST_F(TlsFloods, HellosFromOneAddressPastItsBudgetAreRefusedBeforeAnyHandshake) {
    const std::string hello = client_hello("station.test");
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0}, answered{0};
    auto started = std::chrono::steady_clock::now();
    std::thread flood([&] {
        while (!stop) {
            answered += hello_answered("127.0.9.1", v.port, hello);
            ++sent;
        }
    });
    while (sent < 100) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(https("127.0.9.2"), "200");
    EXPECT_EQ(plain("127.0.9.3"), "200");
    stop = true;
    flood.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const vellix::Rate rate = vellix::Budgets{}.handshakes.group;
    EXPECT_GE(answered, static_cast<int>(rate.burst)) << "of " << sent;
    EXPECT_LE(answered, rate.burst + rate.per_second * seconds + 1) << "of " << sent << " in " << seconds << " s";
    EXPECT_EQ(::kill(v.pid, 0), 0) << v.log();
}

// Handshakes from many addresses of many networks, each within its budget: all complete, and their
// cryptography is done off the network thread, which serves every plain page and
// WebSocket and so never waits behind a handshake. That thread is found by what it does
// (it alone refuses a WebSocket from another site), whatever it is called.
TEST_F(TlsFloods, HandshakesAreWorkedOffTheNetworkThread) {
    const std::string network = network_thread();
    ASSERT_FALSE(network.empty());
    auto before = thread_times(v.pid);
    int done = 0, tried = 0;
    for (int round = 0; round < 3; ++round)
        for (int n = 1; n <= 40; ++n, ++tried)
            done += full_handshake(("127.11." + std::to_string(n) + ".1").c_str(), v.port) != 0;
    EXPECT_EQ(done, tried);
    EXPECT_LT(share_since(v.pid, before, network), 1.0 / 3) << "the network thread's share of the service's time";
    EXPECT_EQ(plain("127.0.11.100"), "200");
}

// Connections from one address far past its budget of new connections are taken and closed
// off the network thread too: however many come, refusing them costs the thread that serves
// every page and WebSocket next to nothing, and a visitor's page is served all the while.
TEST_F(TlsFloods, ConnectionsPastTheBudgetAreRefusedOffTheNetworkThread) {
    const std::string network = network_thread();
    ASSERT_FALSE(network.empty());
    const std::string ask = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    auto before = thread_times(v.pid);
    int refused = 0, tried = 0;
    for (; tried < 3000; ++tried) {
        int fd = connect_from("127.0.13.1", v.port);
        if (fd < 0) continue;
        ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        char c;
        refused += ::poll(&p, 1, 20000) == 1 && ::recv(fd, &c, 1, 0) <= 0;  // closed without a byte
        ::close(fd);
    }
    EXPECT_GT(refused, tried * 9 / 10);
    EXPECT_LT(share_since(v.pid, before, network), 1.0 / 3) << "the network thread's share of the service's time";
    EXPECT_EQ(plain("127.0.13.2"), "200");
}

// A hello whose key share is on a costly curve, from a client that can do a cheap key exchange,
// gets a retry request, which costs the station no cryptography, and such a client then
// completes its handshake on a cheap curve; a client that knows only the costly one is served.
TEST_F(TlsFloods, AClientThatCanDoACheapKeyExchangeIsAskedForIt) {
    struct Case {
        const char* groups;  // the key share is on the first
        const char* answer;
        int completes_on;
    } cases[] = {
        {"P-384:X25519", "retry", NID_X25519},
        {"P-384:P-256", "retry", NID_X9_62_prime256v1},
        {"P-384:P-521:X25519:P-256", "retry", NID_X25519},
        {"X25519:P-384", "hello", NID_X25519},
        {"P-256:P-384", "hello", NID_X9_62_prime256v1},
        {"P-384", "hello", NID_secp384r1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.groups);
        std::string source = "127.0.14." + std::to_string(++n);
        EXPECT_EQ(first_answer(source.c_str(), v.port, client_hello("station.test", c.groups)), c.answer);
        EXPECT_EQ(full_handshake(source.c_str(), v.port, c.groups), c.completes_on);
    }
}

int descriptors(pid_t pid) {
    auto entries = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd");
    return static_cast<int>(std::distance(entries, std::filesystem::directory_iterator()));
}

// Every way the public port refuses a connection, or drops one to make room, gives its
// descriptor back: after many of each kind the service holds no more than before.
TEST_F(TlsFloods, EveryRefusedConnectionGivesItsDescriptorBack) {
    const std::string hello = client_hello("station.test"), costly = client_hello("station.test", "P-384:X25519");
    const std::string ask = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    auto nth = [](const char* network, int i) { return network + std::to_string(1 + i % 250); };
    auto full_pool = [&](int) {
        std::vector<int> slow;  // the whole pool, from 30 networks, each within its budget
        for (int i = 0; i < vellix::connections_total; ++i) {
            slow.push_back(connect_from(("127.18." + std::to_string(1 + i % 30) + ".1").c_str(), v.port));
            ::send(slow.back(), "G", 1, MSG_NOSIGNAL);
        }
        for (int i = 0; i < 40; ++i) EXPECT_EQ(plain("127.19." + std::to_string(1 + i) + ".1"), "200");
        for (int fd : slow) ::close(fd);
    };
    struct Case {
        const char* what;
        std::function<void(int)> one;
        int times;
    } cases[] = {
        {"connections past their group's budget",
         [&](int) {
             int fd = connect_from("127.0.15.1", v.port);
             ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
             ::close(fd);
         },
         600},
        {"recorded hellos past the handshake budget", [&](int) { hello_answered("127.0.15.2", v.port, hello); }, 300},
        {"hellos asked again for a cheap key share",
         [&](int i) { first_answer(nth("127.0.16.", i).c_str(), v.port, costly); }, 200},
        {"upgrades from another site", [&](int i) { foreign_upgrade_refused(nth("127.0.17.", i).c_str(), v.port); },
         200},
        {"listeners reset after the first message",
         [&](int i) { upgrade_then_reset(nth("127.0.20.", i).c_str(), v.port); }, 100},
        {"a full pool making room for newcomers", full_pool, 2},
    };
    const int before = descriptors(v.pid);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < c.times; ++i) c.one(i);
        EXPECT_TRUE(testing_support::eventually([&] { return descriptors(v.pid) <= before; }))
            << descriptors(v.pid) << " descriptors held, " << before << " before";
    }
    EXPECT_EQ(::kill(v.pid, 0), 0) << v.log();
}

// Listeners that reset their connection as soon as the service has spoken give their
// group's places back at once: a neighbour behind the same address is served right after
// as many of them as the group may hold.
TEST_F(TlsFloods, ListenersThatResetGiveTheirPlacesBackAtOnce) {
    const int before = descriptors(v.pid);
    for (int i = 0; i < vellix::connections_per_group; ++i) ASSERT_TRUE(upgrade_then_reset("127.0.21.1", v.port));
    EXPECT_TRUE(testing_support::eventually([&] { return descriptors(v.pid) <= before; }))
        << descriptors(v.pid) << " descriptors held, " << before << " before";
    EXPECT_EQ(plain("127.0.21.1"), "200");
}

// Recorded hellos sent round-robin from many addresses, whatever the spread (three /24s,
// or each address its own /24): their groups lose their standing, refused or served, and
// visitors from fresh addresses get the page over TLS all the while.
TEST_F(TlsFloods, RecordedHellosFromManyAddressesLeaveVisitorsIn) {
    const std::string hello = client_hello("station.test");
    struct Case {
        const char* what;
        std::function<std::string(int)> source;
    } cases[] = {
        {"300 addresses of three /24s", [](int i) { return "127.0." + std::to_string(30 + i % 3) + "." + std::to_string(i / 3 + 1); }},
        {"300 addresses, each of its own /24", [](int i) { return "127.1." + std::to_string(i) + ".1"; }},
    };
    int visitor = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> stop{false};
        std::atomic<int> sent{0};
        std::thread flood([&] {
            for (int i = 0; !stop && i < 2000000; ++i) {
                hello_answered(c.source(i % 300).c_str(), v.port, hello);
                ++sent;
            }
        });
        // Every group has tried more than a page load's handshakes.
        while (sent < 300 * 8 && flood.joinable()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (int i = 0; i < 5; ++i, ++visitor)
            EXPECT_EQ(https("127.0.50." + std::to_string(visitor)), "200") << "after " << sent << " hellos";
        stop = true;
        flood.join();
    }
    EXPECT_EQ(::kill(v.pid, 0), 0) << v.log();
}

// A network namespace of the test's own whose loopback holds the first address of each /64
// of one /56, of 300 /64s across one /48 and of visitors each from a /48 of its own: made by
// the script the benchmark makes its namespace with, which prints them.
struct Ipv6Namespace {
    std::string name = "vxf" + std::to_string(::getpid() % 100000);
    std::vector<std::string> one_56, across_48, visitors;
    bool ready = false;
    Ipv6Namespace() {
        int status = 0;
        std::istringstream lines(sh("/usr/bin/python3 " + script() + " add " + name, &status));
        std::map<std::string, std::vector<std::string>*> kinds{{"one-56", &one_56}, {"across-48", &across_48},
                                                               {"visitor", &visitors}};
        for (std::string kind, address; lines >> kind >> address;)
            if (kinds.count(kind)) kinds[kind]->push_back(address);
        ready = status == 0 && !one_56.empty() && !across_48.empty() && !visitors.empty();
    }
    ~Ipv6Namespace() { sh("/usr/bin/python3 " + script() + " del " + name); }
    static std::string script() { return std::string(MORLITH_SOURCE_DIR) + "/tests/support/spread_namespace.py"; }
};

int connect_from6(const std::string& source, int port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 local{}, to{};
    local.sin6_family = to.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, source.c_str(), &local.sin6_addr);
    ::inet_pton(AF_INET6, "::1", &to.sin6_addr);
    to.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Over IPv6, recorded hellos round-robin from the /64s of one /56 (what one home is given)
// or from 300 /64s across one /48 get that network a few groups' budget, and visitors from
// elsewhere get the page over TLS.
TEST(TlsFloodsOverIpv6, RecordedHellosFromTheSlash64sOfOneNetworkLeaveVisitorsIn) {
    Ipv6Namespace ns;
    if (!ns.ready) GTEST_SKIP() << "no network namespace can be made here (needs root and iproute2)";
    vellix_test::Vellix v;
    v.wrapper = {"ip", "netns", "exec", ns.name};
    v.start_with_certificate("station.test");
    const std::string hello = client_hello("station.test");
    struct Case {
        const char* what;
        const std::vector<std::string>& sources;
    } cases[] = {{"the /64s of one /56", ns.one_56}, {"300 /64s across one /48", ns.across_48}};
    int visitor = 1;
    for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::atomic<bool> in_namespace{true};
    std::thread flood([&] {
        int own = ::open(("/run/netns/" + ns.name).c_str(), O_RDONLY);
        if (own < 0 || ::setns(own, CLONE_NEWNET) != 0) {  // this thread only
            in_namespace = false;
            return;
        }
        ::close(own);
        for (int i = 0; !stop && i < 2000000; ++i) {
            int fd = connect_from6(c.sources[i % c.sources.size()], v.port);
            if (fd >= 0) {
                ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
                pollfd p{fd, POLLIN, 0};
                char c;
                if (::poll(&p, 1, 20000) == 1) ::recv(fd, &c, 1, 0);
                ::close(fd);
            }
            ++sent;
        }
    });
    while (sent < static_cast<int>(c.sources.size()) * 8 && in_namespace) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!in_namespace) flood.join();
    ASSERT_TRUE(in_namespace);
    std::string p = std::to_string(v.port);
    for (int i = 0; i < 5; ++i, ++visitor)
        EXPECT_EQ(sh("ip netns exec " + ns.name + " curl -sS -m 20 -o /dev/null -w '%{http_code}' --interface " +
                     ns.visitors.at(visitor) + " --cacert " + v.authority() + "/root.pem --resolve station.test:" +
                     p + ":::1 https://station.test:" + p + "/ 2>&1"),
                  "200")
            << "visitor " << visitor << " after " << sent << " hellos";
    stop = true;
    flood.join();
    }
    EXPECT_EQ(::kill(v.pid, 0), 0) << v.log();
}

// A whole TLS 1.3 handshake; the client, or null when it did not complete.
SSL* tls13(SSL_CTX* context, const char* source, int port) {
    int fd = connect_from(source, port);
    if (fd < 0) return nullptr;
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "station.test");
    if (SSL_connect(ssl) == 1) return ssl;
    SSL_free(ssl);
    ::close(fd);
    return nullptr;
}

// Rounds of `updates` key updates of `kind` and a request for the page, each answered before
// the next, up to `rounds`: how many were answered before the service ended the connection.
int rounds_answered(SSL* ssl, int kind, int updates, int rounds) {
    const std::string get = "GET / HTTP/1.1\r\nHost: station.test\r\n\r\n";
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < updates; ++i)
            if (SSL_key_update(ssl, kind) != 1 || SSL_do_handshake(ssl) != 1) return round;
        if (SSL_write(ssl, get.data(), static_cast<int>(get.size())) <= 0) return round;
        std::string answer;
        char chunk[4096];
        while (answer.find("</title>") == std::string::npos) {
            int n = SSL_read(ssl, chunk, sizeof chunk);
            if (n <= 0) return round;
            answer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    return rounds;
}

// A connection that asks for key updates, or sends them, again and again after its
// handshake is ended once past its group's budget, whichever kind it sends, while a visitor
// from elsewhere gets the page.
TEST_F(TlsFloods, KeyUpdatesPastTheBudgetEndTheConnection) {
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    struct Case {
        const char* what;
        int kind;
    } cases[] = {{"updates asked for", SSL_KEY_UPDATE_REQUESTED}, {"updates told", SSL_KEY_UPDATE_NOT_REQUESTED}};
    int source = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string from = "127.0.60." + std::to_string(source++);
        SSL* ssl = tls13(context, from.c_str(), v.port);
        ASSERT_NE(ssl, nullptr);
        const int rounds = 50;
        EXPECT_LT(rounds_answered(ssl, c.kind, 100, rounds), rounds);
        ::close(SSL_get_fd(ssl));
        SSL_free(ssl);
        EXPECT_EQ(https("127.0.61." + std::to_string(source)), "200");
    }
    SSL_CTX_free(context);
}

// A WebSocket listener written by hand, so that it can send what no browser would.
class RawListener {
public:
    RawListener(const char* source, int port) : fd_(connect_from(source, port)) {
        std::string upgrade = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                              "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        send_bytes(upgrade);
        while (pending_.find("\r\n\r\n") == std::string::npos && more()) {
        }
        auto end = pending_.find("\r\n\r\n");
        opened_ = pending_.rfind("HTTP/1.1 101", 0) == 0;
        pending_.erase(0, end == std::string::npos ? pending_.size() : end + 4);
    }
    ~RawListener() { ::close(fd_); }
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;

    bool opened() const { return opened_; }
    static constexpr int continuation = 0, text = 1, binary = 2, ping = 9, pong = 10;
    // A frame (of fewer than 126 bytes), masked as a client's must be (by a key of zeros,
    // which leaves it as it is); `last`: the last frame of its message.
    static std::string frame(int opcode, const std::string& payload, bool last = true) {
        std::string f{static_cast<char>((last ? 0x80 : 0) | opcode), static_cast<char>(0x80 | payload.size())};
        return f + std::string(4, '\0') + payload;
    }
    int fd() const { return fd_; }
    // The connection is reset as it is closed, as a client that vanishes leaves it.
    void reset() {
        linger now{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    void send_bytes(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Reads the service's frames until a text frame holds `what` (true) or the connection
    // ends (false); pongs are counted.
    bool heard(const std::string& what) {
        for (;;) {
            while (!whole_frame())
                if (!more()) return false;
            int opcode = static_cast<unsigned char>(pending_[0]) & 0x0f;
            std::string payload = pending_.substr(header_, length_);
            pending_.erase(0, header_ + length_);
            if (opcode == pong) ++pongs;
            if (opcode == text && payload.find(what) != std::string::npos) return true;
        }
    }
    int pongs = 0;

private:
    bool more() {
        pollfd p{fd_, POLLIN, 0};
        char chunk[65536];
        if (::poll(&p, 1, 20000) != 1) return false;
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        pending_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    // Whether `pending_` begins with a whole (unmasked) frame of the service's; its sizes.
    bool whole_frame() {
        if (pending_.size() < 2) return false;
        std::size_t length = static_cast<unsigned char>(pending_[1]) & 0x7f, header = 2;
        if (length == 126) {
            if (pending_.size() < 4) return false;
            length = static_cast<unsigned char>(pending_[2]) << 8 | static_cast<unsigned char>(pending_[3]);
            header = 4;
        } else if (length == 127) {
            if (pending_.size() < 10) return false;
            length = 0;
            for (int i = 2; i < 10; ++i) length = length << 8 | static_cast<unsigned char>(pending_[i]);
            header = 10;
        }
        header_ = header;
        length_ = length;
        return pending_.size() >= header + length;
    }
    int fd_;
    std::string pending_;
    std::size_t header_ = 0, length_ = 0;
    bool opened_ = false;
};

// A listener that floods pings or pongs past what any browser sends is closed before it is
// heard again, while one that pings now and then is answered and stays.
TEST(VellixFloods, AListenerFloodingControlFramesIsClosedAndAnotherStays) {
    vellix_test::Vellix v;
    v.start();
    // A request the service answers, and keeps the connection: a mode no receiver takes.
    const std::string ask = RawListener::frame(RawListener::text, R"({"t":"tune","f":7e6,"mode":"FM","bw":9000})");
    const std::string answer = R"("why":"mode")";
    RawListener steady("127.0.12.1", v.port);
    ASSERT_TRUE(steady.opened() && steady.heard(R"("t":"hello")")) << v.log();
    struct Case {
        const char* what;
        int opcode;
    } cases[] = {{"unsolicited pongs", RawListener::pong}, {"pings", RawListener::ping}};
    int source = 2, pinged = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string from = "127.0.12." + std::to_string(source++);
        RawListener flooder(from.c_str(), v.port);
        ASSERT_TRUE(flooder.opened() && flooder.heard(R"("t":"hello")"));
        std::string flood;
        for (int i = 0; i < 1000; ++i) flood += RawListener::frame(c.opcode, "x");
        flooder.send_bytes(flood + ask);
        EXPECT_FALSE(flooder.heard(answer)) << "the flooder was still heard after its flood";
        // Three pings and a request: all answered, on the connection that was open all along.
        steady.send_bytes(RawListener::frame(RawListener::ping, "a") + RawListener::frame(RawListener::ping, "b") +
                          RawListener::frame(RawListener::ping, "c") + ask);
        pinged += 3;
        EXPECT_TRUE(steady.heard(answer));
        EXPECT_EQ(steady.pongs, pinged);
    }
    EXPECT_EQ(::kill(v.pid, 0), 0) << v.log();
}

// Bytes the system holds for the service, not yet read, on its connection from `client_port`.
long unread_by_service(pid_t pid, int client_port) {
    long unread = 0;
    for (const char* table : {"tcp", "tcp6"}) {
        std::istringstream lines(testing_support::read_file("/proc/" + std::to_string(pid) + "/net/" + table));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            auto colon = remote.rfind(':'), queue = queues.find(':');
            if (colon == std::string::npos || queue == std::string::npos) continue;
            if (std::stol(remote.substr(colon + 1), nullptr, 16) == client_port)
                unread += std::stol(queues.substr(queue + 1), nullptr, 16);
        }
    }
    return unread;
}

// A listener that sends frames no message handler looks at (tiny binary or text messages,
// empty continuations of a message that never ends) as fast as it can: the service reads
// no more of them than its group's budget of bytes allows, and serves another listener.
TEST(VellixFloods, FramesOfEveryKindAreReadWithinTheirGroupsBudget) {
    vellix_test::Vellix v;
    v.start();
    const vellix::Rate budget = vellix::Budgets{}.websocket_bytes.group;
    using L = RawListener;
    struct Case {
        const char* what;
        std::string first, each;
    } cases[] = {
        {"1-byte binary messages", "", L::frame(L::binary, "x")},
        {"empty binary messages", "", L::frame(L::binary, "")},
        {"1-byte text messages", "", L::frame(L::text, "x")},
        {"empty continuation frames", L::frame(L::text, "{", false), L::frame(L::continuation, "", false)},
    };
    const std::string ask = L::frame(L::text, R"({"t":"tune","f":7e6,"mode":"FM","bw":9000})");
    int source = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string from = "127.0." + std::to_string(80 + source++) + ".1";
        RawListener flooder(from.c_str(), v.port);
        ASSERT_TRUE(flooder.opened() && flooder.heard(R"("t":"hello")")) << v.log();
        flooder.send_bytes(c.first);
        std::string flood;
        while (flood.size() < 65536) flood += c.each;
        sockaddr_in own{};
        socklen_t size = sizeof own;
        ::getsockname(flooder.fd(), reinterpret_cast<sockaddr*>(&own), &size);
        auto started = std::chrono::steady_clock::now();
        auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
        long sent = 0;
        std::size_t at = 0;
        while (seconds() < 3 && sent < (32L << 20)) {
            ssize_t n = ::send(flooder.fd(), flood.data() + at, flood.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent += n;
                at = (at + static_cast<std::size_t>(n)) % flood.size();
            } else if (errno == EAGAIN) {
                pollfd p{flooder.fd(), POLLOUT, 0};
                ::poll(&p, 1, 50);
            } else {
                break;
            }
        }
        double took = seconds();
        int unsent = 0;
        ::ioctl(flooder.fd(), SIOCOUTQ, &unsent);
        long read = sent - unsent - unread_by_service(v.pid, ntohs(own.sin_port));
        EXPECT_LE(read, budget.burst + budget.per_second * took + 65536) << sent << " bytes sent in " << took << " s";
        RawListener other(("127.0." + std::to_string(90 + source) + ".1").c_str(), v.port);
        ASSERT_TRUE(other.opened() && other.heard(R"("t":"hello")"));
        other.send_bytes(ask);
        EXPECT_TRUE(other.heard(R"("why":"mode")"));
    }
    EXPECT_EQ(::kill(v.pid, 0), 0) << v.log();
}

// WebSockets from the 50 addresses of one /24 that are reset as soon as they are answered:
// the log tells no more of their joins than the network's budget of lines, and every line
// says when it was written.
TEST(VellixFloods, UpgradesResetAfterTheirAnswerWriteFewLinesEachWithItsTime) {
    vellix_test::Vellix v;
    v.start();
    const vellix::Rate lines = vellix::Budgets{}.log_lines.network;
    auto started = std::chrono::steady_clock::now();
    int joined = 0;
    for (int i = 0; i < 300; ++i) {
        RawListener l(("127.0.70." + std::to_string(i % 50 + 1)).c_str(), v.port);
        if (l.opened() && l.heard(R"("t":"hello")")) ++joined;
        l.reset();
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::string log = v.log();
    std::istringstream in(log);
    const std::regex timed(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ .+)");
    int told = 0;
    for (std::string line; std::getline(in, line);) {
        EXPECT_TRUE(std::regex_match(line, timed)) << line;
        told += line.find(" joined from 127.0.70.") != std::string::npos;
    }
    EXPECT_GT(joined, lines.burst);
    EXPECT_LE(told, lines.burst + lines.per_second * took + 1) << joined << " joined in " << took << " s";
}

}  // namespace
