// The public port in one process: address groups, origins and the probe's nonce, and
// HTTPS with a certificate the test makes with openssl: the handshake on the shared
// port and the redirect of plain requests while the certificate is valid.
#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>

#include <ctime>
#include <thread>

#include "support/test_support.hpp"
#include "tests/vellix/service/fresh_settings.hpp"
#include "tests/vellix/service/program_fixture.hpp"
#include "vellix/service/front.hpp"
#include "vellix/service/reach.hpp"
#include "vellix/service/settings.hpp"
#include "vellix/service/state.hpp"

namespace json = boost::json;
using vellix_test::sh;

namespace {

TEST(PublicPort, AddressGroups) {
    EXPECT_EQ(vellix::address_group("2001:db8:1:2:a:b:c:d"), "2001:db8:1:2::/64");
    EXPECT_EQ(vellix::address_group("2001:db8:1:2::9"), "2001:db8:1:2::/64");
    EXPECT_EQ(vellix::address_group("2001:db8:1:3::9"), "2001:db8:1:3::/64");
    EXPECT_EQ(vellix::address_group("192.0.2.7"), "192.0.2.7");
    EXPECT_EQ(vellix::address_group("not an address"), "not an address");
    auto mapped = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("::ffff:192.0.2.7"), 1);
    EXPECT_EQ(vellix::address_text(mapped), "192.0.2.7");
    EXPECT_EQ(vellix::address_bytes("192.0.2.7").size(), 4u);
    EXPECT_EQ(vellix::address_bytes("::1").size(), 16u);
}

vellix::Request request(const char* origin, const char* host) {
    vellix::Request r{vellix::http::verb::get, "/ws", 11};
    if (origin) r.set(vellix::http::field::origin, origin);
    if (host) r.set(vellix::http::field::host, host);
    return r;
}

TEST(PublicPort, SameOriginAndNonce) {
    EXPECT_TRUE(vellix::same_origin(request(nullptr, "a:1")));
    EXPECT_TRUE(vellix::same_origin(request("https://Station.Example:8074", "station.example:8074")));
    EXPECT_FALSE(vellix::same_origin(request("https://station.example", "station.example:8074")));
    EXPECT_FALSE(vellix::same_origin(request("station.example:8074", "station.example:8074")));
    EXPECT_FALSE(vellix::same_origin(request("https://a", nullptr)));
    EXPECT_EQ(vellix::probe_nonce("/vellix/probe?a=1&nonce=xyz&nonce=2"), "xyz");
    EXPECT_EQ(vellix::probe_nonce("/vellix/probe"), "");
    EXPECT_EQ(vellix::probe_nonce("/vellix/probe?nonce=" + std::string(80, 'q')), std::string(64, 'q'));
    EXPECT_EQ(vellix::content_type("/a/b.svg"), "image/svg+xml");
    EXPECT_EQ(vellix::content_type("/a.b/c"), "application/octet-stream");
}

// Each address group has its own twenty probes a second, so one address's traffic never
// uses up the directory's.
TEST(PublicPort, TheProbeAnswersEachAddressAtMostTwentyTimesASecond) {
    testing_support::TempDir dir;
    vellix_test::fresh_settings(dir);
    double now = 5000.2;
    vellix_test::service().clock.set([&] { return now; });
    vellix::Request probe{vellix::http::verb::get, "/vellix/probe?nonce=1", 11};
    for (int i = 0; i < 20; ++i) EXPECT_EQ(vellix::public_reply(vellix_test::service(), probe, "192.0.2.1").result_int(), 200);
    EXPECT_EQ(vellix::public_reply(vellix_test::service(), probe, "192.0.2.1").result_int(), 429);
    EXPECT_EQ(vellix::public_reply(vellix_test::service(), probe, "198.51.100.7").result_int(), 200);  // the directory, meanwhile
    now = 5001.0;
    EXPECT_EQ(vellix::public_reply(vellix_test::service(), probe, "192.0.2.1").result_int(), 200);
    vellix_test::service().clock.set(nullptr);
}

