// The vellix program as its users meet it: command line, stop, the public port with
// curl and openssl, the settings socket with curl, and listeners on python3-websockets.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>

#include <boost/json.hpp>

#include "platform/local_socket.hpp"
#include "platform/product_folders.hpp"
#include "platform/version.hpp"
#include "support/notify_stand_in.hpp"
#include "support/test_authority.hpp"
#include "tests/vellix/service/program_fixture.hpp"
#include "vellix/common/link.hpp"
#include "vellix/service/front.hpp"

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
    EXPECT_EQ(second.log(), "cannot listen on port " + std::to_string(first.port) + ": another program is using it\n");
}

TEST(VellixProgram, StopsOnSigtermWithListenersConnected) {
    vellix_test::Vellix v;
    v.start();
    FILE* listener = ::popen(("/usr/bin/python3 " + vellix_test::ws_listener() + " " + v.ws() + " --read 20").c_str(), "r");
    EXPECT_TRUE(testing_support::eventually([&] { return v.log().find("joined from") != std::string::npos; }));
    EXPECT_EQ(v.stop(), 0);
    std::string log = v.log();
    EXPECT_NE(log.find("stopping\n"), std::string::npos) << log;
    // The listener is told the station is going away, not cut off.
    std::string lines;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, listener)) > 0;) lines.append(chunk, n);
    ::pclose(listener);
    EXPECT_NE(lines.find("C 1001\n"), std::string::npos) << lines;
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

// One wrong member of the settings file neither moves the station off its port nor throws
// the rest away; the log names the member.
TEST(VellixProgram, AWrongSettingsMemberKeepsThePortAndTheRest) {
    vellix_test::Vellix v;
    v.start(R"("relay":{"key":"abcd1efg"},"station":{"name":"Hill top"})");  // start() waits on its own port
    EXPECT_NE(v.log().find("settings: relay.key keeps its default: a relay key has only letters, digits 2 to 7 and dashes\n"),
              std::string::npos)
        << v.log();
    auto settings = json::parse(v.api("/api/state")).at("settings");
    EXPECT_EQ(settings.at("station").at("name"), "Hill top");
    EXPECT_EQ(settings.at("network").at("port").as_double(), v.port);
}

// Numbers out of their range are named in the log with what the station uses instead; a
// port that is no port leaves the station where it is.
TEST(VellixProgram, OutOfRangeSettingsAreNamedAndAPortThatIsNoPortIsKept) {
    vellix_test::Vellix v;
    v.start(R"("listeners":{"max":5000,"per_address":2.5},"access":{"banned":[42,"no.where"]})");
    for (const char* line : {"settings: listeners.max 5000 is out of range: 200 is used (1 to 200)\n",
                             "settings: listeners.per_address 2.5 is not a whole number: 3 is used (1 to 20)\n",
                             "settings: access.banned[0] is left out: not an address or network: 42\n",
                             "settings: access.banned[1] is left out: not an address or network: no.where\n"})
        EXPECT_NE(v.log().find(line), std::string::npos) << line << v.log();
    json::object s = json::parse(v.api("/api/state")).at("settings").as_object();
    for (int port : {70000, 0}) {
        s["network"].as_object()["port"] = port;
        testing_support::write_file(v.dir / "put.json", json::serialize(s));
        EXPECT_EQ(v.api("/api/settings", "-X PUT --data-binary @" + (v.dir / "put.json").string()),
                  "{\"ok\":false,\"error\":\"network.port " + std::to_string(port) +
                      " is not a port (a whole number from 1 to 65535)\"}");
    }
    EXPECT_EQ(json::parse(v.api("/api/state")).at("settings").at("network").at("port").as_double(), v.port);
    EXPECT_EQ(sh("curl -s -o /dev/null -w '%{http_code}' " + v.url()), "200");
    s["network"].as_object()["port"] = v.port;
    s["listeners"].as_object()["max"] = -3;
    testing_support::write_file(v.dir / "put.json", json::serialize(s));
    // The owner is told what the station uses instead, and so is the log.
    EXPECT_EQ(v.api("/api/settings", "-X PUT --data-binary @" + (v.dir / "put.json").string()),
              R"j({"ok":true,"restart":false,"notes":["listeners.max -3 is out of range: 1 is used (1 to 200)"]})j");
    EXPECT_NE(v.log().find("settings: listeners.max -3 is out of range: 1 is used (1 to 200)\n"), std::string::npos)
        << v.log();
    // Every typed entry that is no address is named, each by its place; nothing is saved.
    s["access"].as_object()["banned"] = json::array{"nonsense", "10.0.0.0/8", "10.0.0.0/33"};
    testing_support::write_file(v.dir / "put.json", json::serialize(s));
    EXPECT_EQ(v.api("/api/settings", "-X PUT --data-binary @" + (v.dir / "put.json").string()),
              R"({"ok":false,"error":"access.banned[0]: not an address or network: nonsense; )"
              R"(access.banned[2]: not an address or network: 10.0.0.0/33"})");
    EXPECT_EQ(json::serialize(json::parse(v.api("/api/state")).at("settings").at("access").at("banned")), "[]");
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

