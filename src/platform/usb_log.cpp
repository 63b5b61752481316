#include "platform/folders.hpp"
#include "platform/usb_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/product_folders.hpp"
#include "platform/thread.hpp"

namespace platform::usb_log {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t post_limit = 4096;
constexpr std::size_t queue_limit = 512;
constexpr long long trim_size = 1048576;
constexpr long long empty_size = 67108864;

std::string prefix() {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t t = system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&t, &local);
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d [%lu] ",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, static_cast<int>(ms),
                  static_cast<unsigned long>(::getpid()));
    return text;
}

struct Queue {
    std::mutex mutex;
    std::condition_variable wake, idle;
    std::deque<std::string> lines;
    unsigned long long dropped = 0;
    bool busy = false;
    bool started = false;

    void run() {
        name_this_thread("usb-log");
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return !lines.empty() || dropped != 0; });
            std::deque<std::string> batch;
            batch.swap(lines);
            unsigned long long lost = dropped;
            dropped = 0;
            busy = true;
            lock.unlock();
            for (const auto& line : batch) append(line);
            if (lost != 0)
                append(prefix() + "[" + std::to_string(lost) +
                       " USB log lines were left out here: they came faster than the log could take them]");
            lock.lock();
            busy = false;
            if (lines.empty() && dropped == 0) idle.notify_all();
        }
    }
};

Queue& queue() {
    static Queue* q = new Queue;  // lives until the process ends, like its writer thread
    return *q;
}

struct Place {
    fs::path folder;
    std::mutex local;
};

Place& place() {
    static Place* p = [] {
        auto* made = new Place;
        try {
            made->folder = spotter_logs_folder();
        } catch (...) {
        }
        return made;
    }();
    return *p;
}

// The cross-process lock: an exclusive flock on a companion file, tried for up to 2 s.
int take_lock(const fs::path& folder) {
    int fd = ::open((folder / "usb.log.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(fd);
    return -1;
}

bool write_fully(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void trim(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        long long size = st.st_size;
        if (size >= empty_size) {
            (void)!::ftruncate(fd, 0);
        } else if (size > trim_size) {
            std::vector<char> all(static_cast<std::size_t>(size));
            ssize_t got = ::pread(fd, all.data(), all.size(), 0);
            if (got > 0) {
                std::size_t half = static_cast<std::size_t>(got) / 2, keep = static_cast<std::size_t>(got);
                for (std::size_t i = half; i < static_cast<std::size_t>(got); ++i)
                    if (all[i] == '\n') {
                        keep = i + 1;
                        break;
                    }
                std::string out = "[older entries removed to keep this log near 1 MB]\r\n";
                out.append(all.data() + keep, static_cast<std::size_t>(got) - keep);
                if (::lseek(fd, 0, SEEK_SET) == 0 && write_fully(fd, out.data(), out.size()))
                    (void)!::ftruncate(fd, static_cast<off_t>(out.size()));
            }
        }
    }
    ::close(fd);
}

}  // namespace

bool& never_wait() {
    thread_local bool flag = false;
    return flag;
}

fs::path file() {
    const Place& p = place();
    return p.folder.empty() ? fs::path() : p.folder / "usb.log";
}

void append(const std::string& line) {
    try {
        Place& p = place();
        if (p.folder.empty()) return;
        std::string text = line;
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
        text += "\r\n";

        std::lock_guard local(p.local);
        create_private_folder(p.folder);
        int lock = take_lock(p.folder);
        fs::path log = p.folder / "usb.log";
        int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        bool needs_trim = false;
        if (fd >= 0) {
            struct stat st {};
            needs_trim = ::fstat(fd, &st) == 0 && st.st_size > trim_size;
            // One write per line: O_APPEND puts it whole at the end of the file.
            (void)!::write(fd, text.data(), text.size());
            ::close(fd);
        }
        if (needs_trim && lock >= 0) trim(log);
        if (lock >= 0) ::close(lock);
    } catch (...) {
    }
}

void post(const std::string& text) {
    try {
        std::string line = prefix();
        line.append(text, 0, post_limit);
        Queue& q = queue();
        std::lock_guard lock(q.mutex);
        if (!q.started) {
            try {
                std::thread([&q] { q.run(); }).detach();
                q.started = true;
            } catch (...) {
                ++q.dropped;
                return;
            }
        }
        if (q.lines.size() >= queue_limit) {
            ++q.dropped;
            return;
        }
        q.lines.push_back(std::move(line));
        q.wake.notify_one();
    } catch (...) {
    }
}

void write(const std::string& text) {
    if (never_wait()) {
        post(text);
        return;
    }
    try {
        std::string line = prefix() + text;
        Queue& q = queue();
        {
            std::unique_lock lock(q.mutex);
            if (q.started)
                q.idle.wait_for(lock, std::chrono::nanoseconds(2500000000LL),
                                [&] { return q.lines.empty() && q.dropped == 0 && !q.busy; });
        }
        append(line);
    } catch (...) {
    }
}

}  // namespace platform::usb_log