struct Https : ::testing::Test {
    testing_support::TempDir dir;
    std::thread loop;
    int port = 0;
    void SetUp() override {
        vellix_test::fresh_settings(dir);
        vellix_test::service().paths.www = (dir / "www").string();
        std::filesystem::create_directories(vellix_test::service().paths.www);
        testing_support::write_file(vellix_test::service().paths.www + "/index.html", "page\n");
        vellix_test::service().public_acceptor = vellix::open_public(vellix_test::service().ioc, 0);
        port = vellix_test::service().public_acceptor->local_endpoint().port();
        vellix_test::service().listening_port = port;
        vellix::accept_public(vellix_test::service(), vellix_test::service().public_acceptor);
        vellix_test::service().ioc.restart();
        loop = std::thread([] { vellix_test::service().ioc.run(); });
    }
    void TearDown() override {
        vellix_test::service().ioc.stop();
        loop.join();
        vellix_test::service().https.install(nullptr, "", 0, 0);
    }
    void certificate(double not_after) {
        sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
           "-addext subjectAltName=DNS:localhost -keyout " + (dir / "key.pem").string() + " -out " +
           (dir / "cert.pem").string() + " 2>/dev/null");
        auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
        context->use_certificate_chain_file((dir / "cert.pem").string());
        context->use_private_key_file((dir / "key.pem").string(), boost::asio::ssl::context::pem);
        double now = static_cast<double>(std::time(nullptr));
        vellix_test::service().https.install(context, "localhost", now - 60, not_after);
    }
    std::string p() const { return std::to_string(port); }
};

TEST_F(Https, TlsAndPlainShareThePortAndPlainIsRedirected) {
    certificate(static_cast<double>(std::time(nullptr)) + 86400);
    EXPECT_EQ(sh("curl -s -m 10 --cacert " + (dir / "cert.pem").string() + " --resolve localhost:" + p() +
                 ":127.0.0.1 https://localhost:" + p() + "/"),
              "page\n");
    std::string plain = sh("curl -s -i -H 'Host: LOCALHOST:" + p() + "' http://127.0.0.1:" + p() + "/index.html");
    EXPECT_EQ(plain.rfind("HTTP/1.1 302", 0), 0u) << plain;
    EXPECT_NE(plain.find("Location: https://localhost:" + p() + "/index.html\r\n"), std::string::npos) << plain;
    EXPECT_EQ(sh("curl -s -o /dev/null -w '%{http_code}' -H 'Host: localhost:" + p() + "' http://127.0.0.1:" + p() +
                 "/vellix/probe?nonce=1"),
              "200");
    EXPECT_EQ(sh("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + p() + "/index.html"), "200");
}

TEST_F(Https, ListenersOverTls) {
    certificate(static_cast<double>(std::time(nullptr)) + 86400);
    std::string lines = sh("/usr/bin/python3 " + vellix_test::ws_listener() + " wss://localhost:" + p() + "/ws --cafile " +
                           (dir / "cert.pem").string() + R"( --send '{"t":"tune","f":7e6,"mode":"FM","bw":9000}' --read 2 2>&1)");
    EXPECT_NE(lines.find(R"(T {"t":"hello")"), std::string::npos) << lines;
    EXPECT_NE(lines.find(R"(T {"t":"refused","why":"mode")"), std::string::npos) << lines;
    EXPECT_NE(lines.find("OPEN"), std::string::npos) << lines;
}

TEST_F(Https, AnExpiredCertificateRedirectsNothing) {
    certificate(static_cast<double>(std::time(nullptr)) - 1);
    EXPECT_EQ(sh("curl -s -o /dev/null -w '%{http_code}' -H 'Host: localhost:" + p() + "' http://127.0.0.1:" + p() + "/"),
              "200");
}

// The loop stops with a listener's connection still open: the connection and its place
// are given back when the process ends, whatever order its parts are torn down in.
TEST_F(Https, AConnectionOpenWhenTheLoopStopsEndsCleanlyWithTheProcess) {
    boost::asio::io_context client;
    boost::asio::ip::tcp::socket socket(client);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)});
    for (int i = 0; i < 500 && vellix_test::service().slots.in_use("127.0.0.1") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(vellix_test::service().slots.in_use("127.0.0.1"), 1);
}

}  // namespace
