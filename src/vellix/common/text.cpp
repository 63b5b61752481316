/*
 * Logging, timing, file and text helpers. say() and timing() may be called from several threads,
 * and each serialises its writes with its own lock. The file helpers report failure by throwing.
 */
#include "vellix/common/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace vellix {

namespace {
// Atomic because say() reads it without holding a lock.
std::atomic<bool> timed{false};
}

void log_times() { timed = true; }

// The line is put together before the lock is taken, so threads wait only for the write itself.
void say(const std::string& text) {
    static std::mutex lock;
    std::string line = text + "\n";
    if (timed) {
        std::time_t now = std::time(nullptr);
        std::tm utc{};
        ::gmtime_r(&now, &utc);
        char when[32];
        // strftime returns the number of characters written, which is the length to insert.
        line.insert(0, when, std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ ", &utc));
    }
    std::lock_guard hold(lock);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void timing(const char* what, long listener) {
    // The variable is looked up once, at the first call, and the file stays open from then on.
    static std::FILE* const file = [] {
        const char* path = std::getenv("VELLIX_TIMING");
        return path && *path ? std::fopen(path, "a") : nullptr;
    }();
    if (!file) return;
    // The clock is read before the lock, so waiting for another thread doesn't distort the time;
    // lines can therefore land slightly out of time order.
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
    const std::string fresh = path + ".new";
    // Pass -1 once the descriptor has been closed, so it isn't closed twice.
    auto fail = [&](int fd) {
        if (fd >= 0) ::close(fd);
        ::unlink(fresh.c_str());
        throw std::runtime_error("cannot write " + path);
    };
    // Owner-only from the moment it exists: the file holds the station's secrets, and a
    // mode set after the writes would leave them readable meanwhile. A ".new" left by an
    // interrupted save (or put there by someone else) is never written through.
    int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST && ::unlink(fresh.c_str()) == 0)
        fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + path);
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(fd);
        done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the path
    // naming an incomplete file.
    if (::fsync(fd) != 0) fail(fd);
    if (::close(fd) != 0) fail(-1);
    if (::rename(fresh.c_str(), path.c_str()) != 0) fail(-1);
}

boost::json::value parse_strict(std::string_view text) {
    boost::json::parse_options options;
    options.max_depth = 32;
    return boost::json::parse(text, {}, options);
}

// 0.2 gives "1 minute", 1.5 gives "2 minutes" and 0 gives "0 minutes".
std::string minutes(double m) {
    long long n = static_cast<long long>(std::ceil(m));
    return std::to_string(n) + (n == 1 ? " minute" : " minutes");
}

}  // namespace vellix
