// The settings API's routes in one process: what they change, what they keep, and the
// sentences of their failures.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tests/vellix/service/fresh_settings.hpp"
#include "tests/vellix/service/recording_session.hpp"
#include "platform/local_socket.hpp"
#include "vellix/common/link.hpp"
#include "vellix/service/broker_link.hpp"
#include "vellix/service/settings_api.hpp"
#include "vellix/service/state.hpp"

namespace json = boost::json;
namespace http = vellix::http;

namespace {

// Each test gets its own temporary directory with newly written settings, while the service object
// is the same one for the whole process. Whatever a test leaves in that object has to be reset
// here, or the next test starts from it.
struct Api : ::testing::Test {
    testing_support::TempDir dir;
    void SetUp() override {
        vellix_test::fresh_settings(dir);
        vellix_test::service().sessions.reset();
    }
    void TearDown() override {
        vellix_test::service().sessions.reset();
    }
    // The status and the JSON answer of one request.
    std::pair<int, json::value> ask(http::verb method, const char* target, const std::string& body = "") {
        // The 11 is Beast's way of writing HTTP/1.1.
        vellix::Request r{method, target, 11};
        r.body() = body;
        // prepare_payload sets the Content-Length from the body, so it has to come after the body
        // is assigned.
        r.prepare_payload();
        vellix::Answer a = vellix::settings_reply(vellix_test::service(), r);
        json::error_code ec;
        json::value v = json::parse(a.body(), ec);
        // An answer that is not JSON comes back as a JSON string of its raw text. That lets the
        // 404 test compare "Not found\n" with the same call that yields objects elsewhere.
        return {a.result_int(), ec ? json::value(a.body()) : v};
    }
    // Merges a partial document into the current settings without passing through a route. Tests
    // use it to plant members that a PUT leaves alone, such as the directory secret. The text must
    // hold a JSON object, because as_object() throws otherwise.
    void store(const char* document) {
        vellix_test::service().settings.change([&](vellix::ServiceSettings s) {
            vellix::merge(s, json::parse(document).as_object());
            return s;
        });
    }
};

// A request the API cannot use is answered with a sentence of ours, never a library's
// words (with their source locations).
TEST_F(Api, UnknownRoutesAndBadBodies) {
    // The trailing slash alone makes the path unknown; without it the same route answers 200 in
    // the socket test below.
    EXPECT_EQ(ask(http::verb::get, "/api/state/").first, 404);
    EXPECT_EQ(ask(http::verb::get, "/api/state/").second, "Not found\n");
    // The rows go from text that does not parse, through a wrong top-level type, to a wrong type
    // inside one member. Each has its own sentence, so changing the wording in the API means
    // changing it here too.
    struct Case {
        http::verb method;
        const char* target;
        const char* body;
        const char* error;
    } cases[] = {
        {http::verb::put, "/api/settings", "{nope", "the request is not a JSON document"},
        {http::verb::put, "/api/settings", "[]", "the request must be a JSON object"},
        {http::verb::put, "/api/settings", R"({"receivers":[5]})", "each shared device must be an object"},
        {http::verb::put, "/api/settings", R"({"content":{"modes":"USB"}})", "content.modes must be a list"},
        {http::verb::put, "/api/settings", R"({"station":[]})", "station must be an object"},
        {http::verb::put, "/api/settings", R"({"directory":{"url":5}})", "directory.url must be text"},
        {http::verb::post, "/api/kick", "{}", "which listener? the request has no number"},
        {http::verb::post, "/api/kick", R"({"number":"one"})", "a number was expected"},
        {http::verb::post, "/api/sharing", R"({"on":"yes"})", "on must be true or false"},
        {http::verb::post, "/api/sharing", "{}", "on must be true or false"},
        {http::verb::post, "/api/ban", "{}", "address must be text"},
        {http::verb::post, "/api/register", "7", "the request must be a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto [status, answer] = ask(c.method, c.target, c.body);
        EXPECT_EQ(status, 400);
        EXPECT_EQ(answer.at("ok"), false);
        EXPECT_EQ(answer.at("error"), c.error);
    }
}

TEST_F(Api, PutKeepsRadioSettingsSecretsAndTheSharingSwitch) {
    // The stored document differs from the PUT below in the members under test: sharing is off,
    // the secret is "hush", and the receiver carries a radio block that the request omits.
    store(R"({"sharing":false,"directory":{"id":"st-1","secret":"hush"},
             "receivers":[{"backend":"sdrplay","serial":"S1","lo":7e6,"hi":7.3e6,"radio":{"lna-state":4}}]})");
    // The request tries to turn sharing on and replace the secret. Both are passed over without an
    // error, while the station name and the new upper edge are taken.
    auto [status, answer] = ask(http::verb::put, "/api/settings",
                                R"({"sharing":true,"directory":{"secret":"other"},"station":{"name":"Hill"},
                                    "receivers":[{"backend":"sdrplay","serial":"S1","lo":7e6,"hi":7.2e6}]})");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(json::serialize(answer), R"({"ok":true,"restart":false})");
    auto now = vellix_test::service().settings.current();
    EXPECT_EQ(now.at("sharing"), false);
    EXPECT_EQ(now.at("directory").at("secret"), "hush");
    EXPECT_EQ(now.at("directory").at("id"), "st-1");
    EXPECT_EQ(now.at("station").at("name"), "Hill");
    EXPECT_EQ(now.at("receivers").at(0).at("hi").as_double(), 7.2e6);
    // The receiver sent has the same backend and serial as the stored one and no radio block, so
    // the stored block stays with it. The 4 was written as an integer and is read as a double,
    // since validation turns numbers into floating form.
    EXPECT_EQ(now.at("receivers").at(0).at("radio").at("lna-state").as_double(), 4);
}

