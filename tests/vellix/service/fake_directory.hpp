/*
 * Runs a Python https server as a child process and talks to it through files in one temporary
 * directory. The server takes its answers from a script file, reports its port in another and logs
 * requests as JSON lines, which the tests read back. The child lives as long as the object.
 */
#pragma once
// A stand-in for the station directory on loopback: fake_directory.py over https with a
// certificate authority made for the test (point SSL_CERT_FILE or `vellix --trust` at `ca`).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "program_fixture.hpp"
#include "support/test_authority.hpp"

namespace vellix_test {

// The paths are initialized from dir, so dir must stay the first member.
struct Directory {
    testing_support::TempDir dir;
    std::string ca = (dir / "ca.pem").string();
    std::string script = (dir / "script.json").string();
    std::string requests = (dir / "requests.log").string();
    std::string ca_key = (dir / "ca.key").string();
    pid_t pid = -1;
    int port = 0;

    // The certificate and a first script are in place before the fork, so the server finds both.
    // Its port file then tells the parent where to connect.
    Directory() {
        std::string d = dir.path().string();
        testing_support::issue_loopback_certificate(dir.path(), "dir");
        answer(R"({"secret":"SECRET","register":{"body":{"id":"st-9","secret":"SECRET"}},"heartbeat":{"body":{"ok":true}}})");
        pid = ::fork();
        if (pid == 0) {
            std::string script_path = std::string(MORLITH_SOURCE_DIR) + "/tests/vellix/service/fake_directory.py";
            ::execl("/usr/bin/python3", "python3", script_path.c_str(), (d + "/dir.pem").c_str(),
                    (d + "/dir.key").c_str(), script.c_str(), requests.c_str(), (d + "/port").c_str(), nullptr);
            ::_exit(127);
        }
        testing_support::eventually([&] { return std::filesystem::exists(dir / "port"); });
        port = std::stoi(testing_support::read_file(dir / "port"));
    }
    ~Directory() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    // Renaming replaces the script in one step, so the server never reads a half-written one.
    void answer(const std::string& text) {
        testing_support::write_file(script + ".new", text);
        std::filesystem::rename(script + ".new", script);
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + "/api"; }
    // The recorded requests to one path, oldest first.
    std::vector<boost::json::object> seen(const std::string& path) const {
        std::vector<boost::json::object> out;
        std::istringstream lines(testing_support::read_file(requests));
        for (std::string line; std::getline(lines, line);) {
            auto o = boost::json::parse(line).as_object();
            if (o.at("path").as_string() == path) out.push_back(o);
        }
        return out;
    }
};

}  // namespace vellix_test