using vellix_test::closed_at_once;
using vellix_test::connect_from;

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

// Slow connections that never finish a request head cannot keep the pool full, however
// young they are, nor a descriptor limit below the usual pool: a newcomer takes the place
// of the oldest of them.
TEST(VellixPublic, ConnectionsWithoutARequestHeadMakeRoomForANewVisitor) {
    vellix_test::Vellix v;
    v.wrapper = {"prlimit", "--nofile=200:200", "--"};
    v.start();
    std::vector<int> slow;
    for (int i = 0; i < vellix::connections_total; ++i) {
        std::string source = "127.4." + std::to_string(1 + i % 30) + ".1";  // 30 networks, each within its budget
        int fd = connect_from(source.c_str(), v.port);
        ASSERT_GE(fd, 0);
        ::send(fd, "G", 1, 0);  // a request head begun, never finished
        slow.push_back(fd);
    }
    EXPECT_EQ(sh("curl -s -m 10 -o /dev/null -w '%{http_code}' --interface 127.4.100.1 " + v.url()), "200") << v.log();
    EXPECT_TRUE(closed_at_once(slow.front()));  // the oldest made room
    pollfd youngest{slow.back(), POLLIN, 0};
    EXPECT_EQ(::poll(&youngest, 1, 0), 0);  // the newest still waits
    for (int fd : slow) ::close(fd);
    EXPECT_EQ(::kill(v.pid, 0), 0) << v.log();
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

// A hundred connections from an account that may not use the settings socket leave one
// line in the log, not a hundred.
TEST(VellixSettingsApi, RefusedLocalConnectionsLeaveOneLine) {
    vellix_test::Vellix v;
    v.start();
    // Let the stranger reach the socket itself, so that the service is the one to refuse.
    std::filesystem::permissions(v.dir.path(), std::filesystem::perms::all);
    std::filesystem::permissions(std::filesystem::path(v.settings_socket).parent_path(), std::filesystem::perms::all);
    std::filesystem::permissions(v.settings_socket, std::filesystem::perms::all);
    int status = 0;
    sh("setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 -c '"
       "import socket\nfor i in range(100):\n s = socket.socket(socket.AF_UNIX)\n s.connect(\"" + v.settings_socket +
           "\")\n s.recv(1)\n s.close()\nprint(\"knocked\")' 2>&1",
       &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(json::parse(v.api("/api/state")).at("status").at("version"), platform::version);  // the owner is still served
    std::string log = v.log();
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = log.find("refused ", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_NE(log.find("refused a local connection from nobody\n"), std::string::npos) << log;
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
        fd = platform::os::connect_local(path);
        platform::os::set_timeouts(fd, 5, 5);
    }
    ~FakeBroker() { platform::os::close_socket(fd); }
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

// A listener of ws_listener.py on the service, its lines to be read.
FILE* start_listener(vellix_test::Vellix& v, const std::string& options) {
    return ::popen(("/usr/bin/python3 " + vellix_test::ws_listener() + " " + v.ws() + " " + options).c_str(), "r");
}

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

    // Listener places: one is held by a listener who tuned, the next is told so and closed
    // normally.
    FILE* first = ::popen(("/usr/bin/python3 " + vellix_test::ws_listener() + " " + v.ws() +
                           R"( --send '{"t":"tune","f":7074000,"mode":"USB","bw":2800}' --read 6)")
                              .c_str(),
                          "r");
    EXPECT_TRUE(testing_support::eventually([&] {
        auto state = json::parse(v.api("/api/state")).as_object();
        for (const auto& l : state.at("status").at("listeners").as_array())
            if (l.as_object().contains("f")) return true;
        return false;
    }));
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

// A broker that comes back gets every listener's requests once it has found its receivers,
// so that none is refused for a receiver it has not found yet.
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
    auto station = [&](bool ready) {
        again.text({{"t", "station"},
                    {"receivers", json::array{json::object{{"lo", 7e6}, {"hi", 7.3e6}, {"fm", false}, {"device", "R"}}}},
                    {"ready", ready}});
    };
    station(false);
    platform::os::set_timeouts(again.fd, 5, 1);
    EXPECT_TRUE(again.next("join").empty()) << "the listener's requests came before the broker had its receivers";
    platform::os::set_timeouts(again.fd, 5, 5);
    station(true);
    EXPECT_EQ(json::serialize(again.next("join")), R"({"t":"join","l":1})");
    EXPECT_EQ(again.next("tune").at("f").as_double(), 7.03e6);
    EXPECT_EQ(again.next("listen").at("codec"), "opus");
    ::pclose(listener);
}

// Frames the broker writes together (as it does for the chunks of many listeners) reach
// each listener as the messages they carry, byte for byte and in order, the text ones in
// their place; a frame for a listener the service does not have is dropped.
TEST(VellixListeners, ListenerDataWrittenTogetherArrivesAsItWasSent) {
    vellix_test::Vellix v;
    v.start();
    FakeBroker broker(v.broker_socket);
    broker.next("config");
    FILE* listener = start_listener(v, R"(--send '{"t":"tune","f":7074000,"mode":"USB","bw":2800}' --bytes 1 --read 4)");
    EXPECT_EQ(broker.next("join").at("l"), 1);
    broker.next("tune");
    struct Piece {
        std::uint8_t kind;
        unsigned listener;
        std::string data;
    };
    std::string row(18 + 512, '\x40'), opus = std::string("\x07\0\0\0", 4) + std::string(97, '\x9c');
    row[0] = 0;
    row[1] = 2;
    const Piece pieces[] = {{vellix::data_opus, 1, opus},
                            {vellix::data_row, 1, row},
                            {vellix::data_opus, 2, opus},  // nobody's
                            {vellix::data_pcm16, 1, std::string("\x08\0\0\0\xff\x7f\x01\x80", 8)},
                            {0, 0, ""},  // the state, a text frame
                            {vellix::data_adpcm, 1, std::string("\x09\0\0\0\x10\x00\x05\xa7", 8)},
                            {vellix::data_opus, 1, std::string("\x0a\0\0\0", 4)}};
    std::string together, expected;
    auto hex = [](const std::string& bytes) {
        std::string out;
        for (unsigned char c : bytes) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
        return out;
    };
    for (const Piece& p : pieces) {
        if (p.kind == 0) {
            together += *vellix::text_frame({{"t", "state"}, {"f", 7074000.0}, {"mode", "USB"}, {"bw", 2800.0},
                                             {"low", 0.0}, {"listening", true}, {"rate", 12000}, {"l", 1}});
            expected += "T {\"t\":\"state\"\n";
            continue;
        }
        together += *vellix::data_frame(p.kind, p.listener, p.data);
        if (p.listener == 1)
            expected += "B " + std::to_string(p.kind) + " " + std::to_string(p.data.size()) + " " + hex(p.data) + "\n";
    }
    ASSERT_TRUE(vellix::write_frame(broker.fd, together));
    std::string lines;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, listener)) lines += buffer;
    ::pclose(listener);
    std::string seen;
    for (std::size_t at = 0; at < lines.size();) {
        const std::size_t end = lines.find('\n', at);
        const std::string line = lines.substr(at, end - at);
        if (line.rfind("B ", 0) == 0) seen += line + "\n";
        else if (line.rfind(R"(T {"t":"state")", 0) == 0) seen += "T {\"t\":\"state\"\n";
        at = end == std::string::npos ? lines.size() : end + 1;
    }
    EXPECT_EQ(seen, expected) << lines;
}