TEST_F(Api, SharingOffEndsEveryListener) {
    auto s = std::make_shared<vellix_test::Recording>("192.0.2.1");
    s->opened();
    EXPECT_EQ(json::serialize(ask(http::verb::post, "/api/sharing", R"({"on":false})").second),
              R"({"ok":true,"sharing":false})");
    // The listener must get the reason as well as the end of the session; at(0) throws if no such
    // message was recorded.
    EXPECT_EQ(s->of_kind("refused").at(0).at("text"), "The station has stopped sharing its receivers.");
    EXPECT_TRUE(s->ended);
    EXPECT_EQ(vellix_test::service().settings.current().at("sharing"), false);
}

TEST_F(Api, KickAndBan) {
    auto s = std::make_shared<vellix_test::Recording>("192.0.2.1");
    s->opened();
    // A number that belongs to no listener is still answered with ok, and the open session must
    // not be touched by it.
    EXPECT_EQ(json::serialize(ask(http::verb::post, "/api/kick", R"({"number":99})").second), R"({"ok":true})");
    EXPECT_FALSE(s->ended);
    // A fractional number is not an error: 1.7 still ends the one open session. Text such as "one"
    // is refused in the table above.
    ask(http::verb::post, "/api/kick", R"({"number":1.7})");
    EXPECT_EQ(s->of_kind("refused").at(0).at("why"), "kicked");
    EXPECT_EQ(ask(http::verb::post, "/api/ban", R"({"address":"10.0.0.0/8"})").first, 200);
    EXPECT_EQ(ask(http::verb::post, "/api/ban", R"({"address":"ten"})").second.at("error"),
              "not an address or network: ten");
    // The refused "ten" must leave no trace in the list, which holds just the network accepted
    // before it.
    EXPECT_EQ(json::serialize(vellix_test::service().settings.current().at("access").at("banned")), R"(["10.0.0.0/8"])");
}

