// The station's ways in: the relay tunnel against a stand-in relay (wss), leaving the relay
// through the directory's handshake, and the HTTPS certificate the directory signs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/json.hpp>

#include <cmath>
#include <filesystem>
#include <sstream>

#include "directory_fixture.hpp"
#include "platform/version.hpp"
#include "support/router_namespaces.hpp"

namespace json = boost::json;
using vellix_test::Directory;
using vellix_test::sh;
using vellix_test::state_of;
using vellix_test::status_of;

namespace {

// Runs a Python script as a child process for as long as the object lives. A copy would kill and
// reap the same pid a second time, so it is kept as a local or behind a unique_ptr.
struct Child {
    pid_t pid = -1;
    // The arguments go straight into execl's variadic list, so they have to be C strings. Pointers
    // into temporaries are fine: they live until the constructor returns, and the forked process
    // has its own copy of the memory.
    template <class... A>
    explicit Child(const char* program, A... args) {
        pid = ::fork();
        // execl returns only when it fails. _exit then leaves without running the destructors and
        // exit handlers that the fork copied from the test process.
        if (pid == 0) {
            ::execl("/usr/bin/python3", "python3", program, args..., nullptr);
            ::_exit(127);
        }
    }
    ~Child() {
        // A failed fork leaves pid at -1, and kill with -1 would signal every process this user
        // may signal, hence the check. waitpid reaps the killed process so that no zombie stays
        // behind.
        if (pid > 0) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
    }
};

std::string script(const char* name) { return std::string(MORLITH_SOURCE_DIR) + "/tests/vellix/service/" + name; }

// The stand-in relay with the directory's certificate (for 127.0.0.1).
struct Relay {
    Directory& directory;
    // These initialisers build on each other in the order of declaration: d needs directory, and
    // the two paths need d. Moving one up would read a member that is not yet constructed.
    std::string d = directory.dir.path().string();
    std::string script_path = d + "/relay.json", log_path = d + "/relay.log";
    std::unique_ptr<Child> child;
    int port = 0;
    explicit Relay(Directory& dir, const std::string& first) : directory(dir) {
        answer(first);
        child = std::make_unique<Child>(script("fake_relay.py").c_str(), (d + "/dir.pem").c_str(), (d + "/dir.key").c_str(),
                                        script_path.c_str(), log_path.c_str(), (d + "/relay_port").c_str());
        testing_support::eventually([&] { return std::filesystem::exists(d + "/relay_port"); });
        port = std::stoi(testing_support::read_file(d + "/relay_port"));
    }
    void answer(const std::string& text) {
        testing_support::write_file(script_path + ".new", text);
        std::filesystem::rename(script_path + ".new", script_path);
    }
    std::string url() const { return "wss://127.0.0.1:" + std::to_string(port) + "/station"; }
    // Reads the whole log again at each call and returns the events of one kind in the order they
    // were logged, so it can be polled. Before the log exists the result is empty.
    std::vector<json::object> events(const std::string& kind) const {
        std::vector<json::object> out;
        std::istringstream lines(std::filesystem::exists(log_path) ? testing_support::read_file(log_path) : "");
        for (std::string line; std::getline(lines, line);) {
            auto o = json::parse(line).as_object();
            if (o.at("event").as_string() == kind) out.push_back(o);
        }
        return out;
    }
};

// Gives the members of a settings document without the outer braces, which is the form start() is
// handed in these tests. An empty "more" adds no comma, so the text does not end in one.
std::string registered(const Directory& directory, const std::string& more) {
    return R"("sharing":true,"directory":{"url":")" + directory.url() + R"(","id":"st-9","secret":"SECRET"})" +
           (more.empty() ? "" : "," + more);
}

// Asks the service afresh at each call, so two calls in a row may differ; take a copy to look at
// one state.
json::array listeners(const vellix_test::Vellix& v) {
    return state_of(v).at("status").as_object().at("listeners").as_array();
}

}  // namespace

