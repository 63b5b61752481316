#pragma once
// A loopback HTTPS server for tests, standing in for the maker's support and file servers:
// a test authority and a server certificate for 127.0.0.1 made with openssl, then
// https_folder.py serving a folder and recording form posts. `site()` is "127.0.0.1:PORT";
// point curl at `authority()` (CURL_CA_BUNDLE) to trust it.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/child.hpp"
#include "platform/program.hpp"
#include "support/test_authority.hpp"
#include "support/test_support.hpp"

namespace testing_support {

class HttpsFolder {
public:
    HttpsFolder() {
        std::filesystem::create_directories(dir_ / "files");
        issue_loopback_certificate(dir_.path(), "server");
        platform::Child::Options options;
        child_ = platform::Child::start({"/usr/bin/python3", std::string(MORLITH_SOURCE_DIR) + "/tests/support/https_folder.py",
                                         (dir_ / "files").string(), (dir_ / "server.pem").string(),
                                         (dir_ / "server.key").string(), (dir_ / "posts.jsonl").string()},
                                        options);
        std::string line;
        char c;
        while (line.find('\n') == std::string::npos) {
            if (child_->read_some(&c, 1, 20000) != 1) throw std::runtime_error("https_folder.py did not start");
            line += c;
        }
        if (!line.starts_with("port ")) throw std::runtime_error("https_folder.py said: " + line);
        port_ = std::stoi(line.substr(5));
    }
    ~HttpsFolder() {
        if (child_) {
            child_->kill();
            child_->wait();
        }
    }
    HttpsFolder(const HttpsFolder&) = delete;
    HttpsFolder& operator=(const HttpsFolder&) = delete;

    std::string site() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string authority() const { return (dir_ / "ca.pem").string(); }
    // The folder whose files GET serves; answer.json and answer.status shape POST answers.
    std::filesystem::path files() const { return dir_ / "files"; }
    // One JSON line per recorded post.
    std::string posts() const { return read_file(dir_ / "posts.jsonl"); }

private:
    TempDir dir_;
    std::unique_ptr<platform::Child> child_;
    int port_ = 0;
};

}  // namespace testing_support