TEST(VellixListeners, ASlowReaderLosesRowsFirstAndIsEndedPastTwoMegabytes) {
    vellix_test::Vellix v;
    v.start();
    FakeBroker broker(v.broker_socket);
    broker.next("config");
    FILE* listener = start_listener(v, "--rcvbuf 4096 --pause 6 --read 20");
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

// A listener that never reads: a 4 KiB receive buffer, the WebSocket handshake by hand,
// and from then on only its own messages (masked text frames), never a recv.
struct SilentListener {
    int fd = -1;
    SilentListener(int port, const char* source) {
        fd = connect_from(source, port, 4096);
        if (fd < 0) return;
        std::string upgrade = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        ::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    }
    ~SilentListener() { ::close(fd); }
    void say(const std::string& text) {
        std::string frame{'\x81', static_cast<char>(0x80 | text.size()), 0, 0, 0, 0};  // masked with a zero key
        frame += text;
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
};

// A listener that stops reading keeps no place: its writes stall, and whatever ends its
// session (an operator's kick, the 2,000,000 bytes of audio waiting, or a write that makes
// no progress while the listener keeps talking) closes its connection promptly. Ended for
// taking nothing, it does not take a place again at once: its address waits the cooldown.
TEST(VellixListeners, AListenerThatStopsReadingIsEndedWhateverItsWritesDo) {
    vellix_test::Vellix v;
    v.start(R"("listeners":{"per_address":5})");
    FakeBroker broker(v.broker_socket);
    broker.next("config");
    const std::string row(10000, 'r'), audio(20000, 'a');
    const std::string cooled =
        R"(T {"t":"refused","why":"time","text":"Your session time is used up. You can listen again in 10 minutes."})";
    struct Case {
        const char* what;
        const char* source;
        std::function<void(int)> then;  // ends the session of this number
        int within;                     // seconds after `then`
        bool took_nothing;              // ended for it (a kick may come first, or after the rows' bound)
    } cases[] = {
        {"kicked", "127.0.5.1",
         [&](int n) { v.api("/api/kick", R"(-X POST -d '{"number":)" + std::to_string(n) + "}'"); }, 4, false},
        // More than the socket's own buffers (at most 4 MB) and the 2,000,000 bytes together.
        {"past two megabytes of audio", "127.0.5.4",
         [&](int n) { for (int i = 0; i < 400; ++i) broker.data(vellix::data_pcm16, static_cast<unsigned>(n), audio); },
         4, true},
        {"a write stalled for good", "127.0.5.5", [](int) {}, 30, true},
    };
    int number = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        SilentListener silent(v.port, c.source);
        const auto listener = static_cast<unsigned>(++number);
        std::string joined = "listener " + std::to_string(number) + " joined";
        ASSERT_TRUE(testing_support::eventually([&] { return v.log().find(joined) != std::string::npos; })) << v.log();
        broker.next("join");
        for (int i = 0; i < 600; ++i) broker.data(vellix::data_row, listener, row);  // its writes stall
        silent.say(R"({"t":"here"})");
        c.then(number);
        auto from = std::chrono::steady_clock::now();
        std::string left = "listener " + std::to_string(number) + " left";
        bool gone = false;
        while (!gone && std::chrono::steady_clock::now() - from < std::chrono::seconds(c.within)) {
            silent.say(R"({"t":"here"})");  // the listener's own messages keep nothing alive
            for (int i = 0; i < 50; ++i) broker.data(vellix::data_row, listener, row);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            gone = v.log().find(left) != std::string::npos;
        }
        EXPECT_TRUE(gone) << v.log();
        if (!c.took_nothing) continue;
        std::string again = v.listen("--bind " + std::string(c.source) + " --read 2");
        EXPECT_EQ(again.rfind(cooled, 0), 0u) << again;
    }
}

// The service with a broker of the test's own and one listener that never reads, admitted.
struct OneSilentListener {
    vellix_test::Vellix v;
    std::optional<FakeBroker> broker;
    std::optional<SilentListener> silent;
    bool joined = false;
    explicit OneSilentListener(const char* source) {
        v.start();
        broker.emplace(v.broker_socket);
        broker->next("config");
        silent.emplace(v.port, source);
        joined = testing_support::eventually([&] { return v.log().find("listener 1 joined") != std::string::npos; });
        if (joined) broker->next("join");
    }
    std::tuple<vellix_test::Vellix&, FakeBroker&, SilentListener&> parts() { return {v, *broker, *silent}; }
};

// A listener that takes nothing but keeps answering is let go once two megabytes wait for
// it, counting what the system's own socket buffer holds: audio that fits in that buffer
// (megabytes on loopback) makes no write of the service wait.
TEST(VellixListeners, WhatTheSystemHoldsCountsInTheListenersQueue) {
    OneSilentListener one("127.0.5.2");
    ASSERT_TRUE(one.joined) << one.v.log();
    auto [v, broker, silent] = one.parts();
    const std::string audio(20000, 'a');
    for (int i = 0; i < 100; ++i) broker.data(vellix::data_pcm16, 1, audio);  // 2 MB, less than the socket holds
    auto from = std::chrono::steady_clock::now();
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() - from < std::chrono::seconds(8)) {
        silent.say(R"({"t":"here"})");
        for (int i = 0; i < 5; ++i) broker.data(vellix::data_pcm16, 1, audio);  // 200 kB/s, as audio goes on
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        gone = v.log().find("listener 1 left") != std::string::npos;
    }
    EXPECT_TRUE(gone) << v.log();
}

