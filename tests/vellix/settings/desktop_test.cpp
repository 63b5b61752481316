// Desktop helpers: the LAN address pick, the owner record and the elevated verbs run
// through a stand-in elevation command that records what it was asked.
#include "vellix/settings/desktop.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>

#include "platform/product_folders.hpp"
#include "support/test_support.hpp"
#include "vellix/settings/fake_api.hpp"

namespace {

using vellix::desktop::Interface;

unsigned ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

TEST(LanAddress, FirstPrivateAddressOfAnUpInterface) {
    std::vector<Interface> list{
        {true, true, ip(10, 0, 0, 1)},         // loopback
        {false, false, ip(192, 168, 1, 2)},    // down
        {true, false, ip(172, 32, 0, 1)},      // not private
        {true, false, ip(169, 254, 1, 1)},     // link-local
        {true, false, ip(172, 31, 255, 254)},  // the one
        {true, false, ip(10, 1, 2, 3)},
    };
    EXPECT_EQ(vellix::desktop::first_private(list), "172.31.255.254");
    EXPECT_EQ(vellix::desktop::first_private({{true, false, ip(8, 8, 8, 8)}}), "");
    EXPECT_EQ(vellix::desktop::first_private({{true, false, ip(192, 168, 0, 9)}}), "192.168.0.9");
}

// The elevated verbs answer later, on the main loop: it runs until they have.
bool on_loop(const std::function<void(std::function<void(bool)>)>& start) {
    // Empty means no answer yet, which a plain bool could not tell from false. The callback writes
    // here by reference, so this function must not return before it has run; a verb that never
    // answered would keep the loop waiting.
    std::optional<bool> outcome;
    start([&outcome](bool made) { outcome = made; });
    while (!outcome) g_main_context_iteration(nullptr, TRUE);
    return *outcome;
}

bool become_owner() {
    return on_loop([](std::function<void(bool)> done) { vellix::desktop::become_owner(done); });
}

bool set_stay_on_air(bool on) {
    return on_loop([on](std::function<void(bool)> done) { vellix::desktop::set_stay_on_air(on, done); });
}

struct Elevation : ::testing::Test {
    testing_support::TempDir dir;
    // Members are built from top to bottom: this has to be set before data asks for the folder
    // below it.
    testing_support::ScopedEnv program{"PROGRAMDATA", (dir / "program").string()};
    std::string data = platform::web_sdr_data_folder().string();
    std::string calls = (dir / "calls").string();
    std::string script = (dir / "elevate").string();
    testing_support::ScopedEnv elevate{"VELLIX_ELEVATE", script};

