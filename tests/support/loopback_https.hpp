#pragma once
// A loopback https server for tests: a certificate authority and a server certificate for
// 127.0.0.1 made with openssl in a fresh folder, and tests/support/loopback_https.py
// serving with them. Answers are scripted per path; every request is recorded. Point
// curl at ca_file() through CURL_CA_BUNDLE (or SSL_CERT_FILE for OpenSSL clients).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_authority.hpp"
#include "support/test_support.hpp"

namespace testing_support {

class LoopbackHttps {
public:
    LoopbackHttps() {
        std::string d = dir_.path().string();
        issue_loopback_certificate(dir_.path(), "server");
        write_file(dir_ / "script.json", "{}");
        write_file(dir_ / "requests.log", "");
        pid_ = ::fork();
        if (pid_ == 0) {
            std::string script = std::string(MORLITH_SOURCE_DIR) + "/tests/support/loopback_https.py";
            ::execl("/usr/bin/python3", "python3", script.c_str(), (d + "/server.pem").c_str(),
                    (d + "/server.key").c_str(), (d + "/script.json").c_str(), (d + "/requests.log").c_str(),
                    (d + "/port").c_str(), nullptr);
            ::_exit(127);
        }
        if (!eventually([&] { return std::filesystem::exists(dir_ / "port"); }))
            throw std::runtime_error("the loopback https server did not start");
        port_ = std::stoi(read_file(dir_ / "port"));
    }
    ~LoopbackHttps() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    LoopbackHttps(const LoopbackHttps&) = delete;
    LoopbackHttps& operator=(const LoopbackHttps&) = delete;

    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    std::string ca_file() const { return (dir_ / "ca.pem").string(); }
    int port() const { return port_; }

    // The answers for a path as a JSON list, used in turn, the last one repeating:
    // {"status": 200, "body": {...}}, {"status": 200, "raw": "text"} or {"silent": true}.
    void answers(const std::string& path, const std::string& list) {
        boost::json::object script = boost::json::parse(read_file(dir_ / "script.json")).as_object();
        script[path] = boost::json::parse(list);
        write_file(dir_ / "script.new", boost::json::serialize(script));
        std::filesystem::rename(dir_ / "script.new", dir_ / "script.json");
    }
    // The recorded requests (method, path, headers, body, bytes, at), oldest first.
    std::vector<boost::json::object> requests(const std::string& path = "") const {
        std::vector<boost::json::object> out;
        std::istringstream lines(read_file(dir_ / "requests.log"));
        for (std::string line; std::getline(lines, line);) {
            if (line.empty()) continue;
            auto o = boost::json::parse(line).as_object();
            if (path.empty() || o.at("path").as_string() == path) out.push_back(o);
        }
        return out;
    }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace testing_support