// Bytes the system holds for the service's connection from the local port `client`
// (sent and not yet taken, or not yet sent), from the kernel's own socket tables.
long held_for(int service_port, int client) {
    long most = -1;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string number, local, remote, state, queues;
            fields >> number >> local >> remote >> state >> queues;
            auto port = [](const std::string& a) { return std::stol(a.substr(a.rfind(':') + 1), nullptr, 16); };
            if (port(local) == service_port && port(remote) == client)
                most = std::max(most, std::stol(queues.substr(0, queues.find(':')), nullptr, 16));
        }
    }
    return most;
}

// A listener who takes nothing and is sent only waterfall rows is held to the same two
// megabytes as one sent audio: what waits for it, the service's queue and the system's
// socket buffer together, never passes that by more than one row before it is let go.
TEST(VellixListeners, RowsAloneAreHeldToTheListenersBound) {
    OneSilentListener one("127.0.5.3");
    ASSERT_TRUE(one.joined) << one.v.log();
    auto [v, broker, silent] = one.parts();
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(silent.fd, reinterpret_cast<sockaddr*>(&local), &size);
    const std::string row(10000, 'r');
    long most = 0;
    bool gone = false;
    auto from = std::chrono::steady_clock::now();
    while (!gone && most <= 2000000 + 2 * static_cast<long>(row.size()) &&
           std::chrono::steady_clock::now() - from < std::chrono::seconds(60)) {
        for (int i = 0; i < 20; ++i) broker.data(vellix::data_row, 1, row);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        most = std::max(most, held_for(v.port, ntohs(local.sin_port)));
        gone = v.log().find("listener 1 left") != std::string::npos;
    }
    EXPECT_TRUE(gone) << "held " << most << " bytes\n" << v.log();
    EXPECT_LE(most, 2000000 + 2 * static_cast<long>(row.size()));
}

}  // namespace

