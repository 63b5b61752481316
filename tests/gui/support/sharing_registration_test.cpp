// One registration run of the Sharing tab against a stand-in settings API that records
// what it is sent: what is written back, what is registered and what the user is told.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "gui/support/sharing_tab.hpp"
#include "support/test_support.hpp"
#include "vellix/settings/api.hpp"
#include "vellix/settings/fake_api.hpp"

namespace json = boost::json;
using sharing_gui::SharingTab;
using sharing_gui::Station;

namespace {

// The station argument is spliced in as raw JSON, so callers pass a whole object, while id lands
// between quotes and must need no escaping. An empty id stands for a station the directory has not
// listed yet.
std::string state(const std::string& station, int max, const std::string& id, bool sharing = true) {
    return R"({"status":{},"settings":{"station":)" + station + R"(,"listeners":{"max":)" + std::to_string(max) +
           R"(,"per_address":2},"directory":{"id":")" + id + R"(","secret":"••••"},"sharing":)" +
           (sharing ? "true" : "false") + R"(,"network":{"port":8074}}})";
}

// Takes a whole recorded request, head included: the body starts four characters on from where the
// blank line that ends the head is found.
json::object body_of(const std::string& request) {
    return json::parse(request.substr(request.find("\r\n\r\n") + 4)).as_object();
}

// Member order matters: the socket path is built from dir and the API from that path, and
// destruction in reverse ends the API before its directory goes.
struct Registration : ::testing::Test {
    testing_support::TempDir dir;
    std::string socket = (dir / "settings.sock").string();
    vellix_test::FakeApi api{socket};
    std::vector<json::object> noted;
    // The socket choice outlives a test, and one test below points it elsewhere, so each test sets
    // it again before its first run.
    void SetUp() override { vellix::pages::use_socket(socket); }
    // Leaving pushed out means that no earlier run has written anything, so no value the service
    // holds can be recognised as an old one of ours.
    SharingTab::Result run(const Station& ours, const Station& pushed = {}) {
        return SharingTab::registration_run(ours, pushed, [this](const json::object& s) { noted.push_back(s); });
    }
    // Keeps the full text of each matching request in the order of arrival, so that body_of can
    // take the result as it is.
    std::vector<std::string> puts() {
        std::vector<std::string> out;
        for (const auto& r : api.requests())
            if (r.rfind("PUT /api/settings", 0) == 0) out.push_back(r);
        return out;
    }
};

}  // namespace

TEST_F(Registration, AFreshStationIsWrittenOnceWithTheLowerLimitThenRegistered) {
    api.answer("/api/state", 200, state(R"({"name":"","callsign":"","grid":"","operator":"Ann"})", 10, ""));
    api.answer("/api/settings", 200, R"({"ok":true})");
    api.answer("/api/register", 200, R"({"ok":true,"id":"st-9"})");
    // Typed carelessly on purpose: the call sign must come out in capitals, and the grid is cut to
    // six characters with its last pair in small letters, so fn31PRxx becomes FN31pr.
    SharingTab::Result r = run({"n0call", "fn31PRxx"});
    EXPECT_TRUE(r.registered);
    EXPECT_TRUE(r.changed);
    EXPECT_TRUE(r.lowered_listeners);
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(r.pushed_callsign, "N0CALL");
    EXPECT_EQ(r.pushed_grid, "FN31pr");
    EXPECT_EQ(api.lines(), (std::vector<std::string>{"GET /api/state", "PUT /api/settings", "POST /api/register"}));
    // With at(0), a run that wrote nothing ends in an exception instead of a read past the end of
    // an empty list.
    json::object put = body_of(puts().at(0));
    // Only the changed members differ from what the service holds.
    json::object expected = json::parse(state(R"({"name":"","callsign":"N0CALL","grid":"FN31pr","operator":"Ann"})", 4, ""))
                                .as_object()
                                .at("settings")
                                .as_object();
    // Object equality ignores member order but not missing or extra members, so the operator, the
    // port and the masked secret must all go back as they came; only the limit drops from 10 to 4.
    EXPECT_EQ(put, expected);
    EXPECT_EQ(noted.size(), 1u);
}

