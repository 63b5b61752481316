// The real vellix program against a stand-in station directory on loopback (https with
// the test's own certificate authority), checked with curl and openssl.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sstream>

#include "directory_fixture.hpp"
#include "platform/version.hpp"

namespace json = boost::json;
using vellix_test::sh;

using vellix_test::Directory;
using vellix_test::state_of;

namespace {

// Asks the program anew on each call, so a polling lambda sees the record change. A missing level
// makes at() throw, which fails the test.
json::object directory_record(const vellix_test::Vellix& v) {
    return state_of(v).at("status").as_object().at("directory").as_object();
}

}  // namespace

// One run goes through four stages that build on each other: registering, the first signed
// check-in, a refusal, then silence. The request log grows through all of them, so later stages
// look at the newest entries or compare counts.
TEST(VellixDirectory, RegisterThenSignedCheckInsRefusalsAndSilence) {
    Directory directory;
    vellix_test::Vellix v;
    // Settings are passed as JSON members without the outer braces, here and in the other tests.
    v.start(R"("directory":{"url":")" + directory.url() + R"("},"station":{"name":"Hilltop","callsign":"N0CALL"})",
            {"--trust", directory.ca});

    // Unregistered: no check-in goes out.
    std::string answer = v.api("/api/register", "-d '{\"email\":\"a@b.c\"}'");
    auto registered = json::parse(answer).as_object();
    ASSERT_EQ(registered.at("ok"), true) << answer << v.log();
    EXPECT_EQ(registered.at("id"), "st-9");
    auto reg = directory.seen("/api/register");
    ASSERT_EQ(reg.size(), 1u);
    auto reg_body = json::parse(reg[0].at("body").as_string()).as_object();
    EXPECT_EQ(reg_body.at("email"), "a@b.c");
    EXPECT_EQ(reg_body.at("station"), "Hilltop");
    EXPECT_EQ(reg_body.at("callsign"), "N0CALL");
    // The secret arrives only in the answer to this request, so there is nothing to sign it with
    // yet.
    EXPECT_FALSE(reg[0].at("headers").as_object().contains("X-Vellix-Signature"));
    auto settings = state_of(v).at("settings").as_object().at("directory").as_object();
    EXPECT_EQ(settings.at("id"), "st-9");
    // The state answer must still have a "secret" member, but not its value; the log must not
    // contain it either.
    EXPECT_NE(settings.at("secret"), "SECRET");
    EXPECT_EQ(v.log().find("SECRET"), std::string::npos);

    // The first check-in about 8 s after start, signed over its exact body.
    ASSERT_TRUE(testing_support::eventually([&] { return !directory.seen("/api/heartbeat").empty(); },
                                            std::chrono::seconds(30)));
    auto beat = directory.seen("/api/heartbeat")[0];
    auto headers = beat.at("headers").as_object();
    EXPECT_EQ(headers.at("Host"), "127.0.0.1");
    EXPECT_EQ(headers.at("User-Agent"), (std::string("Vellix/") + platform::version).c_str());
    EXPECT_EQ(beat.at("signed_ok"), true);
    std::string body(beat.at("body").as_string());
    // The signature covers the bytes as sent, so the body goes to openssl unparsed; serializing it
    // again could change the spacing and with it the digest. With -r the digest comes first on the
    // line, and SHA-256's 32 bytes make 64 hex digits, hence substr(0, 64).
    testing_support::write_file(directory.dir / "body", body);
    std::string digest = sh("openssl dgst -sha256 -hmac SECRET -r " + (directory.dir / "body").string());
    EXPECT_EQ(std::string(headers.at("X-Vellix-Signature").as_string()), digest.substr(0, 64));
    auto sent = json::parse(body).as_object();
    EXPECT_EQ(sent.at("id"), "st-9");
    EXPECT_EQ(sent.at("port").as_int64(), v.port);
    // The two escaped bytes are the middle dot in UTF-8, compared as raw bytes whatever the source
    // encoding.
    EXPECT_EQ(sent.at("software"), (std::string("Vellix ") + platform::version + " \xC2\xB7 Morlith " + platform::version).c_str());
    ASSERT_TRUE(testing_support::eventually([&] { return directory_record(v).at("state") == "checked in"; }));
    EXPECT_EQ(directory_record(v).at("ok"), true);

    // A refusal shows its sentence; asked-for check-ins keep five seconds apart.
    directory.answer(R"({"secret":"SECRET","heartbeat":{"status":403,"body":{"error":"x"}}})");
    v.api("/api/reach/check", "-X POST");
    v.api("/api/reach/check", "-X POST");
    ASSERT_TRUE(testing_support::eventually([&] { return directory_record(v).at("state") == "check-in failed"; },
                                            std::chrono::seconds(20)));
    // Put together from the HTTP status and the answer's own "error" member: 403 and "x".
    EXPECT_EQ(directory_record(v).at("error"), "the directory answered 403: x");
    auto beats = directory.seen("/api/heartbeat");
    // Arrival times include each connection's TLS handshake, which a busy machine stretches;
    // two asks sent back to back would arrive well under a second apart.
    for (std::size_t i = 1; i < beats.size(); ++i)
        EXPECT_GE(beats[i].at("at").as_double() - beats[i - 1].at("at").as_double(), 4.0);

    // A silent directory fails after about 30 seconds.
    directory.answer(R"({"secret":"SECRET","heartbeat":{"silent":true}})");
    // Counted before asking, so that the wait below ends on a new request and not on one already
    // logged.
    std::size_t before = directory.seen("/api/heartbeat").size();
    v.api("/api/reach/check", "-X POST");
    ASSERT_TRUE(testing_support::eventually([&] { return directory.seen("/api/heartbeat").size() > before; },
                                            std::chrono::seconds(20)));
    double asked = directory.seen("/api/heartbeat").back().at("at").as_double();
    ASSERT_TRUE(testing_support::eventually(
        [&] {
            // The state is already "check-in failed" from the refusal, so only a changed error
            // shows that the silent attempt has ended. Both fields come from one snapshot.
            auto r = directory_record(v);
            return r.at("state") == "check-in failed" && r.at("error") != "the directory answered 403: x";
        },
        std::chrono::seconds(40)));
    // std::time drops the fraction while "at" keeps it: asked at 100.9 and failed at 130.9 gives
    // 130 - 100.9 = 29.1. The bound of 28 leaves room for that.
    EXPECT_GE(static_cast<double>(std::time(nullptr)) - asked, 28.0);
}