TEST(VellixRelay, ListenersComeThroughTheTunnel) {
    Directory directory;
    // Only the well-formed "open" makes a listener: channel 0, 65536, "5" and 5.0, an address
    // that is none, and a second open of channel 1 are passed over.
    Relay relay(directory, R"({"mode":"welcome","open":[{"v":0,"addr":"198.51.100.9"},{"v":65536,"addr":"198.51.100.9"},)"
                           R"({"v":"5","addr":"198.51.100.9"},{"v":5.0,"addr":"198.51.100.9"},)"
                           R"({"v":2,"addr":"not-an-address"},{"v":1,"addr":"198.51.100.7"},)"
                           R"({"v":1,"addr":"198.51.100.8"}]})");
    vellix_test::Vellix v;
    // The relay uses the directory's certificate, so the one --trust root covers both connections.
    // Port mapping is off, which leaves the relay as the way in under test.
    v.start(registered(directory, R"("relay":{"enabled":true,"key":"abcd-efgh","url":")" + relay.url() + R"("})"),
            {"--trust", directory.ca, "--portmap", "off"});
    ASSERT_TRUE(testing_support::eventually([&] { return status_of(v, "relay").at("state") == "connected"; },
                                            std::chrono::seconds(20)))
        << json::serialize(status_of(v, "relay")) << v.log();
    auto record = status_of(v, "relay");
    // This is the address for listeners, and it differs from the wss address in the settings that
    // the station dials.
    EXPECT_EQ(record.at("url"), "https://relay.test/st-9");
    // as_double throws when the value is held as an integer, so this checks the kind of number as
    // well as its value.
    EXPECT_EQ(record.at("listeners").as_double(), 5.0);
    EXPECT_NE(v.log().find("relay: connected; listeners reach this station at https://relay.test/st-9"),
              std::string::npos);

    auto connect = relay.events("connect").at(0);
    EXPECT_EQ(connect.at("path"), "/station");
    EXPECT_EQ(std::string(connect.at("host").as_string()), "127.0.0.1:" + std::to_string(relay.port));
    EXPECT_EQ(connect.at("ua"), (std::string("Vellix/") + platform::version).c_str());
    auto hello = relay.events("hello").at(0);
    // The nonce is made longer than the part that is signed. With a nonce of 128 bytes or fewer, a
    // station that signed all of it would pass too.
    EXPECT_EQ(hello.at("nonce_len").as_int64(), 500);
    EXPECT_EQ(hello.at("sig_ok"), true);  // signed over the nonce's first 128 bytes
    auto h = hello.at("hello").as_object();
    EXPECT_EQ(h.at("id"), "st-9");
    EXPECT_EQ(h.at("key"), "ABCDEFGH");  // the settings keep keys in capitals
    EXPECT_EQ(h.at("version"), platform::version);
    // The two escaped bytes are the UTF-8 form of the middle dot. A hex escape runs on while hex
    // digits follow, so the space after it is what ends it.
    EXPECT_EQ(h.at("software"), (std::string("Vellix ") + platform::version + " \xC2\xB7 Morlith " + platform::version).c_str());

    // The relay's "open" is a listener of the station, greeted on its channel.
    ASSERT_TRUE(testing_support::eventually([&] { return listeners(v).size() == 1; })) << v.log();
    // The wait above may already succeed before the later opens are handled. Half a second later
    // the count must still be one, which shows that the others were passed over and not merely
    // late.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(listeners(v).size(), 1u);
    auto listener = listeners(v).at(0).as_object();
    // Channel 1 was opened for .7 and then again for .8; the first one stands.
    EXPECT_EQ(listener.at("address"), "198.51.100.7");
    EXPECT_EQ(listener.at("relayed"), true);
    EXPECT_EQ(listener.at("path"), "relay");
    ASSERT_TRUE(testing_support::eventually([&] {
        // The channel and kind are tested before the payload is parsed, since json::parse throws
        // on anything that is not JSON and the log may hold frames of other kinds.
        for (const auto& f : relay.events("frame"))
            if (f.at("v").as_int64() == 1 && f.at("kind").as_int64() == 0) {
                auto m = json::parse(f.at("payload").as_string());
                if (m.is_object() && m.as_object().at("t") == "hello") return true;
            }
        return false;
    }));
    EXPECT_NE(v.log().find("joined from 198.51.100.7 through the relay"), std::string::npos);

    // The relay's "close" ends the listener.
    relay.answer(R"({"mode":"welcome","send":[[1,{"t":"close","v":1}]]})");
    ASSERT_TRUE(testing_support::eventually([&] { return listeners(v).empty(); }));
}