namespace {

std::string rtc_offers() { return std::string(MORLITH_SOURCE_DIR) + "/tests/vellix/service/rtc_offers.py"; }

// Under a low descriptor limit, listeners that each offer a WebRTC peer are refused a peer
// (with a sentence, staying on their WebSocket) once the peers would eat into the room the
// public port needs; nobody is dropped and the page is still served. The limit given as
// soft is raised to the hard one at start.
TEST(VellixResources, PeersBeyondTheDescriptorBudgetAreRefusedAndNobodyIsDropped) {
    vellix_test::Vellix v;
    v.wrapper = {"prlimit", "--nofile=300:450", "--"};
    v.start(R"("listeners":{"max":200,"per_address":20},"network":{"ice":[]})");
    EXPECT_EQ(v.open_file_limit(), 450);
    std::string lines = sh("/usr/bin/python3 " + rtc_offers() + " " + v.ws() +
                           " --from 127.0.3.1,127.0.3.2,127.0.3.3,127.0.3.4 --sessions 80 --hold 1 2>&1");
    int answered = 0;
    for (std::size_t at = 0; (at = lines.find("answer ", at)) != std::string::npos; ++at) ++answered;
    EXPECT_GT(answered, 0) << lines;
    EXPECT_NE(lines.find("refused " + std::to_string(answered) +
                         " direct The station cannot open a direct connection now; you go on listening over this one."),
              std::string::npos)
        << lines << v.log();
    EXPECT_NE(lines.find("open " + std::to_string(answered + 1) + "\n"), std::string::npos) << lines;
    EXPECT_EQ(::kill(v.pid, 0), 0) << v.log();
    EXPECT_EQ(sh("curl -s -o /dev/null -w '%{http_code}' " + v.url()), "200");
}

}  // namespace