TEST(VellixDirectory, RegistrationNeedsAnHttpsDirectory) {
    vellix_test::Vellix v;
    v.start(R"("directory":{"url":"http://127.0.0.1:9/api"})");
    int status = 0;
    // With -w curl prints the status code right after the body, so the answer is searched as text
    // and not parsed as JSON.
    std::string answer = v.api("/api/register", "-w '%{http_code}' -d '{\"email\":\"a@b.c\"}'", &status);
    EXPECT_NE(answer.find("registration needs an https directory address"), std::string::npos) << answer;
    EXPECT_NE(answer.find("400"), std::string::npos);
    // Nobody registered: the record says so.
    EXPECT_EQ(directory_record(v).at("state"), "not registered");
}

// A directory that cannot be reached is told in a sentence of ours, not the system's
// words with their source location.
TEST(VellixDirectory, AnUnreachableDirectoryIsToldInASentence) {
    // The first address has a port that nothing listens on, so the connection is refused; the
    // second uses the reserved .invalid domain, which never resolves. Each case needs its own
    // program because the address is set at start.
    struct Case {
        std::string url, error;
    } cases[] = {
        {"https://127.0.0.1:" + std::to_string(vellix_test::free_port()) + "/api", "127.0.0.1 refused the connection"},
        {"https://no-such-station.invalid/api", "cannot find no-such-station.invalid (no such name, or no network)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        vellix_test::Vellix v;
        v.start(R"("directory":{"url":")" + c.url + R"("})");
        auto answer = json::parse(v.api("/api/register", "-d '{\"email\":\"a@b.c\"}'")).as_object();
        EXPECT_EQ(std::string(answer.at("error").as_string()), c.error);
    }
}

// An answer that is not JSON (a proxy's page, a server error's HTML) is told in our sentence.
TEST(VellixDirectory, AnAnswerThatIsNotJsonIsToldInASentence) {
    Directory directory;
    // Replaces the whole script before the program starts, so the registration already meets the
    // HTML.
    directory.answer(R"({"register":{"raw":"<html><body>Service Unavailable</body></html>"}})");
    vellix_test::Vellix v;
    v.start(R"("directory":{"url":")" + directory.url() + R"("})", {"--trust", directory.ca});
    auto answer = json::parse(v.api("/api/register", "-d '{\"email\":\"a@b.c\"}'")).as_object();
    EXPECT_EQ(std::string(answer.at("error").as_string()), "the directory's answer is not JSON");
}

TEST(VellixReach, MappedByPcpProbedThenOnTheRelayAfterThreeMisses) {
    Directory directory;
    directory.answer(R"({"secret":"SECRET","heartbeat":{"body":{"ok":true}}})");
    // OpenSSL takes its default trusted certificates from this variable. It has to be set before
    // the program starts, which inherits it; no --trust is passed here.
    testing_support::ScopedEnv trust{"SSL_CERT_FILE", directory.ca};
    std::string d = directory.dir.path().string();
    // Forks as it is constructed, so both processes run on from here with different pids. The
    // destructor also covers an early return from a failed ASSERT, and being declared after the
    // directory, the child is gone before the temporary directory it writes to.
    struct Child {
        pid_t pid = ::fork();
        ~Child() {
            if (pid > 0) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
        }
    } router;
    // The child must never return into the test: if exec fails, _exit leaves without running
    // destructors, which belong to the parent's objects.
    if (router.pid == 0) {
        std::string script = std::string(MORLITH_SOURCE_DIR) + "/tests/vellix/service/fake_pcp.py";
        ::execl("/usr/bin/python3", "python3", script.c_str(), (d + "/pcp_port").c_str(), (d + "/pcp.log").c_str(),
                nullptr);
        ::_exit(127);
    }
    ASSERT_TRUE(testing_support::eventually([&] { return std::filesystem::exists(directory.dir / "pcp_port"); }));
    std::string pcp = testing_support::read_file(directory.dir / "pcp_port");
    vellix_test::Vellix v;
    // The id and secret are given in the settings, so check-ins start without registering. The
    // network port is the program's own, which is why the external port is compared with v.port
    // below.
    v.start(R"("sharing":true,"directory":{"url":")" + directory.url() +
                R"(","id":"st-9","secret":"SECRET"},"relay":{"fallback":true,"key":"abcd-efgh"},"network":{"upnp":true,"port":)" +
                std::to_string(v.port) + "}",
            {"--portmap", "127.0.0.1:9,127.0.0.1:" + pcp});
    auto reach = [&] { return state_of(v).at("status").as_object().at("reach").as_object(); };
    ASSERT_TRUE(testing_support::eventually(
        [&] { return reach().at("router").as_object().at("state") == "mapped"; }, std::chrono::seconds(20)))
        << json::serialize(reach());
    auto router_record = reach().at("router").as_object();
    EXPECT_EQ(router_record.at("method"), "PCP");
    EXPECT_EQ(router_record.at("external_ip"), "203.0.113.7");
    EXPECT_EQ(router_record.at("external_port").as_int64(), v.port);
    EXPECT_EQ(reach().at("port").as_int64(), v.port);

    // The first check-in asks for the probe; three answers without "asked" or "reachable"
    // put the station on the relay.
    ASSERT_TRUE(testing_support::eventually([&] { return !directory.seen("/api/heartbeat").empty(); },
                                            std::chrono::seconds(30)));
    auto first = json::parse(directory.seen("/api/heartbeat")[0].at("body").as_string()).as_object();
    EXPECT_EQ(first.at("probe"), true);
    // Three check-ins have to fit in this minute, so a sharing station must check in more often
    // than the 60 s pace of one that is not sharing.
    ASSERT_TRUE(testing_support::eventually(
        [&] { return v.log().find("listeners now come through the Quandrel relay") != std::string::npos; },
        std::chrono::seconds(60)))
        << v.log();
    EXPECT_NE(v.log().find("relay: Quandrel could not reach the station directly; listeners now come through the "
                           "Quandrel relay"),
              std::string::npos);
    // At least three, since another check-in may be logged before this line runs.
    EXPECT_GE(directory.seen("/api/heartbeat").size(), 3u);
    // One snapshot for all four checks. On the relay there is no direct port, so it reads 0, and
    // "failed" keeps the router record as it was before the switch.
    auto now = reach();
    EXPECT_EQ(now.at("fallback"), true);
    EXPECT_EQ(now.at("port").as_int64(), 0);
    EXPECT_EQ(now.at("router").as_object().at("state"), "off");
    EXPECT_EQ(now.at("failed").as_object().at("state"), "mapped");
    // Going to the relay took the router's forward back (a MAP with lifetime 0).
    ASSERT_TRUE(testing_support::eventually([&] {
        // The earlier request asked for a lifetime above zero, so it cannot satisfy this search.
        return testing_support::read_file(directory.dir / "pcp.log").find("0201000000000000") != std::string::npos;
    }));
}