TEST(VellixRelay, ReconnectsWithBackOffAndWaitsAfterARefusal) {
    Directory directory;
    Relay relay(directory, R"({"mode":"drop"})");
    vellix_test::Vellix v;
    v.start(registered(directory, R"("relay":{"enabled":true,"key":"abcd-efgh","url":")" + relay.url() + R"("})"),
            {"--trust", directory.ca, "--portmap", "off"});
    // Three connects take about 2 + 4 = 6 seconds. The fourth follows some 8 seconds after the
    // third, and in that gap the answer below has to be replaced for the refusal to meet the
    // fourth attempt.
    ASSERT_TRUE(testing_support::eventually([&] { return relay.events("connect").size() >= 3; },
                                            std::chrono::seconds(30)));
    // The fourth attempt is refused by the relay.
    relay.answer(R"({"mode":"refuse","text":"this station is not known here"})");
    ASSERT_TRUE(testing_support::eventually([&] { return status_of(v, "relay").at("state") == "refused"; },
                                            std::chrono::seconds(30)))
        << v.log();
    auto connects = relay.events("connect");
    // Three dropped attempts and the refused one. The loop below relies on this count, because a
    // further connect would add a gap that the test does not expect.
    ASSERT_EQ(connects.size(), 4u);
    for (std::size_t i = 1; i < connects.size(); ++i) {
        double gap = connects[i].at("at").as_double() - connects[i - 1].at("at").as_double();
        // The wait doubles from 2 seconds: gap 1 must lie in 1.5 to 12 seconds, gap 2 in 3.5 to 14
        // and gap 3 in 7.5 to 18. The wide upper margin is for a busy machine; the narrow lower
        // one catches a station that retries too early.
        double wanted = std::pow(2.0, static_cast<double>(i));
        EXPECT_GE(gap, wanted - 0.5) << i;
        EXPECT_LT(gap, wanted + 10) << i;
    }
    EXPECT_EQ(status_of(v, "relay").at("error"), "this station is not known here");
    EXPECT_NE(v.log().find("relay: the relay closed the connection"), std::string::npos);
    EXPECT_NE(v.log().find("relay: this station is not known here"), std::string::npos);
    // After a refusal the relay is left alone (the next back-off step would be 16 s) until
    // the settings change.
    std::this_thread::sleep_for(std::chrono::seconds(20));
    // Twenty seconds are longer than the 16-second step, so a retry that was still scheduled would
    // show up here as a fifth connect.
    EXPECT_EQ(relay.events("connect").size(), 4u);
    // The new answer must be in place before the check request, which ends the wait after the
    // refusal; in the other order the station could be refused again.
    relay.answer(R"({"mode":"welcome"})");
    v.api("/api/reach/check", "-X POST");
    ASSERT_TRUE(testing_support::eventually([&] { return status_of(v, "relay").at("state") == "connected"; },
                                            std::chrono::seconds(10)));
}

