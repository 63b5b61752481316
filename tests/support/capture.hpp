#pragma once
// Captures what the process writes to its standard error (file descriptor 2), from
// every thread, for the life of the object; and what a program it runs writes to its
// standard output and error, told apart.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/program.hpp"
#include "support/test_support.hpp"

namespace testing_support {

struct SeparateOutput {
    int code = -1;
    std::string out, err;
};

// Runs `argv` to its end, at most `limit` seconds, with its standard output and error
// going to files in `dir`.
inline SeparateOutput run_separately(const std::filesystem::path& dir, std::vector<std::string> argv,
                                     double limit = 60) {
    argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$OUT\" 2>\"$ERR\""});
    ScopedEnv out("OUT", (dir / "out.txt").string()), err("ERR", (dir / "err.txt").string());
    auto run = platform::run_captured(argv, {}, limit, nullptr, 1 << 20);
    return {run.exit_code, read_file(dir / "out.txt"), read_file(dir / "err.txt")};
}

class StderrCapture {
public:
    StderrCapture() {
        char name[] = "/tmp/morlith-stderr-XXXXXX";
        file_ = ::mkstemp(name);
        if (file_ < 0) throw std::runtime_error("mkstemp failed");
        path_ = name;
        std::fflush(stderr);
        saved_ = ::dup(2);
        ::dup2(file_, 2);
    }
    ~StderrCapture() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        ::close(file_);
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string text() const {
        std::fflush(stderr);
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool has(const std::string& part) const { return text().find(part) != std::string::npos; }

private:
    int file_ = -1;
    int saved_ = -1;
    std::string path_;
};

}  // namespace testing_support