    void SetUp() override { std::filesystem::create_directories(data); }
    // The stand-in gets "<program> <verb> <value>", records the verb and value, runs
    // `body` and exits with `code`.
    void stand_in(const std::string& body, int code) {
        testing_support::write_file(script, "#!/bin/sh\necho \"$2 $3\" >> " + calls + "\n" + body + "\nexit " +
                                                std::to_string(code) + "\n");
        ::chmod(script.c_str(), 0755);
    }
    std::string marker() const { return data + "/stay-on-air"; }
};

TEST_F(Elevation, BecomeOwnerRunsTheVerbWithTheOwnAccountId) {
    const std::string me = std::to_string(::getuid());
    // The record is two CRLF lines, account id and then name. The doubled backslashes leave the
    // escapes for the shell's printf.
    stand_in("printf '" + me + "\\r\\nsomeone\\r\\n' > " + data + "/owner", 0);
    EXPECT_TRUE(become_owner());
    EXPECT_EQ(testing_support::read_file(calls), "--set-owner " + me + "\n");
    EXPECT_EQ(vellix::desktop::owner_name(), "someone");
}

TEST_F(Elevation, BecomeOwnerNeedsExitZeroAndTheRecordNamingUs) {
    const std::string me = std::to_string(::getuid());
    stand_in("printf '" + me + "\\r\\n' > " + data + "/owner", 3);
    EXPECT_FALSE(become_owner());
    stand_in("printf '99999\\r\\n' > " + data + "/owner", 0);
    EXPECT_FALSE(become_owner());
}

TEST_F(Elevation, StayOnAirAgreesOnlyWithASuccessfulVerb) {
    stand_in("echo on > " + marker(), 0);
    EXPECT_TRUE(set_stay_on_air(true));
    EXPECT_TRUE(vellix::desktop::stay_on_air());
    // The marker was there already, but the verb failed: a failure.
    stand_in("true", 1);
    EXPECT_FALSE(set_stay_on_air(true));
    stand_in("rm -f " + marker(), 0);
    EXPECT_TRUE(set_stay_on_air(false));
    EXPECT_FALSE(vellix::desktop::stay_on_air());
    // Three lines: the failed verb was really run, not skipped because the marker already existed.
    EXPECT_EQ(testing_support::read_file(calls), "--stay-on-air on\n--stay-on-air on\n--stay-on-air off\n");
}

TEST_F(Elevation, MissingElevationCommandFails) {
    ::unlink(script.c_str());
    // A command that cannot be started must still call back with false, or on_loop would not
    // return.
    EXPECT_FALSE(become_owner());
}

TEST_F(Elevation, OwnerNameFromTheRecord) {
    // The spaces after the name are not part of it.
    testing_support::write_file(data + "/owner", "1000\r\nalice  \r\n");
    EXPECT_EQ(vellix::desktop::owner_name(), "alice");
    // Without a name line the id decides: 0 gives root.
    testing_support::write_file(data + "/owner", "0\r\n");
    EXPECT_EQ(vellix::desktop::owner_name(), "root");
    ::unlink((data + "/owner").c_str());
    EXPECT_EQ(vellix::desktop::owner_name(), "");
}

TEST(StartBroker, RunsInASessionOfItsOwnOrSaysItCouldNot) {
    testing_support::TempDir dir;
    // Field 6 of /proc/<pid>/stat is the session id. Cutting at spaces finds it only while the
    // script's name, which is field 2, has no space in it.
    std::string script = (dir / "broker").string(), seen = (dir / "seen").string();
    // Its own process id and session id, written whole.
    testing_support::write_file(script, "#!/bin/sh\necho $$ $(cut -d' ' -f6 /proc/$$/stat) > " + seen +
                                            ".new\nmv " + seen + ".new " + seen + "\n");
    ::chmod(script.c_str(), 0755);
    vellix::desktop::set_broker_program(script);
    EXPECT_TRUE(vellix::desktop::start_broker());
    ASSERT_TRUE(testing_support::eventually([&] { return std::filesystem::exists(seen); }));
    std::istringstream ids(testing_support::read_file(seen));
    // Unequal at the start: reading from an empty file leaves session at -1, so the comparison
    // fails.
    long pid = 0, session = -1;
    ids >> pid >> session;
    // A process whose session id is its own process id leads that session.
    EXPECT_EQ(session, pid);
    vellix::desktop::set_broker_program((dir / "missing").string());
    EXPECT_FALSE(vellix::desktop::start_broker());
    // The program path outlives this test, so it is put back to empty.
    vellix::desktop::set_broker_program("");
}

TEST(ServiceMissing, DefaultSocketMustConnectAnotherPathMustExist) {
    testing_support::TempDir dir;
    testing_support::ScopedEnv program{"PROGRAMDATA", (dir / "program").string()};
    std::string standard = vellix::desktop::settings_socket();
    // Not even the folder exists yet.
    EXPECT_TRUE(vellix::desktop::service_missing(standard));
    std::filesystem::create_directories(std::filesystem::path(standard).parent_path());
    {
        vellix_test::FakeApi api{standard};
        EXPECT_FALSE(vellix::desktop::service_missing(standard));
    }
    // A socket file nobody listens on: the service is not running.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, standard.c_str(), sizeof a.sun_path - 1);
    // Binding fails if the name is still taken, so this also needs the fake to have removed its
    // socket file when its block ended.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
    // Closing the descriptor leaves the file in place, but a connection to it is refused.
    EXPECT_TRUE(vellix::desktop::service_missing(standard));
    // A path of the user's: a file of that name is enough.
    std::string other = (dir / "mine.sock").string();
    EXPECT_TRUE(vellix::desktop::service_missing(other));
    testing_support::write_file(other, "");
    EXPECT_FALSE(vellix::desktop::service_missing(other));
    EXPECT_TRUE(vellix::desktop::service_missing(""));
}

}  // namespace
