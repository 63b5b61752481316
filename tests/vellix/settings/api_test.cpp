// The settings API client against a stand-in service that records what arrives, and
// against the real service program.
#include "vellix/settings/api.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/test_support.hpp"
#include "vellix/service/program_fixture.hpp"
#include "vellix/settings/fake_api.hpp"

namespace {

// Checks what vellix::pages::ask writes to a Unix socket and what it makes of the bytes that come
// back. The fixture starts a FakeApi on a socket in a temporary folder, and SetUp points the
// client there with use_socket, which a test may call again to aim elsewhere. Tests give the fake
// canned or raw answers by target, ask, then compare the reply and the recorded requests. An
// exchange that fails shows as status 0.
struct Api : ::testing::Test {
    testing_support::TempDir dir;
    std::string path = (dir / "settings.sock").string();
    vellix_test::FakeApi fake{path};
    void SetUp() override { vellix::pages::use_socket(path); }
};

// Keeps the four bytes of the blank line, so a missing terminator shows in the comparison. If none
// is found, npos + 4 wraps round to 3 and three characters come back, which also fails it.
std::string header_block(const std::string& request) { return request.substr(0, request.find("\r\n\r\n") + 4); }

TEST_F(Api, GetCarriesTheServiceHeadersAndNoLength) {
    fake.answer("/api/state", 200, "{\"status\":{}}");
    auto reply = vellix::pages::ask("GET", "/api/state", "", 3);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{\"status\":{}}");
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0],
              "GET /api/state HTTP/1.1\r\nHost: vellix\r\nX-Vellix: 1\r\nContent-Type: application/json\r\n\r\n");
}

TEST_F(Api, PostAndPutAlwaysCarryTheirLength) {
    // One entry serves the three different targets below, so it has to match by prefix.
    fake.answer("/api/", 200, "{\"ok\":true}");
    EXPECT_EQ(vellix::pages::ask("POST", "/api/reach/check", "", 3).status, 200);
    EXPECT_EQ(vellix::pages::ask("PUT", "/api/settings", "{\"a\":1}", 3).status, 200);
    // Only "GET" and "PUT" as written; anything else is a POST.
    EXPECT_EQ(vellix::pages::ask("get", "/api/state", "", 3).status, 200);
    auto r = fake.requests();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(header_block(r[0]),
              "POST /api/reach/check HTTP/1.1\r\nHost: vellix\r\nX-Vellix: 1\r\nContent-Type: application/json\r\n"
              "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(r[1].substr(r[1].size() - 7), "{\"a\":1}");
    EXPECT_NE(r[1].find("\r\nContent-Length: 7\r\n"), std::string::npos);
    EXPECT_EQ(r[2].rfind("POST /api/state ", 0), 0u);
}

TEST_F(Api, AnswerFraming) {
    // The chunks hold 4 and 3 bytes, {"a" and :1}, and must be joined without their size lines.
    fake.raw("/chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\n\r\n");
    // With no length given, the body runs until the connection closes.
    fake.raw("/eof", "HTTP/1.1 400 Bad\r\n\r\n{\"ok\":false}");
    fake.raw("/huge-header", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(9000, 'a') + "\r\nContent-Length: 0\r\n\r\n");
    // Ten bytes are promised and two arrive: a cut-off answer must not pass as a whole one.
    fake.raw("/short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}");
    fake.raw("/garbage", "hello\r\n\r\n");
    // One byte more than 8 MiB (8 * 1048576 = 8388608).
    std::string big(8388609, 'x');
    fake.raw("/huge-body", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
    EXPECT_EQ(vellix::pages::ask("GET", "/chunked", "", 3).body, "{\"a\":1}");
    auto eof = vellix::pages::ask("GET", "/eof", "", 3);
    EXPECT_EQ(eof.status, 400);
    EXPECT_EQ(eof.body, "{\"ok\":false}");
    for (const char* target : {"/huge-header", "/short", "/garbage", "/huge-body"}) {
        auto r = vellix::pages::ask("GET", target, "", 3);
        EXPECT_EQ(r.status, 0) << target;
        EXPECT_EQ(r.body, "") << target;
    }
}

TEST_F(Api, SilentServiceEndsAtTheTimeLimit) {
    fake.silent(true);
    auto start = std::chrono::steady_clock::now();
    auto reply = vellix::pages::ask("GET", "/api/state", "", 2);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(reply.status, 0);
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, 25.0);  // the stand-in holds the connection for 30 s
}

TEST_F(Api, PathTooLongForASocketOrMissing) {
    std::string long_path = (dir / "").string();
    // On Linux sun_path holds 108 bytes, so a path of 108 characters leaves no room for its
    // terminating null.
    long_path += std::string(108 - long_path.size(), 'a');
    ASSERT_EQ(long_path.size(), 108u);
    vellix::pages::use_socket(long_path);
    EXPECT_EQ(vellix::pages::ask("GET", "/api/state", "", 2).status, 0);
    vellix::pages::use_socket((dir / "nothing.sock").string());
    EXPECT_EQ(vellix::pages::ask("GET", "/api/state", "", 2).status, 0);
    // Neither failure may fall back to the socket set in SetUp.
    EXPECT_TRUE(fake.requests().empty());
}

TEST(ApiRealService, StateAndUnknownTarget) {
    vellix_test::Vellix service;
    service.start();
    vellix::pages::use_socket(service.settings_socket);
    auto state = vellix::pages::ask("GET", "/api/state", "", 3);
    EXPECT_EQ(state.status, 200);
    EXPECT_NE(state.body.find("\"settings\":{"), std::string::npos);
    auto unknown = vellix::pages::ask("GET", "/api/nothing", "", 3);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "Not found\n");
}

}  // namespace