namespace {

// A network namespace of the test's own: loopback, and a network (a veth pair) with private,
// unique-local and further addresses that stand for other hosts and other networks.
struct Namespace {
    std::string name = "vxc" + std::to_string(::getpid() % 100000);
    bool ready = false;
    Namespace() {
        int status = 0;
        sh("ip netns add " + name + " 2>&1", &status);
        ready = status == 0;
        for (const char* step : {"link set lo up", "link add d0 type veth peer name d1", "link set d0 up", "link set d1 up",
                                 "addr add 10.77.0.1/24 dev d0", "addr add 10.77.0.2/24 dev d0",
                                 "addr add 10.77.0.3/24 dev d0", "addr add 192.168.77.1/24 dev d0",
                                 "addr add fd77::1/64 dev d0 nodad"})
            if (ready) {
                sh("ip -n " + name + " " + step + " 2>&1", &status);
                ready = status == 0;
            }
    }
    ~Namespace() { sh("ip netns del " + name + " 2>&1"); }
};

// The station checks only the listener's own address: candidates naming another host (or,
// for a listener from elsewhere, a service on the station's loopback) get no STUN request,
// and its answer names only the address it reaches the listener from, never its other
// networks.
TEST(VellixResources, ConnectivityChecksGoOnlyToTheListenersOwnAddress) {
    Namespace ns;
    if (!ns.ready) GTEST_SKIP() << "no network namespace can be made here (needs root and iproute2)";
    struct Case {
        const char* listener;
        std::vector<const char*> elsewhere;  // candidates that must get no check
        const char* local;                   // the station's only candidate address
    };
    for (const Case& c : {Case{"127.0.0.1", {"127.0.0.2", "10.77.0.3"}, "127.0.0.1"},
                          Case{"10.77.0.2", {"10.77.0.3", "127.0.0.1"}, "10.77.0.1"}}) {
        SCOPED_TRACE(c.listener);
        vellix_test::Vellix v;
        v.wrapper = {"ip", "netns", "exec", ns.name};
        v.start(R"("network":{"ice":[]})");
        std::string own = std::string(c.listener) + ":" + std::to_string(vellix_test::free_port());
        std::vector<std::string> named{own};
        for (const char* e : c.elsewhere) named.push_back(std::string(e) + ":" + std::to_string(vellix_test::free_port()));
        std::string list;
        for (const auto& n : named) list += (list.empty() ? "" : ",") + n;
        std::string lines = sh("ip netns exec " + ns.name + " /usr/bin/python3 " + rtc_offers() + " " + v.ws() + " --from " +
                               c.listener + " --candidates " + list + " --count " + list + " --wait 6 2>&1");
        EXPECT_EQ(lines.find("stun " + own + " 0\n"), std::string::npos) << lines;  // its own address is checked
        EXPECT_NE(lines.find("stun " + own + " "), std::string::npos) << lines;
        for (std::size_t i = 1; i < named.size(); ++i) EXPECT_NE(lines.find("stun " + named[i] + " 0\n"), std::string::npos) << lines;
        int locals = 0;
        for (std::size_t at = 0; (at = lines.find("local candidate:", at)) != std::string::npos; ++at) {
            std::string line = lines.substr(at, lines.find('\n', at) - at);
            EXPECT_NE(line.find(std::string(" ") + c.local + " "), std::string::npos) << line;
            ++locals;
        }
        EXPECT_GT(locals, 0) << lines;
    }
}

}  // namespace

