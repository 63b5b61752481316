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
#include "support/test_support.hpp"

namespace testing_support {

class HttpsFolder {
public:
    HttpsFolder() {
        std::filesystem::create_directories(dir_ / "files");
        auto run = [&](std::vector<std::string> argv) {
            platform::Child::Options options;
            options.merge_errors = true;
            options.directory = dir_.path();
            auto r = platform::run_captured(argv, options, 60, nullptr, 1 << 20);
            if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.output);
        };
        write_file(dir_ / "leaf.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
        run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Morlith test authority",
             "-keyout", "ca.key", "-out", "ca.pem"});
        run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server.key", "-out",
             "server.csr"});
        run({"openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
             "-days", "2", "-extfile", "leaf.ext", "-out", "server.pem"});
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