TEST(VellixRelay, FallsBackBehindCarrierGradeNatAndLeavesWhenTheDirectoryGetsIn) {
    Directory directory;
    std::string d = directory.dir.path().string();
    // One answer for each step of the handshake: the directory can reach the station, agrees to
    // the switch, and takes note that it was made.
    directory.answer(R"({"secret":"SECRET","heartbeat":{"body":{"ok":true}},"relay-leave":{"steps":{)"
                     R"("check":{"body":{"reachable":true}},"leave":{"body":{"leave":true}},"left":{"body":{}}}}})");
    Relay relay(directory, R"({"mode":"welcome"})");
    Child router(script("fake_pcp.py").c_str(), (d + "/pcp_port").c_str(), (d + "/pcp.log").c_str(), "100.64.1.2");
    ASSERT_TRUE(testing_support::eventually([&] { return std::filesystem::exists(d + "/pcp_port"); }));
    std::string pcp = testing_support::read_file(d + "/pcp_port");
    // Set before the service is started, because a process receives its environment when it
    // starts.
    testing_support::ScopedEnv every{"VELLIX_DIRECT_EVERY", "10"};
    vellix_test::Vellix v;
    v.start(registered(directory, R"("relay":{"fallback":true,"key":"abcd-efgh","url":")" + relay.url() +
                                      R"("},"network":{"upnp":true,"port":)" + std::to_string(v.port) + "}"),
            {"--trust", directory.ca, "--portmap", "127.0.0.1:9,127.0.0.1:" + pcp});
    ASSERT_TRUE(testing_support::eventually(
        [&] { return v.log().find("listeners now come through the Quandrel relay") != std::string::npos; },
        std::chrono::seconds(30)))
        << v.log();
    // The wait above looks for the end of this same log line, so the whole line with its reason is
    // there by now and needs no wait of its own.
    EXPECT_NE(v.log().find("relay: your internet connection has no public address of its own (carrier-grade NAT, "
                           "100.64.1.2); listeners now come through the Quandrel relay"),
              std::string::npos);
    ASSERT_TRUE(testing_support::eventually([&] { return status_of(v, "relay").at("state") == "connected"; },
                                            std::chrono::seconds(20)));
    // Within about the shortened period (not the usual 120 s) the directory is asked to
    // check, then to switch, then told.
    ASSERT_TRUE(testing_support::eventually(
        [&] { return directory.seen("/api/relay-leave").size() >= 3; }, std::chrono::seconds(30)))
        << v.log();
    // The wait ends at three or more requests, but the names are compared as a whole below: a
    // repeated check or a step out of order fails the test.
    auto steps = directory.seen("/api/relay-leave");
    std::vector<std::string> names;
    for (const auto& s : steps) {
        auto body = json::parse(s.at("body").as_string()).as_object();
        names.emplace_back(body.at("step").as_string());
        EXPECT_EQ(body.at("id"), "st-9");
        EXPECT_EQ(body.at("port").as_int64(), v.port);
        EXPECT_EQ(s.at("signed_ok"), true);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"check", "leave", "left"}));
    EXPECT_NE(v.log().find("relay: Quandrel reached the station directly on port " + std::to_string(v.port) +
                           " and lists it there now; leaving the relay"),
              std::string::npos);
    ASSERT_TRUE(testing_support::eventually([&] { return status_of(v, "relay").at("state") == "off"; }));
    // The fall-back itself must be over, not just the connection; a station that still counted as
    // fallen back would have reason to return to the relay.
    auto reach = status_of(v, "reach");
    EXPECT_EQ(reach.at("fallback"), false);
}

