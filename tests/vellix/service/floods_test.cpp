// Floods one computer sends cheaply, against the real vellix program: a recorded TLS client
// hello sent again and again from one address, full handshakes from many addresses, and
// listeners that flood pings or pongs. The rest of the world is served throughout.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "tests/vellix/service/program_fixture.hpp"
#include "vellix/service/arrivals.hpp"

using vellix_test::connect_from;
using vellix_test::sh;

namespace {

// The first flight of a TLS client for `host`: what a recording of one holds, and what
// its sender can send again and again without any cryptography of its own.
std::string client_hello(const std::string& host) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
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

// A whole handshake from `source` by a client that offers only P-384, a key exchange that
// costs the station more than its usual one; true when it completed.
bool full_handshake(const char* source, int port) {
    int fd = connect_from(source, port);
    if (fd < 0) return false;
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "station.test");
    SSL_set1_groups_list(ssl, "P-384");
    bool done = SSL_connect(ssl) == 1;
    if (done) SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(context);
    ::close(fd);
    return done;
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
    const auto& rate = vellix::ArrivalBudget::handshakes;
    EXPECT_GE(answered, static_cast<int>(rate.burst)) << "of " << sent;
    EXPECT_LE(answered, rate.burst + rate.per_second * seconds + 1) << "of " << sent << " in " << seconds << " s";
    EXPECT_EQ(::kill(v.pid, 0), 0) << v.log();
}

// Handshakes from many addresses, each within its budget: all complete, and their
// cryptography is done off the network thread, which serves every plain page and
// WebSocket and so never waits behind a handshake. That thread is found by what it does
// (it alone refuses a WebSocket from another site), whatever it is called.
TEST_F(TlsFloods, HandshakesAreWorkedOffTheNetworkThread) {
    int refused = 0;
    const auto [network, share] = busiest_thread(v.pid, [&] {
        for (int round = 0; round < 3; ++round)
            for (int n = 1; n <= 40; ++n) refused += foreign_upgrade_refused(("127.0.12." + std::to_string(n)).c_str(), v.port);
    });
    ASSERT_EQ(refused, 120);
    ASSERT_GT(share, 0.5) << "no thread stood out as the network thread: the busiest ran " << share * 100 << " %";
    auto before = thread_times(v.pid);
    int done = 0, tried = 0;
    for (int round = 0; round < 3; ++round)
        for (int n = 1; n <= 40; ++n, ++tried)
            done += full_handshake(("127.0.11." + std::to_string(n)).c_str(), v.port);
    EXPECT_EQ(done, tried);
    double all = 0, on_network = 0;
    for (const auto& [thread, time] : thread_times(v.pid)) {
        double spent = time - before[thread];
        all += spent;
        if (thread == network) on_network = spent;
    }
    EXPECT_LT(on_network, all / 3) << "network thread " << on_network / 1e6 << " ms of " << all / 1e6 << " ms";
    EXPECT_EQ(plain("127.0.11.100"), "200");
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
    static constexpr int text = 1, ping = 9, pong = 10;
    // A frame, masked as a client's must be (by a key of zeros, which leaves it as it is).
    static std::string frame(int opcode, const std::string& payload) {
        std::string f{static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size())};
        return f + std::string(4, '\0') + payload;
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

}  // namespace