TEST(VellixReach, PortMappingSwitchedOffForTheRun) {
    vellix_test::Vellix v;
    v.start(R"("sharing":true,"directory":{"id":"st-9","secret":"SECRET"},"network":{"upnp":true,"port":)" +
                std::to_string(v.port) + "}",
            {"--portmap", "off"});
    // The settings ask for mapping, yet the command line wins. The state "off" also appears on the
    // relay, so the error text is what tells this case apart.
    ASSERT_TRUE(testing_support::eventually([&] {
        auto router = state_of(v).at("status").as_object().at("reach").as_object().at("router").as_object();
        return router.at("error") == "switched off for this run (--portmap off)" && router.at("state") == "off";
    }));
}

TEST(VellixDirectory, FirstCheckInAfterEightSecondsThenEverySixtyAndNoneUnregistered) {
    Directory directory;
    auto wall = [] { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); };
    // Not sharing: the pace is 60 s whatever the directory answers, and the station is not listed.
    const std::string where = R"("directory":{"url":")" + directory.url() + R"(")";
    // The "directory" object in the shared text is left open: one program closes it at once, the
    // other first adds its id and secret.
    vellix_test::Vellix unregistered, registered;
    double started = wall();
    unregistered.start(R"("sharing":false,)" + where + "}", {"--trust", directory.ca, "--portmap", "off"});
    registered.start(R"("sharing":false,)" + where + R"(,"id":"st-9","secret":"SECRET"})",
                     {"--trust", directory.ca, "--portmap", "off"});
    auto beats = [&] { return directory.seen("/api/heartbeat"); };
    // Two check-ins need about 8 + 60 = 68 s; the rest is slack for a busy machine.
    ASSERT_TRUE(testing_support::eventually([&] { return beats().size() >= 2; }, std::chrono::seconds(120)))
        << registered.log();
    auto seen = beats();
    double first = seen[0].at("at").as_double(), second = seen[1].at("at").as_double();
    EXPECT_GE(first - started, 7.5);
    EXPECT_LT(first - started, 30.0);
    // Counted from the end of a check-in, so never less than the interval; a busy machine adds.
    EXPECT_GE(second - first, 59.5);
    EXPECT_LT(second - first, 80.0);
    // Both programs use the same directory, so finding the registered one's id and port in every
    // request also shows that the other sent none.
    for (const auto& beat : seen) {
        auto body = json::parse(beat.at("body").as_string()).as_object();
        EXPECT_EQ(body.at("id"), "st-9");
        EXPECT_EQ(body.at("port").as_int64(), registered.port);
        EXPECT_EQ(body.at("listed"), false);
    }
    // The unregistered service only keeps its record, sending nothing the whole time.
    EXPECT_EQ(directory_record(unregistered).at("state"), "not registered");
}
