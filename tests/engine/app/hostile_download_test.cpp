// The whole engine against a download server that misbehaves: a live run with the callsign
// check on fetches its reference files from a loopback server answering 2 GiB, a body
// without end, a body that trickles, or a cty.dat with a 60,000-character prefix. The
// engine stays small and still ends promptly on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "platform/child.hpp"
#include "platform/product_folders.hpp"
#include "support/fake_rtl_tcp.hpp"
#include "support/test_support.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;
constexpr int rate = 250000;

// The engine's peak resident size in kB (0 when it cannot be read).
long peak_kb(unsigned long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// tests/support/hostile_http.py on a free loopback port.
struct HostileServer {
    std::unique_ptr<platform::Child> child;
    int port = 0;
    std::string said;
    HostileServer() {
        platform::Child::Options o;
        o.merge_errors = true;
        child = platform::Child::start({"python3", "-u", std::string(MORLITH_SOURCE_DIR) + "/tests/support/hostile_http.py"}, o);
        char buffer[256];
        while (said.find('(') == std::string::npos) {
            int n = child->read_some(buffer, sizeof buffer, 20000);
            if (n <= 0) throw std::runtime_error("hostile server did not start: " + said);
            said.append(buffer, static_cast<std::size_t>(n));
        }
        port = std::stoi(said.substr(said.find(" port ") + 6));
    }
    ~HostileServer() {
        child->kill();
        child->wait();
    }
    // True once a request for `path` has come in.
    bool asked(const std::string& path) {
        char buffer[256];
        for (int n; (n = child->read_some(buffer, sizeof buffer, 0)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
        return said.find("GET /" + path + "\n") != std::string::npos;
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + "/" + path; }
};

struct Case {
    const char* answer;
    // Empty: stopped while the first download is still running (a request has come in);
    // else stopped once the engine has said this.
    const char* said_before_stop;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.answer; }

class HostileDownload : public ::testing::TestWithParam<Case>, protected PrivateFolders {};

TEST_P(HostileDownload, TheEngineStaysSmallAndStopsWithinThreeSeconds) {
    const Case c = GetParam();
    HostileServer server;
    ScopedEnv cty{"MORLITH_CTY_URL", server.url(c.answer)};
    ScopedEnv scp{"MORLITH_SCP_URL", server.url(c.answer)};
    ScopedEnv soon{"MORLITH_FILES_FIRST_WAIT", std::string("0")};
    ScopedEnv online{"MORLITH_CALLSIGN_OFFLINE", std::nullopt};
    write_file(dir / "iq.u8", std::string(2 * rate, '\x80'));
    FakeRtlTcp fake(dir, "iq=" + (dir / "iq.u8").string() + "\nloop=yes\npace=realtime");
    const int port = fake.start(rate);
    fs::create_directories(dir / "work");
    platform::Child::Options o;
    o.merge_errors = true;
    auto engine = platform::Child::start(
        {bin("morlith"), "--mode", "decoder", "--all-txt", (dir / "ALL.TXT").string(), "--frequencies",
         "FT8:14.074M", "--center-frequency", "14.076M", "--work-dir", (dir / "work").string(), "--workers", "1",
         "--no-online-callsign-check", "--backend", "rtl-sdr", "--rtl-host", "127.0.0.1", "--rtl-port",
         std::to_string(port), "--sample-rate", std::to_string(rate)},
        o);
    const unsigned long pid = engine->id();
    std::string output;
    char buffer[4096];
    auto read_for = [&](int ms) {
        int n = engine->read_some(buffer, sizeof buffer, ms);
        if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
        return n;
    };
    const fs::path partial = platform::spotter_state_folder() / "cty.dat.download";
    long peak = 0;
    auto ready = [&] {
        read_for(100);
        peak = std::max(peak, peak_kb(pid));
        if (*c.said_before_stop) return output.find(c.said_before_stop) != std::string::npos;
        return server.asked(c.answer);
    };
    ASSERT_TRUE(eventually(ready, std::chrono::seconds(120))) << output;
    ASSERT_FALSE(engine->exited()) << output;
    peak = std::max(peak, peak_kb(pid));
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 100 * 1024) << output;

    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
    const auto asked = std::chrono::steady_clock::now();
    int code = -1;
    while (!engine->exited(&code) && std::chrono::steady_clock::now() - asked < std::chrono::seconds(10)) read_for(20);
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(took, std::chrono::seconds(3)) << output;
    if (!engine->exited(&code)) engine->kill();
    engine->wait();
    while (read_for(200) > 0) {
    }
    EXPECT_EQ(code, 0) << output;
    EXPECT_FALSE(fs::exists(partial)) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HostileDownload,
    ::testing::Values(Case{"huge", "could not download MASTER.SCP"}, Case{"endless", "could not download MASTER.SCP"},
                      Case{"longprefix", "downloaded MASTER.SCP was not usable"}, Case{"trickle", ""}),
    [](const auto& info) { return std::string(info.param.answer); });

}  // namespace