namespace {

// The station's HTTPS with a certificate chain of a test authority (server certificate and
// intermediate), as installed certificates are kept, checked with Debian's openssl s_client
// and curl.
struct Tls : ::testing::Test {
    vellix_test::Vellix v;
    std::string authority = v.authority();
    void SetUp() override {
        v.start_with_certificate("station.test");
        ASSERT_TRUE(testing_support::eventually([&] { return https("-o /dev/null -w '%{http_code}'") == "200"; })) << v.log();
    }
    std::string https(const std::string& options) {
        std::string p = std::to_string(v.port);
        return sh("curl -s -m 10 --cacert " + authority + "/root.pem --resolve station.test:" + p + ":127.0.0.1 " + options +
                  " https://station.test:" + p + "/");
    }
    // s_client's output; `request` is sent and the answer read to its end.
    std::string s_client(const std::string& options, int* status = nullptr, bool request = false) {
        std::string get = request ? "printf 'GET / HTTP/1.1\\r\\nHost: station.test\\r\\nConnection: close\\r\\n\\r\\n' | "
                                  : "</dev/null ";
        return sh(get + "timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(v.port) +
                      " -servername station.test -CAfile " + authority + "/root.pem -verify_return_error " + options +
                      (request ? " -ign_eof" : "") + " 2>&1",
                  status);
    }
};

TEST_F(Tls, OnlyAeadSuitesAndModernGroupsAreOffered) {
    struct Case {
        const char* client;
        bool connects;
    } cases[] = {
        {"-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384", false},
        {"-groups ffdhe2048:ffdhe3072", false},
        {"-tls1_2 -groups ffdhe2048", false},
        {"-tls1_2 -groups X448:secp521r1", false},
        {"-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", true},
        {"-tls1_3 -groups P-384", true},
        {"-tls1_2 -groups X25519:P-256", true},
        {"-tls1_3 -groups X25519", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client);
        int status = 0;
        std::string out = s_client(c.client, &status);
        EXPECT_EQ(status == 0, c.connects) << out;
        EXPECT_EQ(out.find("Cipher is (NONE)") == std::string::npos, c.connects) << out;
    }
}

// The answer ends with TLS's close_notify, so the client's TLS 1.2 session is kept by the
// station and resumed by its id; no session ticket is ever handed out.
TEST_F(Tls, AnswersEndWithCloseNotifyAndSessionsResumeWithoutTickets) {
    std::string session = (v.dir / "session.pem").string();
    std::string first = s_client("-tls1_2 -no_ticket -msg -sess_out " + session, nullptr, true);
    auto answer = first.find("HTTP/1.1 200 OK");
    ASSERT_NE(answer, std::string::npos) << first;
    EXPECT_NE(first.find("<<< TLS 1.2, Alert [length 0002], warning close_notify", answer), std::string::npos) << first;
    EXPECT_EQ(first.find("unexpected eof"), std::string::npos) << first;
    for (int i = 0; i < 3; ++i) {
        std::string again = s_client("-tls1_2 -no_ticket -sess_in " + session, nullptr, true);
        EXPECT_NE(again.find("Reused, TLSv1.2"), std::string::npos) << again;
    }
    std::string ticketed = (v.dir / "ticketed.pem").string();
    s_client("-tls1_2 -sess_out " + ticketed, nullptr, true);
    std::string text = sh("openssl sess_id -in " + ticketed + " -noout -text 2>&1");
    EXPECT_NE(text.find("Session-ID:"), std::string::npos) << text;
    EXPECT_EQ(text.find("TLS session ticket:"), std::string::npos) << text;
}

TEST_F(Tls, HttpsAnswersCarryStrictTransportSecurityAndThePageItsPolicy) {
    std::string over_tls = https("-i");
    EXPECT_NE(over_tls.find("\r\nStrict-Transport-Security: max-age=63072000\r\n"), std::string::npos) << over_tls;
    std::string p = std::to_string(v.port);
    EXPECT_NE(over_tls.find("\r\nContent-Security-Policy: default-src 'self'; object-src 'none'; base-uri 'none'; "
                            "form-action 'none'; frame-ancestors 'self'; connect-src 'self' ws://station.test:" +
                            p + " wss://station.test:" + p + "\r\n"),
              std::string::npos)
        << over_tls;
    std::string plain = sh("curl -s -i " + v.url());
    EXPECT_EQ(plain.rfind("HTTP/1.1 200", 0), 0u) << plain;
    EXPECT_EQ(plain.find("Strict-Transport-Security"), std::string::npos) << plain;
}

}  // namespace