TEST_F(Api, RadioChanges) {
    store(R"({"receivers":[{"backend":"rx888","serial":"X1","lo":0,"hi":30e6,"radio":{"rx888-gain":3}},
                           {"backend":"sdrplay","serial":"S1","lo":7e6,"hi":7.3e6}]})");
    // Reads the error member straight away, so a request that unexpectedly succeeds makes at()
    // throw and the test fail.
    auto error = [&](const char* body) { return ask(http::verb::post, "/api/radio", body).second.at("error"); };
    EXPECT_EQ(error(R"({"serial":1,"set":{}})"), "which receiver, and what to set?");
    EXPECT_EQ(error(R"({"serial":"Z","set":{}})"), "that receiver is not shared by Vellix");
    EXPECT_EQ(error(R"({"serial":"X1","set":{}})"), "nothing to set");
    // 10.25 is 20.5 steps of 0.5, so it falls between two allowed values and is refused, not
    // rounded.
    EXPECT_EQ(error(R"({"serial":"X1","set":{"rx888-attenuation":10.25}})"), "rx888-attenuation goes in steps of 0.5");
    // This change succeeds although no broker runs, unlike the change to S1 further down, which is
    // answered with an error.
    EXPECT_EQ(json::serialize(ask(http::verb::post, "/api/radio", R"({"serial":"X1","set":{"rx888-bias-t":true}})").second),
              R"({"ok":true})");
    auto radio = vellix_test::service().settings.current().at("receivers").at(0).at("radio");
    EXPECT_EQ(radio.at("rx888-gain").as_double(), 3);  // the others are kept
    EXPECT_EQ(radio.at("rx888-bias-t"), true);
    // A live change needs the broker; the saved setting stays.
    EXPECT_EQ(error(R"({"serial":"S1","set":{"lna-state":5}})"), "the receiver broker is not running");
    // An error answer here does not mean that nothing changed: the 5 is in the settings although
    // the live change failed. A caller must not take the error as a rollback.
    EXPECT_EQ(vellix_test::service().settings.current().at("receivers").at(1).at("radio").at("lna-state").as_double(), 5);
}

TEST_F(Api, ImportOnlyFromTheOwnersBrokerIntoAFreshStation) {
    std::string offer = R"({"t":"import","settings":{"station":{"name":"Old"}}})";
    // The last argument tells whether the frame comes from the owner's broker. The same offer is
    // sent first with false and then with true, so nothing but that flag can explain the different
    // outcome.
    vellix_test::service().broker.frame(vellix::frame_text, offer, false);
    EXPECT_EQ(vellix_test::service().settings.current().at("station").at("name"), "");
    vellix_test::service().broker.frame(vellix::frame_text, offer, true);
    EXPECT_EQ(vellix_test::service().settings.current().at("station").at("name"), "Old");
    // Once a directory id is stored, even the owner's import is ignored. The second offer uses
    // another name, "Older", so that an import wrongly taken would show.
    store(R"({"directory":{"id":"st-1"}})");
    vellix_test::service().broker.frame(vellix::frame_text, R"({"t":"import","settings":{"station":{"name":"Older"}}})", true);
    EXPECT_EQ(vellix_test::service().settings.current().at("station").at("name"), "Old");
}

TEST_F(Api, StateMasksSecrets) {
    store(R"({"relay":{"auto_key":"abcd"}})");
    auto state = vellix::state_document(vellix_test::service());
    // The mask has eight characters for a key of four, so it does not give away the length.
    EXPECT_EQ(state.at("settings").at("relay").at("auto_key"), "********");
    EXPECT_EQ(state.at("status").at("broker"), false);
    EXPECT_EQ(state.at("status").at("reach").at("port"), 0);
    // The count pins the members of the status object; adding or removing one means changing this
    // number.
    EXPECT_EQ(state.at("status").as_object().size(), 10u);
}