TEST(VellixRelay, StayingOnTheRelayKeepsTheReason) {
    Directory directory;
    // "reachable" is the string "yes" and not the boolean true, and the station must take that as
    // not reached. No answer is scripted for "leave", since the station should not get that far.
    directory.answer(R"({"secret":"SECRET","heartbeat":{"body":{"ok":true}},"relay-leave":{"steps":{)"
                     R"("check":{"body":{"reachable":"yes"}}}}})");
    std::string d = directory.dir.path().string();
    Relay relay(directory, R"({"mode":"welcome"})");
    Child router(script("fake_pcp.py").c_str(), (d + "/pcp_port").c_str(), (d + "/pcp.log").c_str(), "100.64.1.2");
    ASSERT_TRUE(testing_support::eventually([&] { return std::filesystem::exists(d + "/pcp_port"); }));
    std::string pcp = testing_support::read_file(d + "/pcp_port");
    testing_support::ScopedEnv every{"VELLIX_DIRECT_EVERY", "10"};
    vellix_test::Vellix v;
    v.start(registered(directory, R"("relay":{"fallback":true,"key":"abcd-efgh","url":")" + relay.url() +
                                      R"("},"network":{"upnp":true,"port":)" + std::to_string(v.port) + "}"),
            {"--trust", directory.ca, "--portmap", "127.0.0.1:9,127.0.0.1:" + pcp});
    // The note joins the directory's finding with the reason the router gave. It is built once
    // because the log line and the state must carry the same words.
    std::string note = "Quandrel could not reach port " + std::to_string(v.port) +
                       " directly (the router did not open it: the router's internet address 100.64.1.2 is not "
                       "public (carrier-grade NAT))";
    ASSERT_TRUE(testing_support::eventually(
        [&] { return v.log().find("relay: staying on the relay: " + note) != std::string::npos; },
        std::chrono::seconds(40)))
        << v.log();
    EXPECT_EQ(std::string(status_of(v, "reach").at("leave").as_object().at("note").as_string()), note);
    EXPECT_EQ(status_of(v, "reach").at("fallback"), true);
    // The 404 of a directory without the handshake sends the station to its check-ins.
    directory.answer(R"({"secret":"SECRET","heartbeat":{"body":{"ok":true}}})");
    // With the period shortened to 10 seconds, 30 seconds leave room for the station to ask again
    // and meet the changed answer.
    ASSERT_TRUE(testing_support::eventually(
        [&] {
            return v.log().find("Quandrel has no relay handshake yet; the station asks in its check-ins instead") !=
                   std::string::npos;
        },
        std::chrono::seconds(30)));
}

