// Sending a report: the address check, the note's limit, the server's answers as curl
// brings them from a loopback HTTPS server with a test authority.
#include <gtest/gtest.h>

#include "gui/support/upload.hpp"
#include "platform/version.hpp"
#include "support/https_folder.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Follows a report from its parts to the server's verdict. The address, note and answer tests call
// the small functions directly with edge cases; the Upload tests send a real form through curl to
// a loopback server, read back what it recorded, and then steer its replies through files in its
// folder. An empty string from upload means success, and other text is the one-line reason for the
// failure.
TEST(SupportAddress, Check) {
    struct Case {
        std::string address;
        bool valid;
    } cases[] = {
        {"op@example.org", true},
        {"first.last+radio@mail.example.co.uk", true},
        {"op@localhost", false},
        {"", false},
        {"op@-example.org", false},
        {"op@exa_mple.org", false},
        {std::string(65, 'a') + "@example.org", false},
        {std::string(64, 'a') + "@example.org", true},
        {"op@@example.org", false},
    };
    for (const auto& c : cases) EXPECT_EQ(diagnostics::valid_support_email(c.address), c.valid) << c.address;
}

TEST(SupportNote, CutAtACharacterBoundary) {
    std::string whole = std::string(19998, 'a') + "\xC3\xA9";  // exactly 20,000 bytes
    EXPECT_EQ(diagnostics::cut_note(whole), whole);
    // 19,999 letters and a two-byte character make 20,001 bytes. A plain cut at 20,000 would keep
    // the first byte of the character alone, which is not valid UTF-8, so the whole character
    // goes.
    std::string over = std::string(19999, 'a') + "\xC3\xA9";  // the cut falls inside é
    EXPECT_EQ(diagnostics::cut_note(over), std::string(19999, 'a'));
}

TEST(SupportAnswer, ReadAsJson) {
    EXPECT_TRUE(diagnostics::accepted(R"({"ok": true})"));
    EXPECT_TRUE(diagnostics::accepted(R"({"ok":true,"id":7})"));
    // The text \"ok\": true stands inside a string here, so a plain search for it would be fooled;
    // the value of the ok key decides.
    EXPECT_FALSE(diagnostics::accepted(R"({"ok": false, "note": "\"ok\": true"})"));
    EXPECT_FALSE(diagnostics::accepted(R"({"ok": "true"})"));
    EXPECT_FALSE(diagnostics::accepted(R"(<html>"ok": true</html>)"));
    EXPECT_EQ(diagnostics::json_error(R"({"error": "two\nwords"})"), "two words");
    EXPECT_EQ(diagnostics::json_error(R"({"error": "caf\u00e9 \ud83d\udce1 \"quoted\""})"),
              "caf\xC3\xA9 \xF0\x9F\x93\xA1 \"quoted\"");
    EXPECT_EQ(diagnostics::json_error(R"({"error": 5})"), "");
    EXPECT_EQ(diagnostics::json_error("not json"), "");
}

struct Upload : ::testing::Test {
    TempDir dir;
    HttpsFolder server;
    ScopedEnv site{"MORLITH_SUPPORT_SITE", server.site()};
    ScopedEnv authority{"CURL_CA_BUNDLE", server.authority()};
    fs::path report = dir / "diagnostics-20260101-120000Z.txt";
    void SetUp() override { write_file(report, "Morlith diagnostics\nline two\n"); }
};

TEST_F(Upload, TheServerGetsTheFormAndItsAnswerDecides) {
    EXPECT_EQ(diagnostics::upload(report, "op@example.org", "It stopped at 03:00.\nTwice."), "");
    std::string posts = server.posts();
    EXPECT_NE(posts.find(R"("path": "/support/api/diagnostics")"), std::string::npos) << posts;
    EXPECT_NE(posts.find(R"("email": "op@example.org")"), std::string::npos) << posts;
    EXPECT_NE(posts.find(std::string(R"("version": ")") + platform::version + "\""), std::string::npos) << posts;
    EXPECT_NE(posts.find(R"("message": "It stopped at 03:00.\nTwice.")"), std::string::npos) << posts;
    EXPECT_NE(posts.find(R"("report": ["diagnostics-20260101-120000Z.txt", "text/plain", "Morlith diagnostics\nline two\n"])"),
              std::string::npos)
        << posts;
    // The note's file is gone; the report stays.
    EXPECT_FALSE(fs::exists(dir / "diagnostics-20260101-120000Z.message.txt"));
    EXPECT_TRUE(fs::exists(report));

    // Status and body both count: ok true with status 500 is still a failure. A readable error
    // text is preferred as the reason, with its newline turned into a space; without one the
    // status number is reported.
    struct Case {
        std::string body, status, reason;
    } cases[] = {
        {R"({"ok":true})", "200", ""},
        {R"({"ok": true})", "500", "the support server answered 500"},
        {R"({"ok": false, "error": "mailbox full\ntry later"})", "200", "mailbox full try later"},
        {R"({"error": "r\u00e9essayez"})", "429", "r\xC3\xA9" "essayez"},
        {"<html>ok</html>", "200", "the support server answered 200"},
    };
    for (const auto& c : cases) {
        write_file(server.files() / "answer.json", c.body);
        write_file(server.files() / "answer.status", c.status);
        EXPECT_EQ(diagnostics::upload(report, "op@example.org", ""), c.reason) << c.body;
    }
}

TEST_F(Upload, CurlsOwnErrorLine) {
    // Nothing is expected to listen on port 1, so curl cannot connect, which is its exit code 7.
    ScopedEnv closed("MORLITH_SUPPORT_SITE", "127.0.0.1:1");
    std::string reason = diagnostics::upload(report, "op@example.org", "");
    EXPECT_TRUE(reason.starts_with("curl: (7) ")) << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos);
    // The system's list does not know the test authority, so curl rejects the certificate with
    // code 60. This happens before the form is sent, which is why the server has recorded no post
    // at the end.
    ScopedEnv untrusted("CURL_CA_BUNDLE", "/etc/ssl/certs/ca-certificates.crt");
    ScopedEnv back("MORLITH_SUPPORT_SITE", server.site());
    reason = diagnostics::upload(report, "op@example.org", "");
    EXPECT_TRUE(reason.starts_with("curl: (60) ")) << reason;
    EXPECT_EQ(server.posts(), "");
}

}  // namespace