// A held value is replaced only when it is empty or equals what an earlier run pushed: with N1OLD
// pushed before, a held N1OLD gives way to N0CALL while K1OWN stays. A held value that already
// equals ours is reported as pushed even though nothing is written.
TEST_F(Registration, WhatIsWrittenAndWhatIsLeftAlone) {
    struct Case {
        const char* what;
        std::string station;
        int max;
        std::string id;
        bool sharing;
        Station ours, pushed;
        std::vector<std::string> lines;
        std::string pushed_call, pushed_grid;
        bool no_name;
    } cases[] = {
        {"listed, nothing new: no write, no registration", R"({"name":"","callsign":"N0CALL","grid":"FN31pr"})", 10,
         "st-1", true, {"N0CALL", "FN31pr"}, {}, {"GET /api/state"}, "N0CALL", "FN31pr", false},
        {"the owner's own call sign stays", R"({"name":"","callsign":"K1OWN","grid":""})", 7, "st-1", true,
         {"N0CALL", "FN31"}, {"N1OLD", ""}, {"GET /api/state", "PUT /api/settings"}, "", "FN31", false},
        {"our earlier value is replaced", R"({"name":"","callsign":"N1OLD","grid":""})", 7, "st-1", true,
         {"N0CALL", ""}, {"N1OLD", ""}, {"GET /api/state", "PUT /api/settings"}, "N0CALL", "", false},
        {"too long a call sign and a bad grid are not ours to write", R"({"name":"Hill","callsign":"","grid":""})", 7,
         "st-1", true, {"ABCDEFGHIJKLMNOPQRSTU", "ZZ99"}, {}, {"GET /api/state"}, "", "", false},
        {"sharing off keeps the identity without registering", R"({"name":"","callsign":"","grid":""})", 10, "", false,
         {"N0CALL", "FN31"}, {}, {"GET /api/state", "PUT /api/settings"}, "N0CALL", "FN31", false},
        {"no call sign and no name: nothing to list", R"({"name":"","callsign":"","grid":""})", 10, "", true, {"", ""},
         {}, {"GET /api/state"}, "", "", true},
    };
    for (const auto& c : cases) {
        // Each case compares the complete list of requests, so those of the case before must be
        // gone first.
        api.forget();
        api.answer("/api/state", 200, state(c.station, c.max, c.id, c.sharing));
        // No case here expects a registration, so none is answered; one sent by mistake would show
        // up as an extra line.
        api.answer("/api/settings", 200, R"({"ok":true})");
        SharingTab::Result r = run(c.ours, c.pushed);
        EXPECT_EQ(api.lines(), c.lines) << c.what;
        EXPECT_EQ(r.pushed_callsign, c.pushed_call) << c.what;
        EXPECT_EQ(r.pushed_grid, c.pushed_grid) << c.what;
        EXPECT_EQ(r.no_name, c.no_name) << c.what;
        EXPECT_FALSE(r.registered) << c.what;
        EXPECT_EQ(r.message, "") << c.what;
        // Runs no check for cases without a write. In the others the limit must go back unchanged,
        // even the 10 of the unlisted station, because its sharing is off.
        for (const auto& p : puts())
            EXPECT_EQ(body_of(p).at("listeners").at("max").to_number<int>(), c.max) << c.what;
    }
}

TEST_F(Registration, FailuresBecomeTheLineTheUserReads) {
    struct Case {
        int put_status;
        std::string put_body;
        int register_status;
        std::string register_body;
        std::string message;
    } cases[] = {
        {400, R"({"ok":false,"error":"the grid square must look like EM95 or EM95ab"})", 200, "",
         R"(the settings were not taken ({"ok":false,"error":"the grid square must look like EM95 or EM95ab"}))"},
        {200, R"({"ok":true})", 400, R"({"ok":false,"error":"the directory answered 403: closed"})",
         "the directory answered 403: closed"},
        {200, R"({"ok":true})", 502, "<html>", "quandrel.net did not answer"},
    };
    // A refused write is quoted with its raw body, a refused registration yields just the error
    // member of its JSON, and a body that is not JSON falls back to a fixed sentence.
    for (const auto& c : cases) {
        api.answer("/api/state", 200, state(R"({"name":"","callsign":"","grid":""})", 10, ""));
        api.answer("/api/settings", c.put_status, c.put_body);
        api.answer("/api/register", c.register_status, c.register_body);
        SharingTab::Result r = run({"N0CALL", "FN31"});
        EXPECT_EQ(r.message, c.message);
        EXPECT_FALSE(r.registered);
    }
    api.silent(true);
    // Nothing listens at this path, so the run fails at its first request, before there is a state
    // to compare.
    vellix::pages::use_socket((dir / "none.sock").string());
    EXPECT_EQ(run({"N0CALL", "FN31"}).message, "the Vellix service did not answer");
}
