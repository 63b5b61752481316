#pragma once
// Small fixtures shared by the tests: temporary folders, environment overrides,
// polling with a bound, the message a call throws.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/product_folders.hpp"

namespace testing_support {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "morlith-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = ::getenv(name_.c_str())) old_ = old;
        if (value) ::setenv(name_.c_str(), value->c_str(), 1); else ::unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1); else ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A test's own temporary folder holding the three application-data folders, so that a
// program under test never reads or writes the user's. Fixtures derive from it.
struct PrivateFolders {
    TempDir dir;
    ScopedEnv local{"LOCALAPPDATA", (dir / "local").string()};
    ScopedEnv roaming{"APPDATA", (dir / "roaming").string()};
    ScopedEnv program{"PROGRAMDATA", (dir / "program").string()};
};

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// Polls `done` until it holds or the limit passes; returns its last answer.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The message of the exception `f` throws; empty when it throws none.
inline std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

inline std::string bin(const std::string& program) { return std::string(MORLITH_BIN_DIR) + "/" + program; }
#ifdef MORLITH_SOURCE_DIR
// xvfb-run as the tests use it, on a display the X server picks itself, so that parallel
// tests never share one.
inline std::string xvfb_run() { return std::string(MORLITH_SOURCE_DIR) + "/tests/support/xvfb-run"; }
#endif
// A helper program of the build folder (libexec/morlith, as when installed).
inline std::string libexec(const std::string& program) {
    return std::string(MORLITH_BIN_DIR) + "/../libexec/" + platform::spotter_package_name + "/" + program;
}

}  // namespace testing_support
