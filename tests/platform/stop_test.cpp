#include "platform/stop.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "platform/child.hpp"
#include "platform/product_folders.hpp"
#include "support/test_support.hpp"

using namespace testing_support;

namespace {
const std::string helper = bin("morlith-test-helper");

std::string first_line(platform::Child& child) {
    std::string line;
    char c;
    while (child.read_some(&c, 1, 10000) == 1 && c != '\n') line += c;
    return line;
}
}  // namespace

TEST(StopEvent, NameCarriesPidAndStartTime) {
    std::string name = platform::stop_event_name(static_cast<unsigned long>(::getpid()));
    EXPECT_TRUE(std::regex_match(name, std::regex("Morlith-stop-[1-9][0-9]*-[0-9a-f]{16}"))) << name;
    EXPECT_EQ(name, platform::stop_event_name(static_cast<unsigned long>(::getpid())));
}

TEST(StopEvent, EndedProcessHasNoName) {
    auto child = platform::Child::start({helper, "exit", "0"});
    unsigned long pid = child->id();
    // An ended but unreaped child counts as ended.
    ASSERT_TRUE(eventually([&] { return platform::stop_event_name(pid).empty(); }));
    EXPECT_EQ(nullptr, platform::request_stop(pid));
    child->wait();
    EXPECT_TRUE(platform::stop_event_name(pid).empty());
    EXPECT_EQ(nullptr, platform::request_stop(pid));
    platform::close_stop_request(nullptr);
}

TEST(StopEvent, RequestStopsAnotherProcess) {
    auto child = platform::Child::start({helper, "wait-stop"});
    ASSERT_EQ("ready", first_line(*child));
    void* request = platform::request_stop(child->id());
    ASSERT_NE(nullptr, request);
    EXPECT_EQ(0, child->wait());
    platform::close_stop_request(request);
}

TEST(StopEvent, RequestBeforeTheEventExistsStillStops) {
    // The target creates its event only after a second; the request is already open.
    auto child = platform::Child::start({helper, "wait-stop", "1"});
    void* request = platform::request_stop(child->id());
    ASSERT_NE(nullptr, request);
    ASSERT_EQ("ready", first_line(*child));
    EXPECT_EQ(0, child->wait());
    platform::close_stop_request(request);
}

TEST(StopEvent, ClosedRequestNoLongerCounts) {
    void* request = platform::request_stop(static_cast<unsigned long>(::getpid()));
    ASSERT_NE(nullptr, request);
    {
        platform::StopEvent own;
        EXPECT_TRUE(own.is_set());
    }
    platform::close_stop_request(request);
    platform::StopEvent fresh;
    EXPECT_FALSE(fresh.is_set());
    EXPECT_FALSE(fresh.wait(std::chrono::milliseconds(50)));
}

TEST(StopEvent, SetStaysSetAfterTheRequestCloses) {
    platform::StopEvent own;
    void* request = platform::request_stop(static_cast<unsigned long>(::getpid()));
    platform::close_stop_request(request);
    EXPECT_TRUE(own.wait(std::chrono::seconds(2)));
    EXPECT_TRUE(own.is_set());
}

TEST(StopEvent, TheFolderLivesInTheRuntimeFolderAndComesBackWhenRemoved) {
    TempDir runtime;
    ::chmod(runtime.path().c_str(), 0700);
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().string());
    platform::StopEvent event;
    const auto stop = runtime / platform::spotter_folder_name / "stop";
    ASSERT_TRUE(std::filesystem::is_directory(stop));
    EXPECT_FALSE(event.is_set());
    // A cleaner takes the whole folder away while the engine runs; a request must still stop it.
    std::filesystem::remove_all(runtime / platform::spotter_folder_name);
    EXPECT_FALSE(event.wait(std::chrono::milliseconds(300)));
    void* request = platform::request_stop(static_cast<unsigned long>(::getpid()));
    ASSERT_NE(nullptr, request);
    EXPECT_TRUE(event.wait(std::chrono::seconds(5)));
    platform::close_stop_request(request);
}