// Follows one certificate from the request to its use: the directory first holds the request back,
// then signs it, and the station installs the result and serves its page with it on the port that
// also takes plain HTTP.
TEST(VellixHttps, CertificateFromTheDirectoryServesThePage) {
    Directory directory;
    // The settings hold no host name; the station learns st1.test from the answer to its heartbeat
    // and asks for a certificate in that name.
    directory.answer(R"({"secret":"SECRET","heartbeat":{"body":{"ok":true,"name":"st1.test"}},)"
                     R"("certificate":{"body":{"state":"pending"}}})");
    vellix_test::Vellix v;
    v.start(registered(directory, ""), {"--trust", directory.ca, "--portmap", "off"});
    // "pending" asks again with the same request every 15 seconds.
    ASSERT_TRUE(testing_support::eventually([&] { return directory.seen("/api/certificate").size() >= 2; },
                                            std::chrono::seconds(60)))
        << v.log();
    auto asks = directory.seen("/api/certificate");
    // Arrivals, not sendings: a busy machine may hold the first back by seconds.
    EXPECT_GE(asks[1].at("at").as_double() - asks[0].at("at").as_double(), 10);
    EXPECT_EQ(asks[1].at("signed_ok"), true);
    auto first = json::parse(asks[0].at("body").as_string()).as_object();
    auto second = json::parse(asks[1].at("body").as_string()).as_object();
    EXPECT_EQ(first.at("id"), "st-9");
    // The request has to stay the same while it is pending, so that a certificate signed for an
    // earlier ask still fits the key the station holds.
    EXPECT_EQ(first.at("csr"), second.at("csr"));
    EXPECT_EQ(status_of(v, "https").at("state"), "requesting");
    std::string csr_file = (directory.dir / "req.csr").string();
    testing_support::write_file(csr_file, std::string(first.at("csr").as_string()));
    // -verify checks the request's signature against the public key inside it, which shows that
    // the station holds the private key. The error stream is joined in because openssl may print
    // its verdict there.
    std::string text = sh("openssl req -in " + csr_file + " -noout -text -verify 2>&1");
    EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
    EXPECT_NE(text.find("prime256v1"), std::string::npos) << text;
    EXPECT_NE(text.find("CN = st1.test"), std::string::npos) << text;
    // The name must also stand in the subject alternative names: today's clients match the host
    // against these and not against the common name.
    EXPECT_NE(text.find("DNS:st1.test"), std::string::npos) << text;
    EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos) << text;

    directory.answer(R"({"secret":"SECRET","heartbeat":{"body":{"ok":true,"name":"st1.test"}},)"
                     R"("certificate":{"sign":true},"ca":")" + directory.ca + R"(","ca_key":")" + directory.ca_key + "\"}");
    ASSERT_TRUE(testing_support::eventually([&] { return status_of(v, "https").at("state") == "active"; },
                                            std::chrono::seconds(40)))
        << json::serialize(status_of(v, "https")) << v.log();
    EXPECT_EQ(status_of(v, "https").at("name"), "st1.test");
    EXPECT_NE(v.log().find("https: certificate for st1.test installed"), std::string::npos);
    // The installed set: the key, the chain and the name, owner-only, and the request gone.
    auto folder = v.dir / "https";
    for (const char* f : {"current/key.pem", "current/chain.pem", "current/name"}) {
        struct stat st {};
        ASSERT_EQ(::stat((folder / f).c_str(), &st), 0) << f;
        // The mask drops the file type bits that st_mode also carries, leaving just the
        // permissions.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    // The comparison is exact, so the name file must not end in a newline.
    EXPECT_EQ(testing_support::read_file(folder / "current/name"), "st1.test");
    EXPECT_FALSE(std::filesystem::exists(folder / "pending.csr"));

    std::string p = std::to_string(v.port);
    // The echo gives s_client an input that ends at once, so it leaves after the handshake and
    // does not wait. Chain and host name are both checked against the test's own root.
    std::string checked = sh("echo | openssl s_client -connect 127.0.0.1:" + p + " -servername st1.test -CAfile " +
                             directory.ca + " -verify_hostname st1.test 2>&1");
    EXPECT_NE(checked.find("Verify return code: 0 (ok)"), std::string::npos) << checked;
    int status = 0;
    // TLS 1.1 must be turned down by the station. Security level 0 lets the client offer that
    // version at all; otherwise openssl could give up by itself and the status would prove nothing
    // about the service.
    sh("echo | openssl s_client -connect 127.0.0.1:" + p + " -servername st1.test -tls1_1 -cipher DEFAULT@SECLEVEL=0"
       " >/dev/null 2>&1", &status);
    EXPECT_NE(status, 0);
    // --resolve points the name at loopback without DNS, while curl still sends st1.test and
    // checks the certificate for it.
    EXPECT_EQ(sh("curl -s -m 10 --cacert " + directory.ca + " --resolve st1.test:" + p + ":127.0.0.1 https://st1.test:" +
                 p + "/"),
              "<!doctype html><title>Vellix</title>\n");
    // The same port also answers plain HTTP. The request goes to the bare address, so the Host
    // header has to supply the name that the redirect must lead to, with the port kept.
    std::string plain = sh("curl -s -m 10 -o /dev/null -w '%{http_code} %{redirect_url}' -H 'Host: st1.test:" + p +
                           "' http://127.0.0.1:" + p + "/");
    EXPECT_EQ(plain, "302 https://st1.test:" + p + "/");
}