// The socket's requests are served by a fixed set of workers. With every worker held by a
// connection that sends nothing, a newcomer is closed unanswered; once one is let go the
// next request is answered; the stop ends the socket and joins the workers.
TEST_F(Api, BusyWorkersCloseTheNewcomerAndTheStopJoinsThem) {
    const std::string path = (dir / "settings.sock").string();
    // The path is declared before the thread that refers to it, so it outlives the thread. If the
    // assertion below leaves the test early, the jthread's destructor still requests the stop and
    // joins.
    std::jthread server([&](std::stop_token stop) { vellix::serve_settings(vellix_test::service(), path, stop); });
    // Sends one request, reads until the peer closes or receiving fails, and closes the descriptor
    // itself, so a caller must not close it again. Being closed without an answer leaves the text
    // empty and gives false.
    auto answered = [&](int fd) {
        platform::os::send_all(fd, "GET /api/state HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string got;
        char buffer[4096];
        std::size_t n = 0;
        while (platform::os::receive_some(fd, buffer, sizeof buffer, n) && n > 0) got.append(buffer, n);
        platform::os::close_socket(fd);
        return got.rfind("HTTP/1.1 200", 0) == 0;
    };
    // The server thread may not be listening yet, so connecting is tried up to 200 times, 25 ms
    // apart, about five seconds in all.
    int first = -1;
    for (int i = 0; i < 200 && first < 0; ++i) {
        first = platform::os::connect_local(path);
        if (first < 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_GE(first, 0);
    std::vector<int> idle{first};
    // Counting starts at 1 because the first connection already holds a worker. The total is then
    // exactly settings_threads, and the next connection finds none free.
    for (int i = 1; i < vellix::settings_threads; ++i) idle.push_back(platform::os::connect_local(path));
    int newcomer = platform::os::connect_local(path);
    // With timeouts set, a connection that is neither answered nor closed ends in a failed test
    // and not in one that hangs.
    platform::os::set_timeouts(newcomer, 5, 20);
    EXPECT_FALSE(answered(newcomer));
    platform::os::close_socket(idle.back());
    idle.pop_back();
    bool served = false;
    // The worker needs a moment to notice that its connection was closed. Until then a new request
    // may still be turned away, so it is repeated on a fresh connection.
    for (int i = 0; i < 200 && !served; ++i) {
        int fd = platform::os::connect_local(path);
        platform::os::set_timeouts(fd, 5, 20);
        served = answered(fd);
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(served);
    for (int fd : idle) platform::os::close_socket(fd);
    server.request_stop();
    // request_stop only asks; join waits until serve_settings has returned. Without it the last
    // check could connect to a socket that is still being closed.
    server.join();
    EXPECT_LT(platform::os::connect_local(path), 0);
}

// An outsider knocking on the local sockets fills no log: the first refusal is told at
// once, the rest of its minute in one line with their count when the minute is over.
TEST(RefusedLocalConnections, ToldAtMostOnceAMinuteWithTheirCount) {
    // The log takes the time in seconds as an argument, so the test can step through minutes
    // without waiting.
    vellix::RefusalLog log;
    EXPECT_EQ(log.refused("nobody", 100), "refused a local connection from nobody");
    // The 99 refusals fall between 100 and 149, inside the minute opened at 100. The last has i =
    // 98, which is even, so "games" is the name in the summary.
    for (int i = 0; i < 99; ++i) EXPECT_EQ(log.refused(i % 2 ? "nobody" : "games", 100 + i * 0.5), "");
    // The minute opened at 100 ends at 160, which leaves 30 seconds at 130.
    EXPECT_DOUBLE_EQ(log.wait(130), 30);
    EXPECT_EQ(log.due(159.9), "");
    EXPECT_EQ(log.due(160), "refused 99 more local connections in the last minute (the last from games)");
    EXPECT_EQ(log.due(161), "");
    // A negative wait means that no line is pending.
    EXPECT_LT(log.wait(161), 0);
    EXPECT_EQ(log.refused("nobody", 170), "");  // within a minute of the last line: counted
    EXPECT_EQ(log.due(220), "refused 1 more local connection in the last minute (the last from nobody)");
    // The last line was told at 220 and nothing is being counted, so after 80 seconds a refusal is
    // again told at once.
    EXPECT_EQ(log.refused("nobody", 300), "refused a local connection from nobody");
}

}  // namespace
