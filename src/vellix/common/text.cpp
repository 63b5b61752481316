#include "vellix/common/text.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace vellix {

void say(const std::string& text) {
    static std::mutex lock;
    std::string line = text + "\n";
    std::lock_guard hold(lock);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void timing(const char* what, long listener) {
    static std::FILE* const file = [] {
        const char* path = std::getenv("VELLIX_TIMING");
        return path && *path ? std::fopen(path, "a") : nullptr;
    }();
    if (!file) return;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    static std::mutex lock;
    std::lock_guard hold(lock);
    std::fprintf(file, "%s %ld %.6f\n", what, listener, static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9);
    std::fflush(file);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

void write_private_file(const std::string& path, std::string_view text) {
    std::string fresh = path + ".new";
    {
        std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot write " + path);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
        if (!out) throw std::runtime_error("cannot write " + path);
    }
    ::chmod(fresh.c_str(), 0600);
    std::filesystem::rename(fresh, path);
}

boost::json::value parse_strict(std::string_view text) {
    boost::json::parse_options options;
    options.max_depth = 32;
    return boost::json::parse(text, {}, options);
}

std::string minutes(double m) {
    long long n = static_cast<long long>(std::ceil(m));
    return std::to_string(n) + (n == 1 ? " minute" : " minutes");
}

}  // namespace vellix
