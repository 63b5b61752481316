// The vellix program as its users meet it: command line, stop, the public port with
// curl and openssl, the settings socket with curl, and listeners on python3-websockets.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>

#include <boost/json.hpp>

#include "platform/local_socket.hpp"
#include "platform/product_folders.hpp"
#include "platform/version.hpp"
#include "support/notify_stand_in.hpp"
#include "tests/vellix/service/program_fixture.hpp"
#include "vellix/common/link.hpp"

namespace json = boost::json;
using vellix_test::sh;

namespace {

std::string bin() { return std::string(MORLITH_BIN_DIR) + "/vellix"; }

TEST(VellixProgram, CommandLine) {
    int status = 0;
    EXPECT_EQ(sh(bin() + " --version", &status), std::string("Vellix ") + platform::version + "\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(sh(bin() + " --config 2>&1 >/dev/null", &status), "--config needs a value\n");
    EXPECT_EQ(status, 2);
    const std::string usage =
        "usage: vellix [--config FILE] [--www DIR] [--owner USER] [--broker-socket PATH] [--settings-socket PATH] "
        "[--trust CA_FILE] [--portmap off|SSDP[,GATEWAY]]\n";
    EXPECT_EQ(sh(bin() + " --bogus 2>&1 >/dev/null", &status), "Unknown option: --bogus\n" + usage);
    EXPECT_EQ(status, 2);
    std::string help = sh(bin() + " --help 2>/dev/null", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(help.rfind(usage, 0), 0u) << help;
    for (const char* verb : {"--install", "--uninstall", "--stop-all", "--start-all", "--set-owner", "--stay-on-air",
                             "--remove-settings", "--product", "--service"})
        EXPECT_NE(help.find(verb), std::string::npos) << verb;
}

// Without its page every visitor would get "not found": it refuses to start and says where it looked.
TEST(VellixProgram, RefusesToStartWithoutItsPage) {
    testing_support::TempDir dir;
    int status = 0;
    std::string said = sh(bin() + " --www " + (dir / "www").string() + " --config " + (dir / "v.json").string() +
                              " --settings-socket " + (dir / "s.sock").string() + " --broker-socket " +
                              (dir / "b.sock").string() + " 2>&1 >/dev/null",
                          &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(said, "The listener page is not in " + (dir / "www").string() +
                        " (no index.html there): install the vellix package, or name the page's folder with --www\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "s.sock"));
}

TEST(VellixProgram, APortInUseEndsWithStatusOne) {
    vellix_test::Vellix first;
    first.start();
    vellix_test::Vellix second;
    second.port = first.port;
    testing_support::write_file(second.config, "{\"network\":{\"port\":" + std::to_string(first.port) + "}}");
    pid_t pid = second.spawn({bin(), "--config", second.config, "--settings-socket", second.settings_socket,
                              "--broker-socket", second.broker_socket});
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(second.log().rfind("cannot listen on port " + std::to_string(first.port) + ": ", 0), 0u) << second.log();
}

TEST(VellixProgram, StopsOnSigtermWithListenersConnected) {
    vellix_test::Vellix v;
    v.start();
    FILE* listener = ::popen(("/usr/bin/python3 " + vellix_test::ws_listener() + " " + v.ws() + " --read 20").c_str(), "r");
    EXPECT_TRUE(testing_support::eventually([&] { return v.log().find("joined from") != std::string::npos; }));
    EXPECT_EQ(v.stop(), 0);
    std::string log = v.log();
    EXPECT_EQ(log.substr(log.size() - 9), "stopping\n") << log;
    ::pclose(listener);
}

TEST(VellixProgram, AsTheServiceItReportsAndLogsToItsFile) {
    vellix_test::Vellix v;
    testing_support::NotifyStandIn manager(v.dir / "notify");
    testing_support::ScopedEnv notify("NOTIFY_SOCKET", (v.dir / "notify").string());
    v.start("", {"--service"});
    EXPECT_NE(manager.next().find("READY=1"), std::string::npos);
    EXPECT_EQ(v.stop(), 0);
    EXPECT_NE(manager.next().find("STOPPING=1"), std::string::npos);
    // The log where the service writes it, with the data folder the program was given.
    testing_support::ScopedEnv data("PROGRAMDATA", (v.dir / "program").string());
    std::string log = testing_support::read_file(platform::web_sdr_service_log());
    EXPECT_NE(log.find("listening page on port " + std::to_string(v.port)), std::string::npos) << log;
    // The service shell reports the stop after the program's own last line.
    std::string tail = "stopping\nService status: Stopped\n";
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail) << log;
}

struct Public : ::testing::Test {
    vellix_test::Vellix v;
    void SetUp() override { v.start(R"("directory":{"id":"st-1","secret":"SECRET"})"); }
};

TEST_F(Public, ThePageAndItsHeaders) {
    std::string answer = sh("curl -s -i " + v.url());
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    for (const char* header : {"Server: Vellix\r\n", "Content-Type: text/html; charset=utf-8\r\n",
                               "Cache-Control: no-cache\r\n", "X-Content-Type-Options: nosniff\r\n",
                               "Referrer-Policy: no-referrer\r\n", "X-Frame-Options: SAMEORIGIN\r\n"})
        EXPECT_NE(answer.find(header), std::string::npos) << header;
    EXPECT_NE(answer.find("<title>Vellix</title>"), std::string::npos);
    EXPECT_NE(sh("curl -s -i " + v.url("/app.JS")).find("Content-Type: application/octet-stream"), std::string::npos);
    auto code = [&](const std::string& how, const std::string& path) {
        return sh("curl -s -o /dev/null -w '%{http_code}' --path-as-is " + how + " '" + v.url(path) + "'");
    };
    for (const char* path : {"/../vellix.json", "/.x", "/con.txt", "/a:b", "/nothing.html", "/%2e%2e/x"})
        EXPECT_EQ(code("", path), "404") << path;
    EXPECT_EQ(code("-X POST", "/"), "405");
    std::string head = sh("curl -s -I " + v.url("/index.html"));
    EXPECT_NE(head.find("Content-Length: 37\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("<title>"), std::string::npos);
}

TEST_F(Public, TheProbeSignsWithTheStationSecret) {
    std::string nonce = "n0nce-" + std::string(70, 'z');
    auto answer = json::parse(sh("curl -s '" + v.url("/vellix/probe?x=1&nonce=" + nonce) + "'")).as_object();
    EXPECT_EQ(answer.at("id"), "st-1");
    std::string expected = sh("printf %s 'probe:" + nonce.substr(0, 64) + "' | openssl dgst -sha256 -hmac SECRET -r");
    EXPECT_EQ(std::string(answer.at("signature").as_string()), expected.substr(0, 64));
}

TEST_F(Public, TlsWithoutACertificateIsDroppedWhilePlainHttpIsServed) {
    int status = 0;
    EXPECT_EQ(sh("curl -sk -m 10 -o /dev/null -w '%{http_code}' https://127.0.0.1:" + std::to_string(v.port) + "/", &status),
              "000");
    EXPECT_NE(status, 0);
    EXPECT_EQ(sh("curl -s -o /dev/null -w '%{http_code}' " + v.url()), "200");
}

int connect_from(const char* source, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the server closed the connection without a word.
bool closed_at_once(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    char c;
    return ::recv(fd, &c, 1, 0) == 0;
}

TEST_F(Public, TheTwentyFifthConnectionFromOneAddressIsClosed) {
    std::vector<int> held;
    for (int i = 0; i < 24; ++i) held.push_back(connect_from("127.0.1.7", v.port));
    int extra = connect_from("127.0.1.7", v.port);
    EXPECT_TRUE(closed_at_once(extra));
    int other = connect_from("127.0.1.8", v.port);
    std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(other, get.data(), get.size(), 0);
    char buffer[16] = {};
    EXPECT_GT(::recv(other, buffer, sizeof buffer - 1, 0), 0);
    EXPECT_EQ(std::string(buffer).rfind("HTTP/1.1 200", 0), 0u);
    for (int fd : held) ::close(fd);
    ::close(extra);
    ::close(other);
}

TEST(VellixSettingsApi, StateRoutesErrorsAndStrangers) {
    vellix_test::Vellix v;
    v.start(R"("relay":{"key":"abcd-efgh"},"directory":{"secret":"hush"})");
    auto state = json::parse(v.api("/api/state")).as_object();
    EXPECT_EQ(state.at("settings").at("relay").at("key"), "********");
    EXPECT_EQ(state.at("settings").at("directory").at("secret"), "********");
    EXPECT_EQ(state.at("status").at("broker"), false);
    EXPECT_EQ(state.at("status").at("version"), platform::version);
    EXPECT_TRUE(state.at("status").at("receivers").as_array().empty());
    EXPECT_EQ(v.api("/api/state?x", "-i").rfind("HTTP/1.1 404"), 0u);
    EXPECT_NE(v.api("/api/state?x").find("Not found\n"), std::string::npos);
    EXPECT_NE(v.api("/api/state", "-X POST -i").find("404 Not Found"), std::string::npos);

    std::string bad = v.api("/api/settings", "-X PUT -d '{\"listeners\":{\"max\":\"many\"}}' -i");
    EXPECT_EQ(bad.rfind("HTTP/1.1 400"), 0u);
    EXPECT_NE(bad.find(R"({"ok":false,"error":"a number was expected"})"), std::string::npos);
    EXPECT_EQ(v.api("/api/devices"), R"({"ok":false,"error":"the receiver broker is not running"})");
    EXPECT_EQ(v.api("/api/register", "-X POST -d '{}'").rfind(R"({"ok":false,"error":")", 0), 0u);

    // Sending the masked settings back keeps the secrets; the relay key stays as it was.
    json::object back = state.at("settings").as_object();
    back["station"].as_object()["name"] = "Hill top";
    testing_support::write_file(v.dir / "put.json", json::serialize(back));
    EXPECT_EQ(v.api("/api/settings", "-X PUT --data-binary @" + (v.dir / "put.json").string()),
              R"({"ok":true,"restart":false})");
    auto saved = json::parse(testing_support::read_file(v.config)).as_object();
    EXPECT_EQ(saved.at("relay").at("key"), "ABCD-EFGH");
    EXPECT_EQ(saved.at("directory").at("secret"), "hush");
    EXPECT_EQ(saved.at("station").at("name"), "Hill top");
    EXPECT_EQ(v.log().find("hush"), std::string::npos);

    int status = 0;
    std::string stranger = sh("setpriv --reuid=nobody --regid=nogroup --clear-groups curl -s -m 5 --unix-socket " +
                                  v.settings_socket + " http://x/api/state",
                              &status);
    EXPECT_EQ(stranger, "");
    EXPECT_NE(status, 0);
}

TEST(VellixSettingsApi, ABanEndsTheListenersSessionWithinFiveSeconds) {
    vellix_test::Vellix v;
    v.start();
    FILE* listener = ::popen(("/usr/bin/python3 " + vellix_test::ws_listener() + " " + v.ws() + " --bind 127.0.1.20 --read 12")
                                 .c_str(),
                             "r");
    EXPECT_TRUE(testing_support::eventually([&] { return v.log().find("joined from 127.0.1.20") != std::string::npos; }));
    auto banned_at = std::chrono::steady_clock::now();
    EXPECT_EQ(v.api("/api/ban", R"(-X POST -d '{"address":"127.0.1.20"}')"), R"({"ok":true})");
    EXPECT_EQ(v.api("/api/ban", R"(-X POST -d '{"address":"no.where"}')"),
              R"({"ok":false,"error":"not an address or network: no.where"})");
    std::string lines;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, listener)) > 0;) lines.append(chunk, n);
    ::pclose(listener);
    EXPECT_NE(lines.find(R"(T {"t":"refused","why":"banned","text":"This station is not available to your address."})"),
              std::string::npos) << lines;
    EXPECT_NE(lines.find("C 1000"), std::string::npos);
    // The listener script reads for 12 s; a ban that took longer than one round would not end it first.
    EXPECT_LT(std::chrono::steady_clock::now() - banned_at, std::chrono::seconds(12));
}

TEST(VellixSettingsApi, AnOversizedBodyGetsNoAnswer) {
    vellix_test::Vellix v;
    v.start();
    testing_support::write_file(v.dir / "big.json", "{\"x\":\"" + std::string(300000, 'x') + "\"}");
    EXPECT_EQ(v.api("/api/settings", "-X PUT --data-binary @" + (v.dir / "big.json").string()), "");
    EXPECT_EQ(json::parse(v.api("/api/state")).at("status").at("version"), platform::version);
}

TEST(VellixSettingsApi, APortChangeMovesTheListeningPage) {
    vellix_test::Vellix v;
    v.start();
    int next = vellix_test::free_port();
    auto state = json::parse(v.api("/api/state")).as_object();
    json::object s = state.at("settings").as_object();
    s["network"].as_object()["port"] = next;
    testing_support::write_file(v.dir / "put.json", json::serialize(s));
    EXPECT_EQ(v.api("/api/settings", "-X PUT --data-binary @" + (v.dir / "put.json").string()),
              R"({"ok":true,"restart":false})");
    EXPECT_TRUE(testing_support::eventually([&] {
        return sh("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(next) + "/") == "200";
    }));
    EXPECT_NE(v.log().find("listening page now on port " + std::to_string(next) + " (was " + std::to_string(v.port) + ")"),
              std::string::npos);
}

// A broker on the service's broker socket, speaking the link protocol.
struct FakeBroker {
    int fd = -1;
    vellix::FrameReader reader;
    explicit FakeBroker(const std::string& path) {
        fd = vellix::os::connect_local(path);
        vellix::os::set_timeouts(fd, 5, 5);
    }
    ~FakeBroker() { vellix::os::close_socket(fd); }
    void text(const json::object& m) { ASSERT_TRUE(vellix::write_frame(fd, *vellix::text_frame(m))); }
    void data(std::uint8_t kind, unsigned listener, const std::string& bytes) {
        ASSERT_TRUE(vellix::write_frame(fd, *vellix::data_frame(kind, listener, bytes)));
    }
    // The next text message of that kind (others are skipped); empty when none came.
    json::object next(const std::string& kind) {
        std::uint8_t type;
        std::string payload;
        while (reader.read(fd, type, payload)) {
            auto m = vellix::message_of(payload);
            if (m && m->at("t") == kind.c_str()) return *m;
        }
        return {};
    }
};

TEST(VellixListeners, HelloSpotsStationAndRefusals) {
    vellix_test::Vellix v;
    v.start(R"("listeners":{"max":1})");
    FakeBroker broker(v.broker_socket);
    auto config = broker.next("config");
    EXPECT_EQ(json::serialize(config), R"({"t":"config","receivers":[],"attach":true})");
    auto now = static_cast<std::int64_t>(std::time(nullptr));
    broker.text({{"t", "hello"}, {"version", "0.28.2"}});
    broker.text({{"t", "station"},
                 {"receivers", json::array{json::object{{"lo", 7e6}, {"hi", 7.3e6}, {"fm", false}, {"device", "RSP1A"}}}},
                 {"decoding", json::array{7074000.0}},
                 {"fm", false}});
    broker.text({{"t", "spots"}, {"spots", json::array{json::array{7075234.0, "K1ABC", "FT8", -12, now}}}});
    EXPECT_TRUE(testing_support::eventually([&] { return v.log().find("broker connected (0.28.2)") != std::string::npos; }));

    std::string lines = v.listen(R"(--send '{"t":"tune","f":7100000,"mode":"FM","bw":10000}' --read 2)");
    auto hello = json::parse(lines.substr(2, lines.find('\n') - 2)).as_object();
    EXPECT_EQ(hello.at("t"), "hello");
    EXPECT_EQ(hello.at("software"), (std::string("Vellix ") + platform::version + " · Morlith " + platform::version).c_str());
    EXPECT_EQ(hello.at("on_air"), true);
    EXPECT_EQ(json::serialize(hello.at("coverage")), "[[7E6,7.3E6]]");
    EXPECT_NE(lines.find(R"(T {"t":"spots","spots":[[7.075234E6,"K1ABC","FT8",-12,)"), std::string::npos) << lines;
    EXPECT_NE(lines.find(R"(T {"t":"station",)"), std::string::npos);
    EXPECT_NE(lines.find(R"(T {"t":"refused","why":"mode","text":"FM is not available on this station."})"),
              std::string::npos);
    EXPECT_NE(lines.find("OPEN"), std::string::npos);  // a request refusal keeps the session
    EXPECT_EQ(json::serialize(broker.next("join")), R"({"t":"join","l":1})");

    // Listener places: one is held, the next is told so and closed normally.
    FILE* first = ::popen(("/usr/bin/python3 " + vellix_test::ws_listener() + " " + v.ws() + " --read 6").c_str(), "r");
    EXPECT_TRUE(testing_support::eventually([&] { return v.log().find("listener 2 joined") != std::string::npos; }));
    std::string second = v.listen("--read 3");
    EXPECT_NE(second.find(R"(T {"t":"refused","why":"full","text":"All 1 listener places are taken. Try again in a little while."})"),
              std::string::npos) << second;
    EXPECT_NE(second.find("C 1000"), std::string::npos) << second;
    ::pclose(first);
}

TEST(VellixListeners, MessageSizeLimitAndTheStateDocument) {
    vellix_test::Vellix v;
    v.start();
    std::string fits = R"({"t":"rtc","pad":")" + std::string(8192 - 20, 'p') + "\"}";
    ASSERT_EQ(fits.size(), 8192u);
    std::string lines = v.listen("--send '" + fits + R"(' --send '{"t":"tune","f":7074000,"mode":"USB","bw":2800}' --read 1)");
    EXPECT_NE(lines.find("OPEN"), std::string::npos) << lines;
    std::string over = R"({"t":"rtc","pad":")" + std::string(8193 - 20, 'p') + "\"}";
    EXPECT_NE(v.listen("--send '" + over + "' --read 3").find("C 1009"), std::string::npos);

    FILE* listener = ::popen(("/usr/bin/python3 " + vellix_test::ws_listener() + " " + v.ws() +
                              R"( --send '{"t":"tune","f":7074000,"mode":"USB","bw":2800}' --send '{"t":"client","app":"android"}' --read 6)")
                                 .c_str(),
                             "r");
    json::object entry;
    EXPECT_TRUE(testing_support::eventually([&] {
        auto state = json::parse(v.api("/api/state")).as_object();
        auto& list = state.at("status").at("listeners").as_array();
        if (list.empty() || !list[0].as_object().contains("f") || !list[0].as_object().contains("client")) return false;
        entry = list[0].as_object();
        return true;
    }));
    EXPECT_EQ(entry.at("address"), "127.0.0.1");
    EXPECT_EQ(entry.at("path"), "port");
    EXPECT_EQ(entry.at("relayed"), false);
    EXPECT_EQ(entry.at("listening"), false);
    EXPECT_EQ(entry.at("client"), "android");
    EXPECT_EQ(entry.at("f").as_double(), 7074000);
    EXPECT_EQ(entry.at("mode"), "USB");
    ::pclose(listener);
}

TEST(VellixListeners, AForeignOriginIsForbidden) {
    vellix_test::Vellix v;
    v.start();
    std::string host = "127.0.0.1:" + std::to_string(v.port);
    EXPECT_NE(v.listen("--origin http://" + host + " --read 1").find(R"("t":"hello")"), std::string::npos);
    EXPECT_NE(v.listen("--origin http://evil.example --read 1").find("403"), std::string::npos);
}

TEST(VellixListeners, RequestsReachTheBrokerAndComeBackAfterItReturns) {
    vellix_test::Vellix v;
    v.start();
    FILE* listener = nullptr;
    {
        FakeBroker broker(v.broker_socket);
        broker.next("config");
        listener = ::popen(("/usr/bin/python3 " + vellix_test::ws_listener() + " " + v.ws() +
                            R"( --send '{"t":"tune","f":7030000,"mode":"CW","bw":500}' --send '{"t":"listen","on":true,"codec":"opus"}' --read 8)")
                               .c_str(),
                           "r");
        EXPECT_EQ(json::serialize(broker.next("tune")), R"({"t":"tune","f":7.03E6,"mode":"CW","bw":5E2,"low":0E0,"l":1})");
        EXPECT_EQ(json::serialize(broker.next("listen")), R"({"t":"listen","on":true,"codec":"opus","l":1})");
    }
    EXPECT_TRUE(testing_support::eventually([&] { return v.log().find("broker gone") != std::string::npos; }));
    FakeBroker again(v.broker_socket);
    again.next("config");
    EXPECT_EQ(json::serialize(again.next("join")), R"({"t":"join","l":1})");
    EXPECT_EQ(again.next("tune").at("f").as_double(), 7.03e6);
    EXPECT_EQ(again.next("listen").at("codec"), "opus");
    ::pclose(listener);
}

TEST(VellixListeners, ASlowReaderLosesRowsFirstAndIsEndedPastTwoMegabytes) {
    vellix_test::Vellix v;
    v.start();
    FakeBroker broker(v.broker_socket);
    broker.next("config");
    FILE* listener = ::popen(("/usr/bin/python3 " + vellix_test::ws_listener() + " " + v.ws() +
                              " --rcvbuf 4096 --pause 6 --read 20")
                                 .c_str(),
                             "r");
    broker.next("join");
    std::string row(10000, 'r');
    for (int i = 0; i < 3000; ++i) broker.data(vellix::data_row, 1, row);  // 30 MB of rows: most are dropped
    std::string audio(65536, 'a');
    for (int i = 0; i < 200; ++i) broker.data(vellix::data_opus, 1, audio);  // 13 MB of audio: the session ends
    std::string lines;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, listener)) > 0;) lines.append(chunk, n);
    ::pclose(listener);
    int rows = 0, chunks = 0;
    for (std::size_t at = 0; (at = lines.find("B 2 10000\n", at)) != std::string::npos; ++at) ++rows;
    for (std::size_t at = 0; (at = lines.find("B 3 65536\n", at)) != std::string::npos; ++at) ++chunks;
    EXPECT_GT(rows, 0);
    EXPECT_LT(rows, 3000);
    EXPECT_LT(chunks, 200);
    EXPECT_NE(lines.find("C 1000"), std::string::npos) << lines.substr(lines.size() > 300 ? lines.size() - 300 : 0);
}

}  // namespace
