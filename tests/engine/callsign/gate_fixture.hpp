#pragma once
// What the callsign gate tests share: a gate on a temporary state folder with a clock the
// test moves, country and callsign files of a chosen size, and a loopback web server.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "engine/callsign/callsign_check.hpp"
#include "platform/child.hpp"
#include "support/test_support.hpp"

namespace callsign_test {

namespace fs = std::filesystem;

inline constexpr const char* small_cty =
    "Canada:                   05:  09:  NA:   44.35:    78.75:     5.0:  VE:\n"
    "    VE,VA,VE3;\n"
    "United States:            05:  08:  NA:   37.53:    91.67:     5.0:  K:\n"
    "    K,W,N;\n"
    "Fed. Rep. of Germany:     14:  28:  EU:   51.00:   -10.00:    -1.0:  DL:\n"
    "    DA,DL;\n";

// A country file of `count` entities (the first three as above, then made-up ones).
inline std::string cty_of(int count) {
    std::string text = small_cty;
    for (int i = 3; i < count; ++i) {
        char prefix[8];
        std::snprintf(prefix, sizeof prefix, "Q%c%c", 'A' + i / 26 % 26, 'A' + i % 26);
        text += std::string("Entity ") + std::to_string(i) + ": 01: 01: EU: 0: 0: 0: " + prefix + ":\n    " + prefix +
                ";\n";
    }
    return text;
}

// A MASTER.SCP of `count` calls K<n>AA..., with a comment line.
inline std::string scp_of(int count) {
    std::string text = "# MASTER.SCP\n";
    for (int i = 0; i < count; ++i) {
        char call[16];
        std::snprintf(call, sizeof call, "K%dA%c%c\n", i / 676, 'A' + i / 26 % 26, 'A' + i % 26);
        text += call;
    }
    return text;
}

inline void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

struct FakeClock {
    std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(1800000000.0);
    std::function<double()> fn() const {
        auto n = now;
        return [n] { return n->load(); };
    }
    void advance(double s) { *now = *now + s; }
};

inline callsign::CheckConfig config_in(const fs::path& state, const FakeClock& clock) {
    callsign::CheckConfig c;
    c.database_file = (state / "callsigns.sqlite").string();
    c.cty_file = (state / "cty.dat").string();
    c.installed_cty_files = {(state / "share" / "cty.dat").string()};
    c.scp_file = (state / "MASTER.SCP").string();
    c.online_file = (state / "callsigns-online.txt").string();
    c.online_lock = (state / "callsigns-online.lock").string();
    c.files_lock = (state / "callsign-files.lock").string();
    c.seed_lock = (state / "callsigns-seed.lock").string();
    c.online = false;
    c.network = false;
    c.threads = false;
    c.clock = clock.fn();
    c.mqtt_host = "127.0.0.1";
    c.mqtt_port = 1;
    return c;
}

// python3's http.server on a free loopback port, serving one folder.
class WebServer {
public:
    explicit WebServer(const fs::path& folder)
        : WebServer(std::vector<std::string>{"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                                             "--directory", folder.string()}) {}
    // Another server program that says "... port N (...)" as http.server does.
    explicit WebServer(const std::vector<std::string>& argv) {
        platform::Child::Options o;
        o.merge_errors = true;
        child_ = platform::Child::start(argv, o);
        std::string said;
        char buffer[256];
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (said.find(" port ") == std::string::npos || said.find('(') == std::string::npos) {
            int n = child_->read_some(buffer, sizeof buffer, 500);
            if (n == 0 || std::chrono::steady_clock::now() > limit) throw std::runtime_error("no http.server: " + said);
            if (n > 0) said.append(buffer, static_cast<std::size_t>(n));
        }
        port_ = std::stoi(said.substr(said.find(" port ") + 6));
    }
    ~WebServer() {
        child_->kill();
        child_->wait();
    }
    std::string url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }

private:
    std::unique_ptr<platform::Child> child_;
    int port_ = 0;
};

// What the work wrote to standard error.
inline std::string stderr_of(const std::function<void()>& work) {
    testing::internal::CaptureStderr();
    work();
    return testing::internal::GetCapturedStderr();
}

inline void set_age(const fs::path& file, double days) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::seconds(static_cast<long long>(days * 86400)));
}

}  // namespace callsign_test