TEST(VellixReach, TheServiceOpensItsPortOnARealRouterAndClosesItOnStop) {
    std::string why;
    // A machine that cannot provide the router skips the test with the reason and does not fail
    // it.
    if (!testing_support::router_usable(why)) GTEST_SKIP() << why;
    testing_support::RouterNamespaces ns;
    ASSERT_TRUE(ns.ready);
    ASSERT_TRUE(ns.start_daemon(true));
    // The service runs in the LAN namespace; its settings socket is a file, reachable from here.
    vellix_test::Vellix v;
    // The command has to be wrapped in "ip netns exec", so the test uses spawn and not start, and
    // writes the page and the settings itself before the launch.
    std::filesystem::create_directories(v.www);
    testing_support::write_file(v.www + "/index.html", "<!doctype html><title>Vellix</title>\n");
    testing_support::write_file(v.config, R"({"sharing":true,"directory":{"url":"https://127.0.0.1:9/api","id":"st-9",)"
                                          R"("secret":"SECRET"},"network":{"upnp":true,"port":8074}})");
    // "ip netns exec" replaces itself with the program it is given, so the pid kept here is that
    // of the service.
    v.pid = v.spawn({"/usr/sbin/ip", "netns", "exec", ns.lan, std::string(MORLITH_BIN_DIR) + "/vellix", "--www", v.www,
                     "--config", v.config, "--settings-socket", v.settings_socket, "--broker-socket", v.broker_socket});
    auto router = [&] {
        auto r = state_of(v);
        return r.at("status").as_object().at("reach").as_object().at("router").as_object();
    };
    // The socket is tested first, and && keeps router() from asking a service that does not listen
    // yet.
    ASSERT_TRUE(testing_support::eventually(
        [&] { return std::filesystem::exists(v.settings_socket) && router().at("state") == "mapped"; },
        std::chrono::seconds(30)))
        << v.log();
    auto record = router();
    EXPECT_EQ(record.at("method"), "UPnP IGD v2");
    EXPECT_EQ(record.at("external_ip"), "80.81.82.1");
    EXPECT_EQ(record.at("external_port").as_int64(), 8074);
    // The mapping is looked for from two sides, in the router's own UPnP list and in its NAT
    // rules, so a mapping that is listed but not applied would be noticed.
    std::string listed = ns.upnpc_list();
    EXPECT_NE(listed.find("Vellix"), std::string::npos) << listed;
    EXPECT_NE(ns.nat_rules().find("8074"), std::string::npos);
    // The rules are read right after the stop, without waiting: the service has to take its
    // mapping back before it exits, and to exit with status 0.
    EXPECT_EQ(v.stop(), 0);
    EXPECT_EQ(ns.nat_rules().find("8074"), std::string::npos) << ns.nat_rules();
    EXPECT_EQ(ns.upnpc_list().find("Vellix"), std::string::npos);
}

TEST(VellixRelay, WhatKeepsTheRelayFromConnecting) {
    struct Case {
        std::string settings;
        json::object record;
    };
    // The first and third cases add this registration; the second leaves it out, and so ends as
    // "not registered" although it has a key.
    const std::string id = R"("directory":{"url":"https://127.0.0.1:9/api","id":"st-9","secret":"SECRET"})";
    std::vector<Case> cases{
        {R"("sharing":false,"relay":{"enabled":true,"key":"abcd"},)" + id, {{"state", "off"}}},
        {R"("sharing":true,"relay":{"enabled":true,"key":"abcd"})", {{"state", "not registered"}}},
        // The directory's automatic key serves only the fall-back, not a relay the user forces on.
        {R"("sharing":true,"relay":{"enabled":true,"key":"","auto_key":"wxyz"},)" + id, {{"state", "no key"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        vellix_test::Vellix v;
        v.start(c.settings, {"--portmap", "off"});
        // The whole record is compared, not just its state, so an extra member such as an address
        // or an error would fail the case.
        EXPECT_TRUE(testing_support::eventually([&] { return status_of(v, "relay") == c.record; }))
            << json::serialize(status_of(v, "relay"));
    }
}
