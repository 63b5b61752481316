#pragma once
// Runs the fake rtl_tcp for a test: writes its configuration, starts it on a free
// loopback port (or leaves that to the radio), and reads its command log.
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child.hpp"
#include "support/test_support.hpp"

namespace testing_support {

class FakeRtlTcp {
public:
    // `settings` are key=value lines; the log is added.
    FakeRtlTcp(const TempDir& dir, const std::string& settings)
        : config_(dir / "fake-rtl-tcp.conf"), log_(dir / "fake-rtl-tcp.log"),
          env_("FAKE_RTL_TCP_CONFIG", config_.string()) {
        write_file(config_, settings + "\nlog=" + log_.string() + "\n");
    }
    ~FakeRtlTcp() {
        if (child_) child_->close_stdin();
    }

    // Starts it as an outside server; returns its port.
    int start(int rate = 240000) {
        platform::Child::Options o;
        o.input = true;
        o.merge_errors = true;
        child_ = platform::Child::start({bin("fake_rtl_tcp"), "-a", "127.0.0.1", "-p", "0", "-s", std::to_string(rate)}, o);
        std::string output;
        char buffer[4096];
        const std::string mark = "rtl_tcp=127.0.0.1:";
        while (output.find("' in OsmoSDR") == std::string::npos) {
            int n = child_->read_some(buffer, sizeof buffer, 30000);
            if (n <= 0) throw std::runtime_error("fake rtl_tcp did not start: " + output);
            output.append(buffer, static_cast<std::size_t>(n));
        }
        auto at = output.find(mark) + mark.size();
        return std::stoi(output.substr(at));
    }

    std::string program() const { return bin("fake_rtl_tcp"); }

    std::vector<std::string> log() const {
        std::vector<std::string> lines;
        std::istringstream in(read_file(log_));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // The commands the latest client sent ("<code> <value>").
    std::vector<std::string> commands() const {
        std::vector<std::string> all = log(), latest;
        for (const auto& line : all) {
            if (line == "client") latest.clear();
            else if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) latest.push_back(line);
        }
        return latest;
    }
    bool logged(const std::string& line) const {
        for (const auto& l : log())
            if (l == line) return true;
        return false;
    }

private:
    std::filesystem::path config_, log_;
    ScopedEnv env_;
    std::unique_ptr<platform::Child> child_;
};

}  // namespace testing_support
